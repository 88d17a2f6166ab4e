// The phone app's costs in headless Chromium on this machine, against native
// libsodium measured in the same run: Argon2id (3 passes, 64 MiB) in the
// app's WebAssembly (goal: at most 3 times native), unlocking N records
// (10,000 by default) until the first rows are painted (goal: within 1.5
// times that WebAssembly derivation), and one key in the search field over
// them (goal: under 16 ms). Usage: bench_phone [RECORDS [ROUNDS]].
#include "bench/benchrecords.h"
#include "bench/benchtiming.h"

#include "storage/bridge.h"
#include "support/testpaths.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The sealing, the browser half and the native derivations all use this one password, so the
// timings compare like with like.
const QString Master = u"contraseña maestra de medida"_s;

// A missing array arrives empty and gives an empty vector; an element that is not a number becomes
// 0.
std::vector<double> numbers(const QJsonArray &values)
{
    std::vector<double> out;
    out.reserve(size_t(values.size()));
    for (const auto &value : values)
        out.push_back(value.toDouble());
    return out;
}

// Needs at least one value, because the end iterator of an empty vector must not be dereferenced.
// main checks both vectors it passes before calling.
double worst(std::vector<double> values)
{
    return *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int records = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const int rounds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5;
    // toInt gives 0 for text that is not a number, so "abc" ends here as well as 0 or a negative
    // count.
    if (records < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_phone [RECORDS [ROUNDS]]\n");
        return 2;
    }
    // sodium_init returns 1 when the library is already initialized, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return 1;

    QJsonObject sealed;
    QString error;
    // The records are sealed through the bridge, and only the resulting envelope goes into the
    // container handed to the browser half.
    if (!bridge(
            {{"op"_L1, "native_encrypt"_L1}, {"password"_L1, Master}, {"document"_L1, BenchRecords::document(records)}},
            sealed, error)) {
        std::fprintf(stderr, "sealing failed: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir folder;
    const QString containerFile = folder.filePath(u"container.json"_s);
    QFile file(containerFile);
    const QJsonObject container{{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                                {"vaultId"_L1, VaultDocument::newId()},
                                {"envelope"_L1, sealed.value("envelope"_L1)}};
    // The serialized bytes are kept because their size serves twice: to detect a short write and
    // in the report.
    const QByteArray containerBytes = QJsonDocument(container).toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly) || file.write(containerBytes) != containerBytes.size())
        return 1;
    // The file must be flushed and closed before node starts, since the script gets only its path.
    file.close();

    // Native derivations before and after the browser's, so that a drift of
    // the machine's load shows.
    std::vector<double> native;
    // Room for both native series: the default 5 rounds give 10 samples, and the median is taken
    // over all of them together.
    native.reserve(2 * size_t(rounds));
    for (int i = 0; i < rounds; ++i)
        native.push_back(BenchTiming::rawDerivation(Master));

    QProcess node;
    // Errors from node go straight to this program's stderr, which leaves stdout holding just the
    // JSON parsed below.
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString source = TestSupport::sourceDir();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The project's own node directory goes in front of the inherited PATH, so programs the script
    // starts by name find that one first.
    environment.insert(u"PATH"_s, source + u"/tools/node/bin:"_s + environment.value(u"PATH"_s));
    environment.insert(u"ZAFRELA_PYTHON"_s, TestSupport::buildDir() + u"/python/bin/python3"_s);
    node.setProcessEnvironment(environment);
    node.start(source + u"/tools/node/bin/node"_s,
               {source + u"/bench/phone/phone.mjs"_s, containerFile, Master, QString::number(rounds)});
    // The limit is 900,000 ms, or 15 minutes. waitForFinished also returns false when node could
    // not be started, so that case ends here too.
    if (!node.waitForFinished(15 * 60000) || node.exitCode() != 0) {
        std::fprintf(stderr, "the browser half failed\n");
        return 1;
    }
    // Output that is not valid JSON yields an empty object instead of an error; the keystroke and
    // frame arrays then come out empty and the check below stops the run.
    const QJsonObject figures = QJsonDocument::fromJson(node.readAllStandardOutput().trimmed()).object();
    for (int i = 0; i < rounds; ++i)
        native.push_back(BenchTiming::rawDerivation(Master));

    const double nativeKdf = BenchTiming::median(native);
    // This median is the divisor for the unlock ratio as well: an unlock of 600 ms against a
    // derivation of 500 ms prints as 1.20.
    const double wasmKdf = BenchTiming::median(numbers(figures.value("kdf"_L1).toArray()));
    const double unlock = BenchTiming::median(numbers(figures.value("unlock"_L1).toArray()));
    const std::vector<double> keys = numbers(figures.value("keystroke"_L1).toArray());
    const std::vector<double> frames = numbers(figures.value("frame"_L1).toArray());
    // This must come before the report, where worst would otherwise get an empty vector.
    if (keys.empty() || frames.empty()) {
        std::fprintf(stderr, "the browser half gave no figures\n");
        return 1;
    }
    std::printf("container: %lld bytes for %d records\n", static_cast<long long>(containerBytes.size()), records);
    std::printf("Argon2id 3 passes 64 MiB, native libsodium: %.0f ms (median of %zu)\n", nativeKdf, native.size());
    std::printf("Argon2id 3 passes 64 MiB, WebAssembly in Chromium: %.0f ms = %.2f x native (goal <= 3)\n", wasmKdf,
                wasmKdf / nativeKdf);
    std::printf("unlock %d records to first rows painted: %.0f ms = %.2f x the WebAssembly derivation (goal <= 1.5)\n",
                records, unlock, unlock / wasmKdf);
    std::printf("search keystroke at %d records, laid out: median %.1f ms, worst %.1f ms (goal < 16)\n", records,
                BenchTiming::median(keys), worst(keys));
    std::printf("search keystroke at %d records, to the next frame: median %.1f ms, worst %.1f ms\n", records,
                BenchTiming::median(frames), worst(frames));
    // The goals are only printed beside the figures. Missing one does not change the exit code, so
    // 0 means that the measurement was completed, not that the goals were met.
    return 0;
}
