#include "vaultscript_platform.h"

#include "storage/bridge_platform.h"

namespace VaultScript::Platform {

std::string helperName(const std::string &stem)
{
    return stem + ".py";
}

std::string program(const std::string &applicationDir)
{
    return applicationDir + Bridge::Platform::interpreterPath();
}

// Isolated mode: no PYTHON* variable, user site or script folder on the
// import path can change what the helper runs.
std::vector<std::string> arguments(const std::string &script)
{
    return {"-I", script};
}

} // namespace VaultScript::Platform
