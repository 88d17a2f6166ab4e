/*
 * Runs handBack() against a scripted desktop: a row sets what is in front, who owns it and how the
 * manager behaves, and the test checks the result, the number of requests and the window left in
 * front. The fake changes its active window inside active(), so time passes there by polls and not
 * by a clock. One more test takes the real desktop from system() with DISPLAY removed and expects
 * empty answers.
 */
#include "platform/windowfocus.h"

#include <QTest>

#include <map>

using VaultWindowFocus::Window;

namespace {

// Passed to handBack() as our own process id: a front window with this owner may lose the focus to
// the asking one, a window owned by 999 or 0 may not.
constexpr long long Self = 4242;

// A window manager that activates the windows it knows after a number of
// polls, and records the requests it got.
class FakeDesktop final : public VaultWindowFocus::Desktop
{
public:
    Window current = 0;
    std::map<Window, long long> owners;
    bool obeys = true;
    bool refuses = false;
    int delay = 0;
    int requests = 0;

    Window active() override
    {
        // The countdown makes a delay of 5 answer five polls with the old window and the sixth
        // with the new one; a delay of 0 switches on the first poll after the request.
        if (pending != 0 && --wait < 0) {
            current = pending;
            pending = 0;
        }
        return current;
    }
    long long owner(Window window) override
    {
        const auto found = owners.find(window);
        return found == owners.end() ? 0 : found->second;
    }
    bool request(Window window) override
    {
        ++requests;
        // A refusal still counts as a request but leaves nothing pending, so later polls keep the
        // old window.
        if (refuses)
            return false;
        if (obeys) {
            pending = window;
            wait = delay;
        }
        return true;
    }

private:
    Window pending = 0;
    int wait = 0;
};

} // namespace

// The rule that hands the focus back after a confirmation, over a fake
// window manager; the X11 side itself is tested under Xvfb with openbox.
class TestWindowFocus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handBack_data()
    {
        QTest::addColumn<Window>("active");
        QTest::addColumn<long long>("activeOwner");
        QTest::addColumn<Window>("asking");
        QTest::addColumn<bool>("obeys");
        QTest::addColumn<bool>("refuses");
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("handed");
        QTest::addColumn<int>("requests");
        QTest::addColumn<Window>("activeAfter");
        QTest::addRow("our window in front")
            << Window(10) << Self << Window(20) << true << false << 0 << true << 1 << Window(20);
        QTest::addRow("nothing in front")
            << Window(0) << 0LL << Window(20) << true << false << 0 << true << 1 << Window(20);
        QTest::addRow("the manager answers after a while")
            << Window(10) << Self << Window(20) << true << false << 5 << true << 1 << Window(20);
        QTest::addRow("the user chose another window")
            << Window(30) << 999LL << Window(20) << true << false << 0 << false << 0 << Window(30);
        // Owner 0 is an unknown process and counts as somebody else's, so nothing is requested;
        // window 0, nothing in front at all, does allow the request.
        QTest::addRow("a window of no known process")
            << Window(30) << 0LL << Window(20) << true << false << 0 << false << 0 << Window(30);
        QTest::addRow("the asking window is in front already")
            << Window(20) << 999LL << Window(20) << true << false << 0 << true << 0 << Window(20);
        QTest::addRow("no asking window")
            << Window(10) << Self << Window(0) << true << false << 0 << false << 0 << Window(10);
        QTest::addRow("the manager never answers")
            << Window(10) << Self << Window(20) << false << false << 0 << false << 1 << Window(10);
        QTest::addRow("the request fails (window gone)")
            << Window(10) << Self << Window(20) << true << true << 0 << false << 1 << Window(10);
    }

    void handBack()
    {
        QFETCH(Window, active);
        QFETCH(long long, activeOwner);
        QFETCH(Window, asking);
        QFETCH(bool, obeys);
        QFETCH(bool, refuses);
        QFETCH(int, delay);
        QFETCH(bool, handed);
        QFETCH(int, requests);
        QFETCH(Window, activeAfter);
        FakeDesktop desktop;
        desktop.current = active;
        desktop.owners[active] = activeOwner;
        desktop.obeys = obeys;
        desktop.refuses = refuses;
        desktop.delay = delay;
        QCOMPARE(VaultWindowFocus::handBack(desktop, asking, Self, 200), handed);
        QCOMPARE(desktop.requests, requests);
        QCOMPARE(desktop.active(), activeAfter);
    }

    void withoutADisplayNothingIsActiveAndNothingCanBeAsked()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        const std::unique_ptr<VaultWindowFocus::Desktop> desktop = VaultWindowFocus::system();
        const Window active = desktop->active();
        const bool asked = desktop->request(1);
        const long long owner = desktop->owner(1);
        // Put back before the checks, because a failing QCOMPARE returns from the function at once
        // and would leave DISPLAY unset.
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        QCOMPARE(active, Window(0));
        QVERIFY(!asked);
        QCOMPARE(owner, 0LL);
    }
};

QTEST_GUILESS_MAIN(TestWindowFocus)
#include "tst_windowfocus.moc"
