/*
 * Drives the bridge that sends a JSON request to a local engine process and reads a JSON reply.
 * Most tests put a small shell script in the interpreter's place through EngineOverride, call
 * Bridge::run() and compare the result, the error text and the reply; the script leaves process
 * ids or its input in files of a shared temporary folder. Others run the real engine, without an
 * override or with one naming the real interpreter. The kept engine and the test cost are
 * process-wide switches, so a test that changes them must set them back.
 */
#include "support/fakeengine.h"
#include "support/testpaths.h"

#include "storage/bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <optional>

#include <csignal>

using namespace Qt::StringLiterals;
using TestSupport::EngineOverride;

namespace {

// These texts are compared word for word with what the bridge reports, so a change of wording
// there has to be made here too.
const QString refused = u"Operación no admitida en Zafrela."_s;
const QString missing = u"Falta el motor local de Zafrela. Reinstala la aplicación."_s;
const QString notStarted = u"No se pudo iniciar el motor local de Zafrela."_s;
// One text for two endings: the run time is used up, or the output grows past its cap.
const QString cancelled = u"Operación local cancelada o tiempo agotado."_s;
// The crypto operations answer every failed reply in answers() with this text, even when the
// engine sent its own; the tool operations pass the engine's text on and use the next one when
// there is none.
const QString cryptoFailed = u"Contraseña incorrecta, archivo alterado o cifrado no disponible."_s;
const QString toolFailed = u"Operación local no disponible."_s;
const QString overLimits = u"El motor local de Zafrela se detuvo al superar su límite de tiempo de procesador o de "
                           u"memoria: la operación es demasiado costosa."_s;

const QString password = u"contraseña de prueba larga"_s;

QJsonObject op(const QString &name)
{
    return {{"op"_L1, name}};
}

// Short limits for fake engines: a run that hangs is given up after 1.5 seconds. They also differ
// from the default limits, which keptEngine() relies on to see that a kept engine is not used for
// them.
Bridge::Limits quick()
{
    Bridge::Limits limits;
    limits.runMs = 1500;
    limits.killMs = 5000;
    return limits;
}

// The fields hold what JSON and UTF-8 handling could spoil: a letter and a symbol outside ASCII, a
// quote, a backslash, a tab and a number with a fraction.
QJsonObject document(int records)
{
    QJsonArray entries;
    for (int i = 0; i < records; ++i)
        entries.append(QJsonObject{{"id"_L1, u"id-%1"_s.arg(i)},
                                   {"title"_L1, u"Cuenta ñ %1 \U0001F511"_s.arg(i)},
                                   {"password"_L1, u"p\"a\\s\ts %1"_s.arg(i)},
                                   {"urls"_L1, QJsonArray{u"https://a.example"_s}},
                                   {"n"_L1, 1.5}});
    return {{"model"_L1, "kovra-vault-1"_L1}, {"entries"_L1, entries}};
}

// A dead process keeps its /proc entry until its parent collects it, so this is true only once the
// process has been reaped as well.
bool processGone(qint64 pid)
{
    return !QFileInfo::exists(u"/proc/%1"_s.arg(pid));
}

// Gone, or dead and waiting for a parent to collect it.
bool processEnded(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the program name, which stands in brackets and may itself hold
    // spaces or brackets, hence the search for the last one. In "123 (sh) S 1" that bracket is at
    // 7 and the letter at 9.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// The process ids a fake engine wrote, one line each, as it started.
QList<qint64> startedPids(const QString &path)
{
    QList<qint64> pids;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                pids << line.toLongLong();
    return pids;
}

// Gives 0 when the file cannot be opened or holds no number, so a caller can tell a missing id
// from a real one.
qint64 readPid(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

} // namespace

// The scripts, markers and id files of all the tests share one folder, so a test that waits for a
// file to appear or counts its lines must remove the old one first.
class TestBridge : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    // Put into the reply before a call. If it is still there afterwards, the bridge never touched
    // the reply; an engine that ran but wrote nonsense leaves an empty object instead.
    const QJsonObject sentinel{{"sentinel"_L1, true}};

    QString fake(const QString &body) { return TestSupport::writeScript(dir.path(), u"fake-python"_s, body); }

    QString marker() const { return dir.filePath(u"started"_s); }

private Q_SLOTS:
    // Qt Test calls this before every test function and every data row, so a marker left by one
    // row cannot be taken for an engine start in the next.
    void init()
    {
        QFile::remove(marker());
        QFile::remove(dir.filePath(u"stdin.json"_s));
    }

    void refusedOpsStartNothing_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addRow("no op") << QJsonObject{{"password"_L1, password}};
        QTest::addRow("capitals") << op(u"VAULT_IMPORT"_s);
        QTest::addRow("trailing space") << op(u"native_encrypt "_s);
        // Without its final underscore the prefix is refused, while routing() shows that
        // "vault_passkey_" with nothing after it is accepted.
        QTest::addRow("passkey prefix alone") << op(u"vault_passkey"_s);
        QTest::addRow("unknown") << op(u"vault_erase"_s);
        QTest::addRow("empty") << op(QString());
        QTest::addRow("op a number") << QJsonObject{{"op"_L1, 1}};
        // The name inside the array is a valid one, so this row fails if the bridge ever unpacks
        // the value and does not insist on text.
        QTest::addRow("op an array") << QJsonObject{{"op"_L1, QJsonArray{u"native_encrypt"_s}}};
    }

    void refusedOpsStartNothing()
    {
        QFETCH(QJsonObject, request);
        // The script would answer with success, so a request that slipped through would show in
        // the result as well as in the marker file.
        EngineOverride engine(fake(u"touch '%1'\necho '{\"ok\":true}'"_s.arg(marker())));
        QJsonObject reply = sentinel;
        QString error;
        QVERIFY(!Bridge::run(request, reply, error, quick()));
        QCOMPARE(error, refused);
        QCOMPARE(reply, sentinel);
        QVERIFY(!QFile::exists(marker()));
    }

    void routing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("script");
        QTest::addRow("encrypt") << u"native_encrypt"_s << u"native_crypto.py"_s;
        QTest::addRow("decrypt") << u"native_decrypt"_s << u"native_crypto.py"_s;
        QTest::addRow("import") << u"vault_import"_s << u"organizer_tools.py"_s;
        QTest::addRow("export") << u"vault_export"_s << u"organizer_tools.py"_s;
        QTest::addRow("totp") << u"vault_totp"_s << u"organizer_tools.py"_s;
        QTest::addRow("totp validate") << u"vault_totp_validate"_s << u"organizer_tools.py"_s;
        QTest::addRow("passkey create") << u"vault_passkey_create"_s << u"organizer_tools.py"_s;
        // Any name that begins with the passkey prefix is routed, known or not; it is left to the
        // engine to turn down what it does not support.
        QTest::addRow("passkey nobody sends") << u"vault_passkey_anything"_s << u"organizer_tools.py"_s;
        QTest::addRow("passkey prefix") << u"vault_passkey_"_s << u"organizer_tools.py"_s;
    }

    void routing()
    {
        QFETCH(QString, name);
        QFETCH(QString, script);
        // Answers with its arguments and keeps what it read.
        EngineOverride engine(
            fake(u"cat > '%1'\nprintf '{\"ok\":true,\"count\":%s,\"script\":\"%s\"}' \"$#\" \"$1\""_s.arg(
                dir.filePath(u"stdin.json"_s))));
        QJsonObject request = op(name);
        request.insert("password"_L1, password);
        request.insert("document"_L1, document(3));
        QJsonObject reply;
        // A text that the bridge never writes: finding it unchanged after the call shows that
        // success leaves the error alone.
        QString error = u"sin tocar"_s;
        QVERIFY(Bridge::run(request, reply, error, quick()));
        QCOMPARE(error, u"sin tocar"_s);
        // The script prints "$#" and "$1", so this proves that the engine gets the script path as
        // its single argument; the password and the document travel on standard input.
        QCOMPARE(reply.value("count"_L1).toInt(), 1);
        QCOMPARE(reply.value("script"_L1).toString(), QCoreApplication::applicationDirPath() + "/bridge/"_L1 + script);
        QFile sent(dir.filePath(u"stdin.json"_s));
        QVERIFY(sent.open(QIODevice::ReadOnly));
        QJsonParseError parseError;
        QCOMPARE(QJsonDocument::fromJson(sent.readAll(), &parseError).object(), request);
        QCOMPARE(parseError.error, QJsonParseError::NoError);
    }

    // The text the engine reads: "op" and the password first, then an
    // envelope with its ciphertext last, then documents.
    void requestText_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QByteArray>("text");
        // QJsonObject keeps its keys sorted, so "ciphertext" would come first here and "envelope"
        // before "op". The expected texts can only come from a writer that reorders them.
        const QJsonObject envelope{{"ciphertext"_L1, u"QUJD"_s},
                                   {"format"_L1, "kovra-encrypted-1"_L1},
                                   {"opsLimit"_L1, 3},
                                   {"salt"_L1, u"c2Fs/w=="_s}};
        QTest::addRow("open") << QJsonObject{{"envelope"_L1, envelope},
                                             {"op"_L1, "native_decrypt"_L1},
                                             {"password"_L1, u"clave \"ñ\""_s}}
                              << QByteArray("{\"op\":\"native_decrypt\",\"password\":\"clave \\\"ñ\\\"\",\"envelope\":"
                                            "{\"format\":\"kovra-encrypted-1\",\"opsLimit\":3,\"salt\":\"c2Fs/w==\","
                                            "\"ciphertext\":\"QUJD\"}}");
        QTest::addRow("seal") << QJsonObject{{"document"_L1,
                                              QJsonObject{{"model"_L1, "m"_L1}, {"entries"_L1, QJsonArray{1}}}},
                                             {"op"_L1, "native_encrypt"_L1},
                                             {"password"_L1, u"p"_s}}
                              << QByteArray("{\"op\":\"native_encrypt\",\"password\":\"p\",\"document\":"
                                            "{\"entries\":[1],\"model\":\"m\"}}");
        // With the ciphertext as the sole member there is nothing to put before it, which would
        // show a stray comma. The empty list counts as a document and so follows the scalar "op".
        QTest::addRow("ciphertext alone, then a list")
            << QJsonObject{{"envelope"_L1, QJsonObject{{"ciphertext"_L1, u"x"_s}}},
                           {"list"_L1, QJsonArray{}},
                           {"op"_L1, "vault_import"_L1}}
            << QByteArray("{\"op\":\"vault_import\",\"envelope\":{\"ciphertext\":\"x\"},\"list\":[]}");
        QTest::addRow("empty envelope") << QJsonObject{{"envelope"_L1, QJsonObject()}, {"op"_L1, "native_decrypt"_L1}}
                                        << QByteArray("{\"op\":\"native_decrypt\",\"envelope\":{}}");
        QTest::addRow("scalars only") << op(u"vault_totp"_s) << QByteArray("{\"op\":\"vault_totp\"}");
    }

    void requestText()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QByteArray, text);
        const QString sent = dir.filePath(u"request.json"_s);
        EngineOverride engine(fake(u"cat > '%1'\nprintf '{\"ok\":true}'"_s.arg(sent)));
        QJsonObject reply;
        QString error;
        QVERIFY(Bridge::run(request, reply, error, quick()));
        QFile file(sent);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared byte for byte and not as parsed JSON, since parsing would hide the order of the
        // keys.
        QCOMPARE(file.readAll(), text);
    }

    void answers_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("cryptoError");
        QTest::addColumn<QString>("toolError");
        QTest::addColumn<QJsonObject>("reply");
        const QString mensaje = u"Archivo de exportación ilegible."_s;

        // An engine that says nothing still replaces the reply, by an empty object, and each route
        // falls back on its own general text.
        QTest::addRow("nothing") << QString() << false << cryptoFailed << toolFailed << QJsonObject();
        QTest::addRow("ok true") << u"{\"ok\":true,\"n\":2}"_s << true << QString() << QString()
                                 << QJsonObject{{"ok"_L1, true}, {"n"_L1, 2}};
        QTest::addRow("ok false with error")
            << u"{\"ok\":false,\"error\":\"%1\"}"_s.arg(mensaje) << false << cryptoFailed << mensaje
            << QJsonObject{{"ok"_L1, false}, {"error"_L1, mensaje}};
        QTest::addRow("ok false alone") << u"{\"ok\":false}"_s << false << cryptoFailed << toolFailed
                                        << QJsonObject{{"ok"_L1, false}};
        QTest::addRow("error not text") << u"{\"ok\":false,\"error\":5}"_s << false << cryptoFailed << toolFailed
                                        << QJsonObject{{"ok"_L1, false}, {"error"_L1, 5}};
        // Only a JSON true counts as success; the text "true" and the number 1 are failures, even
        // though the reply is handed over as it came.
        QTest::addRow("ok as text") << u"{\"ok\":\"true\"}"_s << false << cryptoFailed << toolFailed
                                    << QJsonObject{{"ok"_L1, u"true"_s}};
        QTest::addRow("ok as number") << u"{\"ok\":1,\"error\":\"x\"}"_s << false << cryptoFailed << u"x"_s
                                      << QJsonObject{{"ok"_L1, 1}, {"error"_L1, u"x"_s}};
        QTest::addRow("not an object") << u"[{\"ok\":true}]"_s << false << cryptoFailed << toolFailed << QJsonObject();
        // Output that does not parse as one whole object yields nothing, even when it starts with
        // "ok" set to true.
        QTest::addRow("cut short") << u"{\"ok\":true,\"entries\":["_s << false << cryptoFailed << toolFailed
                                   << QJsonObject();
        QTest::addRow("two objects") << u"{\"ok\":true}{\"ok\":true}"_s << false << cryptoFailed << toolFailed
                                     << QJsonObject();
        QTest::addRow("white space around")
            << u"\n {\"ok\":true} \n"_s << true << QString() << QString() << QJsonObject{{"ok"_L1, true}};
    }

    void answers()
    {
        QFETCH(QString, output);
        QFETCH(bool, succeeds);
        QFETCH(QString, cryptoError);
        QFETCH(QString, toolError);
        QFETCH(QJsonObject, reply);
        QFile::remove(dir.filePath(u"out.txt"_s));
        {
            // The output goes through a file and cat, so that the shell does not interpret its
            // quotes and backslashes. The inner block closes the file, and so flushes it, before
            // an engine reads it.
            QFile out(dir.filePath(u"out.txt"_s));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(output.toUtf8());
        }
        // The exit code is never looked at.
        EngineOverride engine(fake(u"cat > /dev/null\ncat '%1'\nexit 3"_s.arg(dir.filePath(u"out.txt"_s))));
        // The same output is tried on a crypto and a tool route: success and reply must agree, and
        // only the error text may differ.
        for (const auto &[name, expected] :
             {std::pair{u"native_decrypt"_s, cryptoError}, std::pair{u"vault_import"_s, toolError}}) {
            QJsonObject got = sentinel;
            QString error = u"sin tocar"_s;
            QCOMPARE(Bridge::run(op(name), got, error, quick()), succeeds);
            QCOMPARE(error, succeeds ? u"sin tocar"_s : expected);
            QCOMPARE(got, reply);
        }
    }

    void engineThatReadsNothing()
    {
        // Exits at once, before the request is written: no SIGPIPE, no hang.
        EngineOverride engine(fake(u"echo '{\"ok\":true}'"_s));
        QJsonObject request = op(u"native_encrypt"_s);
        // Some 2 MB of request, far more than a Linux pipe holds by default (64 KiB), so the write
        // cannot finish before the engine has gone.
        request.insert("document"_L1, document(20000));
        QJsonObject reply;
        QString error;
        QVERIFY(Bridge::run(request, reply, error, quick()));
        QCOMPARE(reply, (QJsonObject{{"ok"_L1, true}}));
    }

    void engineThatCrashes()
    {
        // The script kills itself after a complete answer. What it wrote before dying is still
        // read, and its error text is reported as on a normal exit.
        EngineOverride engine(fake(u"printf '{\"ok\":false,\"error\":\"antes\"}'\nkill -9 $$"_s));
        QJsonObject reply = sentinel;
        QString error;
        QVERIFY(!Bridge::run(op(u"vault_totp"_s), reply, error, quick()));
        QCOMPARE(error, u"antes"_s);
        QCOMPARE(reply.value("error"_L1).toString(), u"antes"_s);
    }

    void engineOverItsCpuLimit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("crypto") << u"native_decrypt"_s;
        QTest::addRow("tools") << u"vault_import"_s;
    }

    // Killed by its own ceiling, not by the program: the message says so,
    // whatever the route would otherwise answer.
    void engineOverItsCpuLimit()
    {
        QFETCH(QString, name);
        EngineOverride engine(fake(u"cat > /dev/null\nwhile :; do :; done"_s));
        Bridge::Limits limits = quick();
        // The wall clock limit is raised well above the one second of processor time, so that the
        // processor ceiling is reached first.
        limits.runMs = 30000;
        limits.cpuSeconds = 1;
        QJsonObject reply;
        QString error;
        QVERIFY(!Bridge::run(op(name), reply, error, limits));
        QCOMPARE(error, overLimits);
    }

    void engineThatNeverEnds()
    {
        const QString pidFile = dir.filePath(u"pid"_s);
        // The exec makes sleep take over the shell's process id, so the id in the file is that of
        // the process which has to be stopped. The answer is complete JSON but has no line feed,
        // so this crypto run goes on waiting until its time is up.
        EngineOverride engine(fake(u"echo $$ > '%1'\nprintf '{\"ok\":true}'\nexec sleep 60"_s.arg(pidFile)));
        QJsonObject reply = sentinel;
        QString error;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!Bridge::run(op(u"native_encrypt"_s), reply, error, quick()));
        QVERIFY(clock.elapsed() >= quick().runMs);
        QCOMPARE(error, cancelled);
        // Although a readable answer had arrived, a run that times out discards it and leaves the
        // reply as it was.
        QCOMPARE(reply, sentinel);
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        // The engine must be dead and collected by the time run() returns, not some time later.
        QVERIFY(processGone(pid.readAll().trimmed().toLongLong()));
    }

    // A crypto answer is complete at its line feed, however it arrives; the
    // engine, still running then, ends with the run. Other routes wait for
    // the end of the process.
    void answerEndsAtItsLineFeed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("early");
        QTest::addRow("crypto") << u"native_encrypt"_s << true;
        QTest::addRow("tools") << u"vault_totp"_s << false;
    }

    void answerEndsAtItsLineFeed()
    {
        QFETCH(QString, name);
        QFETCH(bool, early);
        const QString pidFile = dir.filePath(u"pid"_s);
        // The answer comes in two halves 0.3 seconds apart, and the engine then lives for 3 more.
        // A crypto run returns after about 0.3 seconds, while a tool run waits for the exit, due
        // at 3.3, and is stopped at 1.5.
        EngineOverride engine(fake(u"echo $$ > '%1'\nprintf '{\"ok\":true,'\nsleep 0.3\n"
                                   u"printf '\"n\":1}\\n'\nexec sleep 3"_s.arg(pidFile)));
        QJsonObject reply;
        QString error;
        QElapsedTimer clock;
        clock.start();
        // The tool route is expected to fail here, so the result is compared with the row's flag
        // and not simply required to be true.
        QVERIFY2(Bridge::run(op(name), reply, error, quick()) == early, qPrintable(error));
        QCOMPARE(clock.elapsed() < quick().runMs, early);
        if (early)
            QCOMPARE(reply.value("n"_L1), QJsonValue(1));
        // Holds for both routes: the crypto engine is stopped although its answer was accepted.
        QVERIFY(processGone(readPid(pidFile)));
    }

    void engineProcess_data()
    {
        QTest::addColumn<quint64>("addressSpace");
        QTest::addColumn<quint64>("cpuSeconds");
        QTest::addColumn<bool>("passCost");
        QTest::addColumn<QString>("cost");
        const Bridge::Limits standard;
        QTest::addRow("standard ceilings") << standard.addressSpace << standard.cpuSeconds << true << u"low"_s;
        // 256 MiB and 7 seconds differ from the defaults, so the row shows that the given limits
        // reach the process.
        QTest::addRow("lower ceilings") << (quint64(256) << 20) << quint64(7) << true << u"low"_s;
        // What the program itself does: the test cost never reaches its engine.
        QTest::addRow("test cost withheld") << standard.addressSpace << standard.cpuSeconds << false << u"unset"_s;
    }

    // What the engine process sees: its ceilings and its environment.
    void engineProcess()
    {
        QFETCH(quint64, addressSpace);
        QFETCH(quint64, cpuSeconds);
        QFETCH(bool, passCost);
        QFETCH(QString, cost);
        QCOMPARE(qgetenv("ZAFRELA_TEST_KDF_COST"), QByteArray("low")); // set by the test runner
        // The shell reports its own limits with ulimit, and the "-unset" form prints that word
        // only when the variable does not exist, which tells a withheld variable from an empty
        // one.
        EngineOverride engine(fake(u"printf '{\"ok\":true,\"as\":\"%s\",\"cpu\":\"%s\",\"cost\":\"%s\"}' "
                                   u"\"$(ulimit -v)\" \"$(ulimit -t)\" \"${ZAFRELA_TEST_KDF_COST-unset}\""_s));
        Bridge::Limits limits = quick();
        limits.addressSpace = addressSpace;
        limits.cpuSeconds = cpuSeconds;
        Bridge::passTestKdfCost(passCost);
        QJsonObject reply;
        QString error;
        const bool ran = Bridge::run(op(u"vault_totp"_s), reply, error, limits);
        // Set back before the first check, because a failing check leaves the function and the
        // later tests would run without the test cost.
        Bridge::passTestKdfCost(true);
        QVERIFY2(ran, qPrintable(error));
        // ulimit -v counts in units of 1024 bytes: 256 MiB is 268435456 bytes and reads as 262144.
        QCOMPARE(reply.value("as"_L1).toString(), QString::number(addressSpace / 1024));
        QCOMPARE(reply.value("cpu"_L1).toString(), QString::number(cpuSeconds));
        QCOMPARE(reply.value("cost"_L1).toString(), cost);
    }

    // The real engine against a file that needs more memory than it may
    // take: a Spanish answer, not a machine brought down.
    void engineOutOfAddressSpace()
    {
        qunsetenv("ZAFRELA_TEST_PYTHON");
        const QString path = dir.filePath(u"items.json"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"items\":[");
        // One block is 1048576 empty objects of three bytes with their comma. Twenty blocks and
        // the closing object make a file of about 60 MiB with over 20 million objects, which take
        // far more room once parsed.
        const QByteArray items = QByteArray("{},").repeated(1 << 20);
        for (int i = 0; i < 20; ++i)
            file.write(items);
        file.write("{}]}");
        file.close();
        Bridge::Limits limits;
        // 512 MiB holds the text of the file but not the parsed objects, so memory runs out during
        // the import and the engine has to report it itself.
        limits.addressSpace = quint64(512) << 20;
        QJsonObject reply;
        QString error;
        QVERIFY(!Bridge::run({{"op"_L1, "vault_import"_L1}, {"input"_L1, path}}, reply, error, limits));
        QCOMPARE(error, u"La exportación es demasiado grande o compleja para importarla."_s);
    }

    // A program killed while its engine runs takes the engine with it.
    void engineEndsWithItsProgram()
    {
        const QString pidFile = dir.filePath(u"engine-pid"_s);
        QFile::remove(pidFile);
        // The id is written under another name and then moved into place. A rename is atomic, so
        // once the test sees the file, the whole number is in it.
        EngineOverride engine(fake(u"echo $$ > '%1.part' && mv '%1.part' '%1'\nexec sleep 60"_s.arg(pidFile)));
        QProcess parent;
        parent.start(TestSupport::buildDir() + "/bridgeparent"_L1);
        QVERIFY(parent.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pidFile), 10000);
        const qint64 pid = readPid(pidFile);
        QVERIFY(pid > 0);
        QVERIFY(!processEnded(pid));
        // QProcess::kill() sends SIGKILL, so the parent gets no chance to stop its engine or run
        // any other code of its own.
        parent.kill();
        QVERIFY(parent.waitForFinished(5000));
        // The orphan is collected by another process, at a time this test does not control, so a
        // dead engine still waiting for that counts as ended.
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(pid), 5000);
    }

    void outputCap_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("cap");
        QTest::addColumn<QString>("pad"); // the answer's, when it is one
        // Exactly at the cap is still an answer; one byte more is not.
        const QString answer = u"printf '{\"ok\":true,\"pad\":\"'\n%1\nprintf '\"}'"_s;
        // An empty pad marks a row that must fail; outputCap() derives the expected result from
        // it.
        QTest::addRow("endless") << u"cat /dev/zero"_s << 65536 << QString();
        QTest::addRow("over the cap, then waits") << u"head -c 70000 /dev/zero\nexec sleep 60"_s << 65536 << QString();
        // The answer has 18 bytes before the padding and 2 after it, so 65516 letters make exactly
        // 65536 bytes.
        QTest::addRow("at the cap") << answer.arg("head -c 65516 /dev/zero | tr '\\0' x"_L1) << 65536
                                    << QString(65516, u'x');
        // A large answer outgrows the first block: every byte kept in order.
        constexpr int large = 4 << 20;
        // The digits of 1, 2, 3 and so on, run together, form a text that hardly repeats, so a
        // block lost or out of place changes the result as a row of equal letters would not.
        const QString digits = "seq 1 1000000 | tr -d '\\n' | head -c %1"_L1;
        QString counted;
        // Builds the same digits here for comparison. A million numbers give 5888896 digits, more
        // than the 4194304 needed, so the shell's sequence does not run short.
        for (int n = 1; counted.size() < large; ++n)
            counted += QString::number(n);
        QTest::addRow("at a large cap") << answer.arg(digits.arg(large - 20)) << large << counted.left(large - 20);
        // One digit more than the row before gives a total of 4194305 bytes, one over the cap.
        QTest::addRow("over a large cap") << answer.arg(digits.arg(large - 19)) << large << QString();
    }

    void outputCap()
    {
        QFETCH(QString, body);
        QFETCH(int, cap);
        QFETCH(QString, pad);
        EngineOverride engine(fake(u"cat > /dev/null\n"_s + body));
        Bridge::Limits limits = quick();
        // The large rows have several programs produce 4 MiB; the longer run time keeps a slow
        // machine from stopping them before the cap is put to the test.
        limits.runMs = 20000;
        limits.outputCap = cap;
        QJsonObject reply = sentinel;
        QString error;
        const bool ok = Bridge::run(op(u"vault_import"_s), reply, error, limits);
        QCOMPARE(ok, !pad.isEmpty());
        if (pad.isEmpty()) {
            QCOMPARE(error, cancelled);
            // An answer over the cap is dropped whole; no part of it reaches the caller.
            QCOMPARE(reply, sentinel);
        } else {
            QVERIFY(reply.value("pad"_L1).toString() == pad);
        }
    }

    void missingInterpreter_data()
    {
        QTest::addColumn<QString>("interpreter");
        QTest::addRow("no such file") << dir.filePath(u"nothing-here"_s);
        // An empty override is not the same as none: it is reported as missing and does not fall
        // back on the shipped interpreter.
        QTest::addRow("empty override") << QString();
        // The name is taken as a file in the current folder, so the shell that PATH would find is
        // not used.
        QTest::addRow("bare name not looked up on PATH") << u"sh"_s;
    }

    void missingInterpreter()
    {
        QFETCH(QString, interpreter);
        EngineOverride engine(interpreter);
        QJsonObject reply = sentinel;
        QString error;
        QVERIFY(!Bridge::run(op(u"native_encrypt"_s), reply, error, quick()));
        QCOMPARE(error, missing);
        QCOMPARE(reply, sentinel);
    }

    void relativeInterpreterIsTheFileChecked()
    {
        fake(u"cat > /dev/null\necho '{\"ok\":true,\"fake\":true}'"_s);
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        // Relative to the current folder, which was just changed to the one holding the script.
        // The "fake" member in the reply proves that this very file ran.
        EngineOverride engine(u"fake-python"_s);
        QJsonObject reply;
        QString error;
        const bool ok = Bridge::run(op(u"vault_totp"_s), reply, error, quick());
        // The current folder belongs to the whole process, so it is put back before a check can
        // end the function.
        QDir::setCurrent(previous);
        QVERIFY(ok);
        QCOMPARE(reply.value("fake"_L1), QJsonValue(true));
    }

    void interpreterThatCannotStart_data()
    {
        QTest::addColumn<QString>("interpreter");
        QTest::addRow("not executable") << u"plain"_s;
        QTest::addRow("a folder") << u"folder"_s;
    }

    void interpreterThatCannotStart()
    {
        QFETCH(QString, interpreter);
        QFile plain(dir.filePath(u"plain"_s));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("#!/bin/sh\necho '{\"ok\":true}'\n");
        plain.close();
        // Without the execute permission the file passes the check for existence and fails only at
        // the start, hence another text than for a missing interpreter.
        QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QDir(dir.path()).mkpath(u"folder"_s);
        EngineOverride engine(dir.filePath(interpreter));
        QJsonObject reply = sentinel;
        QString error;
        QVERIFY(!Bridge::run(op(u"vault_totp"_s), reply, error, quick()));
        QCOMPARE(error, notStarted);
        QCOMPARE(reply, sentinel);
    }

    // A copy of this program in a folder without the engine.
    void missingScript()
    {
        const QString appDir = QCoreApplication::applicationDirPath();
        // The function has two roles. In the build folder the engine's script is present, so it
        // skips this block and runs a copy of the program; in the copy's folder the script is
        // absent, and the block does the real checks.
        if (!QFileInfo::exists(appDir + "/bridge/native_crypto.py"_L1)) {
            // The shell does exist, so the message about a missing engine can only be due to the
            // absent script.
            EngineOverride engine(u"/bin/sh"_s);
            for (const QString &name : {u"native_encrypt"_s, u"vault_import"_s}) {
                QJsonObject reply = sentinel;
                QString error;
                QVERIFY(!bridge(op(name), reply, error));
                QCOMPARE(error, missing);
                QCOMPARE(reply, sentinel);
            }
            return;
        }
        const QString copy = dir.filePath(u"copy/tst_bridge"_s);
        QDir(dir.path()).mkpath(u"copy"_s);
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QProcess run;
        // The argument limits the copy to this one function. Inside the copy the block above
        // returns early, so it does not go on to copy itself again.
        run.start(copy, {u"missingScript"_s});
        QVERIFY(run.waitForFinished(30000));
        // Qt Test exits with the number of failures, so 0 means that the copy's checks passed;
        // otherwise its output becomes the message here.
        QVERIFY2(run.exitCode() == 0, run.readAllStandardOutput().constData());
    }

    void eventsRunWhileWaiting()
    {
        EngineOverride engine(fake(u"cat > /dev/null\nsleep 0.5\necho '{\"ok\":true,\"outer\":true}'"_s));
        bool fired = false;
        QJsonObject inner;
        // Fires while the outer run waits. The outer engine finishes after about 0.5 seconds and
        // the inner one a little later, at about 0.55, so the outer call has to hold its answer
        // until the nested one has returned.
        QTimer::singleShot(50, [&] {
            fired = true;
            // A nested call runs its own process and ends before the outer one.
            QString error;
            Bridge::run(op(u"vault_totp"_s), inner, error, quick());
        });
        QJsonObject reply;
        QString error;
        QVERIFY(Bridge::run(op(u"vault_totp"_s), reply, error, quick()));
        QVERIFY(fired);
        QCOMPARE(inner.value("outer"_L1), QJsonValue(true));
        QCOMPARE(reply.value("outer"_L1), QJsonValue(true));
    }

    // Kept ready, the engine for the next crypto request is started ahead of
    // it and serves exactly that request; one that died meanwhile is replaced
    // by a new engine, one started otherwise (environment, test cost) is
    // retired, and other routes and limits start their own.
    void keptEngine()
    {
        const QString started = dir.filePath(u"kept-started"_s);
        QFile::remove(started);
        // The script adds its id to the list before it reads its input, so a start is visible even
        // when no request has come yet. The answer carries the id, which tells which engine
        // served.
        EngineOverride engine(
            fake(u"echo $$ >> '%1'\ncat > /dev/null\nprintf '{\"ok\":true,\"pid\":%s}' $$"_s.arg(started)));
        const QJsonObject seal{{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, document(2)}};
        // Gives the id of the engine that answered, or -1 when the run failed.
        const auto answer = [](const QJsonObject &request, const Bridge::Limits &limits) -> qint64 {
            QJsonObject reply;
            QString error;
            return Bridge::run(request, reply, error, limits) ? reply.value("pid"_L1).toInteger() : -1;
        };
        // Runs the event loop while it waits, which the bridge needs in order to start the next
        // engine, and gives up after five seconds.
        const auto startedCount = [&](qsizetype count) {
            return QTest::qWaitFor([&] { return startedPids(started).size() == count; }, 5000);
        };
        // A failing check returns early; without this guard the kept engine would carry over into
        // the tests that follow.
        const auto off = qScopeGuard([] { Bridge::keepEngineReady(false); });

        Bridge::keepEngineReady(true);
        QVERIFY(startedCount(1));
        const qint64 first = startedPids(started).constLast();
        QTest::qWait(50);
        QVERIFY(!processEnded(first)); // waiting for its request
        QCOMPARE(answer(seal, {}), first);
        // An engine serves one request and ends, so a password it was given does not stay in a
        // waiting process.
        QVERIFY(processEnded(first));

        // Serving a request makes the bridge start the next engine: this is the second.
        QVERIFY(startedCount(2));
        const qint64 second = startedPids(started).constLast();
        ::kill(pid_t(second), SIGKILL);
        // The waiting engine is dead, yet the request must succeed without the caller noticing; a
        // third engine serves it.
        const qint64 third = answer(seal, {});
        QVERIFY(third > 0 && third != second);

        // The fourth is now the one waiting. The next two requests start the fifth and sixth,
        // because the route or the limits differ, and must leave the fourth alone.
        QVERIFY(startedCount(4));
        qint64 kept = startedPids(started).constLast();
        QVERIFY(answer(op(u"vault_totp"_s), {}) != kept);
        QVERIFY(answer(seal, quick()) != kept);
        QVERIFY(!processEnded(kept));

        Bridge::passTestKdfCost(false);
        // The waiting engine was started with the test cost in its environment and no longer fits,
        // so it is ended and a seventh serves the request.
        const qint64 withheld = answer(seal, {});
        Bridge::passTestKdfCost(true);
        QVERIFY(withheld > 0 && withheld != kept);
        QVERIFY(processEnded(kept));

        // The seven before and the new waiting one, which starts after the test cost has been
        // passed on again.
        QVERIFY(startedCount(8));
        kept = startedPids(started).constLast();
        Bridge::keepEngineReady(false);
        // Checked without any wait, so switching the feature off has to end the waiting engine
        // before it returns.
        QVERIFY(processEnded(kept));
        const qint64 fresh = answer(seal, {});
        QCOMPARE(fresh, startedPids(started).constLast());
        QTest::qWait(100);
        // The ninth served the last request. The wait before this gives the event loop time to
        // start a tenth, which must not happen.
        QCOMPARE(startedPids(started).size(), 9); // none kept any more
    }

    // The next engine starts once the event loop has nothing left to do
    // (what a reply set off, such as a list to paint, comes first), and at
    // the latest after half a second of a loop that never waits.
    void keptEngineWaitsForAnIdleLoop()
    {
        const QString started = dir.filePath(u"idle-started"_s);
        QFile::remove(started);
        EngineOverride engine(fake(u"echo $$ >> '%1'\ncat > /dev/null\nprintf '{\"ok\":true}'"_s.arg(started)));
        const auto off = qScopeGuard([] { Bridge::keepEngineReady(false); });
        Bridge::keepEngineReady(true);
        QTRY_COMPARE_WITH_TIMEOUT(startedPids(started).size(), 1, 5000);

        QJsonObject reply;
        QString error;
        QVERIFY(bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, document(2)}}, reply,
                       error));
        // Busy for a while: events handled, the loop never waiting.
        QElapsedTimer busy;
        busy.start();
        // processEvents() returns as soon as nothing is pending and never waits, so the loop does
        // not count as idle. 150 ms also stay well below the half second after which an engine
        // starts anyway.
        while (busy.elapsed() < 150)
            QCoreApplication::processEvents();
        QCOMPARE(startedPids(started).size(), 1);
        // A loop that waits for its next event starts it at once.
        QEventLoop idle;
        // Ends the loop when no engine starts, so that a failure shows in the checks below and not
        // as a hang.
        QTimer::singleShot(300, &idle, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        QTimer check;
        connect(&check, &QTimer::timeout, &idle, [&] {
            if (startedPids(started).size() == 2)
                idle.quit();
        });
        check.start(5);
        idle.exec();
        QCOMPARE(startedPids(started).size(), 2);
        // The 150 ms of work and at most 250 here add up to 400, short of the half second, so the
        // start was due to the idle loop and not to the time limit.
        QVERIFY2(clock.elapsed() < 250, qPrintable(QString::number(clock.elapsed())));

        // Never idle: started after half a second all the same.
        QVERIFY(bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, document(2)}}, reply,
                       error));
        busy.restart();
        // The five seconds only keep a failing test from looping for ever; the engine is expected
        // after about half a second.
        while (startedPids(started).size() < 3 && busy.elapsed() < 5000)
            QCoreApplication::processEvents();
        QCOMPARE(startedPids(started).size(), 3);
        // Set 100 ms below the nominal half second, as the clock here starts only after bridge()
        // has returned.
        QVERIFY(busy.elapsed() >= 400);
    }

    void realEngineRoundTrip_data()
    {
        QTest::addColumn<bool>("overridden");
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("fullCost");
        QTest::addColumn<bool>("kept");
        QTest::addRow("shipped interpreter") << false << 3 << false << false;
        QTest::addRow("override naming the real interpreter") << true << 3 << false << false;
        QTest::addRow("large vault") << false << 3000 << false << false;
        QTest::addRow("large vault, engine started ahead") << false << 3000 << false << true;
        // The largest vaults at the program's own key-derivation cost fit
        // under the engine's address-space and time ceilings.
        QTest::addRow("200000 records, full cost") << false << 200000 << true << false;
    }

    void realEngineRoundTrip()
    {
        QFETCH(bool, overridden);
        QFETCH(int, records);
        QFETCH(bool, fullCost);
        QFETCH(bool, kept);
        // Set before an engine is kept ready, because one started under the other setting would be
        // retired and not used.
        Bridge::passTestKdfCost(!fullCost);
        Bridge::keepEngineReady(kept);
        const auto off = qScopeGuard([] { Bridge::keepEngineReady(false); });
        // Time for a kept engine to start and wait, as between two requests.
        const auto pause = [kept] {
            // Waiting through the event loop gives the bridge the idle moment it needs to start
            // the engine; without it the row would not test an engine started ahead.
            if (kept)
                QTest::qWait(300);
        };
        const auto restore = qScopeGuard([] { Bridge::passTestKdfCost(true); });
        // Optional, so that an override made in the branch below lasts until the end of the
        // function; a local object there would be gone at the end of its statement.
        std::optional<EngineOverride> engine;
        if (overridden)
            engine.emplace(TestSupport::realPython());
        else
            qunsetenv("ZAFRELA_TEST_PYTHON");
        const QJsonObject sealed = document(records);
        QJsonObject reply;
        QString error;
        pause();
        QVERIFY2(
            bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, sealed}}, reply, error),
            qPrintable(error));
        const QJsonObject envelope = reply.value("envelope"_L1).toObject();
        QCOMPARE(envelope.value("format"_L1).toString(), u"kovra-encrypted-1"_s);
        // The envelope records the memory used for key derivation: 64 MiB at full cost and 8 MiB
        // at the test cost. This shows that the switch reached the engine.
        QCOMPARE(envelope.value("memLimit"_L1).toInteger(), fullCost ? 64 * 1024 * 1024 : 8 * 1024 * 1024);
        // Every title begins with this word, so finding it would mean that records went into the
        // envelope unencrypted.
        QVERIFY(!QJsonDocument(envelope).toJson().contains("Cuenta"));
        pause();

        QVERIFY2(bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, envelope}}, reply,
                        error),
                 qPrintable(error));
        // Compared as parsed objects, so the order of the keys does not matter but every value
        // must survive, with its accents, escapes and fractions.
        QCOMPARE(reply.value("document"_L1).toObject(), sealed);

        reply = sentinel;
        pause();
        QVERIFY(!bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password + u'!'}, {"envelope"_L1, envelope}},
                        reply, error));
        // The real engine's refusal of a wrong password gives the same general text as damaged
        // data, while its own reply still replaces the sentinel.
        QCOMPARE(error, cryptoFailed);
        QCOMPARE(reply.value("ok"_L1), QJsonValue(false));
    }

    void realToolsEngine()
    {
        qunsetenv("ZAFRELA_TEST_PYTHON");
        QJsonObject reply;
        QString error;
        // The request names an operation but has none of its data, so the real engine has to
        // refuse it by itself.
        QVERIFY(!bridge(op(u"vault_passkey_create"_s), reply, error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(reply.value("ok"_L1), QJsonValue(false));
        // On the tool route the engine's own text reaches the user unchanged.
        QCOMPARE(reply.value("error"_L1).toString(), error);
    }
};

QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
