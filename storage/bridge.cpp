#include "storage/bridge.h"

#include "storage/appdata.h"
#include "storage/bridge_platform.h"
#include "storage/vaultjson.h"
#include "storage/vaultprocess.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

enum class Route { Refused, Crypto, Tools };

Route routeFor(const QString &op)
{
    if (op == "native_encrypt"_L1 || op == "native_decrypt"_L1)
        return Route::Crypto;
    if (op == "vault_import"_L1 || op == "vault_totp"_L1 || op == "vault_totp_validate"_L1
        || op.startsWith("vault_passkey_"_L1))
        return Route::Tools;
    if (op == "vault_export"_L1)
        return Route::Tools;
    return Route::Refused;
}

const QString refusedText = u"Operación no admitida en Zafrela."_s;
const QString missingText = u"Falta el motor local de Zafrela. Reinstala la aplicación."_s;
const QString startText = u"No se pudo iniciar el motor local de Zafrela."_s;
const QString cancelledText = u"Operación local cancelada o tiempo agotado."_s;
const QString toolText = u"Operación local no disponible."_s;
const QString ceilingText = u"El motor local de Zafrela se detuvo al superar su límite de tiempo de procesador o de "
                            u"memoria: la operación es demasiado costosa."_s;

// "key":value, without the braces of a one-member object's text.
QByteArray memberText(const QString &key, const QJsonValue &value)
{
    QByteArray text = VaultJson::compact(QJsonObject{{key, value}});
    text.chop(1); // "}"
    text.remove(0, 1); // "{": only the start moves, nothing is reallocated
    return text;
}

// The request as one JSON object in pieces, each sent as soon as it is
// made: "op" and the password first, so that the engine derives the key
// while the rest is still being serialised and sent; then of an envelope
// every member but its ciphertext (the salt and the cost the derivation
// needs), the ciphertext last; documents after them. A separator goes out
// before the member it precedes is made: only then does the engine know
// the member before it complete. No piece is ever appended to, so none
// outgrows its block.
void sendRequest(const QJsonObject &request, const std::function<void(QByteArray &&)> &send)
{
    static const QString Ciphertext = u"ciphertext"_s;
    QJsonObject scalars;
    for (auto it = request.constBegin(); it != request.constEnd(); ++it)
        if (!it.value().isObject() && !it.value().isArray())
            scalars.insert(it.key(), it.value());
    QByteArray head = VaultJson::compact(scalars);
    head.chop(1); // "}"
    send(std::move(head));

    bool first = scalars.isEmpty();
    const auto separate = [&] {
        if (!first)
            send(QByteArray(1, ','));
        first = false;
    };
    for (auto it = request.constBegin(); it != request.constEnd(); ++it) {
        if (!it.value().isObject() || !it.value().toObject().contains(Ciphertext))
            continue;
        separate();
        QJsonObject small = it.value().toObject();
        const QJsonValue ciphertext = small.take(Ciphertext);
        QByteArray members = memberText(it.key(), small);
        members.chop(1); // the envelope's "}"
        send(std::move(members));
        if (!small.isEmpty())
            send(QByteArray(1, ','));
        send(memberText(Ciphertext, ciphertext));
        send(QByteArray(1, '}'));
    }
    for (auto it = request.constBegin(); it != request.constEnd(); ++it) {
        if (it.value().isArray() || (it.value().isObject() && !it.value().toObject().contains(Ciphertext))) {
            separate();
            send(memberText(it.key(), it.value()));
        }
    }
    send(QByteArray(1, '}'));
}

const QString testKdfCostName = u"ZAFRELA_TEST_KDF_COST"_s;
bool testKdfCost = false;
bool keepReady = false;

// How an engine process is started: two alike serve the same requests.
struct Launch
{
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;

    bool operator==(const Launch &) const = default;
};

// The crypto engine started ahead of its request, owned by the application
// so that it ends with it.
class Standby : public QObject
{
public:
    using QObject::QObject;

    Launch launch;
    std::unique_ptr<VaultProcess> process;
    // Waiting for the event loop to be idle, or for `latest` to fire.
    QMetaObject::Connection idle;
    QTimer latest;
};

QPointer<Standby> standby;

std::optional<Launch> launchFor(Route route)
{
    // The file checked is the file started: a bare name would otherwise be
    // looked up along PATH by QProcess.
    const QString python = Bridge::interpreter();
    const QString engine = Bridge::script(route == Route::Crypto ? "native_crypto.py"_L1 : "organizer_tools.py"_L1);
    if (python.isEmpty() || !QFileInfo::exists(python) || !QFileInfo::exists(engine))
        return std::nullopt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!testKdfCost)
        environment.remove(testKdfCostName);
    return Launch{QFileInfo(python).absoluteFilePath(), {engine}, environment};
}

std::unique_ptr<VaultProcess> startEngine(const Launch &launch, const Bridge::Limits &limits)
{
    auto process = std::make_unique<VaultProcess>(limits);
    const auto prepare = [&launch, &limits](QProcess &engine) {
        engine.setProcessEnvironment(launch.environment);
        Bridge::confine(engine, limits);
    };
    if (!process->start(launch.program, launch.arguments, prepare))
        return nullptr;
    return process;
}

// The engine kept for exactly this launch, if it still waits; any other
// kept engine is ended.
std::unique_ptr<VaultProcess> takeStandby(const Launch &launch)
{
    if (!standby || !standby->process)
        return nullptr;
    std::unique_ptr<VaultProcess> process = std::move(standby->process);
    if (standby->launch == launch && process->running())
        return process;
    return nullptr;
}

void startStandby()
{
    const std::optional<Launch> launch = launchFor(Route::Crypto);
    if (!standby || !keepReady || !launch)
        return;
    if (standby->process && standby->process->running() && standby->launch == *launch)
        return;
    standby->process.reset();
    standby->launch = *launch;
    standby->process = startEngine(*launch, Bridge::Limits{});
}

// An event loop that never waits (a test polling for events) never reports
// that it is idle: the engine starts after this at the latest.
constexpr int standbyLatestMs = 500;

void prepareStandby()
{
    if (!keepReady || !QCoreApplication::instance())
        return;
    if (!standby) {
        standby = new Standby(QCoreApplication::instance());
        standby->latest.setSingleShot(true);
        standby->latest.setInterval(standbyLatestMs);
        QObject::connect(&standby->latest, &QTimer::timeout, standby.data(), [] {
            QObject::disconnect(standby->idle);
            startStandby();
        });
    }
    if (standby->latest.isActive())
        return;
    standby->latest.start();
    // Once the event loop has nothing left to do: what the reply set off (a
    // list laid out and painted) is done by then, and the engine's start
    // does not compete with it.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        standby->idle = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, standby.data(), [] {
            QObject::disconnect(standby->idle);
            standby->latest.stop();
            QTimer::singleShot(0, standby.data(), startStandby);
        });
    }
}

} // namespace

namespace Bridge {

const QString CryptoFailure = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;

QString interpreter()
{
    // Taken literally, also when empty: an empty override names no file.
    if (qEnvironmentVariableIsSet("ZAFRELA_TEST_PYTHON"))
        return qEnvironmentVariable("ZAFRELA_TEST_PYTHON");
    return QCoreApplication::applicationDirPath() + QLatin1StringView(Platform::interpreterPath());
}

QString script(QLatin1StringView name)
{
    return AppData::path(u"bridge/"_s + name);
}

void passTestKdfCost(bool pass)
{
    testKdfCost = pass;
}

void keepEngineReady(bool keep)
{
    keepReady = keep;
    if (keep)
        prepareStandby();
    else if (standby)
        standby->process.reset();
}

bool run(const QJsonObject &request, QJsonObject &reply, QString &error, const Limits &limits)
{
    const Route route = routeFor(request.value("op"_L1).toString());
    if (route == Route::Refused) {
        error = refusedText;
        return false;
    }
    const std::optional<Launch> launch = launchFor(route);
    if (!launch) {
        error = missingText;
        return false;
    }

    const bool standard = route == Route::Crypto && limits == Limits{};
    std::unique_ptr<VaultProcess> process = standard ? takeStandby(*launch) : nullptr;
    bool kept = process != nullptr;
    VaultProcess::End end = VaultProcess::End::Finished;
    for (;;) {
        if (!process)
            process = startEngine(*launch, limits);
        if (!process) {
            error = startText;
            return false;
        }
        if (route == Route::Crypto)
            process->endAtNewline();
        sendRequest(request, [&process](QByteArray &&piece) { process->write(std::move(piece)); });
        end = process->finish();
        // A kept engine that ended before its request came answers nothing
        // at all: the request goes to a new one.
        if (!kept || end != VaultProcess::End::Finished || !process->output().isEmpty())
            break;
        kept = false;
        process.reset();
    }
    if (end == VaultProcess::End::Finished && process->running())
        Platform::yieldProcessor(long(process->processId()));
    if (standard)
        prepareStandby();
    if (end == VaultProcess::End::Cancelled) {
        error = cancelledText;
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = VaultJson::parse(process->output(), &parseError);
    reply = document.object();
    process->wipeOutput();

    const bool answered = parseError.error == QJsonParseError::NoError && reply.value("ok"_L1).isBool();
    if (answered && reply.value("ok"_L1).toBool())
        return true;
    // Killed by its own ceilings before it answered: neither a wrong password
    // nor a missing tool.
    if (!answered && process->crashed() && Platform::endedByCeiling(process->crashSignal())) {
        error = ceilingText;
        return false;
    }
    if (route == Route::Crypto) {
        error = Bridge::CryptoFailure;
    } else {
        const QJsonValue text = reply.value("error"_L1);
        error = text.isString() ? text.toString() : toolText;
    }
    return false;
}

} // namespace Bridge

bool bridge(const QJsonObject &request, QJsonObject &reply, QString &error)
{
    return Bridge::run(request, reply, error, Bridge::Limits{});
}
