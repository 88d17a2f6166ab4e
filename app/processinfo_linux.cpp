#include "app/processinfo.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <dirent.h>
#include <climits>
#include <unistd.h>

namespace VaultProcessInfo {

bool parseStat(const std::string &line, Stat &stat)
{
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find('(') == std::string::npos)
        return false;
    // After "pid (comm) ": state, ppid, pgrp, session, tty_nr, tpgid, flags,
    // minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, num_threads, itrealvalue, starttime.
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long long parent = 0;
    if (!(fields >> state >> parent))
        return false;
    std::string skipped;
    for (int i = 0; i < 17; ++i) {
        if (!(fields >> skipped))
            return false;
    }
    unsigned long long start = 0;
    if (!(fields >> start))
        return false;
    stat.parent = parent;
    stat.startTime = start;
    return true;
}

bool stat(long long pid, Stat &stat)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return file && std::getline(file, line) && parseStat(line, stat);
}

std::string image(long long pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link.c_str(), target, sizeof(target));
    if (size <= 0 || size_t(size) >= sizeof(target))
        return {};
    return std::string(target, size_t(size));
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
        if (stat(candidate, info) && info.parent == pid)
            found.push_back(candidate);
    }
    ::closedir(proc);
    return found;
}

} // namespace VaultProcessInfo
