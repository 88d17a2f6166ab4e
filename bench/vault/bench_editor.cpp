// What a user of the vault feels, in the real window (run it under X, e.g.
// xvfb-run): unlock from Enter in the prompt, one edit through the form,
// a refresh, each key press in the search field, all timed until the list
// is laid out and the event loop has nothing left to do; sealing and opening
// through the bridge; the vault file's bytes per record. Every figure also
// as a ratio to a bare Argon2id derivation (3 passes, 64 MiB) measured in the
// same run. Record counts may be given as arguments (default 1 10000 50000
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
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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

double rawDerivation()
{
    return BenchTiming::rawDerivation(password);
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
};

void line(const char *what, Figure figure, double kdf, bool withWorst = false)
{
    const double ratio = figure.ratio > 0 ? figure.ratio : figure.median / kdf;
    const double worstRatio = figure.worstRatio > 0 ? figure.worstRatio : figure.worst / kdf;
    if (withWorst)
        std::printf("  %-44s median %8.1f ms (%5.2f x KDF)   worst %8.1f ms (%5.2f x KDF)\n", what, figure.median,
                    ratio, figure.worst, worstRatio);
    else
        std::printf("  %-44s median %8.1f ms   %5.2f x KDF\n", what, figure.median, ratio);
}

bool measure(int records, const QString &folder, Row &row)
{
    row.records = records;
    // Taken between the bridge runs too: on a busy machine the load drifts.
    std::vector<double> kdf;
    for (int i = 0; i < 3; ++i)
        kdf.push_back(rawDerivation());

    const QJsonObject document = BenchRecords::document(records);

    // Sealing and opening through the bridge alone, each followed by a bare
    // derivation to compare it with.
    QString error;
    QJsonObject envelope;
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

    const QString path = folder + u"/bench-%1.kovault"_s.arg(records);
    const QJsonObject container{{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                                {"vaultId"_L1, VaultDocument::newId()},
                                {"envelope"_L1, envelope}};
    if (!VaultFile::write(path, container, error)) {
        std::fprintf(stderr, "write: %s\n", qPrintable(error));
        return false;
    }
    row.bytesPerRecord = double(QFileInfo(path).size()) / records;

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
    bool ok = true;

    // Enter in the prompt until the rows are painted.
    std::vector<double> unlocks, unlockKdfs;
    for (int i = 0; i < 5 && ok; ++i) {
        QTest::qWait(300); // the prompt is not answered at once
        QElapsedTimer clock;
        bool finished = false;
        onNextModal([&](QWidget *modal) {
            auto *field = modal->findChild<QLineEdit *>();
            QTest::keyClicks(field, password);
            clock.start();
            QTest::keyClick(field, Qt::Key_Return);
        });
        QTimer::singleShot(0, editor, [&] {
            editor->promptUnlock();
            finished = true;
        });
        const double ms = settle(clock, [&] { return finished; });
        ok = editor->isUnlocked();
        unlocks.push_back(ms);
        unlockKdfs.push_back(rawDerivation());
        kdf.push_back(unlockKdfs.back());
        if (i < 4) {
            editor->lock();
            idle();
        }
    }

    // One new credential through the form: from its OK until the list is
    // painted, with the seal, both writes of the file and the rebuilt list.
    std::vector<double> edits, editKdfs;
    for (int i = 0; i < 5 && ok; ++i) {
        QTest::qWait(300); // nor is a form filled at once
        QElapsedTimer clock;
        bool finished = false;
        onNextModal([&](QWidget *modal) {
            for (QLineEdit *field : modal->findChildren<QLineEdit *>()) {
                const QString key = field->property("credentialField").toString();
                if (key == "title"_L1 || key == "username"_L1 || key == "password"_L1)
                    field->setText(u"Nueva %1 %2"_s.arg(key).arg(i));
            }
            clock.start();
            static_cast<QDialog *>(modal)->accept();
        });
        QTimer::singleShot(0, editor, [&] {
            editor->editEntry(false);
            finished = true;
        });
        edits.push_back(settle(clock, [&] { return finished; }));
        editKdfs.push_back(rawDerivation());
        kdf.push_back(editKdfs.back());
        ok = !window->windowTitle().endsWith(" *"_L1);
        if (!ok)
            std::fprintf(stderr, "the edit was not saved\n");
    }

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
    search->setFocus();
    idle();
    const QString query = u"GitHub.es"_s;
    for (int i = 0; i < 2 * int(query.size()) && ok; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (i < query.size())
            QTest::keyClick(search, query.at(i).toLatin1());
        else
            QTest::keyClick(search, Qt::Key_Backspace);
        keys.push_back(settle(clock));
    }
    ok = ok && search->text().isEmpty();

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
    if (!qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "no X display: run under xvfb-run (offscreen figures undercount painting)\n");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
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
        line("one edit (form OK until the list is painted)", row.edit, kdf, true);
        line("open through the bridge", row.open, kdf);
        line("seal through the bridge", row.seal, kdf, true);
        line("key press in the search field until painted", row.key, kdf, true);
        line("refresh until the list is laid out", row.refresh, kdf, true);
        line("unlock: Enter in the prompt until painted", row.unlock, kdf, true);
        std::printf("  %-44s %8.1f bytes per record\n", "vault file", row.bytesPerRecord);
        std::fflush(stdout);
    }
    return 0;
}
