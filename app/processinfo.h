#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the system tells about another process: its parent and start time,
// its image, and its children. Standard C++ only, one source per platform;
// the browser peer check and the tests that look for left-over engine
// processes build on it.
namespace VaultProcessInfo {

struct Stat
{
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::uint64_t startTime = 0; // clock ticks after boot
};

// Parses one /proc/<pid>/stat line (a line end after it is allowed). The
// command name may hold spaces and parentheses, so the fields after it are
// counted from its last ')'. False unless every field read is a number.
bool parseStat(std::string_view line, Stat &stat);

// False when the process is gone or cannot be read.
bool stat(long long pid, Stat &stat);

// The path of the process's executable; empty when it cannot be read.
std::string image(long long pid);

// The processes whose parent is pid.
std::vector<long long> children(long long pid);

} // namespace VaultProcessInfo
