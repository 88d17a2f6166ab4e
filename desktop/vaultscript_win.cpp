#include "desktop/vaultscript_win.h"
#include "desktop/vaultscript_platform.h"
#include "platform/wintext_win.h"

namespace VaultScript::Platform {

namespace {

// The Windows folder: SystemRoot as the session sets it, else the system's
// own answer (a missing or relative value would name a folder of the
// current drive or directory).
std::wstring windowsFolder()
{
    std::wstring folder(32768, L'\0');
    DWORD size = ::GetEnvironmentVariableW(L"SystemRoot", folder.data(), DWORD(folder.size()));
    const bool absolute
        = size >= 3 && size < folder.size() && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
    if (!absolute)
        size = ::GetSystemWindowsDirectoryW(folder.data(), UINT(folder.size()));
    folder.resize(size < folder.size() ? size : 0);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return folder;
}

void quote(std::wstring &line, const std::wstring &word)
{
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped;
        // elsewhere they stand for themselves.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote must not be escaped by a trailing backslash.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

} // namespace

std::string helperName(const std::string &stem)
{
    return stem + ".ps1";
}

// The system's Windows PowerShell, never one found on the search path.
std::string program(const std::string &)
{
    const std::wstring folder = windowsFolder();
    return folder.empty() ? std::string()
                          : VaultWinText::utf8(folder + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

std::vector<std::string> arguments(const std::string &script)
{
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
}

std::wstring commandLine(const std::vector<std::wstring> &words)
{
    std::wstring line;
    for (const std::wstring &word : words) {
        if (!line.empty())
            line += L' ';
        quote(line, word);
    }
    return line;
}

} // namespace VaultScript::Platform
