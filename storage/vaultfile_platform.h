#pragma once

#include <string>

// What the vault file needs of the operating system to make a save durable
// (one file per platform).
namespace VaultFile::Platform {

// Forces the open file's data to the disk. False with the reason in error.
bool syncFile(int handle, std::string &error);

// Forces a folder's entries (a rename into it) to the disk.
bool syncFolder(const std::string &folder);

} // namespace VaultFile::Platform
