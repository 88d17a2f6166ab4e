#pragma once

#include <string>

// The usual reasons a file operation fails, told apart from the system's
// own error text (which is what Qt's file classes report).
namespace VaultFile::Platform {

enum class Failure { Other, Permission, DiskFull, ReadOnly, Missing, TooLarge };

Failure failureOf(const std::string &systemText);

} // namespace VaultFile::Platform
