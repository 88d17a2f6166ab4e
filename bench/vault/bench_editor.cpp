// What a user of the vault feels, in the real window under an X server (run
// it under xvfb-run): Enter in the unlock prompt, Enter in the form of one new
// credential and each key of the search field, each pressed through the X
// server (XTEST) and timed until the server reports the list's region drawn
// for the last time (DAMAGE); a refresh until the list is laid out; sealing
// and opening through the bridge; the program's memory unlocked and its peak
// after five edits; the vault file's bytes per record. Every figure also as a
// ratio to a bare Argon2id derivation (3 passes, 64 MiB) measured in the same
// run. Record counts may be given as arguments (default 1 10000 50000
// 100000). Run it without ZAFRELA_TEST_KDF_COST set, on an idle machine.
#include "app/zafrelawindow.h"
#include "bench/benchrecords.h"
#include "bench/benchtiming.h"
#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultfile.h"
#include "vault/vaultdocument.h"
#include "vault/vaulteditor.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QGuiApplication>
#include <QListView>
#include <QSocketNotifier>

#include <sodium.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString password = u"caballo correcto bateria grapa"_s; // keyClicks types ASCII only

struct Figure
{
    double median = 0, worst = 0;
    // Each run against the derivation measured right after it: the load of
    // a shared machine drifts between runs.
    double ratio = 0, worstRatio = 0;
};

Figure summary(std::vector<double> values, const std::vector<double> &kdfs = {})
{
    Figure figure;
    if (kdfs.size() == values.size() && !kdfs.empty()) {
        std::vector<double> ratios;
        for (size_t i = 0; i < values.size(); ++i)
            ratios.push_back(values[i] / kdfs[i]);
        std::sort(ratios.begin(), ratios.end());
        figure.ratio = ratios[ratios.size() / 2];
        figure.worstRatio = ratios.back();
    }
    std::sort(values.begin(), values.end());
    figure.median = values[values.size() / 2];
    figure.worst = values.back();
    return figure;
}

// The X server as a user's keyboard and screen: key presses sent through
// XTEST, and the DAMAGE the server reports for a region of a window, each
// noted with the time it was read.
class XServer
{
public:
    ~XServer()
    {
        notifier.reset();
        if (connection)
            xcb_disconnect(connection);
    }

    bool open()
    {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection))
            return false;
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(connection, &xcb_damage_id);
        const xcb_query_extension_reply_t *test = xcb_get_extension_data(connection, &xcb_test_id);
        if (!damage || !damage->present || !test || !test->present)
            return false;
        damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), nullptr));
        const xcb_setup_t *setup = xcb_get_setup(connection);
        root = xcb_setup_roots_iterator(setup).data->root;
        firstKeycode = setup->min_keycode;
        xcb_get_keyboard_mapping_reply_t *map = xcb_get_keyboard_mapping_reply(
            connection,
            xcb_get_keyboard_mapping(connection, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        if (!map)
            return false;
        perKeycode = map->keysyms_per_keycode;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
        free(map);
        notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
        clock.start();
        return true;
    }

    // Damage of `regions` (inside the top-level `window`) is noted from now on.
    void watch(QWidget *window, QList<QWidget *> regions)
    {
        watched = std::move(regions);
        if (top == window)
            return;
        top = window;
        xcb_damage_create(connection, xcb_generate_id(connection), xcb_window_t(window->winId()),
                          XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        xcb_flush(connection);
    }

    // A key pressed and let go, with Shift when the key map wants it; returns
    // the time it was sent.
    qint64 press(xcb_keysym_t keysym)
    {
        int column = -1;
        xcb_keycode_t code = 0;
        for (size_t i = 0; i < keysyms.size() && column < 0; ++i) {
            const int at = int(i % perKeycode);
            if (keysyms[i] == keysym && at < 2) {
                column = at;
                code = xcb_keycode_t(firstKeycode + i / perKeycode);
            }
        }
        if (column < 0)
            return -1;
        const xcb_keycode_t shift = keycodeOf(0xffe1); // Shift_L
        const qint64 sent = now();
        if (column == 1)
            xcb_test_fake_input(connection, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
        if (column == 1)
            xcb_test_fake_input(connection, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(connection);
        return sent;
    }

    // Everything the program asked of the server is done and every damage
    // it caused is read: a round trip on the program's connection, then one
    // on this.
    void sync()
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11)
            free(xcb_get_input_focus_reply(x11->connection(), xcb_get_input_focus(x11->connection()), nullptr));
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        drain();
    }

    // Milliseconds from `sent` to the last damage of the watched region
    // read since; negative when there was none.
    double sinceLastDamage(qint64 sent) const { return lastDamage > sent ? double(lastDamage - sent) / 1e6 : -1; }

    qint64 now() const { return clock.nsecsElapsed(); }

private:
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const
    {
        for (size_t i = 0; i < keysyms.size(); ++i)
            if (keysyms[i] == keysym)
                return xcb_keycode_t(firstKeycode + i / perKeycode);
        return 0;
    }

    void drain()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == damageEvent && top) {
                const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
                const QRect area(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
                const qreal scale = top->devicePixelRatioF();
                for (QWidget *region : std::as_const(watched)) {
                    const QRect drawn(region->mapTo(top, QPoint(0, 0)) * scale, region->size() * scale);
                    if (area.intersects(drawn))
                        lastDamage = now();
                }
            }
            free(event);
        }
    }

    xcb_connection_t *connection = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    xcb_window_t root = 0;
    uint8_t damageEvent = 0;
    xcb_keycode_t firstKeycode = 0;
    int perKeycode = 1;
    std::vector<xcb_keysym_t> keysyms;
    QWidget *top = nullptr;
    QList<QWidget *> watched;
    QElapsedTimer clock;
    qint64 lastDamage = -1;
};

XServer *xserver = nullptr;

// Counts the key releases the program received from the X server: a key
// sent is only timed once it has arrived.
class KeyCount : public QObject
{
public:
    int releases = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyRelease && event->spontaneous())
            ++releases;
        return false;
    }
};

KeyCount *keyCount = nullptr;

// The program's own memory, from the kernel's accounting (KiB).
long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ':';
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return std::stol(line.substr(name.size()));
    return -1;
}

// The peak the program itself reached, leaving out the bare derivations the
// benchmark runs in its process: their 64 MiB are not the program's.
class Peak
{
public:
    void begin()
    {
        most = 0;
        restart();
    }
    // The kernel's high-water mark starts again from the present size.
    static void restart() { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Before a bare derivation: what the program reached so far is kept.
    void hold() { most = std::max(most, statusKiB("VmHWM")); }
    long mostKiB() const { return most; }

private:
    long most = 0;
};

Peak peak;

double rawDerivation()
{
    peak.hold();
    const double ms = BenchTiming::rawDerivation(password);
    Peak::restart();
    return ms;
}

// Runs the event loop until it has nothing left to do (no posted event, no
// due timer, no window-system event: the list's batched layout and the
// paint it causes are done) and there is no modal dialog; returns the
// milliseconds since the clock started.
double settle(const QElapsedTimer &clock, const std::function<bool()> &done = {})
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    for (int quiet = 0; quiet < 2;) {
        if (dispatcher->processEvents(QEventLoop::AllEvents) || (done && !done()))
            quiet = 0;
        else
            ++quiet;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

void idle()
{
    QElapsedTimer clock;
    clock.start();
    settle(clock);
}

// Acts on the next modal dialog as soon as it is shown.
void onNextModal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

struct Row
{
    int records = 0;
    double kdf = 0;
    Figure seal, open, unlock, edit, refresh, key;
    double bytesPerRecord = 0;
    long unlockedKiB = 0, peakKiB = 0;
};

void line(const char *what, Figure figure, double kdf, bool withWorst = false)
{
    const double ratio = figure.ratio > 0 ? figure.ratio : figure.median / kdf;
    const double worstRatio = figure.worstRatio > 0 ? figure.worstRatio : figure.worst / kdf;
    if (withWorst)
        std::printf("  %-48s median %8.1f ms (%5.2f x KDF)   worst %8.1f ms (%5.2f x KDF)\n", what, figure.median,
                    ratio, figure.worst, worstRatio);
    else
        std::printf("  %-48s median %8.1f ms   %5.2f x KDF\n", what, figure.median, ratio);
}

// Makes `window` the one the X server sends keys to, with `field` focused.
bool focus(QWidget *window, QWidget *field)
{
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    field->setFocus(Qt::OtherFocusReason);
    QTest::qWait(20); // the server's focus change reaches the program
    return field->hasFocus();
}

// The milliseconds from a key sent at `sent` until the list's last repaint,
// once the event loop has nothing left to do: the server reports every
// damage the program caused by then.
double painted(qint64 sent)
{
    xserver->sync();
    const double ms = sent < 0 ? -1 : xserver->sinceLastDamage(sent);
    if (ms < 0)
        std::fprintf(stderr, "no repaint of the list after a key\n");
    return ms;
}

// Sealing and opening through the bridge alone, each followed by a bare
// derivation to compare it with; leaves the last envelope.
bool sealAndOpen(int records, QJsonObject &envelope, Row &row, std::vector<double> &kdf)
{
    const QJsonObject document = BenchRecords::document(records);
    QString error;
    std::vector<double> seals, opens, sealKdfs, openKdfs;
    const auto timed = [&](const QJsonObject &request, std::vector<double> &times, std::vector<double> &kdfs) {
        QJsonObject reply;
        QTest::qWait(100); // time between requests, as a person leaves it
        QElapsedTimer clock;
        clock.start();
        if (!bridge(request, reply, error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(request.value("op"_L1).toString()), qPrintable(error));
            return false;
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        kdfs.push_back(rawDerivation());
        kdf.push_back(kdfs.back());
        if (reply.contains("envelope"_L1))
            envelope = reply.value("envelope"_L1).toObject();
        return true;
    };
    for (int i = 0; i < 5; ++i) {
        if (!timed({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, document}}, seals,
                   sealKdfs))
            return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (!timed({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, envelope}}, opens,
                   openKdfs))
            return false;
    }
    row.seal = summary(seals, sealKdfs);
    row.open = summary(opens, openKdfs);
    return true;
}

// The vault file the window opens; nothing of it stays in the benchmark.
bool writeVault(const QString &path, const QJsonObject &envelope)
{
    const QJsonObject container{{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                                {"vaultId"_L1, VaultDocument::newId()},
                                {"envelope"_L1, envelope}};
    QString error;
    if (VaultFile::write(path, container, error))
        return true;
    std::fprintf(stderr, "write: %s\n", qPrintable(error));
    return false;
}

// A person looking at the list: the event loop waits, as it does between a
// user's steps, and does what the program leaves for that moment.
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool measure(int records, const QString &folder, Row &row)
{
    row.records = records;
    // Taken between the bridge runs too: on a busy machine the load drifts.
    std::vector<double> kdf;
    for (int i = 0; i < 3; ++i)
        kdf.push_back(rawDerivation());

    QJsonObject envelope;
    if (!sealAndOpen(records, envelope, row, kdf))
        return false;
    const QString path = folder + u"/bench-%1.kovault"_s.arg(records);
    if (!writeVault(path, std::exchange(envelope, QJsonObject())))
        return false;
    row.bytesPerRecord = double(QFileInfo(path).size()) / records;
    // The benchmark's own records are gone: from here on the memory is the
    // program's.
    malloc_trim(0);
    peak.begin();

    auto *window = new ZafrelaWindow(false);
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::fprintf(stderr, "the window was never shown\n");
        return false;
    }
    window->openPath(path);
    idle();
    VaultEditor *editor = window->editor;
    auto *search = editor->findChild<QLineEdit *>();
    auto *list = editor->findChild<QListView *>();
    xserver->watch(window, {list});
    bool ok = true;

    // Enter in the prompt until the rows are painted.
    std::vector<double> unlocks, unlockKdfs;
    for (int i = 0; i < 5 && ok; ++i) {
        QTest::qWait(300); // the prompt is not answered at once
        bool finished = false;
        qint64 sent = -1;
        onNextModal([&](QWidget *modal) {
            auto *field = modal->findChild<QLineEdit *>();
            if (!focus(modal, field)) {
                std::fprintf(stderr, "the prompt never had the keyboard\n");
                static_cast<QDialog *>(modal)->reject();
                return;
            }
            QTest::keyClicks(field, password);
            sent = xserver->press(0xff0d); // Return
        });
        QTimer::singleShot(0, editor, [&] {
            editor->promptUnlock();
            finished = true;
        });
        QElapsedTimer clock;
        clock.start();
        settle(clock, [&] { return finished; });
        const double ms = painted(sent);
        ok = editor->isUnlocked() && ms >= 0;
        unlocks.push_back(ms);
        unlockKdfs.push_back(rawDerivation());
        kdf.push_back(unlockKdfs.back());
        if (i < 4) {
            editor->lock();
            idle();
        }
    }
    idle();
    pause(100);
    row.unlockedKiB = statusKiB("VmRSS");

    // One new credential through the form: from Enter in it until the list
    // is painted, with the seal, both writes of the file and the rebuilt list.
    std::vector<double> edits, editKdfs;
    for (int i = 0; i < 5 && ok; ++i) {
        QTest::qWait(300); // nor is a form filled at once
        bool finished = false;
        qint64 sent = -1;
        onNextModal([&](QWidget *modal) {
            QLineEdit *title = nullptr;
            for (QLineEdit *field : modal->findChildren<QLineEdit *>()) {
                const QString key = field->property("credentialField").toString();
                if (key == "title"_L1 || key == "username"_L1 || key == "password"_L1)
                    field->setText(u"Nueva %1 %2"_s.arg(key).arg(i));
                if (key == "title"_L1)
                    title = field;
            }
            if (!title || !focus(modal, title)) {
                std::fprintf(stderr, "the form never had the keyboard\n");
                static_cast<QDialog *>(modal)->reject();
                return;
            }
            sent = xserver->press(0xff0d); // Return
        });
        QTimer::singleShot(0, editor, [&] {
            editor->editEntry(false);
            finished = true;
        });
        QElapsedTimer clock;
        clock.start();
        settle(clock, [&] { return finished; });
        const double ms = painted(sent);
        edits.push_back(ms);
        peak.hold();
        editKdfs.push_back(rawDerivation());
        kdf.push_back(editKdfs.back());
        ok = ms >= 0 && !window->windowTitle().endsWith(" *"_L1);
        if (!ok)
            std::fprintf(stderr, "the edit was not saved\n");
    }
    peak.hold();
    row.peakKiB = peak.mostKiB();

    std::vector<double> refreshes;
    QTest::qWait(300); // what the last save set off (filing records by origin) is done
    for (int i = 0; i < 5 && ok; ++i) {
        QElapsedTimer clock;
        clock.start();
        editor->refresh();
        refreshes.push_back(settle(clock));
    }

    // A query typed key by key, then erased key by key.
    std::vector<double> keys;
    // A key that leaves the list as it was is seen when the field is drawn.
    xserver->watch(window, {list, search});
    ok = ok && focus(window, search);
    if (!ok)
        std::fprintf(stderr, "the search field never had the keyboard\n");
    idle();
    const QString query = u"GitHub.es"_s;
    for (int i = 0; i < 2 * int(query.size()) && ok; ++i) {
        const xcb_keysym_t key = i < query.size() ? xcb_keysym_t(query.at(i).toLatin1()) : 0xff08; // BackSpace
        const int before = keyCount->releases;
        const qint64 sent = xserver->press(key);
        QElapsedTimer clock;
        clock.start();
        settle(clock, [before] { return keyCount->releases > before; });
        keys.push_back(painted(sent));
        if (i + 1 == query.size() && search->text() != query) {
            std::fprintf(stderr, "the search field holds \"%s\"\n", qPrintable(search->text()));
            ok = false;
        }
    }
    if (ok && !search->text().isEmpty()) {
        std::fprintf(stderr, "the search field holds \"%s\"\n", qPrintable(search->text()));
        ok = false;
    }

    window->editor->lock();
    window->close();
    delete window;
    idle();
    if (!ok) {
        std::fprintf(stderr, "the window did not do what the benchmark asked\n");
        return false;
    }
    row.kdf = summary(kdf).median;
    row.unlock = summary(unlocks, unlockKdfs);
    row.edit = summary(edits, editKdfs);
    row.refresh = summary(refreshes);
    row.key = summary(keys);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The program's own allocator setting: every freed block overwritten.
    VaultMemory::wipeFreedBlocks();
    // Benchmarks measure the real key derivation, never the test shortcut.
    qunsetenv("ZAFRELA_TEST_KDF_COST");
    // Nothing of the user's: settings and the vault files in a folder of their own.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + u"/config"_s));
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    XServer server;
    if (!server.open()) {
        std::fprintf(stderr, "the X server lacks XTEST or DAMAGE\n");
        return 1;
    }
    xserver = &server;
    KeyCount keys;
    app.installEventFilter(&keys);
    keyCount = &keys;
    // As the program runs: the next engine started ahead of its request.
    Bridge::keepEngineReady(true);

    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts << QString::fromLocal8Bit(argv[i]).toInt();
    counts.removeAll(0);
    if (counts.isEmpty())
        counts = {1, 10000, 50000, 100000};

    for (const int records : counts) {
        Row row;
        if (!measure(records, home.path(), row))
            return 1;
        const double kdf = row.kdf;
        std::printf("records %d: raw Argon2id (3 passes, 64 MiB) %.1f ms\n", records, kdf);
        line("unlock: Enter in the prompt until painted", row.unlock, kdf, true);
        line("one edit: Enter in the form until painted", row.edit, kdf, true);
        line("seal through the bridge", row.seal, kdf, true);
        line("open through the bridge", row.open, kdf, true);
        line("key in the search field until the last repaint", row.key, kdf, true);
        line("refresh until the list is laid out", row.refresh, kdf, true);
        std::printf("  %-48s unlocked %6.1f MiB   peak after five edits %6.1f MiB\n", "program memory",
                    double(row.unlockedKiB) / 1024, double(row.peakKiB) / 1024);
        std::printf("  %-48s %8.1f bytes per record\n", "vault file", row.bytesPerRecord);
        std::fflush(stdout);
    }
    return 0;
}
