/*
 * Drives the program's main window with synthetic key and mouse events and checks what a user
 * would notice: focus, selected rows, clipboard text, status messages, dialog answers and rendered
 * pixels. One vault with two records is sealed before the tests run; some tests open or copy it,
 * others seal their own in the same temporary directory, and the settings are cleared between
 * runs. Dialogs run inside the call that opens them, so a test registers its modal handler first,
 * triggers the dialog, then checks what the handler recorded. The free functions at the top do the
 * pixel measuring and the focus handling that the tests share.
 */
#include "app/vaultshell.h"
#include "app/zafrelawindow.h"
#include "vault/vaulteditor.h"
#include "vault/vaulttotp.h"

#include "support/testsupport.h"
#include "support/windowscript.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

const QString Password = u"sal-y-pimienta-2024"_s;
// Stored in the Dropbox record and also read by code59(), so the stored secret and the expected
// code cannot drift apart.
const QString Secret = u"JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"_s;

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. Alpha is ignored.
double luminance(QRgb rgb)
{
    // Undoes the sRGB gamma for one 0 to 255 channel. Very dark values take the linear branch: 10
    // gives 0.0392, under the limit, so it is divided by 12.92, while 11 gives 0.0431 and goes
    // through the power.
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, which keeps the result within 0 to 1; green counts most
    // because the eye is most sensitive to it.
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

// WCAG contrast ratio, the same whichever colour comes first. It runs from 1 for equal colours to
// 21 for black on white, which is 1.05 / 0.05; the 0.05 also keeps the divisor above zero.
double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// From the pixels alone: the widget's background is its most frequent
// colour, its text the colour (seen on a few pixels at least) that stands
// out most from it.
double textContrast(const QImage &image)
{
    QHash<QRgb, int> counts;
    // Alpha is forced to opaque before counting, so pixels that differ only in that byte count as
    // one colour.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // 1.0 is the lowest ratio there is, so an empty or single-coloured image returns it and fails
    // the caller's 4.5 limit instead of passing unnoticed.
    double best = 1.0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it) {
        // Smoothed glyph edges are blends of text and background and so contrast less than the
        // text itself; taking the maximum finds the text's core colour. Colours on one or two
        // pixels are ignored as strays.
        if (it.value() >= 3)
            best = qMax(best, contrast(background, it.key()));
    }
    return best;
}

// Every visible, enabled child that shows a text of its own.
QList<QWidget *> textWidgets(QWidget *top)
{
    QList<QWidget *> found;
    const auto children = top->findChildren<QWidget *>();
    for (QWidget *widget : children) {
        // isVisible() is also false when a parent is hidden, so widgets on hidden pages drop out
        // here. Below 8 pixels in either direction there is no room for readable text.
        if (!widget->isVisible() || !widget->isEnabled() || widget->width() < 8 || widget->height() < 8)
            continue;
        const auto *label = qobject_cast<QLabel *>(widget);
        const auto *line = qobject_cast<QLineEdit *>(widget);
        const auto *button = qobject_cast<QAbstractButton *>(widget);
        const auto *view = qobject_cast<QAbstractItemView *>(widget);
        // A label showing a picture is left out even if it has text, and a line edit showing only
        // its placeholder counts as empty. Rows are counted under the view's root index, which in
        // a file dialog is the folder on display.
        if ((label && !label->text().trimmed().isEmpty() && label->pixmap().isNull())
            || (line && !line->text().isEmpty()) || (button && !button->text().isEmpty())
            || (view && view->model() && view->model()->rowCount(view->rootIndex()) > 0))
            found << widget;
    }
    return found;
}

// Fails the test if a text widget under top has less than 4.5:1, the WCAG AA minimum for normal
// text. A failed check returns only from this function, so a caller with more to do must ask
// QTest::currentTestFailed().
void checkContrast(QWidget *top)
{
    const QList<QWidget *> widgets = textWidgets(top);
    // Guards against passing with nothing measured, for example when the window has not been laid
    // out yet.
    QVERIFY(widgets.size() >= 3);
    // One picture of the whole window, so that what shows through a
    // transparent widget is in it too.
    const QImage whole = top->grab().toImage();
    // The picture is in device pixels while widget geometry is in logical ones. At a ratio of 2, a
    // widget at x 10 and 50 wide is cut out from pixel 20, 100 wide.
    const qreal ratio = whole.devicePixelRatio();
    for (QWidget *widget : widgets) {
        const QRect area(widget->mapTo(top, QPoint(0, 0)) * ratio, widget->size() * ratio);
        const double measured = textContrast(whole.copy(area));
        const QString what = QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->objectName();
        QVERIFY2(measured >= 4.5, qPrintable(what + u" %1:1"_s.arg(measured, 0, 'f', 2)));
    }
}

// Tells whether Tab can reach the widget and it is of a kind the user operates. The TabFocus bit
// is part of StrongFocus and WheelFocus too, so testing that bit covers those policies as well.
bool isFocusable(QWidget *widget)
{
    return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
        && (qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget)
            || qobject_cast<QAbstractItemView *>(widget) || qobject_cast<QTabBar *>(widget)
            || qobject_cast<QAbstractSpinBox *>(widget) || qobject_cast<QPlainTextEdit *>(widget));
}

// Each focusable widget looks different with the focus than without it.
void checkFocusVisible(QWidget *top)
{
    QList<QWidget *> focusable;
    const auto children = top->findChildren<QWidget *>();
    // Widgets with a focus proxy are skipped: setFocus() on one hands the focus to its proxy, so
    // its own picture need not change.
    for (QWidget *widget : children)
        if (isFocusable(widget) && !widget->focusProxy())
            focusable << widget;
    // Besides catching an empty window, this makes sure there is another widget to move the focus
    // to; with a single one, the wait below for it to lose the focus could not succeed.
    QVERIFY(focusable.size() >= 3);
    for (int i = 0; i < focusable.size(); ++i) {
        QWidget *widget = focusable.at(i);
        // The focus goes to the next widget in the list, wrapping at the end: with three, the last
        // (index 2) uses 3 % 3, the first. The picture without focus is thus taken while the
        // window is still active and only the focus differs.
        focusable.at((i + 1) % focusable.size())->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(!widget->hasFocus());
        const QImage without = widget->grab().toImage();
        widget->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(widget->hasFocus());
        const QImage with = widget->grab().toImage();
        // One differing pixel is enough, so this shows that the focus has a look of its own, not
        // how strong it is. The message adds the text property because many widgets have no object
        // name.
        QVERIFY2(with != without,
                 qPrintable(QString::fromLatin1(widget->metaObject()->className()) + u' ' + widget->objectName() + u' '
                            + widget->property("text").toString()));
    }
}

// No window manager runs: the window takes the focus itself.
void showActive(QWidget &window)
{
    // The order matters: the window must be exposed before it is asked to become active, and key
    // events sent before it is active may find no focused widget.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
}

// A dialog as the window manager would hand it the focus.
void activate(QWidget *dialog)
{
    dialog->activateWindow();
    // Activation reaches the program through the event loop, so the focus has to be waited for.
    // The windows are compared, not the widgets, because the focus lands on whichever child the
    // dialog chose.
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == dialog->window());
}

// Sends the key to the top-level window rather than to the widget, so that it takes Qt's normal
// route through shortcuts and focus. The widget only picks the window: the key lands wherever the
// focus is. The window must have been shown, or it has no handle yet.
void key(QWidget *widget, Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(widget->window()->windowHandle(), code, modifiers);
}

// The one-time code for the shared secret at second 59, the moment the keyboard test fixes the
// editor's clock to. A secret that does not parse gives an empty string, which then fails the
// clipboard comparison.
QString code59()
{
    VaultTotp::Config config;
    QString error;
    return VaultTotp::parse(Secret, config, error) ? VaultTotp::code(config, 59) : QString();
}

} // namespace

// The window as a person uses it every day: a real X server, real key
// events, both themes.
class TestDailyUse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests. The translations must be loaded before a dialog is built, since
    // the tests compare its standard texts in Spanish.
    void initTestCase()
    {
        VaultShell::setIdentity();
        QVERIFY(VaultShell::loadTranslations());
        QVERIFY(dir.isValid());
        vault = dir.filePath(u"v.kovault"_s);
        // The two records differ on purpose: only Dropbox has a TOTP secret, and a search for
        // "DROP" leaves it alone in the list. Tests also rely on there being exactly two to tell
        // that nothing was deleted.
        QJsonObject bank{
            {u"title"_s, u"Banco Santander"_s}, {u"username"_s, u"ana"_s}, {u"password"_s, u"clave-banco"_s}};
        QJsonObject box{{u"title"_s, u"Dropbox"_s},
                        {u"username"_s, u"ana.d"_s},
                        {u"password"_s, u"clave-dropbox"_s},
                        {u"totp"_s, Secret}};
        QVERIFY(WindowScript::sealedVault(vault, Password, {bank, box}));
    }

    // Runs after every test and after every data row. Clearing the settings keeps one row's view
    // mode or last path from the next, and waiting for the windows to go keeps a leftover one from
    // holding the focus.
    void cleanup()
    {
        QSettings().clear();
        QTRY_COMPARE(TestSupport::visibleTopLevels(), 0);
    }

    void spanishStandardTexts()
    {
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes);
        // This text is compared as it comes, so the button must carry no mnemonic mark; the two
        // below have theirs stripped first.
        QCOMPARE(buttons.button(QDialogButtonBox::Ok)->text(), u"&Aceptar"_s.remove(u'&'));
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove(u'&'), u"Cancelar"_s);
        QCOMPARE(buttons.button(QDialogButtonBox::Yes)->text().remove(u'&'), u"Sí"_s);
        QFileDialog files(nullptr, u"Abrir zafrela"_s, dir.path());
        // Only Qt's own file dialog is built of child widgets that can be searched for labels; a
        // native one would show nothing to findChildren().
        files.setOption(QFileDialog::DontUseNativeDialog);
        QStringList labels;
        const auto found = files.findChildren<QLabel *>();
        for (const QLabel *label : found)
            labels << label->text().remove(u'&');
        QVERIFY2(labels.contains(u"Ver en:"_s), qPrintable(labels.join(u'|')));
    }

    // Also feeds looks(), so a row added here runs in both tests.
    void keyboard_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addRow("light") << false;
        QTest::addRow("dark") << true;
    }

    // One continuous session, where later steps depend on earlier ones: the vault unlocked first
    // stays open, and the search typed after it keeps Dropbox as the only row for the copies, the
    // form and the delete question.
    void keyboard()
    {
        QFETCH(bool, dark);
        ZafrelaWindow window(false);
        window.applyTheme(dark);
        window.openPath(vault);
        // With the clock held at 59, the code copied by Ctrl+T can be compared with code59()
        // however long the test takes.
        window.editor->clock = [] { return qint64(59); };
        showActive(window);

        // Locked: the primary button has the focus, Enter opens the prompt,
        // whose field has the focus and whose Enter confirms.
        auto *unlock = qobject_cast<QPushButton *>(QApplication::focusWidget());
        QVERIFY(unlock && unlock->property("primary").toBool());
        bool typed = false;
        // Registered before Return is sent, because the prompt runs its own event loop inside that
        // key call. If something other than the expected prompt appears, it is rejected so the
        // test fails on the typed flag instead of hanging.
        TestSupport::onNextModal([&](QWidget *modal) {
            activate(modal);
            auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
            typed = qobject_cast<QInputDialog *>(modal) && field && field->window() == modal;
            if (!typed)
                return qobject_cast<QDialog *>(modal)->reject();
            QTest::keyClicks(field, Password);
            key(modal, Qt::Key_Return);
        });
        key(unlock, Qt::Key_Return);
        QVERIFY(typed);
        QVERIFY(window.editor->isUnlocked());
        // With no window manager to give the focus back after the prompt closes, the main window
        // has to take it again before further keys are sent. The same is done after the later
        // dialogs.
        activate(&window);
        QCOMPARE(window.statusBar()->currentMessage(), u"Zafrela abierta · Bloqueo tras cinco minutos sin actividad"_s);

        // Ctrl+F, a search, Down into the list: the first row shown is current.
        auto *list = window.editor->findChild<QListView *>(u"vaultCredentials"_s);
        list->setFocus();
        key(list, Qt::Key_F, Qt::ControlModifier);
        auto *search = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        QVERIFY(search && search->accessibleName() == u"Buscar credenciales"_s);
        // Upper case against the title "Dropbox" also checks that the search ignores case.
        QTest::keyClicks(search, u"DROP"_s);
        key(search, Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), list);
        // Dropbox was stored second, so finding it at row 0 shows that the row is counted in the
        // filtered list.
        QCOMPARE(list->currentIndex().row(), 0);
        QCOMPARE(list->currentIndex().data().toString(), u"Dropbox\nana.d"_s);

        // The copies, each through the clipboard path with its wipe, each told.
        struct Copy
        {
            // The key pressed together with Ctrl, the clipboard text it must leave and the status
            // message that must follow.
            Qt::Key key;
            QString text, status;
        };
        const QList<Copy> copies{
            {Qt::Key_C, u"clave-dropbox"_s, u"Contraseña copiada · Se borrará del portapapeles en 20 s"_s},
            {Qt::Key_B, u"ana.d"_s, u"Usuario copiado · Se borrará del portapapeles en 20 s"_s},
            {Qt::Key_T, code59(), u"Código copiado · Se borrará del portapapeles en 20 s"_s},
        };
        QTimer *wipe = window.editor->findChild<QTimer *>(u"vaultClipboardClear"_s);
        for (const Copy &copy : copies) {
            // Stopped before each copy, so that an active timer afterwards was started by this
            // copy and not left over from the one before.
            wipe->stop();
            key(list, copy.key, Qt::ControlModifier);
            QCOMPARE(QGuiApplication::clipboard()->text(), copy.text);
            // KDE's clipboard manager reads this MIME hint to keep a password out of its history.
            QVERIFY(QGuiApplication::clipboard()->mimeData()->hasFormat(u"x-kde-passwordManagerHint"_s));
            QVERIFY(wipe->isActive());
            QCOMPARE(window.statusBar()->currentMessage(), copy.status);
        }

        // Enter and a double click open the form; Delete asks, and Enter
        // there is No.
        QStringList seen;
        // Handles one dialog per call, so it is called again before each action that opens the
        // form. It notes the title and closes with Escape, leaving the record as it was.
        const auto closeNext = [&seen] {
            TestSupport::onNextModal([&seen](QWidget *modal) {
                activate(modal);
                seen << modal->windowTitle();
                key(modal, Qt::Key_Escape);
            });
        };
        closeNext();
        key(list, Qt::Key_Return);
        activate(&window);
        closeNext();
        const QRect row = list->visualRect(list->model()->index(0, 0));
        // The click is sent to the top-level window, so the row's centre is translated from
        // viewport to window coordinates.
        const QPoint at = list->viewport()->mapTo(&window, row.center());
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(seen.size(), 2);
        activate(&window);
        // Notes the question's text rather than its title, so the comparison below also tells this
        // box from the two forms.
        TestSupport::onNextModal([&seen](QWidget *modal) {
            activate(modal);
            seen << TestSupport::messageText(modal);
            key(modal, Qt::Key_Return);
        });
        list->setFocus();
        key(list, Qt::Key_Delete);
        QCOMPARE(seen, (QStringList{u"Editar credencial"_s, u"Editar credencial"_s, u"¿Eliminar esta credencial?"_s}));
        // Both records are still there after Return, so the default button did not delete.
        QCOMPARE(window.editor->records().size(), 2);
        activate(&window);

        // Escape in the search clears it.
        key(list, Qt::Key_F, Qt::ControlModifier);
        // The search survived the dialogs in between, which gives Escape something to clear.
        QCOMPARE(search->text(), u"DROP"_s);
        key(search, Qt::Key_Escape);
        QCOMPARE(search->text(), QString());

        window.editor->lock();
        QCOMPARE(window.statusBar()->currentMessage(),
                 u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s);
        // Closing with unsaved set asks a question, as the "close" flow of boxesByKey() shows. No
        // handler is waiting at this point, so the flag is cleared first.
        window.unsaved = false;
        window.quitRequested = true;
        window.close();
    }

    void boxesByKey_data()
    {
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("titles");
        // What done means depends on the flow: for export, that the output file exists; for
        // import, that the source file is gone; for delete, that the record count changed; for
        // close, that the window went away.
        QTest::addColumn<bool>("done");
        // One key for each dialog in turn: text typed then Return for input
        // and file dialogs, the key itself for boxes.
        QTest::addRow("export, Return closes the summary")
            << u"export"_s << QStringList{Password,         u"Return"_s, u"archivo-largo-1"_s, u"archivo-largo-1"_s,
                                          u"salida.kdbx"_s, u"Return"_s}
            << QStringList(6, u"Exportar credenciales"_s) << true;
        // The six dialogs of the row above with only the last key changed: the file must exist
        // whichever way the summary is closed.
        QTest::addRow("export, Escape closes the summary")
            << u"export"_s << QStringList{Password,         u"Return"_s, u"archivo-largo-1"_s, u"archivo-largo-1"_s,
                                          u"salida.kdbx"_s, u"Escape"_s}
            << QStringList(6, u"Exportar credenciales"_s) << true;
        const QStringList imported{u"Importar Chrome, KeePass o Bitwarden"_s, u"Importar credenciales"_s,
                                   u"Eliminar el archivo exportado"_s};
        // Both this row and the next expect false, meaning chrome.csv is still there: neither
        // Escape nor Return may delete the exported file.
        QTest::addRow("import, the offer's Escape keeps the file")
            << u"import"_s << QStringList{u"chrome.csv"_s, u"Return"_s, u"Escape"_s} << imported << false;
        QTest::addRow("import, the offer's Return keeps the file")
            << u"import"_s << QStringList{u"chrome.csv"_s, u"Return"_s, u"Return"_s} << imported << false;
        // Only the first two titles are expected: once the question is answered No, the offer to
        // delete the file must not appear.
        QTest::addRow("import question, Escape is No")
            << u"import"_s << QStringList{u"chrome.csv"_s, u"Escape"_s} << imported.mid(0, 2) << false;
        QTest::addRow("delete, Return is No")
            << u"delete"_s << QStringList{u"Return"_s} << QStringList{u"Eliminar credencial"_s} << false;
        QTest::addRow("delete, Escape is No")
            << u"delete"_s << QStringList{u"Escape"_s} << QStringList{u"Eliminar credencial"_s} << false;
        // The message flow sets its result to true itself, so these two rows test that the box
        // appears with its title and that the key closes it.
        QTest::addRow("warning, Return") << u"message"_s << QStringList{u"Return"_s} << QStringList{u"Zafrela"_s}
                                         << true;
        QTest::addRow("warning, Escape") << u"message"_s << QStringList{u"Escape"_s} << QStringList{u"Zafrela"_s}
                                         << true;
        QTest::addRow("unsaved, Escape is Cancel")
            << u"close"_s << QStringList{u"Escape"_s} << QStringList{u"Cambios sin guardar"_s} << false;
    }

    // Every dialog of ours by key alone: Return presses its default button,
    // Escape gives the safe answer.
    void boxesByKey()
    {
        QFETCH(QString, flow);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, titles);
        QFETCH(bool, done);
        // Fresh for every row, because an import may delete its source and the flows may write
        // files. The bare names typed into the file dialogs must resolve to this folder for the
        // existence checks to hold.
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString csv = work.filePath(u"chrome.csv"_s);
        {
            // The inner block closes the file, so its contents are flushed to disk before the
            // import reads them.
            QFile file(csv);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("name,url,username,password\nForo,https://foro.example,ana,clave-foro\n");
        }
        const QString copy = work.filePath(u"v.kovault"_s);
        // The flows work on a copy, which leaves the shared vault with its two records for the
        // other tests.
        QVERIFY(QFile::copy(vault, copy));
        QSettings().setValue(u"vault/lastPath"_s, copy);
        ZafrelaWindow window(false);
        window.openPath(copy);
        QString error;
        // Unlocked directly rather than through the prompt, so that the first dialog counted
        // below, index 0, belongs to the flow under test.
        QVERIFY2(window.editor->unlock(Password, error), qPrintable(error));
        showActive(window);
        auto *list = window.editor->findChild<QListView *>(u"vaultCredentials"_s);
        list->setCurrentIndex(list->model()->index(0, 0));
        list->setFocus();

        QStringList seen;
        bool ended = false;
        const auto stop = TestSupport::onEveryModal([&](QWidget *modal, int index) {
            // No window manager hands it the focus: the dialog takes it itself.
            QTRY_VERIFY_WITH_TIMEOUT(
                QApplication::focusWidget() && QApplication::focusWidget()->window() == modal->window(), 2000);
            seen << modal->windowTitle();
            // A dialog beyond the listed keys gets an empty step and is rejected. It is still in
            // the seen titles, so an unexpected dialog ends as a failed comparison and not as a
            // hang.
            const QString step = keys.value(index);
            if (step.isEmpty())
                return qobject_cast<QDialog *>(modal)->reject();
            if (step == u"Return"_s || step == u"Escape"_s || step == u"Down"_s) {
                key(modal, step == u"Return"_s ? Qt::Key_Return : step == u"Down"_s ? Qt::Key_Down : Qt::Key_Escape);
                if (step == u"Down"_s) {
                    key(modal, Qt::Key_Return);
                    keys.insert(index + 1, QString()); // the Return above was its answer
                }
                return;
            }
            // Text goes to the field the dialog focused by itself, so the row also checks that
            // typing can start without a click or a Tab.
            QTest::keyClicks(QApplication::focusWidget(), step);
            key(modal, Qt::Key_Return);
        });
        if (flow == u"export"_s) {
            window.editor->exportDialog();
            ended = QFileInfo::exists(work.filePath(u"salida.kdbx"_s));
        } else if (flow == u"import"_s) {
            window.editor->importDialog();
            ended = !QFileInfo::exists(csv);
        } else if (flow == u"delete"_s) {
            key(list, Qt::Key_Delete);
            ended = window.editor->records().size() != 2;
        } else if (flow == u"message"_s) {
            window.editor->message(u"Aviso de prueba"_s);
            ended = true;
        } else if (flow == u"close"_s) {
            window.unsaved = true;
            window.close();
            ended = !window.isVisible();
        }
        // The handler is ended before the results are compared and the window is closed, so it
        // cannot answer or record a later dialog.
        stop();
        QCOMPARE(seen, titles);
        QCOMPARE(ended, done);
        if (flow == u"delete"_s || flow == u"message"_s)
            QVERIFY(window.editor->isUnlocked());
        // The close flow leaves this set after its Cancel; without the reset, the close below
        // would ask again with nothing left to answer.
        window.unsaved = false;
        window.quitRequested = true;
        window.close();
    }

    void longDetail_data()
    {
        QTest::addColumn<int>("lines");
        // Only true is checked, as a scroll bar with some range; false makes no claim that
        // everything fits without scrolling.
        QTest::addColumn<bool>("scrolls");
        QTest::addRow("two lines") << 2 << false;
        QTest::addRow("twelve lines") << 12 << false;
        // A negative count asks for long lines: -6 makes six of them, each meant to be wider than
        // the card.
        QTest::addRow("long lines wrap") << -6 << false;
        QTest::addRow("forty lines scroll") << 40 << true;
    }

    // The detail card shows the whole of the notes: wrapped, and scrolled
    // when they are longer than the card.
    void longDetail()
    {
        QFETCH(int, lines);
        QFETCH(bool, scrolls);
        QStringList note;
        for (int i = 0; i < qAbs(lines); ++i)
            note << (lines < 0 ? u"Una línea muy larga de la nota que no cabe en el ancho de la tarjeta de detalle, "
                                 u"número %1, y que se parte en varias líneas."_s.arg(i + 1)
                               : u"Línea %1 de la nota"_s.arg(i + 1));
        const QString path = dir.filePath(u"notas.kovault"_s);
        QVERIFY(WindowScript::sealedVault(
            path, Password,
            {QJsonObject{{u"title"_s, u"Notas"_s}, {u"username"_s, u"ana"_s}, {u"notes"_s, note.join(u'\n')}}}));
        ZafrelaWindow window(false);
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        showActive(window);
        auto *list = window.editor->findChild<QListView *>(u"vaultCredentials"_s);
        list->setCurrentIndex(list->model()->index(0, 0));
        auto *info = window.editor->findChild<QLabel *>(u"vaultDetailInfo"_s);
        // The last line is looked for because a shortened text would lose its end first.
        QVERIFY(info->text().contains(note.last()));
        // heightForWidth() gives the height the wrapped text needs at the present width; a lower
        // label would cut lines off. The layout may still be settling, hence the wait.
        QTRY_VERIFY(info->height() >= info->heightForWidth(info->width()));
        auto *scroll = window.editor->findChild<QScrollArea *>(u"vaultDetailScroll"_s);
        QVERIFY(scroll);
        // The label may be as tall as its text only because it lies inside the scroll area, which
        // makes the overflow reachable.
        QVERIFY(scroll->isAncestorOf(info));
        if (scrolls)
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        // Nothing of it runs past the card's right edge.
        QVERIFY(info->width() <= scroll->viewport()->width());
        window.quitRequested = true;
        window.close();
    }

    void rowsInView_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::addColumn<int>("taller"); // pixels added to the default height
        // A lower bound, not an exact count, so somewhat smaller rows still pass.
        QTest::addColumn<int>("least");
        QTest::addRow("compact, default size") << true << 0 << 14;
        QTest::addRow("specified, default size") << false << 0 << 2;
        QTest::addRow("compact, taller") << true << 200 << 22;
        QTest::addRow("specified, taller") << false << 200 << 5;
    }

    // The list shows this many whole rows, and takes every pixel the window
    // gives: the status bar is no taller than a plain one, with "Deshacer"
    // shown or not, and a larger window's height all goes to the list.
    void rowsInView()
    {
        QFETCH(bool, compact);
        QFETCH(int, taller);
        QFETCH(int, least);
        QJsonArray many;
        // Thirty records exceed the largest minimum asked for, 22. The numbers are padded to two
        // digits so that ordering by text matches ordering by number; otherwise "Cuenta 10" would
        // come before "Cuenta 2".
        for (int i = 0; i < 30; ++i)
            many.append(QJsonObject{{u"title"_s, u"Cuenta "_s + QString::number(i + 1).rightJustified(2, u'0')},
                                    {u"username"_s, u"ana%1@correo.es"_s.arg(i + 1)},
                                    {u"password"_s, u"clave"_s}});
        const QString path = dir.filePath(u"muchas.kovault"_s);
        QVERIFY(WindowScript::sealedVault(path, Password, many));
        // Written before the window is built, so the window starts in this view instead of being
        // switched to it.
        QSettings().setValue(u"compactView"_s, compact);
        QMainWindow plain;
        plain.statusBar()->showMessage(u"Zafrela"_s);
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        // A bare window under the same style and font gives the reference height, so no pixel
        // value has to be fixed in the test.
        const int plainStatus = plain.statusBar()->height();
        plain.hide();

        ZafrelaWindow window(false);
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        showActive(window);
        auto *list = window.editor->findChild<QListView *>(u"vaultCredentials"_s);
        // Row 1 rather than row 0, so that the check after the view is toggled can tell a kept
        // selection from one reset to the top.
        list->setCurrentIndex(list->model()->index(1, 0));
        const auto whole = [list] {
            int rows = 0;
            for (int i = 0; i < list->model()->rowCount(); ++i) {
                const QRect row = list->visualRect(list->model()->index(i, 0));
                // Counts a row only when both its edges are inside the viewport. With 40 pixel
                // rows in 300 pixels, row 6 covers 240 to 279 and counts, row 7 ends at 319 and
                // does not, which makes seven.
                rows += row.top() >= 0 && row.bottom() < list->viewport()->height() ? 1 : 0;
            }
            return rows;
        };
        QTRY_VERIFY(whole() > 0);
        QCOMPARE(window.statusBar()->height(), plainStatus);
        const int before = list->height();
        // As after a delete: the status bar keeps its height.
        window.editor->undoCommand()->show();
        QTRY_VERIFY(window.editor->undoCommand()->isVisible());
        QCOMPARE(window.statusBar()->height(), plainStatus);
        // Showing the undo command must not take height from the list.
        QCOMPARE(list->height(), before);
        window.editor->undoCommand()->hide();

        if (taller > 0) {
            window.resize(window.width(), window.height() + taller);
            // An exact match: if another part of the window also grew, the list would gain less
            // than the 200 pixels added.
            QTRY_COMPARE(list->height(), before + taller);
        }
        qInfo("%d whole rows, list %d px", whole(), list->height());
        QVERIFY2(whole() >= least, qPrintable(QString::number(whole())));
        const QString first = list->model()->index(0, 0).data().toString();
        QCOMPARE(first, compact ? u"Cuenta 01 · ana1@correo.es"_s : u"Cuenta 01\nana1@correo.es"_s);
        QCOMPARE(window.editor->findChild<QLabel *>(u"vaultHeading"_s)->isVisible(), !compact);
        if (compact && taller == 0) {
            // The pictures are for looking at; no check reads them. One data row is enough to
            // produce them.
            window.grab().save(QDir::tempPath() + u"/zafrela-compact-default.png"_s);
            // And the rows' context menu, as the screen shows it.
            const QRect row = list->visualRect(list->model()->index(1, 0));
            QContextMenuEvent click(QContextMenuEvent::Mouse, row.center(),
                                    list->viewport()->mapToGlobal(row.center()));
            QApplication::sendEvent(list->viewport(), &click);
            auto *menu = window.editor->findChild<QMenu *>(u"vaultRowMenu"_s);
            QVERIFY(menu);
            QTRY_VERIFY(menu->isVisible());
            QTest::qWait(100);
            // The menu is a window of its own, so a grab of the main window would miss it; window
            // id 0 takes the whole screen.
            window.screen()->grabWindow(0).save(QDir::tempPath() + u"/zafrela-row-menu.png"_s);
            menu->close();
        }

        // The view menu remembers it; toggling switches the open editor at once.
        QAction *toggle = nullptr;
        const auto menus = window.menuBar()->actions();
        // The command is found by its place, second in the menu. If the menu is shorter, value(1)
        // gives null and the check below reports it; the text check then catches a changed order.
        for (QAction *menu : menus)
            if (menu->text() == u"Vista"_s)
                toggle = menu->menu()->actions().value(1);
        QVERIFY(toggle);
        QCOMPARE(toggle->text(), u"Vista compacta"_s);
        QCOMPARE(toggle->isChecked(), compact);
        toggle->trigger();
        QCOMPARE(QSettings().value(u"compactView"_s).toBool(), !compact);
        // A line break in the row's text marks the two-line view. The toggle has just reversed the
        // mode, so a break is expected exactly when the row started out compact.
        QCOMPARE(list->model()->index(0, 0).data().toString().contains(u'\n'), compact);
        QCOMPARE(list->currentIndex().row(), 1);
        window.quitRequested = true;
        window.close();
    }

    void staysWhileABoxIsOpen_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addRow("keys to the window") << u"keys"_s;
        QTest::addRow("clicks on the window") << u"clicks"_s;
        QTest::addRow("keys to the box") << u"boxkeys"_s;
    }

    // With the tray in use, an error box over the window and keys and
    // clicks still coming: the window never goes to the tray by itself.
    void staysWhileABoxIsOpen()
    {
        QFETCH(QString, input);
        const QString path = dir.filePath(u"malo.kovault"_s);
        // The secret is not valid Base32, so Ctrl+T on this record raises an error box instead of
        // copying a code.
        QVERIFY(WindowScript::sealedVault(
            path, Password,
            {QJsonObject{{u"title"_s, u"Mal código"_s}, {u"username"_s, u"ana"_s}, {u"totp"_s, u"no-es-base32!"_s}}}));
        ZafrelaWindow window(false);
        QSystemTrayIcon tray(window.windowIcon());
        tray.show();
        window.trayIcon = &tray;
        window.openPath(path);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        showActive(window);
        int hidden = 0;
        // Counts the hide and close events the window receives, which also catches one that
        // vanished and came back between two visibility checks. It returns false so the events
        // still take effect, and its counter must outlive it.
        struct Watch : QObject
        {
            int *count;
            explicit Watch(int *c)
                : count(c)
            {
            }
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Hide || event->type() == QEvent::Close)
                    ++*count;
                return false;
            }
        } watch(&hidden);
        // Installed once the window is up, so only events from here on are counted.
        window.installEventFilter(&watch);
        auto *list = window.editor->findChild<QListView *>(u"vaultCredentials"_s);
        list->setCurrentIndex(list->model()->index(0, 0));
        list->setFocus();
        QStringList seen;
        // Runs while the error box is open. Three rounds of input go to the window behind it or to
        // the box, with a short wait after each round so that a reaction shows up before
        // visibility is checked.
        TestSupport::onNextModal([&](QWidget *modal) {
            seen << TestSupport::messageText(modal);
            for (int i = 0; i < 3; ++i) {
                if (input == u"keys"_s) {
                    for (Qt::Key code : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_T, Qt::Key_Delete})
                        QTest::keyClick(window.windowHandle(), code,
                                        code == Qt::Key_T ? Qt::ControlModifier : Qt::NoModifier);
                } else if (input == u"clicks"_s) {
                    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
                    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, window.rect().center());
                } else {
                    activate(modal);
                    QTest::keyClick(modal->windowHandle(), Qt::Key_T, Qt::ControlModifier);
                }
                QTest::qWait(20);
                QVERIFY(window.isVisible());
            }
            // The keys may already have closed the box; otherwise it is rejected here so that its
            // event loop ends.
            if (modal->isVisible())
                qobject_cast<QDialog *>(modal)->reject();
        });
        QTest::keyClick(window.windowHandle(), Qt::Key_T, Qt::ControlModifier);
        QTRY_VERIFY(!seen.isEmpty());
        QCOMPARE(seen.first(), u"Clave o parámetros TOTP inválidos."_s);
        // Leaves time for a delayed hide to happen before the final count.
        QTest::qWait(200);
        QVERIFY(window.isVisible());
        QCOMPARE(hidden, 0);
        window.removeEventFilter(&watch);
        // The tray icon is a local declared after the window, so it is destroyed first; the window
        // must not keep a pointer to it.
        window.trayIcon = nullptr;
        window.quitRequested = true;
        window.close();
    }

    void looks_data() { keyboard_data(); }

    // Pixels of the form and of Qt's own file dialog: text stands out and
    // focus shows, in both themes.
    void looks()
    {
        QFETCH(bool, dark);
        ZafrelaWindow window(false);
        window.applyTheme(dark);
        window.openPath(vault);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        showActive(window);
        checkFocusVisible(window.editor);

        bool formChecked = false;
        TestSupport::onNextModal([&](QWidget *modal) {
            // Fills the form's line edits, since textWidgets() skips empty ones and their text
            // colour would go unmeasured. The form is rejected at the end, so none of this is
            // saved.
            const auto edits = modal->findChildren<QLineEdit *>();
            for (QLineEdit *edit : edits)
                edit->setText(u"Texto de prueba"_s);
            activate(modal);
            checkContrast(modal);
            // A failed check inside checkContrast() returns only to this point, so the failure has
            // to be asked for before going on.
            if (!QTest::currentTestFailed())
                checkFocusVisible(modal);
            formChecked = !QTest::currentTestFailed();
            qobject_cast<QDialog *>(modal)->reject();
        });
        window.editor->editEntry(false);
        QVERIFY(formChecked);

        // Adds a file that matches the dialog's filter, so the list view has a row to measure.
        QFile(dir.filePath(u"otra.kovault"_s)).open(QIODevice::WriteOnly);
        QFileDialog files(&window, u"Abrir zafrela"_s, dir.path(), u"Zafrela cifrada (*.kovault)"_s);
        files.setOption(QFileDialog::DontUseNativeDialog);
        // Shown without exec(), so the test keeps control while the dialog is open.
        files.show();
        QVERIFY(QTest::qWaitForWindowExposed(&files));
        auto *view = files.findChild<QAbstractItemView *>(u"listView"_s);
        QVERIFY(view);
        // Qt's file model reads the folder in the background, so its rows arrive some time after
        // the dialog is shown.
        QTRY_VERIFY(view->model()->rowCount(view->rootIndex()) > 0);
        checkContrast(&files);
        files.reject();
        window.quitRequested = true;
        window.close();
    }

    // While a form of ours is open, another window of the program (as the
    // tray icon's is) still takes a click, and the lock it makes closes the form.
    void lockWhileADialogIsOpen()
    {
        ZafrelaWindow window(false);
        window.openPath(vault);
        QString error;
        QVERIFY(window.editor->unlock(Password, error));
        showActive(window);
        // A second top-level window to take the click. A form modal to the whole application would
        // block it too, so the click gets through only if the form blocks no more than its own
        // window.
        QPushButton tray(u"Bloquear"_s);
        QObject::connect(&tray, &QPushButton::clicked, window.editor, [&window] { window.editor->lock(); });
        // Placed beyond the main window's right edge so that the two do not overlap.
        tray.move(window.geometry().right() + 20, 20);
        tray.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tray));

        bool closed = false;
        TestSupport::onNextModal([&](QWidget *modal) {
            QTest::mouseClick(tray.windowHandle(), Qt::LeftButton, {}, tray.rect().center());
            // Read straight after the click, so the lock must have closed the form by the time the
            // click returns. If it has not, the form is rejected here so that editEntry() can
            // return and the test can report it.
            closed = !modal->isVisible();
            if (!closed)
                qobject_cast<QDialog *>(modal)->reject();
        });
        window.editor->editEntry(false);
        QVERIFY(closed);
        QVERIFY(!window.editor->isUnlocked());
        tray.close();
        window.quitRequested = true;
        window.close();
    }

private:
    // Lives as long as the test object and removes the sealed vaults when it is destroyed.
    QTemporaryDir dir;
    // Path of the shared two-record vault, set in initTestCase().
    QString vault;
};

// Supplies main() with the QApplication the widgets need. The moc output is included below because
// a class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_MAIN(TestDailyUse)
#include "tst_dailyuse_xvfb.moc"
