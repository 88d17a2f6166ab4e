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

// "key":value, without the braces of a one-member object's text.
QByteArray memberText(const QString &key, const QJsonValue &value)
{
    QByteArray text = VaultJson::compact(QJsonObject{{key, value}});
    text.chop(1); // "}"
    text.remove(0, 1); // "{": only the start moves, nothing is reallocated
    return text;
}

// The request as one JSON object in pieces, sent as they are made: "op" and
// the password first, so that the engine derives the key while the rest is
// still being serialised and sent; then of an envelope every member but its
// ciphertext (the salt and the cost the derivation needs), the ciphertext
// last; documents after them. No piece is ever appended to, so none outgrows
// its block.
std::vector<QByteArray> requestPieces(const QJsonObject &request)
{
    static const QString Ciphertext = u"ciphertext"_s;
    std::vector<QByteArray> pieces;
    QJsonObject scalars;
    for (auto it = request.constBegin(); it != request.constEnd(); ++it)
        if (!it.value().isObject() && !it.value().isArray())
            scalars.insert(it.key(), it.value());
    QByteArray head = VaultJson::compact(scalars);
    head.chop(1); // "}"
    pieces.push_back(std::move(head));

    bool first = scalars.isEmpty();
    const auto separate = [&] {
        if (!first)
            pieces.emplace_back(1, ',');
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
        pieces.push_back(std::move(members));
        if (!small.isEmpty())
            pieces.emplace_back(1, ',');
        pieces.push_back(memberText(Ciphertext, ciphertext));
        pieces.emplace_back(1, '}');
    }
    for (auto it = request.constBegin(); it != request.constEnd(); ++it) {
        if (it.value().isArray() || (it.value().isObject() && !it.value().toObject().contains(Ciphertext))) {
            separate();
            pieces.push_back(memberText(it.key(), it.value()));
        }
    }
    pieces.emplace_back(1, '}');
    return pieces;
}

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

    for (QByteArray &piece : requestPieces(request))
        process.write(std::move(piece));
    if (process.finish() == VaultProcess::End::Cancelled) {
        error = cancelledText;
        return false;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(process.output(), &parseError);
    reply = document.object();
    process.wipeOutput();

    if (parseError.error == QJsonParseError::NoError && reply.value("ok"_L1).isBool() && reply.value("ok"_L1).toBool())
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
