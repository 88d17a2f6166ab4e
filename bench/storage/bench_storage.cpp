// Costs of the storage layer: sealing and opening through the engine at the
// default key-derivation cost against the bare Argon2id derivation, and the
// file layer against plain zlib. One line per figure.
#include "bench/benchtiming.h"
#include "storage/bridge.h"
#include "storage/vaultfile.h"
#include "vault/vaultdocument.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

using namespace BenchTiming;

namespace {

constexpr int rounds = 11;
const QString password = u"caballo correcto batería grapa"_s;

// The list must not be empty, as the iterator is dereferenced unchecked.
double best(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

QString randomText(int length)
{
    // Leaves out l, I, O, 0 and 1, which are easily confused.
    static const QString alphabet = u"abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"_s;
    QString text(length, Qt::Uninitialized);
    for (auto &c : text)
        c = alphabet.at(QRandomGenerator::global()->bounded(int(alphabet.size())));
    return text;
}

// Titles and addresses repeat from record to record, while 44 characters of each are random, so
// the document compresses only in part.
QJsonObject document(int records)
{
    QJsonArray entries;
    for (int i = 0; i < records; ++i) {
        entries.append(QJsonObject{{"id"_L1, VaultDocument::newId()},
                                   {"title"_L1, u"Cuenta %1"_s.arg(i)},
                                   {"username"_L1, u"usuario%1@ejemplo.es"_s.arg(i)},
                                   {"password"_L1, randomText(20)},
                                   {"url"_L1, u"https://sitio%1.ejemplo.es"_s.arg(i)},
                                   {"notes"_L1, u"Nota de la cuenta número "_s + randomText(24)},
                                   {"totp"_L1, QString()}});
    }
    return {{"model"_L1, VaultDocument::DocumentModel}, {"entries"_L1, entries}};
}

// envelopeOut, when given, ends up with the envelope of the last round, which main() then reuses
// for the file layer.
void sealAndOpen(int records, const char *label, QJsonObject *envelopeOut = nullptr)
{
    const QJsonObject doc = document(records);
    std::vector<double> raw, seal, open;
    for (int round = 0; round < rounds; ++round) {
        // Measured in every round beside the seal and the open, so a drift in machine load touches
        // all three.
        raw.push_back(rawDerivation(password));
        QJsonObject reply;
        QString error;
        // The request object is built inside the timed call, so its cost is part of the figure.
        seal.push_back(timeMs([&] {
            if (!bridge({{"op"_L1, "native_encrypt"_L1}, {"password"_L1, password}, {"document"_L1, doc}}, reply,
                        error))
                std::fprintf(stderr, "seal failed: %s\n", qPrintable(error));
        }));
        // Taken out before the open below, which reuses reply for its own answer.
        const QJsonObject envelope = reply.value("envelope"_L1).toObject();
        if (envelopeOut)
            *envelopeOut = envelope;
        open.push_back(timeMs([&] {
            if (!bridge({{"op"_L1, "native_decrypt"_L1}, {"password"_L1, password}, {"envelope"_L1, envelope}}, reply,
                        error))
                std::fprintf(stderr, "open failed: %s\n", qPrintable(error));
        }));
        // Compared outside the timed call, so the check adds nothing to the figure.
        if (reply.value("document"_L1).toObject() != doc)
            std::fprintf(stderr, "open returned another document\n");
    }
    // Medians, and the best of the rounds: other load on the machine slows
    // the engine's several processes more than the one derivation.
    const double base = median(raw);
    std::printf("argon2id 3 passes 64 MiB, raw libsodium: median %.1f ms, best %.1f ms\n", base, best(raw));
    // Medians are divided by the median derivation and bests by the best one: a 150 ms median over
    // a 100 ms base prints as 1.50x.
    for (const auto &[what, times] : {std::pair{"seal", &seal}, std::pair{"open", &open}})
        std::printf("%s %s through bridge: median %.1f ms (%.2fx the raw derivation), best %.1f ms (%.2fx)\n", what,
                    label, median(*times), median(*times) / base, best(*times), best(*times) / best(raw));
    std::fflush(stdout);
}

void fileLayer(const QJsonObject &container, const char *label, int repeat)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"bench.kovault"_s);
    // Serialized once, outside the timing, so the zlib side pays for compression alone. VaultFile
    // starts from the object, and its figure includes turning that into bytes and the disk access.
    const QByteArray json = QJsonDocument(QJsonObject{{"content"_L1, container},
                                                      {"format"_L1, "kovra"_L1},
                                                      {"kind"_L1, "zafrela"_L1},
                                                      {"version"_L1, 1}})
                                .toJson(QJsonDocument::Compact);
    std::vector<double> zlib, file;
    for (int round = 0; round < repeat; ++round) {
        zlib.push_back(timeMs([&] {
            const QByteArray packed = qCompress(json, 9);
            // Only the size is compared, a cheap check that also makes use of the result.
            if (qUncompress(packed).size() != json.size())
                std::fprintf(stderr, "zlib round trip failed\n");
        }));
        file.push_back(timeMs([&] {
            QString error;
            QJsonObject back;
            // The read runs only if the write succeeded.
            if (!VaultFile::write(path, container, error) || !VaultFile::read(path, back, error))
                std::fprintf(stderr, "file round trip failed: %s\n", qPrintable(error));
        }));
    }
    // The percentages are the extra time of VaultFile over zlib: 120 ms against 100 ms prints as
    // +20.0%.
    std::printf("%s (%.1f MB of JSON): qCompress+qUncompress median %.1f ms, VaultFile write+read median %.1f ms "
                "(%+.1f%%), best %.1f ms against %.1f ms (%+.1f%%)\n",
                label, double(json.size()) / 1e6, median(zlib), median(file), (median(file) / median(zlib) - 1) * 100,
                best(file), best(zlib), (best(file) / best(zlib) - 1) * 100);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Returns 1 when the library was already initialized, so only a negative value is a failure.
    if (sodium_init() < 0)
        return 1;
    // Benchmarks measure the engine's real cost, never the test cost.
    qunsetenv("ZAFRELA_TEST_KDF_COST");
    // Both variables are cleared before the first bridge call, so that engine processes do not
    // inherit them.
    qunsetenv("ZAFRELA_TEST_PYTHON");

    QJsonObject envelope;
    sealAndOpen(10000, "10000 records", &envelope);
    // With so few records, nearly all that remains besides the derivation is the fixed cost of a
    // request.
    sealAndOpen(5, "5 records");

    const QJsonObject container{
        {"model"_L1, VaultDocument::ContainerModel}, {"vaultId"_L1, VaultDocument::newId()}, {"envelope"_L1, envelope}};
    fileLayer(container, "file layer, 10000-record container", rounds);

    // 75,000,000 random bytes become exactly 100,000,000 base64 characters, four for every three.
    // Random data stands up to compression as real ciphertext does.
    QByteArray random(75 * 1000 * 1000, Qt::Uninitialized);
    randombytes_buf(random.data(), size_t(random.size()));
    // Keeps the other fields of a real envelope. The replaced ciphertext can no longer be opened,
    // which does not matter because fileLayer() only stores and reads it.
    QJsonObject big = envelope;
    big.insert("ciphertext"_L1, QString::fromLatin1(random.toBase64()));
    // Five rounds instead of eleven, as each one compresses about 100 MB twice.
    fileLayer(QJsonObject{{"model"_L1, VaultDocument::ContainerModel},
                          {"vaultId"_L1, VaultDocument::newId()},
                          {"envelope"_L1, big}},
              "file layer, ~100 MB container", 5);
    return 0;
}
