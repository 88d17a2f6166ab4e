#include "storage/vaultfileerror_platform.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace VaultFile::Platform {

Failure failureOf(const std::string &systemText)
{
    // Qt's text for an errno is strerror's, in whatever language the C
    // library speaks: compare with it rather than with English words.
    static const std::pair<int, Failure> known[] = {
        {EACCES, Failure::Permission}, {EPERM, Failure::Permission}, {ENOSPC, Failure::DiskFull},
        {EDQUOT, Failure::DiskFull},   {EROFS, Failure::ReadOnly},   {ENOENT, Failure::Missing},
        {ENOTDIR, Failure::Missing},   {EFBIG, Failure::TooLarge},
    };
    for (const auto &[code, failure] : known) {
        if (systemText == std::strerror(code))
            return failure;
    }
    return Failure::Other;
}

} // namespace VaultFile::Platform
