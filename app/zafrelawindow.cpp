/*
 * Shows one vault at a time in a main window and moves it between the editor and its file.
 * openPath() and newVault() change the current vault, save() writes it, and resolveUnsaved()
 * guards the steps that would lose edits. The editor reaches back through callbacks installed
 * here: an edit marks the window unsaved and usually saves at once, while chooseLocation and
 * persist let the editor fix the path and write by itself. The path and the unsaved flag are
 * shared by all of these and drive the title, so they change only once a step has succeeded.
 */
#include "app/zafrelawindow.h"

#include "desktop/vaultsession.h"
#include "storage/appdata.h"
#include "storage/vaultfile.h"
#include "storage/vaultsettings.h"
#include "vault/vaulteditor.h"
#include "vault/vaultui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QIcon>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QToolBar>

using namespace Qt::StringLiterals;

namespace {

constexpr QLatin1StringView Filter("Zafrela cifrada (*.kovault)");

QString filter()
{
    return Filter;
}

bool hasEnvelope(const QJsonObject &container)
{
    // A missing envelope, or one that is not an object, reads as an empty object and so counts as
    // none.
    return !container.value("envelope"_L1).toObject().isEmpty();
}

// Empty when the dialog was cancelled.
QString askSavePath(QWidget *parent, const QString &title, const QString &start)
{
    const QString chosen = QFileDialog::getSaveFileName(parent, title, start, filter());
    return chosen.isEmpty() ? QString() : QFileInfo(ZafrelaWindow::withExtension(chosen)).absoluteFilePath();
}

} // namespace

// The editor is created before the menus because the credential menu, the theme and the compact
// view all need it. Opening the last vault comes at the end, when the callbacks, title and status
// bar it uses are in place.
ZafrelaWindow::ZafrelaWindow(bool restoreLastVault)
{
    setObjectName(u"zafrelaWindow"_s);
    // The first size fits the screen, which at a large scale factor is
    // smaller than the window's usual size.
    QSize size(1160, 800);
    QSize minimum(850, 620);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // With 1000 x 700 available the limit is 920 x 644: the first size shrinks to that, while
        // the minimum of 850 x 620 still fits and stays.
        const QSize room = screen->availableSize() * 0.92;
        size = size.boundedTo(room);
        minimum = minimum.boundedTo(room);
    }
    resize(size);
    setMinimumSize(minimum);
    setWindowIcon(QIcon(AppData::path(u"zafrela.ico")));

    editor = createEditor();
    setCentralWidget(editor);

    QMenu *file = menuBar()->addMenu(u"Archivo"_s);
    QAction *create = file->addAction(u"Nueva zafrela"_s, this, [this] { newVault(); });
    create->setShortcut(QKeySequence::New);
    QAction *open = file->addAction(u"Abrir zafrela…"_s, this, [this] { openCommand(); });
    open->setShortcut(QKeySequence::Open);
    QAction *store = file->addAction(u"Guardar"_s, this, [this] { save(); });
    store->setShortcut(QKeySequence::Save);
    file->addAction(u"Guardar copia cifrada…"_s, this, [this] { encryptedCopy(); });
    file->addSeparator();
    file->addAction(u"Preferencias…"_s, this, [this] { preferences(); });
    file->addSeparator();
    file->addAction(u"Salir de Zafrela"_s, this, [this] {
        quitRequested = true;
        close();
    });

    credentialMenu = menuBar()->addMenu(u"Credencial"_s);
    fillCredentialMenu();

    QMenu *view = menuBar()->addMenu(u"Vista"_s);
    QAction *dark = view->addAction(u"Modo oscuro"_s);
    dark->setCheckable(true);
    dark->setChecked(VaultSettings::Store().value(VaultSettings::DarkTheme, false).toBool());
    // Connected after the stored state is set, so start-up does not write the setting back; the
    // theme is therefore applied by hand below.
    connect(dark, &QAction::toggled, this, [this](bool on) {
        VaultSettings::Store().setValue(VaultSettings::DarkTheme, on);
        applyTheme(on);
    });
    applyTheme(dark->isChecked());
    compactAction = view->addAction(u"Vista compacta"_s);
    compactAction->setCheckable(true);
    compactAction->setChecked(VaultSettings::Store().value(VaultSettings::CompactView, false).toBool());
    connect(compactAction, &QAction::toggled, this, [this](bool on) {
        VaultSettings::Store().setValue(VaultSettings::CompactView, on);
        editor->setCompact(on);
    });
    editor->setCompact(compactAction->isChecked());

    QMenu *help = menuBar()->addMenu(u"Ayuda"_s);
    help->addAction(u"Conectar con Chrome o Edge"_s, this, [this] {
        QMessageBox::information(
            this, u"Extensión de Zafrela"_s,
            u"Con Zafrela instalada desde el paquete de Debian, instala el paquete webext-zafrela-chromium o "
            u"webext-zafrela-firefox: no hay nada más que hacer. Compruébalo en chrome://extensions o "
            u"about:addons.\n\nDesde una carpeta de compilación, abre chrome://extensions o edge://extensions, "
            u"activa el modo de desarrollador y carga sin empaquetar la carpeta browser-extension; después pulsa "
            u"«Registrar en mis navegadores» en la pestaña Navegador, «Estado de los navegadores».\n\nDespués "
            u"desbloquea la zafrela: se conectará automáticamente.\n\nCarpeta:\n"_s
                + AppData::path(u"browser-extension"));
    });

    QToolBar *tools = addToolBar(u"Zafrela"_s);
    tools->setMovable(false);
    tools->setIconSize(QSize(24, 24));
    tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tools->addAction(style()->standardIcon(QStyle::SP_FileDialogNewFolder), u"Nueva zafrela"_s, this,
                     [this] { newVault(); });
    tools->addAction(style()->standardIcon(QStyle::SP_DialogOpenButton), u"Abrir zafrela"_s, this,
                     [this] { openCommand(); });
    tools->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), u"Guardar"_s, this, [this] { save(); });

    installChanged(editor, Variant::Construction);
    installLocationAndPersist(editor);

    // Quitting by any road locks whatever editor is current then.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (editor)
            editor->lock();
    });

    updateTitle();
    status(u"Abre tu zafrela o crea una nueva. Tus archivos .kovault son compatibles."_s);

    if (restoreLastVault) {
        const QString last = VaultSettings::Store().value(VaultSettings::LastPath).toString();
        // A vault that was moved or deleted is passed over quietly, where openPath() would greet
        // the user with a warning.
        if (!last.isEmpty() && QFileInfo(last).isFile())
            openPath(last);
    }
}

ZafrelaWindow::~ZafrelaWindow() = default;

QString ZafrelaWindow::withExtension(const QString &path)
{
    // "a.KOVAULT" stays as it is, and "a.txt" becomes "a.txt.kovault".
    return path.endsWith(".kovault"_L1, Qt::CaseInsensitive) ? path : path + ".kovault"_L1;
}

QString ZafrelaWindow::defaultLocation()
{
    return QDir::homePath() + "/Mi zafrela.kovault"_L1;
}

VaultEditor *ZafrelaWindow::createEditor()
{
    auto *created = new VaultEditor;
    created->setProperty("managedVault", true);
    // SIGTERM and SIGHUP (log-out, shutdown) end the program as "Salir de Zafrela" does.
    if (VaultSession *session = created->session()) {
        // The flag is set before close(), because closeEvent() would otherwise only hide the
        // window in the tray.
        session->quitCallback = [this] {
            quitRequested = true;
            close();
        };
    }
    return created;
}

void ZafrelaWindow::installChanged(VaultEditor *target, Variant variant)
{
    // Without a path the edit is only marked, so no file dialog interrupts typing. The
    // construction variant also waits quietly for an envelope; the new-vault variant goes on to
    // save(), which then says in the status bar that the vault must be created or unlocked first.
    target->changed = [this, target, variant] {
        unsaved = true;
        updateTitle();
        if (vaultPath.isEmpty())
            return;
        if (variant == Variant::Construction && !hasEnvelope(target->content()))
            return;
        save();
    };
}

void ZafrelaWindow::installLocationAndPersist(VaultEditor *target)
{
    target->report = [this](const QString &text) { status(text); };
    if (QPushButton *undo = target->undoCommand())
        statusBar()->addPermanentWidget(undo);
    // Tells the editor whether there is a place to write to. False means that the user cancelled;
    // the chosen path is kept, but nothing is written yet.
    target->chooseLocation = [this] {
        if (!vaultPath.isEmpty())
            return true;
        const QString chosen = askSavePath(this, u"Crear zafrela cifrada"_s, defaultLocation());
        if (chosen.isEmpty())
            return false;
        vaultPath = chosen;
        updateTitle();
        return true;
    };
    // Writes for the editor, which needs the outcome and the reason. It never opens a dialog:
    // without a path it fails, so chooseLocation has to come first.
    target->persist = [this, target](QString &error) {
        if (vaultPath.isEmpty()) {
            error = u"Elige primero una ubicación con Nueva zafrela."_s;
            return false;
        }
        if (fileWriter.write(vaultPath, target->content(), error))
            return true;
        // The editor puts its previous envelope back, so the file still
        // holds all there is: nothing is unsaved because of this.
        updateTitle();
        status(u"NO SE HA GUARDADO: "_s + error);
        return false;
    };
}

void ZafrelaWindow::preferences()
{
    QDialog dialog(this);
    dialog.setWindowTitle(u"Preferencias"_s);
    auto *form = new QFormLayout(&dialog);
    auto *minutes = new QSpinBox(&dialog);
    minutes->setObjectName(u"idleLockMinutes"_s);
    // The box limits what it is given: a value of 90 would be shown, and on acceptance stored, as
    // 60.
    minutes->setRange(1, 60);
    minutes->setSuffix(u" min"_s);
    minutes->setValue(VaultSettings::idleLockMinutes());
    form->addRow(u"Bloqueo tras inactividad"_s, minutes);
    auto *seconds = new QSpinBox(&dialog);
    seconds->setObjectName(u"clipboardWipeSeconds"_s);
    seconds->setRange(10, 120);
    seconds->setSuffix(u" s"_s);
    seconds->setValue(VaultSettings::clipboardWipeSeconds());
    form->addRow(u"Borrado del portapapeles"_s, seconds);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    // Nothing is stored on cancel. On acceptance both values are stored before the editor is told
    // to apply them.
    if (dialog.exec() != QDialog::Accepted)
        return;
    VaultSettings::Store settings;
    settings.setValue(VaultSettings::IdleLockMinutes, minutes->value());
    settings.setValue(VaultSettings::ClipboardWipeSeconds, seconds->value());
    editor->applyPreferences();
}

void ZafrelaWindow::fillCredentialMenu()
{
    // The entries come from the current editor, so the menu has to be filled again whenever the
    // editor is replaced.
    credentialMenu->clear();
    credentialMenu->addActions(editor->credentialActions());
}

void ZafrelaWindow::updateTitle()
{
    // For /home/u/a.kovault with unsaved edits the title is "a.kovault · Zafrela *".
    QString title = vaultPath.isEmpty() ? u"Zafrela"_s : QFileInfo(vaultPath).fileName() + u" · Zafrela"_s;
    if (unsaved)
        title += " *"_L1;
    setWindowTitle(title);
}

void ZafrelaWindow::status(const QString &text)
{
    statusBar()->showMessage(text);
}

// True when the caller may go on. A save that fails or is cancelled counts as no, so edits are
// dropped only after an explicit Discard. Discard leaves the flag set; the caller clears it once
// the vault has really been replaced.
bool ZafrelaWindow::resolveUnsaved()
{
    if (!unsaved)
        return true;
    const auto answer = QMessageBox::question(
        this, u"Cambios sin guardar"_s, u"¿Guardar los cambios de esta zafrela antes de continuar?"_s,
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Save)
        return save();
    return answer == QMessageBox::Discard;
}

void ZafrelaWindow::openCommand()
{
    // The folder of the current vault may be gone, for example on a removed drive; the general
    // start folder is used then.
    const QString start = !vaultPath.isEmpty() && QFileInfo(QFileInfo(vaultPath).absolutePath()).isDir()
        ? QFileInfo(vaultPath).absolutePath()
        : VaultSettings::startFolder();
    const QString chosen = QFileDialog::getOpenFileName(this, u"Abrir zafrela"_s, start, filter());
    if (!chosen.isEmpty())
        openPath(chosen);
}

void ZafrelaWindow::openPath(const QString &path)
{
    QJsonObject container;
    QString error;
    // Read before asking about unsaved edits, so an unreadable file costs the user no decision and
    // leaves the open vault alone.
    if (!VaultFile::read(path, container, error)) {
        QMessageBox::warning(this, u"Abrir zafrela"_s, error);
        return;
    }
    if (!resolveUnsaved())
        return;
    // The path, the flag and the last-used setting change only after this succeeds, so a failed
    // restore does not tie the window to the new file.
    if (!editor->restore(container, error)) {
        QMessageBox::warning(this, u"Abrir zafrela"_s, error);
        return;
    }
    vaultPath = QFileInfo(path).absoluteFilePath();
    unsaved = false;
    VaultSettings::Store().setValue(VaultSettings::LastPath, vaultPath);
    updateTitle();
    status(u"Zafrela bloqueada · Desbloquea para guardar y rellenar contraseñas."_s);
}

void ZafrelaWindow::newVault()
{
    // Both questions come before anything is changed: cancelling either one keeps the current
    // editor and path.
    if (!resolveUnsaved())
        return;
    const QString chosen = askSavePath(this, u"Crear zafrela"_s, defaultLocation());
    if (chosen.isEmpty())
        return;

    // The old editor may be inside a nested event loop of its own (an
    // engine run, a dialog) that returns into it later.
    editor->lock();
    // Setting a new central widget would delete the old one at once. It is taken out first and
    // made a child of the window again, so it still has an owner, and dispose() sees to its end.
    takeCentralWidget();
    editor->setParent(this);
    editor->dispose();
    editor = createEditor();
    setCentralWidget(editor);
    fillCredentialMenu();
    installChanged(editor, Variant::NewVault);

    // No file is created here. The path is only remembered, and the first successful save() or
    // persist writes to it.
    vaultPath = chosen;
    unsaved = false;
    updateTitle();
    // The theme is applied again because the new editor has not been styled yet; the application
    // property holds the current choice.
    applyTheme(qApp->property("kovraDarkTheme").toBool());
    editor->setCompact(compactAction->isChecked());
    installLocationAndPersist(editor);
    status(u"Pulsa Desbloquear para crear la contraseña maestra de la nueva zafrela."_s);
}

bool ZafrelaWindow::save()
{
    // Checked before a path is asked for, so no dialog appears when there is nothing encrypted to
    // write.
    if (!hasEnvelope(editor->content())) {
        status(u"Crea o desbloquea la zafrela antes de guardar."_s);
        return false;
    }
    // A path chosen here becomes the vault's own only after the write succeeds; after a failure
    // the vault still has no path and the next save asks again.
    QString path = vaultPath;
    if (path.isEmpty()) {
        path = askSavePath(this, u"Guardar zafrela cifrada"_s, defaultLocation());
        if (path.isEmpty())
            return false;
    }
    QString error;
    if (!fileWriter.write(path, editor->content(), error)) {
        status(u"NO SE HA GUARDADO: "_s + error);
        updateTitle();
        return false;
    }
    vaultPath = path;
    unsaved = false;
    // Every edit saves: settings that already say so are not written again.
    VaultSettings::Store settings;
    if (settings.value(VaultSettings::LastPath).toString() != vaultPath)
        settings.setValue(VaultSettings::LastPath, vaultPath);
    updateTitle();
    status(u"Guardada y cifrada · "_s + QFileInfo(path).fileName());
    return true;
}

// Writes the same encrypted content to another file. The window's path, unsaved flag and last-used
// setting stay as they are, so later saves still go to the original vault.
void ZafrelaWindow::encryptedCopy()
{
    if (!hasEnvelope(editor->content())) {
        status(u"Crea o abre una zafrela antes de guardar una copia."_s);
        return;
    }
    const QString path = askSavePath(this, u"Guardar copia cifrada"_s, VaultSettings::startFolder());
    if (path.isEmpty())
        return;
    QString error;
    if (!fileWriter.write(path, editor->content(), error))
        QMessageBox::warning(this, u"Copia cifrada"_s, error);
}

void ZafrelaWindow::applyTheme(bool dark)
{
    // Kept on the application so that newVault() can style a replacement editor in the same way.
    qApp->setProperty("kovraDarkTheme", dark);
    // What the style sheets do not reach (file dialogs, scroll bars, the
    // ribbon's frame) takes its colours from the palette.
    QApplication::setPalette(VaultUI::palette(dark));
    const auto text = dark ? u"#eaf3f1"_s : u"#20363b"_s;
    const auto background = dark ? u"#21343b"_s : u"#ffffff"_s;
    const auto selected = dark ? u"#304e50"_s : u"#e5f2ed"_s;
    // %1 is the text colour, %2 the background and %3 the selected menu entry, filled in that
    // order by arg().
    qApp->setStyleSheet(
        u"QWidget{font-family:'Segoe UI';font-size:13px;color:%1;}QMainWindow,QDialog,QMessageBox{background:%2;}"
        u"QMenuBar,QMenu,QToolBar,QTabWidget::pane{background:%2;}QToolButton,QPushButton{padding:9px;"
        u"border-radius:6px;}QLineEdit,QComboBox,QSpinBox{padding:7px;background:%2;color:%1;}"
        u"QMenu::item:selected{background:%3;}QStatusBar{background:%2;color:%1;}"_s.arg(text, background, selected));
    VaultUI::apply(editor, dark);
}

// A close has three outcomes: refused when unsaved edits are not resolved, hidden when the tray
// icon is visible and no quit was asked for, or a real end of the program.
void ZafrelaWindow::closeEvent(QCloseEvent *event)
{
    if (!resolveUnsaved()) {
        // A cancelled quit is forgotten; otherwise the next ordinary close would end the program
        // instead of hiding the window.
        quitRequested = false;
        event->ignore();
        return;
    }
    if (!quitRequested && trayIcon && trayIcon->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    editor->lock();
    event->accept();
    // Needed because start() turns off quitting with the last window when the tray icon is in use.
    QCoreApplication::quit();
}
