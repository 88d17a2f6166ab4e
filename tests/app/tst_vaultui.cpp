/*
 * Checks the vault panel that `VaultUI::build` puts together around five widgets handed to it,
 * using a small `Editor` subclass in place of the real one. `PanelEditor` adds ribbon commands
 * that only log their names, so a test can click a panel button and read from `presses` which
 * command it reached. Style sheets are compared rule by rule with golden files through
 * `goldenDifference`. The theme is a property of the application object, shared by all tests here,
 * so it is set back to light before each one and must be set before an editor is built.
 */
#include "support/testpaths.h"
#include "vault/editor.h"
#include "vault/vaultui.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The smallest editor that builds the vault panel like the real one does.
class PanelEditor : public Editor
{
public:
    // With `withCommands` false the ribbon stays empty but the panel is built all the same, which
    // lets a test click a panel button that has no command to reach.
    explicit PanelEditor(bool withCommands)
        : Editor(u"zafrela"_s)
    {
        // Each command logs its own label instead of doing anything, so `presses` holds the
        // commands run, in order, and a command run twice shows up twice.
        if (withCommands) {
            QHBoxLayout *security = tab(u"Seguridad"_s);
            tool(security, u"Crear o desbloquear"_s, [this] { presses << u"Crear o desbloquear"_s; });
            tool(security, u"Bloquear"_s, [this] { presses << u"Bloquear"_s; });
            QHBoxLayout *credentials = tab(u"Credenciales"_s);
            tool(credentials, u"Nueva credencial"_s, [this] { presses << u"Nueva credencial"_s; });
            tool(credentials, u"Editar credencial"_s, [this] { presses << u"Editar credencial"_s; });
            tool(credentials, u"Copiar contraseña"_s, [this] { presses << u"Copiar contraseña"_s; });
            tool(credentials, u"Copiar usuario"_s, [this] { presses << u"Copiar usuario"_s; });
            QHBoxLayout *authentication = tab(u"Autenticación"_s);
            tool(authentication, u"Copiar código TOTP"_s, [this] { presses << u"Copiar código TOTP"_s; });
        }
        status = new QLabel(u"Zafrela bloqueada"_s, this);
        code = new QLabel(this);
        search = new QLineEdit(this);
        list = new QListView(this);
        // The list is the model's parent, so the model is destroyed along with it and needs no
        // cleanup of its own.
        rows = new QStandardItemModel(list);
        list->setModel(rows);
        // The widgets first go straight into the main layout; `build` then moves them into the
        // panel's page. `layout()` relies on this: it finds two items left in the main layout, the
        // ribbon and the page.
        mainLayout->addWidget(status);
        mainLayout->addWidget(code);
        mainLayout->addWidget(search);
        mainLayout->addWidget(list, 1);
        VaultUI::build(this, mainLayout, status, code, search, list);
    }

    // The document side of `Editor` plays no part in these tests, so the overrides are the least
    // that makes the class concrete: empty results, and `restore` refusing whatever it is given.
    QJsonObject content() override { return {}; }
    bool restore(const QJsonObject &, QString &) override { return false; }
    QString statistics() const override { return {}; }
    void pdf(const QString &, QString &) override { }

    // Hides `QWidget::layout()`, so that a test gets the box layout with its stretch factors
    // without a cast.
    QVBoxLayout *layout() const { return mainLayout; }
    QTabWidget *tabs() const { return ribbon; }

    QLabel *status;
    QLabel *code;
    QLineEdit *search;
    QListView *list;
    QStandardItemModel *rows;
    // Labels of the ribbon commands run so far, oldest first.
    QStringList presses;
};

// A style sheet's rules, one a line, without the white space around them
// (which Qt's parser ignores).
QStringList sheetRules(const QString &sheet)
{
    // Only the ends of a line are trimmed and blank lines dropped: "  a{}", an empty line and "b{}
    // " give the two rules "a{}" and "b{}". A space inside a rule still counts as a difference.
    QStringList rules;
    for (const QString &line : sheet.split(u'\n')) {
        if (const QString rule = line.trimmed(); !rule.isEmpty())
            rules << rule;
    }
    return rules;
}

// Empty when `sheet` holds the rules of the golden file tests/app/<golden>,
// else the first rule where they part, as the golden file has it and as
// the sheet has it.
QString goldenDifference(const QString &sheet, const QString &golden)
{
    // The golden file is read from the source tree, not the build folder, so an edited file counts
    // without a rebuild.
    QFile file(TestSupport::sourceDir() + u"/tests/app/"_s + golden);
    // A golden file that can't be read comes back as a difference, so the caller's check for an
    // empty result fails instead of passing with nothing compared.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return u"cannot read "_s + file.fileName();
    const QStringList expected = sheetRules(QString::fromUtf8(file.readAll()));
    const QStringList actual = sheetRules(sheet);
    // Running to the longer of the two lists catches a missing or surplus tail. With three golden
    // rules and two in the sheet, the pass at i = 2 compares the third golden rule with "(no more
    // rules)" and reports rule 3.
    for (qsizetype i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        const QString wanted = i < expected.size() ? expected[i] : u"(no more rules)"_s;
        const QString got = i < actual.size() ? actual[i] : u"(no more rules)"_s;
        // The rule number counts from 1 and skips blank lines, so it can be lower than the line
        // number in the file. The two rules go in with one `arg` call, which keeps a percent sign
        // and digit inside a rule from being taken for a place marker.
        if (wanted != got)
            return u"style sheet differs from %1 at rule %2\n   golden: %3\n   actual: %4"_s.arg(file.fileName())
                .arg(i + 1)
                .arg(wanted, got);
    }
    return {};
}

// Finds a button of the panel itself by its label. Ribbon and panel share labels such as
// "Bloquear", and the ribbon's buttons are told apart by their `commandName` property. Null when
// the panel has no such button.
QPushButton *panelButton(QWidget *editor, const QString &label)
{
    const auto buttons = editor->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->text() == label && !button->property("commandName").isValid())
            return button;
    }
    return nullptr;
}

} // namespace

// Each private slot is a test; a slot named like another with `_data` added supplies that one's
// rows.
class TestVaultUI : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test and every data row. The property lives on the application object, so
    // a test that stopped early while dark would otherwise pass its theme on to the next.
    void init() { qApp->setProperty("kovraDarkTheme", false); }

    void panelStyleSheet_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("golden");
        QTest::addRow("light") << false << u"vaultui-light.qss"_s;
        QTest::addRow("dark") << true << u"vaultui-dark.qss"_s;
    }

    void panelStyleSheet()
    {
        // The sheet is first checked against its golden file; after that it serves as the
        // reference for what `apply` puts on a widget, so the second comparison can be an exact
        // one.
        QFETCH(bool, dark);
        QFETCH(QString, golden);
        const QString difference = goldenDifference(VaultUI::styleSheet(dark), golden);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QWidget widget;
        VaultUI::apply(&widget, dark);
        QCOMPARE(widget.styleSheet(), VaultUI::styleSheet(dark));
        VaultUI::apply(nullptr, dark); // no editor yet: nothing to style
    }

    void buildTakesTheThemeInForce()
    {
        // The property has to be set before the editor is constructed, because the panel is styled
        // during construction. Building a light editor after the dark one shows that the theme is
        // read anew at each build and not kept from the first.
        qApp->setProperty("kovraDarkTheme", true);
        PanelEditor dark(true);
        const QString darkDifference = goldenDifference(dark.styleSheet(), u"vaultui-dark.qss"_s);
        QVERIFY2(darkDifference.isEmpty(), qPrintable(darkDifference));
        qApp->setProperty("kovraDarkTheme", false);
        PanelEditor light(true);
        const QString lightDifference = goldenDifference(light.styleSheet(), u"vaultui-light.qss"_s);
        QVERIFY2(lightDifference.isEmpty(), qPrintable(lightDifference));
    }

    void layout()
    {
        PanelEditor editor(true);
        QCOMPARE(editor.objectName(), u"vaultPremium"_s);
        QVBoxLayout *main = editor.layout();
        // Two items remain of the five there were: the status, code, search and list widgets that
        // the constructor added have moved into the page.
        QCOMPARE(main->count(), 2);
        QCOMPARE(main->itemAt(0)->widget(), editor.tabs());
        QCOMPARE(editor.tabs()->objectName(), u"ribbon"_s);
        // Equal minimum and maximum pin the ribbon at this height, so it neither grows nor shrinks
        // with the editor.
        QCOMPARE(editor.tabs()->height(), 130);
        QCOMPARE(editor.tabs()->minimumHeight(), 130);
        QCOMPARE(editor.tabs()->maximumHeight(), 130);
        QCOMPARE(main->stretch(1), 1);

        QWidget *page = main->itemAt(1)->widget();
        // The cast gives null for another kind of layout. `QVERIFY` then leaves the test before
        // the pointer is used.
        auto *pageLayout = qobject_cast<QVBoxLayout *>(page->layout());
        QVERIFY(pageLayout);
        QCOMPARE(pageLayout->contentsMargins(), QMargins(28, 24, 28, 24));
        QCOMPARE(pageLayout->spacing(), 18);
        QCOMPARE(pageLayout->count(), 5);
        auto *brand = qobject_cast<QLabel *>(pageLayout->itemAt(0)->widget());
        QCOMPARE(brand->text(), u"BRANDOLIX  /  ZAFRELA"_s);
        QCOMPARE(brand->objectName(), u"vaultBrand"_s);
        auto *heading = qobject_cast<QLabel *>(pageLayout->itemAt(1)->widget());
        QCOMPARE(heading->text(), u"Tu vida digital, bajo llave."_s);
        QCOMPARE(heading->objectName(), u"vaultHeading"_s);
        QCOMPARE(pageLayout->itemAt(2)->widget(), editor.status);
        QVERIFY(editor.status->wordWrap());

        QLayout *actions = pageLayout->itemAt(3)->layout();
        QCOMPARE(actions->count(), 4);
        const QStringList actionLabels{u"Desbloquear"_s, u"Nueva credencial"_s, u"Bloquear"_s};
        for (int i = 0; i < 3; ++i) {
            auto *button = qobject_cast<QPushButton *>(actions->itemAt(i)->widget());
            QCOMPARE(button->text(), actionLabels[i]);
            // Comparing with a `QVariant` that holds a bool means the two secondary buttons must
            // carry the property as false; one on which it was never set would fail.
            QCOMPARE(button->property("primary"), QVariant(i == 0));
        }
        QVERIFY(actions->itemAt(3)->spacerItem());

        auto *cards = qobject_cast<QHBoxLayout *>(pageLayout->itemAt(4)->layout());
        QCOMPARE(pageLayout->stretch(4), 1);
        QCOMPARE(cards->spacing(), 20);
        QCOMPARE(cards->count(), 2);
        // The cards share the width 3 to 2 until the right card's minimum of 280 takes over. Of
        // 600 pixels the right card's share would be 240, so it gets 280 and the left one 320.
        QCOMPARE(cards->stretch(0), 3);
        QCOMPARE(cards->stretch(1), 2);

        auto *left = qobject_cast<QFrame *>(cards->itemAt(0)->widget());
        QCOMPARE(left->objectName(), u"vaultCard"_s);
        QCOMPARE(left->layout()->contentsMargins(), QMargins(20, 20, 20, 20));
        QCOMPARE(left->layout()->spacing(), 14);
        auto *leftLayout = qobject_cast<QVBoxLayout *>(left->layout());
        QCOMPARE(leftLayout->count(), 3);
        auto *caption = qobject_cast<QLabel *>(leftLayout->itemAt(0)->widget());
        QCOMPARE(caption->text(), u"TUS CUENTAS"_s);
        QCOMPARE(caption->objectName(), u"vaultBrand"_s);
        QCOMPARE(leftLayout->itemAt(1)->widget(), editor.search);
        QCOMPARE(editor.search->accessibleName(), u"Buscar credenciales"_s);
        QCOMPARE(leftLayout->itemAt(2)->widget(), editor.list);
        // The list's rules name it: a file dialog's or a combo box's list view stays plain.
        QCOMPARE(editor.list->objectName(), u"vaultCredentials"_s);
        QCOMPARE(leftLayout->stretch(2), 1);

        auto *right = qobject_cast<QFrame *>(cards->itemAt(1)->widget());
        QCOMPARE(right->objectName(), u"vaultCard"_s);
        QCOMPARE(right->minimumWidth(), 280);
        auto *rightLayout = qobject_cast<QVBoxLayout *>(right->layout());
        QCOMPARE(rightLayout->contentsMargins(), QMargins(26, 26, 26, 26));
        QCOMPARE(rightLayout->spacing(), 14);
        QCOMPARE(rightLayout->count(), 6);
        // The detail (title, text, code) scrolls inside the card; the buttons stay in sight.
        auto *detail = qobject_cast<QScrollArea *>(rightLayout->itemAt(0)->widget());
        QVERIFY(detail);
        QCOMPARE(detail->objectName(), u"vaultDetailScroll"_s);
        QCOMPARE(rightLayout->stretch(0), 1);
        QVERIFY(detail->widgetResizable());
        QCOMPARE(detail->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        auto *body = qobject_cast<QVBoxLayout *>(detail->widget()->layout());
        QCOMPARE(body->count(), 5);
        auto *title = qobject_cast<QLabel *>(body->itemAt(0)->widget());
        QCOMPARE(title->objectName(), u"vaultDetailTitle"_s);
        QCOMPARE(title->text(), u"Un espacio privado"_s);
        QVERIFY(title->wordWrap());
        auto *info = qobject_cast<QLabel *>(body->itemAt(1)->widget());
        QCOMPARE(info->objectName(), u"vaultDetailInfo"_s);
        QCOMPARE(info->text(),
                 u"Desbloquea tu zafrela para consultar tus cuentas. Selecciona una credencial "
                 u"para ver sus datos."_s);
        // With the horizontal scroll bar off, wrapping is what keeps long text within reach in the
        // narrow card.
        QVERIFY(info->wordWrap());
        QCOMPARE(info->textFormat(), Qt::PlainText);
        auto *folder = qobject_cast<QLabel *>(body->itemAt(2)->widget());
        QCOMPARE(folder->objectName(), u"vaultDetailFolder"_s);
        // `isHidden` asks whether the label itself was hidden. The editor is never shown here, so
        // `isVisible` would be false for every label and prove nothing.
        QVERIFY(folder->isHidden());
        QCOMPARE(body->itemAt(3)->widget(), editor.code);
        QVERIFY(body->itemAt(4)->spacerItem());
        QCOMPARE(qobject_cast<QPushButton *>(rightLayout->itemAt(1)->widget())->text(), u"Editar credencial"_s);
        QCOMPARE(qobject_cast<QPushButton *>(rightLayout->itemAt(2)->widget())->text(), u"Copiar contraseña"_s);
        QCOMPARE(qobject_cast<QPushButton *>(rightLayout->itemAt(3)->widget())->text(), u"Copiar usuario"_s);
        QCOMPARE(qobject_cast<QPushButton *>(rightLayout->itemAt(4)->widget())->text(), u"Copiar código"_s);
        auto *notice = qobject_cast<QLabel *>(rightLayout->itemAt(5)->widget());
        QCOMPARE(notice->text(), u"La contraseña permanece oculta.\nEl portapapeles se limpia tras 20 segundos."_s);
        QVERIFY(notice->wordWrap());
    }

    void panelButtonsPressRibbonCommands_data()
    {
        // The label is what the panel shows, the command what the ribbon calls it. They differ in
        // two rows: "Desbloquear" presses "Crear o desbloquear", and "Copiar código" presses
        // "Copiar código TOTP".
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("command");
        QTest::addRow("Desbloquear") << u"Desbloquear"_s << u"Crear o desbloquear"_s;
        QTest::addRow("Nueva credencial") << u"Nueva credencial"_s << u"Nueva credencial"_s;
        QTest::addRow("Bloquear") << u"Bloquear"_s << u"Bloquear"_s;
        QTest::addRow("Editar credencial") << u"Editar credencial"_s << u"Editar credencial"_s;
        QTest::addRow("Copiar contraseña") << u"Copiar contraseña"_s << u"Copiar contraseña"_s;
        QTest::addRow("Copiar usuario") << u"Copiar usuario"_s << u"Copiar usuario"_s;
        QTest::addRow("Copiar código") << u"Copiar código"_s << u"Copiar código TOTP"_s;
    }

    void panelButtonsPressRibbonCommands()
    {
        QFETCH(QString, label);
        QFETCH(QString, command);
        PanelEditor editor(true);
        QPushButton *button = panelButton(&editor, label);
        QVERIFY(button);
        button->click();
        // Comparing the whole list also rules out a second press or a press of another command.
        QCOMPARE(editor.presses, QStringList{command});

        // The same panel without ribbon commands: the button must still exist, and clicking it
        // must do nothing.
        PanelEditor bare(false);
        QPushButton *orphan = panelButton(&bare, label);
        QVERIFY(orphan);
        orphan->click();
        QVERIFY(bare.presses.isEmpty());
    }

    void actionMatchesTheCommandNameExactly()
    {
        PanelEditor editor(true);
        // `addLayout` gives the row to the main layout, which owns it from then on.
        auto *row = new QHBoxLayout;
        editor.layout()->addLayout(row);
        // The command name is matched to the letter: neither the lower-case "bloquear" nor
        // "Bloquear " with a trailing space reaches the command "Bloquear". The labels x, y and z
        // show that the button's own text takes no part.
        VaultUI::action(&editor, row, u"x"_s, u"bloquear"_s, false)->click();
        VaultUI::action(&editor, row, u"y"_s, u"Bloquear "_s, false)->click();
        QVERIFY(editor.presses.isEmpty());
        QPushButton *exact = VaultUI::action(&editor, row, u"z"_s, u"Bloquear"_s, true);
        QCOMPARE(exact->property("primary"), QVariant(true));
        exact->click();
        QCOMPARE(editor.presses, QStringList{u"Bloquear"_s});
    }

    void detailCardFollowsTheSelection()
    {
        PanelEditor editor(true);
        auto *title = editor.findChild<QLabel *>(u"vaultDetailTitle"_s);
        auto *info = editor.findChild<QLabel *>(u"vaultDetailInfo"_s);
        auto *item = new QStandardItem(u"<b>Banco</b>"_s);
        // The detail card reads these two roles, not the item's display text. The title differs
        // from the display text on purpose, so that a mix-up would show.
        item->setData(u"<b>Banco</b> & <i>co</i>"_s, VaultUI::DetailTitleRole);
        item->setData(u"Usuario: <a href=x>ana</a>"_s, VaultUI::DetailInfoRole);
        editor.rows->appendRow(item);
        // This row sets neither role. Selecting it must empty the title, instead of leaving the
        // first row's title in place or falling back to "Otro".
        editor.rows->appendRow(new QStandardItem(u"Otro"_s));
        editor.list->setCurrentIndex(editor.rows->index(0, 0));
        QCOMPARE(title->text(), u"<b>Banco</b> & <i>co</i>"_s);
        QCOMPARE(info->text(), u"Usuario: <a href=x>ana</a>"_s);
        // Markup stays literal text.
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QCOMPARE(info->textFormat(), Qt::PlainText);

        editor.list->setCurrentIndex(editor.rows->index(1, 0));
        QCOMPARE(title->text(), QString());
        // An invalid index means no selection, which brings back the introductory texts the panel
        // was built with.
        editor.list->setCurrentIndex(QModelIndex());
        QCOMPARE(title->text(), u"Un espacio privado"_s);
        QCOMPARE(info->text(),
                 u"Desbloquea tu zafrela para consultar tus cuentas. Selecciona una credencial "
                 u"para ver sus datos."_s);
    }

    void editorRibbonAndTouch()
    {
        PanelEditor editor(true);
        QCOMPARE(editor.kind(), u"zafrela"_s);
        QCOMPARE(editor.layout()->contentsMargins(), QMargins());
        QCOMPARE(editor.layout()->spacing(), 0);
        QCOMPARE(editor.tabs()->count(), 3);
        QCOMPARE(editor.tabs()->tabText(1), u"Credenciales"_s);
        auto *scroll = qobject_cast<QScrollArea *>(editor.tabs()->widget(1));
        QVERIFY(scroll);
        QVERIFY(scroll->widgetResizable());
        QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
        QCOMPARE(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(scroll->widget()->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
        QCOMPARE(scroll->widget()->layout()->spacing(), 10);

        // Tab 1 is "Credenciales", to which `PanelEditor` added four commands. The `commandName`
        // checked below is the property by which `panelButton` leaves ribbon buttons out.
        const auto commands = scroll->widget()->findChildren<QPushButton *>();
        QCOMPARE(commands.size(), 4);
        for (QPushButton *command : commands) {
            QCOMPARE(command->objectName(), u"zafrelaCommand"_s);
            QCOMPARE(command->property("commandName").toString(), command->text());
            QCOMPARE(command->minimumHeight(), 40);
        }

        editor.touch(); // no callback installed: nothing happens
        int calls = 0;
        editor.changed = [&calls] { ++calls; };
        editor.touch();
        QCOMPARE(calls, 1);
    }
};

// Widgets need a `QApplication`, which this macro creates before it runs the tests. The moc output
// is included below because the `Q_OBJECT` class is declared in a source file.
QTEST_MAIN(TestVaultUI)
#include "tst_vaultui.moc"
