#include "storage/bridge.h"

#include "storage/bridge_platform.h"
#include "storage/vaultjson.h"
#include "storage/vaultprocess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QProcessEnvironment>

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

const QString testKdfCostName = u"ZAFRELA_TEST_KDF_COST"_s;
bool testKdfCost = false;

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
    return QCoreApplication::applicationDirPath() + "/bridge/"_L1 + name;
}

void passTestKdfCost(bool pass)
{
    testKdfCost = pass;
}

bool run(const QJsonObject &request, QJsonObject &reply, QString &error, const Limits &limits)
{
    const Route route = routeFor(request.value("op"_L1).toString());
    if (route == Route::Refused) {
        error = refusedText;
        return false;
    }

    // The file checked is the file started: a bare name would otherwise be
    // looked up along PATH by QProcess.
    const QString python = interpreter();
    const QString engine = script(route == Route::Crypto ? "native_crypto.py"_L1 : "organizer_tools.py"_L1);
    if (python.isEmpty() || !QFileInfo::exists(python) || !QFileInfo::exists(engine)) {
        error = missingText;
        return false;
    }

    VaultProcess process(limits);
    const auto prepare = [&limits](QProcess &engineProcess) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!testKdfCost)
            environment.remove(testKdfCostName);
        engineProcess.setProcessEnvironment(environment);
        confine(engineProcess, limits);
    };
    if (!process.start(QFileInfo(python).absoluteFilePath(), {engine}, prepare)) {
        error = startText;
        return false;
    }

    // One JSON object in two pieces: "op" and the password go out at once,
    // so the engine derives the key while the document is still being
    // serialised and sent; an envelope's small members lead it, so that
    // its salt and cost arrive before the ciphertext.
    QJsonObject scalars, containers;
    for (auto it = request.constBegin(); it != request.constEnd(); ++it)
        (it.value().isObject() || it.value().isArray() ? containers : scalars).insert(it.key(), it.value());
    if (!scalars.isEmpty()) {
        QByteArray head = VaultJson::compact(scalars);
        if (!containers.isEmpty())
            head[head.size() - 1] = ','; // in place of "}": the block is not reallocated
        process.write(std::move(head));
    }
    if (!containers.isEmpty()) {
        QByteArray tail = VaultJson::compact(containers, {.order = VaultJson::Order::ShortFirst});
        if (!scalars.isEmpty())
            tail.remove(0, 1); // "{": only the start moves
        process.write(std::move(tail));
    }
    if (process.finish() == VaultProcess::End::Cancelled) {
        error = cancelledText;
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(process.output(), &parseError);
    reply = document.object();
    process.wipeOutput();

    if (parseError.error == QJsonParseError::NoError && reply.value("ok"_L1).isBool()
        && reply.value("ok"_L1).toBool())
        return true;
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
