#include "storage/bridge_platform.h"

namespace Bridge::Platform {

// The embedded interpreter shipped in the installation folder.
const char *interpreterPath()
{
    return "/python/python.exe";
}

} // namespace Bridge::Platform
