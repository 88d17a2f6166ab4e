#include "platform/processinfo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VaultProcessInfo {

namespace {

bool number(std::string_view text, std::uint64_t &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Field n (1-based, as proc(5) counts) of a stat line.
bool field(std::string_view line, int n, std::uint64_t &value)
{
    if (n == 1)
        return number(line.substr(0, line.find(' ')), value);
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos || n == 2)
        return false;
    std::string_view rest = line.substr(close + 1);
    for (int index = 3;; ++index) {
        if (rest.empty() || rest.front() != ' ')
            return false;
        rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (index == n)
            return number(rest.substr(0, end), value);
        rest.remove_prefix(end);
    }
}

} // namespace

bool parseStat(std::string_view line, Stat &stat)
{
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    Stat read;
    if (!field(line, 1, read.id) || !field(line, 4, read.parent) || !field(line, 22, read.startTime))
        return false;
    stat = read;
    return true;
}

Process::Process(long long pid)
{
    if (pid <= 0 || pid > INT_MAX)
        return;
    const std::string where = "/proc/" + std::to_string(pid);
    directory = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Process::~Process()
{
    if (directory >= 0)
        ::close(directory);
}

namespace {

// The stat line of the file `name` below the folder `folder`.
bool readStat(int folder, const char *name, Stat &stat)
{
    if (folder < 0)
        return false;
    const int file = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    std::string text;
    char chunk[1024];
    bool complete = false;
    for (;;) {
        const ssize_t got = ::read(file, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            complete = got == 0;
            break;
        }
        text.append(chunk, std::size_t(got));
        // A stat line is a few hundred bytes; anything longer is not one.
        if (text.size() > 16384)
            break;
    }
    ::close(file);
    return complete && parseStat(text, stat);
}

// Owned by root and writable by no one else.
bool rootsAlone(const struct stat &info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool Process::stat(Stat &stat) const
{
    return readStat(directory, "stat", stat);
}

bool Process::firstThread(std::uint64_t &startTime) const
{
    if (directory < 0)
        return false;
    const int tasks = ::openat(directory, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0)
        return false;
    DIR *list = ::fdopendir(tasks);
    if (!list) {
        ::close(tasks);
        return false;
    }
    Stat main;
    bool found = false;
    if (readStat(directory, "stat", main)) {
        while (const dirent *entry = ::readdir(list)) {
            Stat thread;
            const std::string name = std::string(entry->d_name) + "/stat";
            if (entry->d_name[0] == '.' || !readStat(::dirfd(list), name.c_str(), thread) || thread.id == main.id)
                continue;
            if (!found || thread.startTime < startTime)
                startTime = thread.startTime;
            found = true;
        }
    }
    ::closedir(list);
    return found;
}

std::string Process::image() const
{
    if (directory < 0)
        return {};
    char path[PATH_MAX];
    const ssize_t length = ::readlinkat(directory, "exe", path, sizeof(path));
    if (length <= 0 || std::size_t(length) >= sizeof(path))
        return {};
    std::string result(path, std::size_t(length));
    // A deleted image reads as "<path> (deleted)": that path, or a new file
    // at the old one, is another inode than the one running.
    struct stat running
    {
    };
    struct stat named
    {
    };
    if (::fstatat(directory, "exe", &running, 0) != 0 || ::stat(result.c_str(), &named) != 0)
        return {};
    if (running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return {};
    return result;
}

bool stat(long long pid, Stat &stat)
{
    return Process(pid).stat(stat);
}

std::string image(long long pid)
{
    return Process(pid).image();
}

bool rootOnly(const std::string &path)
{
    struct stat info
    {
    };
    if (path.empty() || path.front() != '/' || ::lstat("/", &info) != 0 || !S_ISDIR(info.st_mode) || !rootsAlone(info))
        return false;
    // Every folder before an entry has passed, so only root could change what
    // the entry is while the walk goes on; a link is neither folder nor file.
    for (std::size_t start = 1;;) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = std::string_view(path).substr(start, end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (::lstat(path.substr(0, end).c_str(), &info) != 0 || !rootsAlone(info))
            return false;
        if (end == path.size())
            return S_ISREG(info.st_mode);
        if (!S_ISDIR(info.st_mode))
            return false;
        start = end + 1;
    }
}

std::vector<long long> children(long long pid)
{
    std::vector<long long> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long long candidate = std::strtoll(entry->d_name, &end, 10);
        if (candidate <= 0 || *end != '\0')
            continue;
        Stat info;
        if (stat(candidate, info) && info.parent == std::uint64_t(pid))
            found.push_back(candidate);
    }
    ::closedir(proc);
    return found;
}

} // namespace VaultProcessInfo
