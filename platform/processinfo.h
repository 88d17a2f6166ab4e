#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the system tells about another process: its parent and start time,
// its threads' start, its image, and its children; and whether only root can
// change a file. Standard C++ only, one source per platform;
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
    // When the earliest of its threads other than the main one started
    // (clock ticks after boot); false when it has none or they cannot be
    // read. An exec ends every other thread, so this comes after the process
    // began running its present image, unlike its own start time.
    bool firstThread(std::uint64_t &startTime) const;

private:
    int directory = -1;
};

// The same, each through a handle of its own.
bool stat(long long pid, Stat &stat);
std::string image(long long pid);

// Whether no one but root can change the file at path: a regular file
// owned by root that no one else may write, in folders up to / of the same
// kind. The path must be absolute and free of links and "." or ".."
// segments, as the process table names images; anything else is false.
bool rootOnly(const std::string &path);

// The processes whose parent is pid.
std::vector<long long> children(long long pid);

} // namespace VaultProcessInfo
