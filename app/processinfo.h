#pragma once

#include <string>
#include <vector>

// What the system tells about another process: its parent and start time,
// its image, and its children. Standard C++ only, one source per platform;
// the browser peer check and the tests that look for left-over engine
// processes build on it.
namespace VaultProcessInfo {

struct Stat
{
    long long parent = 0;
    unsigned long long startTime = 0; // clock ticks after boot
};

// Parses one /proc/<pid>/stat line. The command name may hold spaces and
// parentheses, so the fields are counted from the last ')'.
bool parseStat(const std::string &line, Stat &stat);

// False when the process is gone or cannot be read.
bool stat(long long pid, Stat &stat);

// The path of the process's executable; empty when it cannot be read.
std::string image(long long pid);

// The processes whose parent is pid.
std::vector<long long> children(long long pid);

} // namespace VaultProcessInfo
