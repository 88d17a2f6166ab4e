// Whole ".kovault" files, header and zlib stream included.
#include "vaultfilefuzz.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    VaultFileFuzz::readAndCheck(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
