/*
 * Runs openbox and a Python X client as child processes, and learns the window manager's view of
 * the screen from root window properties that xprop prints. Every query starts xprop afresh, so it
 * shows the moment of the call. The client speaks in lines on its standard output: a ready line
 * with its window id first, then JSON strings of typed text mixed with answers to touch commands.
 */
#include "windowmanager.h"

#include "testpaths.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace WindowManager {

namespace {

constexpr int WaitMs = 10000;

QString rootProperty(const QString &name)
{
    QProcess xprop;
    xprop.start(u"xprop"_s, {u"-root"_s, name});
    if (!xprop.waitForFinished(WaitMs))
        return {};
    return QString::fromUtf8(xprop.readAllStandardOutput());
}

// The ids keep the order in which the property lists them, which stacking() relies on; a failed
// xprop gives an empty list.
QList<std::uint64_t> windows(const QString &name)
{
    QList<std::uint64_t> found;
    static const QRegularExpression number(u"0x[0-9a-fA-F]+"_s);
    for (auto match = number.globalMatch(rootProperty(name)); match.hasNext();)
        found.append(match.next().captured().toULongLong(nullptr, 16));
    return found;
}

void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.closeWriteChannel();
    process.terminate();
    // A child that outlasts the first wait is killed, so a destructor may block for up to twice
    // WaitMs.
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
    }
}

} // namespace

Session::~Session()
{
    end(process);
}

bool Session::start()
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(u"openbox"_s, {u"--sm-disable"_s});
    if (!process.waitForStarted(WaitMs))
        return false;
    // A started process may not manage the screen yet; the property on the root window shows that
    // it does.
    return QTest::qWaitFor([] { return rootProperty(u"_NET_SUPPORTED"_s).contains("_NET_ACTIVE_WINDOW"_L1); }, WaitMs);
}

Client::~Client()
{
    end(process);
}

bool Client::start(const QString &title)
{
    process.start(u"/usr/bin/python3"_s, {TestSupport::sourceDir() + "/tests/support/desktop/x11_client.py"_L1, title});
    if (!process.waitForStarted(WaitMs))
        return false;
    const QDeadlineTimer deadline(WaitMs);
    // One deadline covers all the reads, so output arriving in pieces cannot stretch the wait.
    while (!process.canReadLine() && process.waitForReadyRead(int(deadline.remainingTime()))) { }
    const QList<QByteArray> ready = process.readLine().trimmed().split(' ');
    if (ready.size() != 2 || ready.at(0) != "ready")
        return false;
    id = ready.at(1).toULongLong();
    return id != 0;
}

void Client::take(const QByteArray &line)
{
    // The brackets make a bare JSON string into a document; a line that does not parse yields no
    // string and leaves the text as it was.
    const QJsonValue value = QJsonDocument::fromJson("[" + line + "]").array().at(0);
    if (value.isString())
        text = value.toString();
}

QString Client::typed()
{
    while (process.canReadLine())
        take(process.readLine());
    return text;
}

bool Client::touch()
{
    process.write("touch\n");
    const QDeadlineTimer deadline(WaitMs);
    while (process.canReadLine() || process.waitForReadyRead(int(deadline.remainingTime()))) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line == "touched")
                return true;
            // Text that arrives ahead of the answer is kept for typed().
            take(line);
        }
    }
    return false;
}

QList<std::uint64_t> stacking()
{
    return windows(u"_NET_CLIENT_LIST_STACKING"_s);
}

std::uint64_t active()
{
    const QList<std::uint64_t> found = windows(u"_NET_ACTIVE_WINDOW"_s);
    return found.isEmpty() ? 0 : found.first();
}

} // namespace WindowManager
