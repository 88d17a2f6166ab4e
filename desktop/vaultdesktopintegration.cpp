#include "desktop/vaultdesktopintegration.h"

#include "desktop/vaultsession.h"
#include "desktop/vaultstartup.h"
#include "platform/platformtexts.h"
#include "vault/vaultforeground.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

constexpr int ConfirmMs = 60000;

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

VaultDesktopIntegration::VaultDesktopIntegration(VaultHost &host)
    : VaultDesktopPort(host)
{
    vaultSession = new VaultSession(host.dialogParent());
    vaultSession->sessionCallback = [this] { this->host.lock(); };
    vaultSession->hotKeyCallback = [this] { applicationFill(); };
}

// The quick-unlock commands go into "Autenticación", before the editor's own.
void VaultDesktopIntegration::addCommands()
{
    const VaultTexts::Table &texts = VaultTexts::texts();
    QHBoxLayout *authentication = host.tab(u"Autenticación"_s);
    host.tool(authentication, text(texts.helloEnable), [this] {
        QString error;
        if (enableHello(error)) {
            QMessageBox box(QMessageBox::Information, text(VaultTexts::texts().helloTitle),
                            u"Vinculación local creada. Conserva tu contraseña maestra para recuperar la zafrela."_s,
                            QMessageBox::Ok, host.dialogParent());
            box.exec();
        } else if (!error.isEmpty()) {
            host.message(error); // a failed settings store reports no text
        }
    });
    host.tool(authentication, text(texts.helloUnlock), [this] {
        QString error;
        if (!unlockHello(error))
            host.message(error);
    });
    host.tool(authentication, text(texts.helloDisable), [this] { forgetHello(); });

    QHBoxLayout *applications = host.tab(u"Aplicaciones"_s);
    host.tool(applications, u"Activar en aplicaciones"_s, [this] { activateApplications(); });
    host.tool(applications, u"Desactivar en aplicaciones"_s, [this] { vaultSession->unregisterHotKey(); });
    startupBox = new QCheckBox(text(VaultTexts::texts().startupCheckBox), host.dialogParent());
    startupBox->setObjectName(u"vaultStartup"_s);
    startupBox->setChecked(VaultStartup::enabled());
    applications->addWidget(startupBox);
    QObject::connect(startupBox, &QCheckBox::toggled, startupBox, [this](bool on) { toggleStartup(on); });
}

// The watcher withdraws the hot key as it goes.
VaultDesktopIntegration::~VaultDesktopIntegration()
{
    delete vaultSession;
}

void VaultDesktopIntegration::locking()
{
    vaultSession->unregisterHotKey();
}

// On failure the box shows what is really in force, without a second round.
void VaultDesktopIntegration::toggleStartup(bool on)
{
    QString error;
    if (VaultStartup::setEnabled(on, error))
        return;
    const QSignalBlocker blocker(startupBox);
    startupBox->setChecked(VaultStartup::enabled());
    host.message(error);
}

VaultHello::Vault VaultDesktopIntegration::helloVault()
{
    VaultKeeper &keeper = host.keeper();
    return {keeper.vaultIdentifier(), [&keeper] { return keeper.passwordView(); },
            [&keeper] { return quint64(keeper.lockGeneration()); },
            [this](const QString &password, QString &failure) { return host.unlock(password, failure); }};
}

// The helper and engine waits run nested event loops: the editor stays
// until they have returned into it.
bool VaultDesktopIntegration::enableHello(QString &error)
{
    const Editor::Busy busy = host.busy();
    return VaultHello::enable(helloVault(), error, hello);
}

bool VaultDesktopIntegration::unlockHello(QString &error)
{
    const Editor::Busy busy = host.busy();
    return VaultHello::unlock(helloVault(), error, hello);
}

void VaultDesktopIntegration::forgetHello()
{
    VaultHello::forget(host.keeper().vaultIdentifier());
}

void VaultDesktopIntegration::activateApplications()
{
    if (!host.requireUnlocked())
        return;
    if (!vaultSession->hotKeyActive && !(vaultSession->hasWindow() && vaultSession->registerHotKey())) {
        vaultSession->unregisterHotKey();
        host.message(u"No se pudo reservar Ctrl+Mayús+F12; puede estar en uso."_s);
        return;
    }
    QMessageBox box(QMessageBox::Information, u"Aplicaciones"_s,
                    u"Selecciona un campo de contraseña compatible y pulsa Ctrl+Mayús+F12. Zafrela identificará "
                    u"la aplicación y te pedirá confirmar la credencial."_s,
                    QMessageBox::Ok, host.dialogParent());
    box.exec();
}

void VaultDesktopIntegration::applicationFill()
{
    if (!host.keeper().isUnlocked() || host.interactionBusy || host.passkeyPending || !vaultSession->hotKeyActive)
        return;
    const Editor::Busy busy = host.busy();
    host.interactionBusy = true;
    const auto done = qScopeGuard([this] { host.interactionBusy = false; });

    VaultApps::Vault vault;
    VaultKeeper &keeper = host.keeper();
    vault.unlocked = [&keeper] { return keeper.isUnlocked(); };
    vault.generation = [&keeper] { return quint64(keeper.lockGeneration()); };
    vault.hotKeyActive = [this] { return vaultSession->hotKeyActive; };
    vault.entries = [&keeper] { return keeper.records(); };
    vault.change = [this, &keeper](const std::function<bool(QJsonArray &, QString &)> &edit, QString &error) {
        const VaultKeeper::Change result = keeper.change(edit, error);
        host.refresh();
        return result == VaultKeeper::Change::Sealed;
    };
    vault.touch = [this] { host.touch(); };
    // Asked while another application is in front: the warning comes up in
    // front and takes the keyboard.
    vault.message = [this](const QString &text) {
        QMessageBox box(QMessageBox::Warning, u"Zafrela"_s, text, QMessageBox::Ok, host.dialogParent());
        VaultForeground::exec(box);
    };
    vault.confirm = [this](const QString &title, const QString &path, const QStringList &labels) {
        return confirmApplication(title, path, labels);
    };
    vault.handBack = [](const QJsonObject &target) {
        VaultForeground::handBack(VaultWindowFocus::Window(target.value("window"_L1).toInteger()));
    };
    VaultApps::fill(vault, apps);
}

// The chosen label's position, or -1 when rejected (also by a lock or after
// 60 seconds).
int VaultDesktopIntegration::confirmApplication(const QString &title, const QString &path, const QStringList &labels)
{
    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(u"Rellenar contraseña en aplicación"_s);
    auto *form = new QFormLayout(&dialog);

    auto *target = new QLabel(title + u'\n' + path);
    target->setTextFormat(Qt::PlainText);
    target->setWordWrap(true);
    form->addRow(u"Aplicación que recibirá la contraseña"_s, target);

    auto *choice = new QComboBox;
    choice->addItems(labels);
    choice->setCurrentIndex(0);
    form->addRow(u"Credencial"_s, choice);

    auto *note = new QLabel(u"Al confirmar se vincula esta credencial a la ruta de la aplicación y se rellena "
                            u"únicamente el campo de contraseña seleccionado."_s);
    note->setWordWrap(true);
    form->addRow(note);

    auto *buttons = new QDialogButtonBox;
    buttons->addButton(u"Vincular y rellenar"_s, QDialogButtonBox::AcceptRole);
    buttons->addButton(u"Cancelar"_s, QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);

    QTimer::singleShot(ConfirmMs, &dialog, &QDialog::reject);
    if (VaultForeground::exec(dialog) != QDialog::Accepted)
        return -1;
    return choice->currentIndex();
}
