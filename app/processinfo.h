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

// One process's directory in the process table, held open: whatever is
// read through it belongs to that process, even when it ends and its id is
// given to another one meanwhile (the reads then fail).
class Process
{
public:
    explicit Process(long long pid);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool isOpen() const { return directory >= 0; }
    // False when the process is gone or cannot be read.
    bool stat(Stat &stat) const;
    // The path of the running executable, only while that file is still the
    // one at the path: a deleted or replaced image gives nothing.
    std::string image() const;

private:
    int directory = -1;
};

// The same, each through a handle of its own.
bool stat(long long pid, Stat &stat);
std::string image(long long pid);

// The processes whose parent is pid.
std::vector<long long> children(long long pid);

} // namespace VaultProcessInfo
