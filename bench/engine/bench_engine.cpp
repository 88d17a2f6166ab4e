// The local engine as the program uses it: seal and open through the bridge
// at the default key-derivation cost, as ratios to the bare Argon2id
// derivation run just before each of them; the engine's fixed cost per run;
// the vault file's bytes per record for realistic records. One line per
// figure. Record counts may be given as arguments (default 1 10000 50000
// 100000).
#include "bench/benchrecords.h"
#include "bench/benchtiming.h"
#include "storage/bridge.h"
#include "storage/vaultfile.h"
#include "vault/vaultdocument.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

using namespace BenchRecords;
using namespace BenchTiming;

namespace {

constexpr int rounds = 9;
const QString password = u"caballo correcto batería grapa"_s;

// A request the engine refuses after reading it: start, imports, one parse.
double fixedCost()
{
    // Neither the result nor the error is looked at, since a refusal is what this request is meant
    // to get. Of the 21 samples the median is the 11th in order, so a slow first start does not
    // move it much.
    std::vector<double> times;
    for (int round = 0; round < 21; ++round) {
        QJsonObject reply;
        QString error;
        times.push_back(timeMs([&] {
            bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, QJsonObject()}}, reply,
                   error);
        }));
    }
    return median(times);
}

// Measures the stored size by writing a real vault file around the envelope. The temporary
// directory goes with its contents on return, so the size has to be read before that; a write that
// leaves no file gives 0.
qint64 fileBytes(const QJsonObject &envelope)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"bench.kovault"_s);
    const QJsonObject container{{"model"_L1, QLatin1StringView(VaultDocument::ContainerModel)},
                                {"vaultId"_L1, VaultDocument::newId()},
                                {"envelope"_L1, envelope}};
    QString error;
    if (!VaultFile::write(path, container, error))
        std::fprintf(stderr, "write failed: %s\n", qPrintable(error));
    return QFileInfo(path).size();
}

// Covers the children already waited for and takes the largest of them, not their sum. The figure
// can only grow during the run: with counts 50000 then 1, the second line still shows at least the
// peak of the first.
long childPeakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// The median of each run's ratio to the bare derivation run right beside
// it: a shared machine's load drifts between runs.
double pairedRatio(const std::vector<double> &runs, const std::vector<double> &raws)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < runs.size(); ++i)
        ratios.push_back(runs[i] / raws[i]);
    return median(ratios);
}

void sealAndOpen(int records)
{
    const QJsonObject doc = document(records);
    std::vector<double> raw, sealRaw, openRaw, seal, open;
    QJsonObject envelope;
    for (int round = 0; round < rounds; ++round) {
        QJsonObject reply;
        QString error;
        sealRaw.push_back(rawDerivation(password));
        seal.push_back(timeMs([&] {
            if (!bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, doc}}, reply,
                        error))
                std::fprintf(stderr, "seal failed: %s\n", qPrintable(error));
        }));
        envelope = reply.value("envelope"_L1).toObject();
        openRaw.push_back(rawDerivation(password));
        open.push_back(timeMs([&] {
            if (!bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, envelope}}, reply,
                        error))
                std::fprintf(stderr, "open failed: %s\n", qPrintable(error));
        }));
        if (reply.value("document"_L1).toObject() != doc)
            std::fprintf(stderr, "open returned another document\n");
    }
    raw = sealRaw;
    raw.insert(raw.end(), openRaw.begin(), openRaw.end());
    const double base = median(raw);
    const qint64 bytes = fileBytes(envelope);
    std::printf("%6d records: raw KDF %.1f ms | seal %.1f ms = %.2fx | open %.1f ms = %.2fx | file %lld bytes", records,
                base, median(seal), pairedRatio(seal, sealRaw), median(open), pairedRatio(open, openRaw),
                static_cast<long long>(bytes));
    if (records > 1)
        std::printf(" = %.1f bytes/record", double(bytes) / records);
    std::printf(" | engine peak so far %ld MiB\n", childPeakKiB() / 1024);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    if (qEnvironmentVariableIsSet("ZAFRELA_TEST_KDF_COST"))
        std::fprintf(stderr, "note: ZAFRELA_TEST_KDF_COST is set; the engine's figures are not the default cost\n");
    std::printf("engine fixed cost (start, imports, a refused request): median %.1f ms\n", fixedCost());
    std::fflush(stdout);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(QString::fromLocal8Bit(argv[i]).toInt());
    if (counts.empty())
        counts = {1, 10000, 50000, 100000};
    for (int records : counts)
        sealAndOpen(records);
    return 0;
}
