// The KeePass import at the largest key-derivation costs it accepts, through
// the bridge with the program's own ceilings: each run derives the key, then
// meets a wrong password. One line per cost: the engine's processor time and
// its share of the 60 s processor ceiling, which must stay small enough for a
// machine several times slower.
#include "storage/bridge.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/resource.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Only whole 32-bit words are filled, so size must be a multiple of four: 16, 32 and 4096 here.
// With 18, the last two bytes would stay uninitialized.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The width of T decides how many bytes come out, so callers name the type for plain literals:
// little<quint32>(1) gives 01 00 00 00, while quint16 would give two bytes and shift all that
// follows.
template<typename T> QByteArray little(T value)
{
    QByteArray bytes(sizeof(T), Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// Minor comes before major, in the arguments as in the bytes: signature(1, 3) ends in 01 00 03 00.
QByteArray signature(quint16 minor, quint16 major)
{
    return little<quint32>(0x9AA2D903) + little<quint32>(0xB54BFB67) + little(minor) + little(major);
}

const QByteArray aesCipher = QByteArray::fromHex("31c1f2e6bf714350be5805216afc5aff");

// KDBX 3.1 with AES-KDF; the body is noise.
QByteArray kdbx31(quint64 rounds)
{
    // Lengths take 16 bits here but 32 bits in kdbx4, so the two lambdas cannot be shared.
    const auto field = [](quint8 kind, const QByteArray &data) {
        return QByteArray(1, char(kind)) + little(quint16(data.size())) + data;
    };
    return signature(1, 3) + field(2, aesCipher) + field(3, little<quint32>(1)) + field(4, randomBytes(32))
        + field(5, randomBytes(32)) + field(6, little(rounds)) + field(7, randomBytes(16)) + field(8, randomBytes(32))
        + field(9, randomBytes(32)) + field(10, little<quint32>(2)) + field(0, "\r\n\r\n") + randomBytes(4096);
}

// Name and value each carry their own 32-bit length. The kind byte must agree with the value's
// width: in this file 0x04 goes with quint32, 0x05 with quint64 and 0x42 with raw bytes.
QByteArray variant(quint8 kind, const QByteArray &name, const QByteArray &value)
{
    return QByteArray(1, char(kind)) + little(quint32(name.size())) + name + little(quint32(value.size())) + value;
}

// KDBX 4 with the given variant entries; the header's hash is right, its
// HMAC (checked with the derived key) and the body are noise.
QByteArray kdbx4(const QByteArray &kdf)
{
    const auto field = [](quint8 kind, const QByteArray &data) {
        return QByteArray(1, char(kind)) + little(quint32(data.size())) + data;
    };
    // The closing zero byte belongs to the dictionary, so the length written for field 11 counts
    // it.
    const QByteArray dictionary = little<quint16>(0x0100) + kdf + QByteArray(1, '\0');
    const QByteArray header = signature(0, 4) + field(2, aesCipher) + field(3, little<quint32>(1))
        + field(4, randomBytes(32)) + field(7, randomBytes(16)) + field(11, dictionary) + field(0, "\r\n\r\n");
    // The hash must cover exactly the header bytes written, field 0 included. Building the header
    // twice would not do, since each build draws new random fields.
    return header + QCryptographicHash::hash(header, QCryptographicHash::Sha256) + randomBytes(32) + randomBytes(4096);
}

// Memory is given in bytes, so 64 MiB goes in as 67108864.
QByteArray argon2(quint64 memory, quint64 passes, quint32 lanes)
{
    return variant(0x42, "$UUID", QByteArray::fromHex("9e298b1956db4773b23dfc3ec6f0a1e6"))
        + variant(0x42, "S", randomBytes(32)) + variant(0x05, "M", little(memory)) + variant(0x05, "I", little(passes))
        + variant(0x04, "P", little(lanes)) + variant(0x04, "V", little<quint32>(0x13));
}

QByteArray aesKdf4(quint64 rounds)
{
    return variant(0x42, "$UUID", QByteArray::fromHex("c9d9f39a628a4460bf740d08c18a4fea"))
        + variant(0x42, "S", randomBytes(32)) + variant(0x05, "R", little(rounds));
}

// RUSAGE_CHILDREN counts only children that have ended and been waited for, and it adds up over
// the whole process. Callers therefore subtract a reading taken before the run.
double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// True only when the reply reports a wrong password, which shows that the derivation ran to its
// end. A file that cannot be written, or a run that ends in another error, gives false.
bool measure(const QTemporaryDir &dir, const char *name, const QByteArray &database)
{
    const QString path = dir.filePath(u"costosa.kdbx"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(database) != database.size())
        return false;
    // Closing flushes the buffered bytes, so the engine finds the whole database at the path.
    file.close();
    QJsonObject reply;
    QString error;
    const double before = childCpuSeconds();
    // The call's own result is not looked at, as a refusal is expected; the reply tells which kind
    // it was.
    bridge({{u"op"_s, u"vault_import"_s}, {u"input"_s, path}, {u"password"_s, u"no es la contraseña"_s}}, reply, error);
    const double cpu = childCpuSeconds() - before;
    const double ceiling = double(Bridge::Limits{}.cpuSeconds);
    std::printf("%-34s engine CPU %6.2f s  (%4.1f %% of the %.0f s ceiling)  %s\n", name, cpu, 100 * cpu / ceiling,
                ceiling, qPrintable(error));
    return reply.value(u"wrongPassword"_s).toBool();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    constexpr quint64 MiB = 1024 * 1024;
    bool ok = true;
    // measure stands left of && so that it runs even after an earlier failure: each cost gets its
    // line, and one false still makes the exit code 1.
    ok = measure(dir, "AES-KDF 60,000,000 (KDBX 3.1)", kdbx31(60000000)) && ok;
    ok = measure(dir, "AES-KDF 60,000,000 (KDBX 4)", kdbx4(aesKdf4(60000000))) && ok;
    ok = measure(dir, "Argon2 64 MiB, 90 passes, 2 lanes", kdbx4(argon2(64 * MiB, 90, 2))) && ok;
    ok = measure(dir, "Argon2 1 GiB, 5 passes, 8 lanes", kdbx4(argon2(1024 * MiB, 5, 8))) && ok;
    ok = measure(dir, "Argon2 1 GiB, 5 passes, 1 lane", kdbx4(argon2(1024 * MiB, 5, 1))) && ok;
    ok = measure(dir, "Argon2 1 MiB, 90 passes, 64 lanes", kdbx4(argon2(MiB, 90, 64))) && ok;
    return ok ? 0 : 1;
}
