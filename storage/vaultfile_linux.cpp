#include "storage/vaultfile_platform.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace VaultFile::Platform {

bool syncFile(int handle, std::string &error)
{
    if (handle < 0 || ::fsync(handle) == 0)
        return true;
    // File systems without fsync still keep what was written.
    if (errno == EINVAL || errno == EROFS)
        return true;
    error = std::strerror(errno);
    return false;
}

bool syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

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
