#include "storage/bridge.h"

#include "storage/bridge_platform.h"
#include "storage/vaultjson.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <sodium.h>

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

QString interpreterPath()
{
    // Taken literally, also when empty: an empty override names no file.
    if (qEnvironmentVariableIsSet("ZAFRELA_TEST_PYTHON"))
        return qEnvironmentVariable("ZAFRELA_TEST_PYTHON");
    return QCoreApplication::applicationDirPath() + QLatin1StringView(Bridge::Platform::interpreterPath());
}

// Overwrites the bytes where they are, shared or not: wiping through
// data() would detach and zero a fresh copy instead.
void wipeInPlace(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
    bytes.clear();
}

// The engine's standard output. It holds decrypted documents, so it grows
// by hand: a reallocation would leave the old block behind unwiped.
class OutputBuffer
{
public:
    ~OutputBuffer() { wipe(); }

    qsizetype size() const { return used; }
    const QByteArray &bytes() const { return data; }

    void readFrom(QProcess &process)
    {
        for (qint64 available = process.bytesAvailable(); available > 0;
             available = process.bytesAvailable()) {
            reserve(used + available);
            const qint64 got = process.read(data.data() + used, available);
            if (got <= 0)
                break;
            used += got;
        }
    }

    // The collected text, without a copy: the view ends where output ends.
    QByteArray view() const { return QByteArray::fromRawData(data.constData(), used); }

    void wipe()
    {
        wipeInPlace(data);
        used = 0;
    }

private:
    void reserve(qsizetype needed)
    {
        if (needed <= data.size())
            return;
        QByteArray larger(qMax(needed, qMax<qsizetype>(data.size() * 2, 65536)), Qt::Uninitialized);
        if (used > 0)
            memcpy(larger.data(), data.constData(), size_t(used));
        wipeInPlace(data);
        data = std::move(larger);
    }

    QByteArray data;
    qsizetype used = 0;
};

const QString refusedText = u"Operación no admitida en Zafrela."_s;
const QString missingText = u"Falta el motor local de Zafrela. Reinstala la aplicación."_s;
const QString startText = u"No se pudo iniciar el motor local de Zafrela."_s;
const QString cancelledText = u"Operación local cancelada o tiempo agotado."_s;
const QString cryptoText = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;
const QString toolText = u"Operación local no disponible."_s;

const QString testKdfCostName = u"ZAFRELA_TEST_KDF_COST"_s;
bool testKdfCost = false;

} // namespace

namespace Bridge {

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
    const QString interpreter = interpreterPath();
    const QString script = QCoreApplication::applicationDirPath() + "/bridge/"_L1
        + (route == Route::Crypto ? "native_crypto.py"_L1 : "organizer_tools.py"_L1);
    if (interpreter.isEmpty() || !QFileInfo::exists(interpreter) || !QFileInfo::exists(script)) {
        error = missingText;
        return false;
    }

    OutputBuffer output;
    QByteArray head; // the request's text and number members
    QByteArray tail; // its objects and arrays
    QEventLoop loop;
    QTimer timer;
    QProcess process;
    process.setProgram(QFileInfo(interpreter).absoluteFilePath());
    process.setArguments({script});
    // Standard error is not read; kept, it would be an unbounded buffer and a log.
    process.setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!testKdfCost)
        environment.remove(testKdfCostName);
    process.setProcessEnvironment(environment);
    confine(process, limits);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(limits.startMs)) {
        error = startText;
        return false;
    }

    bool overflow = false;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, [&] {
        output.readFrom(process);
        if (output.size() > limits.outputCap) {
            overflow = true;
            loop.quit();
        }
    });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // QProcess shares the written array until the pipe took it all; only
    // then may the bytes be overwritten.
    QObject::connect(&process, &QProcess::bytesWritten, &loop, [&] {
        if (process.bytesToWrite() == 0) {
            wipeInPlace(head);
            wipeInPlace(tail);
        }
    });
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);

    // One JSON object in two pieces: "op" and the password go out at once,
    // so the engine derives the key while the document is still being
    // serialised and sent; an envelope's small members lead it, so that
    // its salt and cost arrive before the ciphertext.
    QJsonObject scalars, containers;
    for (auto it = request.constBegin(); it != request.constEnd(); ++it)
        (it.value().isObject() || it.value().isArray() ? containers : scalars).insert(it.key(), it.value());
    if (!scalars.isEmpty()) {
        head = VaultJson::compact(scalars);
        if (!containers.isEmpty())
            head[head.size() - 1] = ','; // in place of "}": the block is not reallocated
        process.write(head);
        process.waitForBytesWritten(0);
    }
    if (!containers.isEmpty()) {
        tail = VaultJson::compact(containers, {.order = VaultJson::Order::ShortFirst});
        if (!scalars.isEmpty())
            tail.remove(0, 1); // "{": only the start moves
        process.write(tail);
    }
    process.closeWriteChannel();
    timer.start(limits.runMs);
    if (process.state() != QProcess::NotRunning && !overflow)
        loop.exec();
    timer.stop();

    if (overflow || process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(limits.killMs);
        wipeInPlace(head);
        wipeInPlace(tail);
        output.wipe();
        error = cancelledText;
        return false;
    }
    wipeInPlace(head);
    wipeInPlace(tail);

    output.readFrom(process);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(output.view(), &parseError);
    reply = document.object();
    output.wipe();

    if (parseError.error == QJsonParseError::NoError && reply.value("ok"_L1).isBool()
        && reply.value("ok"_L1).toBool())
        return true;
    if (route == Route::Crypto) {
        error = cryptoText;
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
