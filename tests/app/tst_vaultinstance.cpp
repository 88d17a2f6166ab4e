/*
 * Drives the single-instance channel at two levels: commandLine and take on plain byte arrays, and
 * then real local sockets against a server. For the socket part, init() starts a server whose
 * handler appends to received, and cleanup() takes it down again. The server lives in the test's
 * own thread, so a test has to spin the event loop, with QTRY macros or qWait, before it can
 * expect the server to have reacted. The flood test adds a forked child, so the clients'
 * descriptors do not count against the test's own limit.
 */
#include "app/vaultinstance.h"
#include "platform/localsocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>

#include <cstring>
#include <optional>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A child process that opens `count` connections to address and holds
// them; it writes one byte to `done` once it has them all (or could get
// no more).
pid_t flood(const QString &address, int count, int done)
{
    // Encoded before the fork, so the child inherits a ready buffer and goes on with plain system
    // calls.
    const QByteArray path = QFile::encodeName(address);
    const pid_t child = ::fork();
    // The parent leaves here with the child's pid, or -1 when fork failed. The child never returns
    // from this function.
    if (child != 0)
        return child;
    // The caller's lowered soft limit is inherited across fork and would stop the child early;
    // raising it to the hard limit needs no privilege.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    // The + 1 copies the terminating zero that QByteArray keeps behind its data; path and zero
    // together must fit sun_path.
    std::memcpy(peer.sun_path, path.constData(), size_t(path.size()) + 1);
    for (int i = 0; i < count; ++i) {
        // The descriptor is left open on purpose: it keeps the connection alive until the process
        // ends.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
            break;
    }
    (void)!::write(done, "x", 1);
    // Waits to be killed by the caller. Returning would run the rest of the test a second time, in
    // the child.
    for (;;)
        ::pause();
}

// Counts the descriptors open in this process. The listing itself holds one while it reads the
// folder, so the result can be one too high.
int openDescriptors()
{
    // Entries for sockets and pipes are neither regular files nor folders; QDir::System makes the
    // listing include them.
    return int(QDir(u"/proc/self/fd"_s).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

} // namespace

// The receiving side of the single-instance channel: the line rules on
// their own, then real connections to a served server.
class TestVaultInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commandLineIsOneCompactJsonLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("line");
        QTest::addRow("none") << QStringList() << QByteArray("[]\n");
        QTest::addRow("path") << QStringList{u"/home/ana/Mi zafrela.kovault"_s}
                              << QByteArray("[\"/home/ana/Mi zafrela.kovault\"]\n");
        // The quote gets a backslash, while the ñ is sent as its two UTF-8 bytes. The literal is
        // split after \xb1 because the letter a that follows would otherwise be read as another
        // hex digit.
        QTest::addRow("quotes and accents") << QStringList{u"a\"b"_s, u"contraseña"_s}
                                            << QByteArray("[\"a\\\"b\",\"contrase\xc3\xb1"
                                                          "a\"]\n");
    }

    // Checks both directions: the exact bytes that are sent, and that take gets the same list back
    // from them.
    void commandLineIsOneCompactJsonLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, line);
        QCOMPARE(VaultInstance::commandLine(arguments), line);
        QStringList back;
        QCOMPARE(VaultInstance::take(line, back), VaultInstance::Line::Complete);
        QCOMPARE(back, arguments);
    }

    void take_data()
    {
        using VaultInstance::Line;
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<Line>("result");
        QTest::addColumn<QStringList>("arguments");
        // Brackets, quotes and line feed take 5 bytes, so 16379 letters make a line of exactly
        // 16384 bytes, line feed included.
        const QByteArray padded = "[\"" + QByteArray(16384 - 5, 'a') + "\"]\n";
        QTest::addRow("empty") << QByteArray() << Line::Incomplete << QStringList();
        QTest::addRow("no line feed yet") << QByteArray("[\"a\"]") << Line::Incomplete << QStringList();
        QTest::addRow("empty array") << QByteArray("[]\n") << Line::Complete << QStringList();
        QTest::addRow("two strings") << QByteArray("[\"x\",\"--y\"]\n") << Line::Complete
                                     << QStringList{u"x"_s, u"--y"_s};
        QTest::addRow("only the first line counts")
            << QByteArray("[\"a\"]\n[\"b\"]\n") << Line::Complete << QStringList{u"a"_s};
        // A finished line that is not a JSON array still counts as complete, with no arguments;
        // this and the next two rows pin that.
        QTest::addRow("malformed json") << QByteArray("[\"a\",\n") << Line::Complete << QStringList();
        QTest::addRow("object") << QByteArray("{\"a\":1}\n") << Line::Complete << QStringList();
        QTest::addRow("string") << QByteArray("\"a\"\n") << Line::Complete << QStringList();
        // An element that is no string becomes an empty one and keeps its place, so "b" stays
        // second.
        QTest::addRow("not a string element")
            << QByteArray("[1,\"b\"]\n") << Line::Complete << QStringList{QString(), u"b"_s};
        // The explicit length keeps the zero byte inside the data; without it the array would end
        // after two bytes.
        QTest::addRow("binary") << QByteArray("\xff\xfe\0[\n", 5) << Line::Complete << QStringList();
        QTest::addRow("exactly the cap") << padded << Line::Complete << QStringList{QString(16384 - 5, u'a')};
        QTest::addRow("exactly the cap, no line feed") << QByteArray(16384, ' ') << Line::Incomplete << QStringList();
        // 3 + 16382 = 16385 bytes. The length of the whole buffer decides, so the finished line at
        // its start does not help.
        QTest::addRow("one byte over, line feed inside")
            << QByteArray("[]\n") + QByteArray(16382, ' ') << Line::TooLong << QStringList();
    }

    void take()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(VaultInstance::Line, result);
        QFETCH(QStringList, arguments);
        // Filled beforehand, so a complete line has to replace the list and cannot merely add to
        // it.
        QStringList taken{u"stale"_s};
        QCOMPARE(VaultInstance::take(buffer, taken), result);
        // For the other two results the content of the list is left open.
        if (result == VaultInstance::Line::Complete)
            QCOMPARE(taken, arguments);
    }

    // Qt Test runs this before each test function and each data row, so received starts empty and
    // the server name is taken afresh.
    void init()
    {
        received.clear();
        server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(*server, VaultInstance::ServerName));
        context = std::make_unique<QObject>();
        VaultInstance::serve(server.get(), context.get(),
                             [this](const QStringList &arguments) { received.append(arguments); });
    }

    // The context goes first, while the server still exists. Resetting a server that a test has
    // already dropped does nothing.
    void cleanup()
    {
        context.reset();
        server.reset();
    }

    void forwardReachesTheServer()
    {
        // Success here does not mean that the handler has run, hence the wait for received below.
        QVERIFY(VaultInstance::forward({u"/tmp/a.kovault"_s, u"--vault-background"_s}));
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first(), (QStringList{u"/tmp/a.kovault"_s, u"--vault-background"_s}));
        // An empty list is a message too: it arrives as an empty entry instead of being skipped.
        QVERIFY(VaultInstance::forward({}));
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received.last(), QStringList());
    }

    void forwardWithoutServerReportsNone()
    {
        // With the server destroyed nobody listens on the name, so forward has to return false.
        server.reset();
        QVERIFY(!VaultInstance::forward({u"x"_s}));
    }

    void connectionLimits_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("accepted");
        // Again 16384 bytes in all, sent below as 9000 + 7384, so the server has to join the
        // pieces before it finds the line feed.
        const QByteArray cap = "[\"" + QByteArray(16384 - 5, 'b') + "\"]\n";
        QTest::addRow("exactly 16384 bytes in pieces") << QList<QByteArray>{cap.left(9000), cap.mid(9000)} << true;
        // 16000 + 385 spaces are 16385 bytes, one over the cap before the line feed is even sent.
        QTest::addRow("16385 bytes before the line feed")
            << QList<QByteArray>{QByteArray(16000, ' '), QByteArray(385, ' '), QByteArray("[]\n")} << false;
        QTest::addRow("malformed json still counts") << QList<QByteArray>{QByteArray("nonsense\n")} << true;
    }

    void connectionLimits()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, accepted);
        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(VaultInstance::ServerName));
        QVERIFY(client.waitForConnected(1000));
        for (const QByteArray &chunk : chunks) {
            // The server may hang up between two pieces, as it can in the overlong row; there is
            // nothing left to write to then.
            if (client.state() != QLocalSocket::ConnectedState)
                break;
            client.write(chunk);
            client.waitForBytesWritten(1000);
            // Runs the event loop, so the server can read this piece before the next one is
            // written.
            QTest::qWait(50);
        }
        // The server ends the connection either way.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 2000);
        // Gives a late delivery time to show, since the refused row must leave received empty.
        QTest::qWait(50);
        QCOMPARE(received.size(), accepted ? 1 : 0);
        // The row is recognised by its first bytes: this one is the long line, the next check is
        // the malformed one.
        if (accepted && chunks.first().startsWith("[\""))
            QCOMPARE(received.first().first(), QString(16384 - 5, u'b'));
        if (accepted && chunks.first().startsWith("nonsense"))
            QCOMPARE(received.first(), QStringList());
    }

    void senderWithoutLineFeedIsDroppedAfterThreeSeconds()
    {
        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(VaultInstance::ServerName));
        QVERIFY(client.waitForConnected(1000));
        // A whole array, lacking just the line feed that would finish it.
        client.write("[\"/tmp/never.kovault\"]");
        client.waitForBytesWritten(1000);
        QElapsedTimer clock;
        clock.start();
        // Still connected after two seconds, so the limit lies above that; the next wait allows
        // three seconds more for the drop.
        QTest::qWait(2000);
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 3000);
        QVERIFY(clock.elapsed() >= 900);
        // This byte would have finished the line. It comes after the drop and must not produce a
        // delivery.
        client.write("\n");
        QTest::qWait(100);
        QVERIFY(received.isEmpty());
        // The server's socket objects are gone: nothing piles up.
        QTRY_VERIFY(server->findChildren<QLocalSocket *>().isEmpty());
    }

    // The time limit is the caller's: a shorter one drops the sender sooner.
    void connectionTimeLimitInjected()
    {
        // A second server needs a name of its own, because the one from init() is still listening
        // on the usual name.
        QLocalServer quick;
        quick.setSocketOptions(QLocalServer::UserAccessOption);
        QVERIFY(VaultLocalSocket::listen(quick, u"ZafrelaPruebaLimite"_s));
        // Declared after the server and so destroyed before it, the same order as in cleanup().
        QObject owner;
        VaultInstance::serve(&quick, &owner, [this](const QStringList &arguments) { received.append(arguments); },
                             {.connectionMs = 100});
        QLocalSocket client;
        client.connectToServer(VaultLocalSocket::address(u"ZafrelaPruebaLimite"_s));
        QVERIFY(client.waitForConnected(1000));
        client.write("[\"/tmp/never.kovault\"]");
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 1000);
        // The limit is 100 ms; the wide margin allows for a slow machine and still tells it from
        // the default, which outlasts two seconds.
        QVERIFY(clock.elapsed() < 900);
        QVERIFY(received.isEmpty());
    }

    void manyConnectionsAtOnce()
    {
        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (int i = 0; i < 5; ++i) {
            auto client = std::make_unique<QLocalSocket>();
            client->connectToServer(VaultLocalSocket::address(VaultInstance::ServerName));
            QVERIFY(client->waitForConnected(1000));
            clients.push_back(std::move(client));
        }
        // Writing starts only when all five are connected, so the connections are open side by
        // side. The order of arrival is not checked, just the number.
        for (size_t i = 0; i < clients.size(); ++i)
            clients[i]->write(VaultInstance::commandLine({QString::number(i)}));
        for (auto &client : clients)
            client->waitForBytesWritten(1000);
        QTRY_COMPARE(received.size(), 5);
    }

    // The toolkit closes a server for good when an accept fails: it
    // listens again by itself.
    void closedServerListensAgain()
    {
        VaultInstance::keepListening(server.get(), context.get());
        server->close();
        // Asked right after the close, while nothing listens. This message is not delivered later
        // either: received ends up with "again" alone.
        QVERIFY(!VaultInstance::forward({u"lost"_s}));
        QTRY_VERIFY_WITH_TIMEOUT(server->isListening(), 3000);
        QVERIFY(VaultInstance::forward({u"again"_s}));
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first(), QStringList{u"again"_s});
    }

    // Hundreds of connections held open, more than the descriptors left:
    // only a few are kept at a time, so the server never runs out and
    // serves the next start once the flood is dropped.
    void floodOfConnectionsLeavesTheServerAlive()
    {
        // Ends the child and gives the descriptor limit back on every way out.
        struct Flood
        {
            rlimit before{};
            // -1 marks a pipe that was never opened; closing it merely returns an error.
            int done[2] = {-1, -1};
            pid_t child = -1;
            ~Flood()
            {
                // The guard matters: kill takes 0 as the caller's own process group and -1 as
                // every process it may signal.
                if (child > 0) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, nullptr, 0);
                }
                ::close(done[0]);
                ::close(done[1]);
                ::setrlimit(RLIMIT_NOFILE, &before);
            }
        };
        // Held in an optional, so the test can end the flood with reset() halfway through; a
        // failed check before that leaves it to the destructor.
        std::optional<Flood> flooding(std::in_place);
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &flooding->before), 0);
        rlimit tight = flooding->before;
        // With 20 descriptors open and a maximum of 8, for example, the limit would be 20 + 16 =
        // 36. The pipe below takes two of them.
        tight.rlim_cur = rlim_t(openDescriptors() + 2 * VaultInstance::MaxConnections);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        QCOMPARE(::pipe(flooding->done), 0);
        flooding->child = flood(server->fullServerName(), 600, flooding->done[1]);
        pollfd ready{flooding->done[0], POLLIN, 0};
        qsizetype most = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // QTRY evaluates this again at each poll, so the peak is sampled while the flood
                // comes in.
                most = qMax(most, server->findChildren<QLocalSocket *>().size());
                // A timeout of 0 makes poll return at once; 1 means the child's byte has arrived.
                return ::poll(&ready, 1, 0) == 1;
            }(),
            10000);
        QTest::qWait(200);
        QVERIFY(server->isListening());
        QVERIFY2(most <= VaultInstance::MaxConnections, qPrintable(QString::number(most)));
        // Killing the child closes its connections, and the old descriptor limit is back before
        // the next forward.
        flooding.reset();
        QTRY_VERIFY(server->findChildren<QLocalSocket *>().isEmpty());
        QVERIFY(VaultInstance::forward({u"after"_s}));
        QTRY_COMPARE(received.size(), 1);
    }

private:
    // Declared before context, so that without cleanup() the context would still be destroyed
    // first.
    std::unique_ptr<QLocalServer> server;
    std::unique_ptr<QObject> context;
    // The argument lists the handler was given, oldest first.
    QList<QStringList> received;
};

QTEST_GUILESS_MAIN(TestVaultInstance)
#include "tst_vaultinstance.moc"
