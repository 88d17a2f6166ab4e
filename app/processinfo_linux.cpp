/*
 * Answers questions about other processes from Linux's /proc: parent, start time, executable and
 * children. stat() reads one line of text and hands it to parseStat(), which picks fields by
 * position through field() and number(); children() in turn runs stat() on the numeric entries of
 * /proc. No state is kept between calls, so an answer is a snapshot that may be out of date once
 * returned.
 */
#include "app/processinfo.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <climits>
#include <unistd.h>

namespace VaultProcessInfo {

namespace {

bool number(std::string_view text, std::uint64_t &value)
{
    // The whole text must be digits: "12x" stops at the x and fails the end check, and empty text
    // is an error of from_chars.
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
    // In "7 (a b) S 1" the rest is " S 1": index 3 is "S" and index 4, the parent, is "1".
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
    // Filled apart, so the caller's value is untouched when a field fails.
    Stat read;
    if (!field(line, 1, read.id) || !field(line, 4, read.parent) || !field(line, 22, read.startTime))
        return false;
    stat = read;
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
    // readlink() cuts a long path without telling, so a full buffer counts as cut.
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
        // Names such as "self" convert to 0 and are skipped.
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
