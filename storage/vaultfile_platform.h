#pragma once

#include <string>

// What the vault file needs of the operating system to make a save durable
// (one file per platform).
namespace VaultFile::Platform {

// Forces the open file's data to the disk. False with the reason in error.
bool syncFile(int handle, std::string &error);

// Forces a folder's entries (a rename into it) to the disk.
bool syncFolder(const std::string &folder);

// The usual reasons a file operation fails, told apart from the system's
// own error text (which is what Qt's file classes report).
enum class Failure { Other, Permission, DiskFull, ReadOnly, Missing, TooLarge };
Failure failureOf(const std::string &systemText);

} // namespace VaultFile::Platform
