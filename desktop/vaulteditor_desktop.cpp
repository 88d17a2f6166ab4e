#include "vault/vaulteditor.h"

#include "desktop/vaultapps.h"
#include "desktop/vaulthello.h"
#include "desktop/vaultsession.h"
#include "desktop/vaultstartup.h"
#include "platform/platformtexts.h"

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

void VaultEditor::buildHello(QHBoxLayout *authentication)
{
    const VaultTexts::Table &texts = VaultTexts::texts();
    // The button's code fetches the text table again when clicked, because the local reference
    // texts is not captured and is gone by then.
    tool(authentication, text(texts.helloEnable), [this] {
        QString error;
        if (enableHello(error)) {
            QMessageBox box(QMessageBox::Information, text(VaultTexts::texts().helloTitle),
                            u"Vinculación local creada. Conserva tu contraseña maestra para recuperar la zafrela."_s,
                            QMessageBox::Ok, this);
            box.exec();
        } else if (!error.isEmpty()) {
            message(error); // a failed settings store reports no text
        }
    });
    tool(authentication, text(texts.helloUnlock), [this] {
        QString error;
        if (!unlockHello(error))
            message(error);
    });
    tool(authentication, text(texts.helloDisable), [this] { forgetHello(); });
}

// Builds the session object before the buttons, whose handlers use vaultSession. A session event
// locks the vault, and the hot key starts an application fill.
void VaultEditor::buildDesktop()
{
    vaultSession = new VaultSession(this);
    vaultSession->sessionCallback = [this] { lock(); };
    vaultSession->hotKeyCallback = [this] { applicationFill(); };

    QHBoxLayout *applications = tab(u"Aplicaciones"_s);
    tool(applications, u"Activar en aplicaciones"_s, [this] { activateApplications(); });
    tool(applications, u"Desactivar en aplicaciones"_s, [this] { vaultSession->unregisterHotKey(); });
    startupBox = new QCheckBox(text(VaultTexts::texts().startupCheckBox), this);
    startupBox->setObjectName(u"vaultStartup"_s);
    // The initial state is set before toggled is connected; the other way round, showing a box
    // that is already on would call toggleStartup and write the setting again.
    startupBox->setChecked(VaultStartup::enabled());
    applications->addWidget(startupBox);
    connect(startupBox, &QCheckBox::toggled, this, [this](bool on) { toggleStartup(on); });
}

// On failure the box shows what is really in force, without a second round.
void VaultEditor::toggleStartup(bool on)
{
    QString error;
    if (VaultStartup::setEnabled(on, error))
        return;
    // setChecked emits toggled when the state changes, which would call this method again. If
    // switching on fails, the box goes from on back to off and, with the signal blocked, no
    // attempt to switch off follows.
    const QSignalBlocker blocker(startupBox);
    startupBox->setChecked(VaultStartup::enabled());
    message(error);
}

// The helper and engine waits run nested event loops: the editor stays
// until they have returned into it.
bool VaultEditor::enableHello(QString &error)
{
    const Busy busy(this);
    return VaultHello::enable({vaultIdentifier(), [this] { return vaultKeeper.passwordView(); },
                               [this] { return quint64(lockGeneration()); },
                               [this](const QString &password, QString &failure) { return unlock(password, failure); }},
                              error, helloLimits);
}

bool VaultEditor::unlockHello(QString &error)
{
    const Busy busy(this);
    return VaultHello::unlock({vaultIdentifier(), [this] { return vaultKeeper.passwordView(); },
                               [this] { return quint64(lockGeneration()); },
                               [this](const QString &password, QString &failure) { return unlock(password, failure); }},
                              error, helloLimits);
}

void VaultEditor::forgetHello()
{
    // Removes just the stored record. The next quick unlock finds an empty key name and answers
    // that the feature is not enabled.
    VaultHello::forget(vaultIdentifier());
}

void VaultEditor::activateApplications()
{
    if (!isUnlocked()) {
        message(u"Desbloquea primero la zafrela."_s);
        return;
    }
    // An active hot key is kept and goes straight to the instructions. Otherwise a window must
    // exist before registration is tried, and a failure of either step leads to the cleanup and
    // the message below.
    if (!vaultSession->hotKeyActive && !(vaultSession->hasWindow() && vaultSession->registerHotKey())) {
        vaultSession->unregisterHotKey();
        message(u"No se pudo reservar Ctrl+Mayús+F12; puede estar en uso."_s);
        return;
    }
    QMessageBox box(QMessageBox::Information, u"Aplicaciones"_s,
                    u"Selecciona un campo de contraseña compatible y pulsa Ctrl+Mayús+F12. Zafrela identificará "
                    u"la aplicación y te pedirá confirmar la credencial."_s,
                    QMessageBox::Ok, this);
    box.exec();
}

void VaultEditor::applicationFill()
{
    if (!isUnlocked() || interactionBusy || passkeyPending || !vaultSession->hotKeyActive)
        return;
    const Busy busy(this);
    interactionBusy = true;
    const auto done = qScopeGuard([this] { interactionBusy = false; });

    VaultApps::Vault vault;
    vault.unlocked = [this] { return isUnlocked(); };
    vault.generation = [this] { return quint64(lockGeneration()); };
    vault.hotKeyActive = [this] { return vaultSession->hotKeyActive; };
    vault.entries = [this] { return records(); };
    vault.change = [this](const std::function<bool(QJsonArray &, QString &)> &edit, QString &error) {
        const VaultKeeper::Change result = vaultKeeper.change(edit, error);
        refresh();
        return result == VaultKeeper::Change::Sealed;
    };
    vault.touch = [this] { touch(); };
    vault.message = [this](const QString &text) { message(text); };
    vault.confirm = [this](const QString &title, const QString &path, const QStringList &labels) {
        return confirmApplication(title, path, labels);
    };
    VaultApps::fill(vault, appsLimits);
}

// The chosen label's position, or -1 when rejected (also by a lock or after
// 60 seconds).
int VaultEditor::confirmApplication(const QString &title, const QString &path, const QStringList &labels)
{
    QDialog dialog(this);
    dialog.setWindowTitle(u"Rellenar contraseña en aplicación"_s);
    auto *form = new QFormLayout(&dialog);

    auto *target = new QLabel(title + u'\n' + path);
    // The title comes from another application. As plain text, any markup in it is shown
    // literally; the label's default mode could render it and change what the user is asked to
    // confirm.
    target->setTextFormat(Qt::PlainText);
    target->setWordWrap(true);
    form->addRow(u"Aplicación que recibirá la contraseña"_s, target);

    // Created without a parent: the form layout hands its widgets to the dialog, which deletes
    // them when it leaves scope.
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
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);

    // With the dialog as context, the timer's call is dropped if the dialog is destroyed first.
    // When time runs out, reject ends exec and the result is -1, as with the cancel button.
    QTimer::singleShot(ConfirmMs, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return -1;
    // The labels were added in their given order, so this index is also the position in the
    // caller's candidate list.
    return choice->currentIndex();
}
