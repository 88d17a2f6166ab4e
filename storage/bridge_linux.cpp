#include "storage/bridge_platform.h"

namespace Bridge::Platform {

// A venv made from the system interpreter, beside the program.
const char *interpreterPath()
{
    return "/python/bin/python3";
}

} // namespace Bridge::Platform
