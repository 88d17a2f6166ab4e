#pragma once

// A small runner for the Windows test programs, which have no Qt: each case
// is a function; CHECK ends a case as failed, skip() as skipped with the
// reason. The program's exit code is the number of failed cases.
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

namespace WinTest {

struct Failed
{
};
struct Skipped
{
    std::string reason;
};

[[noreturn]] inline void skip(const std::string &reason)
{
    throw Skipped{reason};
}

inline void fail(const char *file, int line, const std::string &what)
{
    std::printf("FAIL at %s:%d: %s\n", file, line, what.c_str());
    throw Failed{};
}

using Case = std::pair<const char *, void (*)()>;

inline int run(std::initializer_list<Case> cases)
{
    int failed = 0;
    for (const auto &[name, body] : cases) {
        try {
            body();
            std::printf("PASS %s\n", name);
        } catch (const Skipped &skipped) {
            std::printf("SKIP %s: %s\n", name, skipped.reason.c_str());
        } catch (const Failed &) {
            std::printf("     in %s\n", name);
            ++failed;
        }
        std::fflush(stdout);
    }
    std::printf("%d failed\n", failed);
    return failed;
}

// This program's own path, to start it again as a child.
inline std::wstring self()
{
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    return path;
}

// A child of this program running `mode` (the program's main handles
// "child <mode> [argument]"); its handles, or none.
inline PROCESS_INFORMATION startChild(const std::wstring &mode, DWORD flags = 0, STARTUPINFOW *startup = nullptr)
{
    std::wstring command = L"\"" + self() + L"\" child " + mode;
    STARTUPINFOW plain{};
    plain.cb = sizeof(plain);
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          startup ? startup : &plain, &child))
        child = {};
    return child;
}

inline void endChild(PROCESS_INFORMATION &child)
{
    if (child.hProcess) {
        ::TerminateProcess(child.hProcess, 9);
        ::WaitForSingleObject(child.hProcess, 5000);
        ::CloseHandle(child.hProcess);
    }
    if (child.hThread)
        ::CloseHandle(child.hThread);
    child = {};
}

} // namespace WinTest

#define CHECK(condition) \
    do { \
        if (!(condition)) \
            WinTest::fail(__FILE__, __LINE__, #condition); \
    } while (false)
#define CHECK_EQ(actual, expected) \
    do { \
        if (!((actual) == (expected))) \
            WinTest::fail(__FILE__, __LINE__, #actual " == " #expected); \
    } while (false)
