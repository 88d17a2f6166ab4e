// One browser request through the real channel, with a vault of 10000
// records open: the program's interpreter, started by this program standing
// in for the browser, connects to the real socket; the server checks it
// against the real process table, parses the line and normalises its
// origin; the dispatch then answers. First as a request arriving while
// another one runs, then through the real editor as a fill that finds no
// credential for the site, and as a fill whose dialog is answered at once.
// Prints the round trips and their parts, and the fill's own cost against
// a walk through every record.
#include "browser/vaultbrowser.h"
#include "browser/vaultbrowserpeer.h"
#include "platform/localsocket.h"
#include "support/editorfixture.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Record i has i in its title, user name and site host, so a site in a request can be traced back
// to one record.
constexpr int Records = 10000;
constexpr int Rounds = 300;
// Leading samples that skipWarmup() drops. The client is asked for Warmup + Rounds = 320 requests
// so that 300 remain to be measured.
constexpr int Warmup = 20;

struct Figure
{
    double median, p90, best;
};

// Takes its samples by value because it sorts them. With 300 samples the median is index 150 and
// p90 index 270; a single sample gives index 0 for both, so all three figures are equal. No
// samples give zeros instead of indexing an empty vector.
Figure figure(std::vector<double> values)
{
    if (values.empty())
        return {0, 0, 0};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[values.size() * 9 / 10], values.front()};
}

void print(const char *what, Figure f)
{
    std::printf("%-52s median %8.3f ms   p90 %8.3f ms   best %8.3f ms\n", what, f.median, f.p90, f.best);
    std::fflush(stdout);
}

// Gives one sample in milliseconds per call and drops no warm-up. Work that can be timed only
// once, because running it changes the state, is passed with rounds = 1.
std::vector<double> measure(int rounds, const std::function<void()> &work)
{
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        values.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return values;
}

QJsonArray vault()
{
    QJsonArray entries;
    for (int i = 0; i < Records; ++i) {
        QJsonObject record{{u"id"_s, QString::number(i)},
                           {u"title"_s, u"Cuenta %1"_s.arg(i)},
                           {u"username"_s, u"usuario.%1@correo.example"_s.arg(i)},
                           {u"password"_s, u"Xk2$-%1-pQ9!"_s.arg(i * 7919)},
                           {u"url"_s, u"https://login.sitio%1.example/entrar?next=%2F"_s.arg(i)}};
        // One record in ten also carries a list of further addresses, 1000 of the 10000.
        if (i % 10 == 0)
            record.insert(u"urls"_s,
                          QJsonArray{u"https://sitio%1.example"_s.arg(i), u"https://m.sitio%1.example"_s.arg(i)});
        entries.append(record);
    }
    return entries;
}

// A fill's search done as a plain walk through every record's members,
// for comparison with the editor's.
QJsonObject walk(const QJsonArray &entries, const QString &origin)
{
    // Counts to the end with no early exit, so a match does not shorten the walk being timed.
    int found = 0;
    for (const QJsonValue &value : entries) {
        const QJsonObject record = value.toObject();
        if (record.value(u"credentialType"_s).toString() != u"passkey"_s && VaultBrowser::matches(record, origin))
            ++found;
    }
    if (found == 0)
        return QJsonObject{{u"ok"_s, false}, {u"error"_s, u"No hay credenciales para este sitio exacto."_s}};
    return QJsonObject{{u"ok"_s, false}, {u"error"_s, u"Solicitud cancelada o zafrela bloqueada."_s}};
}

// Run with -c, so the arguments start at argv[1]: socket path, request line, number of rounds.
// Each round opens a new connection and reads until the server closes it, so the time includes the
// close. An empty reply ends the program with status 3. The output is what run() splits: one line
// of nanosecond times, then the last reply only.
const char *Client = R"(import socket, sys, time
path, line, rounds = sys.argv[1], sys.argv[2].encode() + b"\n", int(sys.argv[3])
times = []
reply = b""
for _ in range(rounds):
    start = time.perf_counter_ns()
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(line)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    times.append(time.perf_counter_ns() - start)
    if not reply:
        sys.exit(3)
print(" ".join(str(t) for t in times))
sys.stdout.write(reply.decode())
)";

} // namespace

namespace {

// Samples of one run in milliseconds, warm-up still included. The round trips are timed by the
// client process, the other three inside this process around the server's callbacks.
struct Run
{
    std::vector<double> roundTrips, vexo, peer, handler;
    QByteArray reply;
};

// Works on a copy, so the run keeps its full samples. The minimum keeps the erase within range
// when there are fewer than 20 samples; the result is then empty and figure() turns it into zeros.
std::vector<double> skipWarmup(std::vector<double> values)
{
    values.erase(values.begin(), values.begin() + std::min<std::size_t>(Warmup, values.size()));
    return values;
}

// Serves one client process from start to exit and fills the result with its times. Returns false
// when the server cannot listen, the client exits with an error or its output lacks the two
// expected lines.
bool run(const QString &python, const QByteArray &line, const VaultBrowserPeer::Checker &checker,
         const std::function<QJsonObject(const QJsonObject &)> &dispatch, Run &result)
{
    VaultBrowser::Server server;
    // Passes the callback's own answer through after storing its time, so the server gets the same
    // result as without the timing.
    const auto timed = [](std::vector<double> &into, const auto &work) {
        QElapsedTimer timer;
        timer.start();
        auto value = work();
        into.push_back(double(timer.nsecsElapsed()) / 1e6);
        return value;
    };
    server.vexoCheck = [&](qintptr pipe) { return timed(result.vexo, [&] { return VaultBrowserPeer::vexo(pipe); }); };
    server.peerCheck = [&](qintptr pipe) { return timed(result.peer, [&] { return checker.trusted(pipe); }); };
    server.requestHandler
        = [&](const QJsonObject &request) { return timed(result.handler, [&] { return dispatch(request); }); };
    if (!server.listen()) {
        std::fprintf(stderr, "cannot listen\n");
        return false;
    }
    QProcess client;
    QEventLoop loop;
    // Connected before the start, so the end of a very short client run cannot be missed.
    QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
    client.start(python,
                 {u"-c"_s, QString::fromUtf8(Client), VaultLocalSocket::address(VaultBrowser::ServerName),
                  QString::fromUtf8(line), QString::number(Warmup + Rounds)});
    // Keeps this thread's events running while the client works; a blocking wait for the process
    // would leave them undelivered.
    loop.exec();
    const QList<QByteArray> output = client.readAllStandardOutput().split('\n');
    if (client.exitCode() != 0 || output.size() < 2) {
        std::fprintf(stderr, "the client was not answered (exit %d): %s\n", client.exitCode(),
                     client.readAllStandardError().constData());
        return false;
    }
    // The client reports nanoseconds: 2500000 becomes 2.5 ms.
    for (const QByteArray &field : output.at(0).split(' '))
        result.roundTrips.push_back(field.toDouble() / 1e6);
    result.reply = output.at(1);
    return true;
}

// The three indented lines are parts of the round trip but do not add up to it: connecting,
// transfer and parsing lie outside them.
void report(const char *title, const Run &run)
{
    std::printf("\n%s\nreply %s\n", title, run.reply.constData());
    print("round trip (client: connect, send, reply, close)", figure(skipWarmup(run.roundTrips)));
    print("  Vexo test (process table)", figure(skipWarmup(run.vexo)));
    print("  peer check (interpreter and its creator, /proc)", figure(skipWarmup(run.peer)));
    print("  dispatch", figure(skipWarmup(run.handler)));
}

} // namespace

// Accepts every request dialog as soon as it is shown: the user's answer
// without the user.
class Answerer : public QObject
{
public:
    // The accept is queued, so it runs after the show event has been handled. The dialog is the
    // timer's context, so nothing is called if it is destroyed first. Returning false lets the
    // event go on to its receiver.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *dialog = qobject_cast<QDialog *>(watched))
                QTimer::singleShot(0, dialog, &QDialog::accept);
        return false;
    }
};

int main(int argc, char **argv)
{
    // Must precede the QApplication, which picks its platform plugin when constructed. A value
    // already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A throw-away runtime directory: never the user's own channel.
    QTemporaryDir runtime;
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    const QString python = QCoreApplication::applicationDirPath() + u"/python/bin/python3"_s;
    // run() waits only for the finished signal, which QProcess does not emit for a program that
    // fails to start, so a missing interpreter has to be caught here.
    if (!QFileInfo::exists(python)) {
        std::fprintf(stderr, "no engine interpreter at %s\n", qPrintable(python));
        return 1;
    }
    const QJsonArray entries = vault();
    // This program stands in for the browser that starts the interpreter.
    VaultBrowserPeer::Checker checker = VaultBrowserPeer::checker();
    checker.executables.browsers = {QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()};

    const QByteArray line = "{\"op\":\"fill\",\"origin\":\"https://Cuentas.Ejemplo.org/entrar?x=1\","
                            "\"requestId\":\"3f2b8c1e-0d4a-4e6b-9a7c-5d1e2f3a4b5c\"}";
    QJsonObject parsed;
    const std::vector<double> parse = measure(Rounds, [&] { VaultBrowser::admissible(line, false, parsed); });

    Run busy;
    // A fixed reply keeps the dispatch close to free, so this run shows the cost of the channel
    // and its checks. It takes place before the editor exists, and the goals at the end are judged
    // on it.
    const QJsonObject pending{{u"ok"_s, false}, {u"error"_s, u"Ya hay una solicitud pendiente."_s}};
    const auto refuse = [&](const QJsonObject &) { return pending; };
    if (!run(python, line, checker, refuse, busy))
        return 1;

    VaultEditor editor;
    if (!EditorFixture::open(editor, entries)) {
        std::fprintf(stderr, "the engine did not open the vault\n");
        return 1;
    }
    const auto dispatch = [&](const QJsonObject &request) { return editor.browserInteraction(request); };
    Run fill;
    if (!run(python, line, checker, dispatch, fill))
        return 1;
    Answerer answerer;
    app.installEventFilter(&answerer);
    Run filled;
    const QByteArray found = "{\"op\":\"fill\",\"origin\":\"https://LOGIN.sitio4321.example/otra\","
                             "\"requestId\":\"3f2b8c1e-0d4a-4e6b-9a7c-5d1e2f3a4b5c\"}";
    if (!run(python, found, checker, dispatch, filled))
        return 1;
    app.removeEventFilter(&answerer);

    // The fill's search alone. After an unlock or a save of its own the
    // editor files the records by origin once the event loop is idle; a
    // fill that comes first (or after another change) does it itself.
    const QString wanted = u"https://login.sitio4321.example"_s;
    const QString nothing = u"https://nada.example"_s;
    QString error;
    editor.lock();
    if (!editor.unlock(EditorFixture::Password, error))
        return 1;
    // Timed once, straight after the unlock and before events are processed, because this fill
    // leaves the records filed for the next one. The origin matches no record, so no dialog
    // appears now that the filter is gone.
    const std::vector<double> lazy = measure(1, [&] { editor.browserFill(nothing, {}); });
    editor.setProperty("managedVault", true);
    editor.lock();
    if (!editor.unlock(EditorFixture::Password, error))
        return 1;
    // Nothing may process events between the unlock and this line, or the filing would happen
    // outside the timing. The fills measured next rely on it being done.
    const std::vector<double> idle = measure(1, [] { QCoreApplication::processEvents(); });
    const std::vector<double> later = measure(Rounds, [&] { editor.browserFill(nothing, {}); });
    const std::vector<double> walked = measure(Rounds, [&] { walk(entries, wanted); });

    std::printf("%d records in the vault, %d requests per run\n", Records, Rounds);
    print("request line parse and origin check", figure(parse));
    report("Refused by the dispatch (another request runs):", busy);
    report("Fill without a credential for the site, real editor:", fill);
    report("Fill of one credential, dialog accepted at once, real editor:", filled);
    std::printf("\nThe fill's search over %d records:\n", Records);
    print("  fill that files the records itself (once)", figure(lazy));
    print("  filing when idle after an unlock (once)", figure(idle));
    print("  fills once filed", figure(later));
    print("  walk through every record's members", figure(walked));
    const Figure total = figure(skipWarmup(busy.roundTrips));
    const Figure peer = figure(skipWarmup(busy.peer));
    // The comparisons are strict, so a median of exactly 5 ms counts as missed.
    std::printf("\ngoal: median round trip under 5 ms (%s), peer check under 1 ms (%s)\n",
                total.median < 5 ? "met" : "MISSED", peer.median < 1 ? "met" : "MISSED");
    // A missed goal shows only in the printed text; status 1 is kept for runs that could not be
    // measured.
    return 0;
}
