#pragma once

#include <string>
#include <vector>

// The operating-system side of the helper scripts, in standard C++ (UTF-8
// text; one source file per platform).
namespace VaultScript::Platform {

// The helper script of this stem ("vault_hello", "vault_apps") as shipped
// for this platform.
std::string helperName(const std::string &stem);
// The program that runs a helper script, and its arguments.
std::string program(const std::string &applicationDir);
std::vector<std::string> arguments(const std::string &script);

} // namespace VaultScript::Platform
