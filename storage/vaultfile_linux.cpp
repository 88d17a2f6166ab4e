#include "storage/vaultfile_platform.h"

#include <cerrno>
#include <cstring>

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

} // namespace VaultFile::Platform
