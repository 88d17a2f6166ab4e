// The JSON text inside a ".kovault" file. A mutated file almost never keeps
// its digest, so this target wraps each input in a correct header, digest and
// zlib block and reaches the reader's JSON and container checks.
#include "vaultfilefuzz.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <cstdint>

namespace {

QByteArray wrap(const QByteArray &json)
{
    QByteArray file("KOVRA\r\n\x1a", 8);
    char field[4];
    qToBigEndian<qint32>(1, field);
    file.append(field, 4);
    qToBigEndian<qint32>(qint32(json.size()), field);
    file.append(field, 4);
    file.append(QCryptographicHash::hash(json, QCryptographicHash::Sha256));
    file.append(qCompress(json, 9));
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), qsizetype(size));
    VaultFileFuzz::readAndCheck(wrap(json));
    return 0;
}
