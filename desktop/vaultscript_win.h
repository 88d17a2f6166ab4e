#pragma once

#include <string>
#include <vector>

// How a Windows program's command line carries its arguments.
namespace VaultScript::Platform {

// One command line for CreateProcessW that CommandLineToArgvW (and the C
// runtime of the program started) splits back into exactly these words.
std::wstring commandLine(const std::vector<std::wstring> &words);

} // namespace VaultScript::Platform
