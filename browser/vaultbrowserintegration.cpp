#include "browser/vaultbrowserintegration.h"

#include "browser/vaultbrowser.h"
#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"
#include "vault/vaultforeground.h"

#include <QApplication>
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
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

constexpr int RequestDialogMs = 60000;
// Filing a large vault's records by origin takes tens of milliseconds: not
// before the list that an unlock or a save shows is painted.
constexpr int IndexDelayMs = 200;

const QString AlreadyPending = u"Ya hay una solicitud pendiente."_s;
const QString ChannelFailed = u"Otra zafrela ya está conectada al navegador, o no se pudo abrir el canal local."_s;

// The first password record of the origin with exactly this user name;
// -1 when there is none. Passkeys are never updated.
qsizetype findUpdate(const QJsonArray &entries, const QList<qsizetype> &candidates, const QString &origin,
                     const QString &username)
{
    for (const qsizetype index : candidates) {
        const QJsonObject record = VaultDocument::record(entries, index);
        if (!VaultDocument::isPasskey(record) && VaultBrowser::matches(record, origin)
            && VaultDocument::text(record, "username"_L1) == username)
            return index;
    }
    return -1;
}

} // namespace

const QString VaultBrowserIntegration::Stopped = u"Solicitud cancelada o zafrela bloqueada."_s;

QJsonObject VaultBrowserIntegration::failure(const QString &error, const QString &errorName)
{
    QJsonObject reply{{u"ok"_s, false}, {u"error"_s, error}};
    if (!errorName.isEmpty())
        reply.insert(u"errorName"_s, errorName);
    return reply;
}

QJsonObject VaultBrowserIntegration::lockedFailure(const QString &error)
{
    QJsonObject reply = failure(error);
    reply.insert(u"locked"_s, true);
    return reply;
}

VaultBrowserIntegration::VaultBrowserIntegration(VaultHost &host)
    : VaultBrowserPort(host)
{
}

void VaultBrowserIntegration::addCommands()
{
    QHBoxLayout *browser = host.tab(u"Navegador"_s);
    host.tool(browser, u"Conectar navegador"_s, [this] {
        if (!host.requireUnlocked())
            return;
        disconnected = false;
        if (!openChannel()) {
            host.message(ChannelFailed);
            return;
        }
        QMessageBox::information(host.dialogParent(), u"Navegador"_s,
                                 u"Canal local activado. En Vexo instalado, usa Rellenar desde Zafrela. Chrome, "
                                 u"Edge y Firefox usan sus extensiones."_s,
                                 QMessageBox::Ok, QMessageBox::NoButton);
    });
    host.tool(browser, u"Desconectar navegador"_s, [this] {
        disconnected = true;
        if (server)
            server->close();
    });
    host.tool(browser, u"Estado de los navegadores"_s, [this] { showBrowsers(); });
}

// The editor makes sure no request waits any more: the server can go.
VaultBrowserIntegration::~VaultBrowserIntegration()
{
    if (server)
        server->close();
    delete server;
}

void VaultBrowserIntegration::unlocked()
{
    if (!host.isManaged() || !host.keeper().isUnlocked())
        return;
    disconnected = false;
    if (!openChannel()) {
        host.setStatusText(host.statusText() + u" · "_s + ChannelFailed);
        return;
    }
    // Once the rows are on screen, so that the first fill finds it ready (a
    // fill before then files the records itself).
    QTimer::singleShot(IndexDelayMs, host.dialogParent(), [this] { indexOrigins(); });
}

bool VaultBrowserIntegration::openChannel()
{
    if (!server) {
        server = new VaultBrowser::Server(host.dialogParent());
        server->requestHandler = [this](const QJsonObject &request) { return interaction(request); };
    }
    return server->listen();
}

void VaultBrowserIntegration::adopted()
{
    // Silent on failure: the unlock that follows tries again and says so.
    if (host.isManaged() && !disconnected)
        openChannel();
}

void VaultBrowserIntegration::locking()
{
    if (server)
        server->dropConnections();
    forgetOrigins();
}

void VaultBrowserIntegration::recordsChanged()
{
    forgetOrigins();
}

// Holding the indexed records would keep every replaced record (an old
// password among them) alive until the next fill: a change drops them.
void VaultBrowserIntegration::forgetOrigins()
{
    originRecords = QJsonArray();
    originIndex.clear();
}

QJsonObject VaultBrowserIntegration::interaction(const QJsonObject &request)
{
    // The handlers wait in dialogs and engine runs; the editor stays until they return.
    const Editor::Busy busy = host.busy();
    if (request.value("op"_L1) == QJsonValue(u"passkey_cancel"_s))
        return passkey(request);
    const QString op = request.value("op"_L1).toString();
    if (op == "unlock_prompt"_L1)
        return unlockPrompt();
    if (op.startsWith("passkey_"_L1))
        return host.interactionBusy ? failure(AlreadyPending) : passkey(request);

    if (host.interactionBusy || host.passkeyPending)
        return failure(AlreadyPending);
    host.interactionBusy = true;
    const auto clear = qScopeGuard([this] { host.interactionBusy = false; });
    if (op == "fill"_L1)
        return fill(request.value("origin"_L1).toString(), request.value("requestId"_L1).toString());
    return save(request);
}

// The browser asks for the unlock prompt of a locked vault. It answers at
// once: the prompt waits for the user after the reply has gone.
QJsonObject VaultBrowserIntegration::unlockPrompt()
{
    if (host.keeper().isUnlocked())
        return QJsonObject{{u"ok"_s, true}};
    if (host.keeper().isEmpty())
        return failure(u"No hay ninguna zafrela abierta en Zafrela."_s);
    QTimer::singleShot(0, host.dialogParent(), [this] { bringUnlockPrompt(); });
    return QJsonObject{{u"ok"_s, true}, {u"locked"_s, true}};
}

// Whatever already waits for the user (the unlock prompt asked for before,
// or another of the program's dialogs) comes forward instead of a second
// prompt behind it.
void VaultBrowserIntegration::bringUnlockPrompt()
{
    if (host.keeper().isUnlocked())
        return;
    const auto forward = [] {
        if (QWidget *waiting = QApplication::activeModalWidget()) {
            waiting->raise();
            waiting->activateWindow();
            return true;
        }
        return false;
    };
    if (forward())
        return;
    // Runs once the prompt shows, inside its own loop.
    QTimer::singleShot(0, host.dialogParent(), [forward] { forward(); });
    host.promptUnlock();
}

// The line of a request dialog that names the browser the peer check
// admitted; none when the request did not come through the channel or the
// browser is unknown.
QLabel *VaultBrowserIntegration::requesterLine(QDialog &dialog) const
{
    const QString text = VaultBrowser::requestedBy(server ? server->requestBrowser() : QString());
    if (text.isEmpty())
        return nullptr;
    auto *line = new QLabel(&dialog);
    line->setObjectName(u"vaultRequester"_s);
    line->setTextFormat(Qt::PlainText);
    line->setText(text);
    return line;
}

// The common rules of a browser request's dialog: recorded for a cancel,
// rejected after a minute, in front of the browser by itself and the focus
// back on the browser window that asked when it closes, and its outcome
// usable only when it was accepted with the vault still open under the same
// ticket and not cancelled. The caller's end of the request calls endRequest.
bool VaultBrowserIntegration::runRequestDialog(QDialog &dialog, const QString &requestId, const QString &origin,
                                               bool stopsIdle, const VaultKeeper::Ticket &ticket)
{
    if (!requestId.isEmpty()) {
        pendingDialogs.insert(requestId, QPointer<QDialog>(&dialog));
        pendingOrigins.insert(requestId, origin);
    }
    auto *expiry = new QTimer(&dialog);
    expiry->setSingleShot(true);
    expiry->setTimerType(Qt::CoarseTimer);
    QObject::connect(expiry, &QTimer::timeout, &dialog, &QDialog::reject);
    expiry->start(RequestDialogMs);

    // The request came from the window in front: the browser's.
    const VaultWindowFocus::Window asking = VaultForeground::asking();
    if (stopsIdle)
        host.pauseIdle();
    const int result = VaultForeground::exec(dialog, asking);
    if (stopsIdle)
        host.resumeIdle();
    return result == QDialog::Accepted && ticket.holds() && !cancelledRequests.contains(requestId);
}

// A "passkey_cancel" whose id and origin are those recorded for a running
// request: the request learns it at its next check, its dialog closes now.
void VaultBrowserIntegration::cancelRequest(const QString &requestId, const QString &origin)
{
    // Only a running request: a cancelled id must not wait for a later one.
    const auto recorded = pendingOrigins.constFind(requestId);
    if (recorded == pendingOrigins.constEnd() || *recorded != origin)
        return;
    cancelledRequests.insert(requestId);
    if (const QPointer<QDialog> dialog = pendingDialogs.value(requestId))
        dialog->reject();
}

void VaultBrowserIntegration::endRequest(const QString &requestId)
{
    pendingDialogs.remove(requestId);
    pendingOrigins.remove(requestId);
    cancelledRequests.remove(requestId);
}

// A browser request's change to the records, sealed at once. When the
// request is cancelled while the seal runs, the records and the envelope
// come back, and so does the vault file, which the seal has already
// written: the browser is told the change did not happen.
VaultKeeper::Change VaultBrowserIntegration::sealRequestChange(const std::function<bool(QJsonArray &, QString &)> &edit,
                                                               const QString &requestId, QString &error)
{
    const QJsonObject envelopeBefore = host.keeper().sealedEnvelope();
    const VaultKeeper::Change outcome
        = host.keeper().change(edit, error, [this, &requestId] { return cancelledRequests.contains(requestId); });
    if (outcome == VaultKeeper::Change::Cancelled && host.keeper().sealedEnvelope() == envelopeBefore
        && host.keeper().persist) {
        QString ignored;
        host.keeper().persist(ignored); // a failed write reports itself; the next seal writes again
    }
    return outcome;
}

// Files the records by the origins of their addresses, unless that was done
// for these very records: a fill over a large vault then costs a lookup, not
// a walk through every record's members.
void VaultBrowserIntegration::indexOrigins()
{
    const QJsonArray &entries = host.keeper().records();
    // Equal arrays that share their data compare at once.
    if (originRecords == entries)
        return;
    originIndex.clear();
    originRecords = entries;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject record = VaultDocument::record(entries, i);
        const auto add = [this, i](const QString &address) {
            // A plain address is filed under the one origin it can have,
            // without the URL parser; matches() decides later.
            QString key = VaultBrowser::plainOrigin(address);
            if (key.isEmpty())
                key = VaultBrowser::origin(address);
            if (key.isEmpty())
                return;
            QList<qsizetype> &indices = originIndex[key];
            if (indices.isEmpty() || indices.constLast() != i)
                indices.append(i);
        };
        add(VaultDocument::text(record, "url"_L1));
        const QJsonArray urls = record.value("urls"_L1).toArray();
        for (const auto &address : urls)
            add(address.toString());
    }
}

// Indices, in stored order, of the records with an address of this origin
// (a superset: callers still ask VaultBrowser::matches).
const QList<qsizetype> &VaultBrowserIntegration::candidates(const QString &origin)
{
    static const QList<qsizetype> none;
    const QString wanted = VaultBrowser::origin(origin);
    if (wanted.isEmpty())
        return none;
    indexOrigins();
    const auto found = originIndex.constFind(wanted);
    return found == originIndex.constEnd() ? none : *found;
}

QJsonObject VaultBrowserIntegration::fill(const QString &origin, const QString &requestId)
{
    if (!host.keeper().isUnlocked())
        return lockedFailure(u"Zafrela bloqueada."_s);
    const VaultKeeper::Ticket ticket = host.keeper().ticket();

    QList<QJsonObject> kept;
    QStringList labels;
    const QJsonArray &entries = host.keeper().records();
    for (const qsizetype index : candidates(origin)) {
        const QJsonObject record = VaultDocument::record(entries, index);
        if (VaultDocument::isPasskey(record) || !VaultBrowser::matches(record, origin))
            continue;
        kept.append(record);
        labels.append(VaultDocument::text(record, "title"_L1) + u" · "_s + VaultDocument::text(record, "username"_L1));
    }
    if (kept.isEmpty())
        return failure(u"No hay credenciales para este sitio exacto."_s);

    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(u"Autocompletar en el navegador"_s);
    auto *form = new QFormLayout(&dialog);
    auto *site = new QLabel(&dialog);
    site->setTextFormat(Qt::PlainText);
    site->setText(origin);
    form->addRow(u"Sitio HTTPS"_s, site);
    if (QLabel *by = requesterLine(dialog))
        form->addRow(QString(), by);
    auto *credential = new QComboBox(&dialog);
    credential->addItems(labels);
    credential->setCurrentIndex(0);
    form->addRow(u"Credencial"_s, credential);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);

    const auto end = qScopeGuard([this, &requestId] { endRequest(requestId); });
    if (!runRequestDialog(dialog, requestId, origin, true, ticket))
        return failure(Stopped);
    const int chosen = credential->currentIndex();
    if (chosen < 0 || chosen >= kept.size())
        return failure(Stopped);

    const QJsonObject &record = kept.at(chosen);
    QJsonObject reply{{u"ok"_s, true}};
    for (const QLatin1StringView key : {"username"_L1, "password"_L1})
        if (const QJsonValue value = record.value(key); !value.isUndefined())
            reply.insert(key, value);
    return reply;
}

QJsonObject VaultBrowserIntegration::save(const QJsonObject &request)
{
    if (!host.keeper().isUnlocked())
        return lockedFailure(u"Desbloquea la zafrela."_s);
    const QString origin = VaultBrowser::origin(request.value("origin"_L1).toString());
    // Its own storage, wiped when the request ends; the record keeps its own copy.
    QString password = request.value("password"_L1).toString();
    const auto wipe = qScopeGuard([&password] { VaultSecret::wipe(password); });
    const QString username = request.value("username"_L1).toString();
    const QString requestId = request.value("requestId"_L1).toString();
    if (origin.isEmpty() || password.isEmpty() || password.size() > VaultDocument::MaxCapturedPassword
        || username.size() > VaultDocument::MaxCapturedUsername || QUuid::fromString(requestId).isNull())
        return failure(u"Credencial no válida."_s);
    const VaultKeeper::Ticket ticket = host.keeper().ticket();

    const qsizetype found = findUpdate(host.keeper().records(), candidates(origin), origin, username);
    const QJsonObject existing = found < 0 ? QJsonObject() : VaultDocument::record(host.keeper().records(), found);
    const bool update = found >= 0;

    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(update ? u"Actualizar contraseña en Zafrela"_s : u"Guardar contraseña en Zafrela"_s);
    auto *layout = new QVBoxLayout(&dialog);
    auto *text = new QLabel(&dialog);
    text->setTextFormat(Qt::PlainText);
    text->setText(origin + u"\nUsuario: "_s + username
                  + u"\nLa contraseña se guardará dentro del contenedor cifrado."_s);
    layout->addWidget(text);
    if (QLabel *by = requesterLine(dialog))
        layout->addWidget(by);
    auto *buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(update ? u"Actualizar"_s : u"Guardar"_s, QDialogButtonBox::AcceptRole);
    buttons->addButton(u"Cancelar"_s, QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    const auto end = qScopeGuard([this, &requestId] { endRequest(requestId); });
    if (!runRequestDialog(dialog, requestId, origin, false, ticket))
        return failure(u"Guardado cancelado o zafrela bloqueada."_s);

    bool full = false;
    const auto edit = [&](QJsonArray &entries, QString &) {
        // The records may have been replaced while the dialog was open (a
        // synchronisation): the record to update is looked for again then.
        qsizetype position = found;
        if (update && (position >= entries.size() || VaultDocument::record(entries, position) != existing))
            position = findUpdate(entries, candidates(origin), origin, username);
        if (update && position >= 0) {
            QJsonObject record = VaultDocument::record(entries, position);
            record.insert(u"password"_s, password);
            entries.replace(position, record);
            return true;
        }
        if (entries.size() >= VaultDocument::MaxEntries) {
            full = true;
            return false;
        }
        const QString host = QUrl(origin).host(QUrl::FullyDecoded);
        entries.append(QJsonObject{
            {u"title"_s, host + u" · "_s + username},
            {u"url"_s, origin},
            {u"username"_s, username},
            {u"password"_s, password},
        });
        return true;
    };
    QString error;
    switch (sealRequestChange(edit, requestId, error)) {
    case VaultKeeper::Change::Failed: return failure(full ? u"La zafrela está llena."_s : error);
    case VaultKeeper::Change::Cancelled: return failure(u"Guardado cancelado."_s);
    case VaultKeeper::Change::Sealed: break;
    }
    host.refresh();
    host.touch();
    QTimer::singleShot(IndexDelayMs, host.dialogParent(), [this] { indexOrigins(); });
    return QJsonObject{{u"ok"_s, true}};
}
