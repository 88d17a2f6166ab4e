/*
 * Checks how a PowerShell script is started: the joined command line, the place of powershell.exe
 * and the switches before the script. For quoting, the system's own parser is the judge: what
 * commandLine joins, CommandLineToArgvW must split into the same words.
 */
#include "desktop/vaultscript_platform.h"
#include "desktop/vaultscript_win.h"
#include "platform/wintext_win.h"
#include "wintest.h"

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

using namespace VaultScript::Platform;

// When the parser fails it gives null and the result is empty, which equals no list in the table.
// All words lie in one block, so a single LocalFree returns them.
std::vector<std::wstring> split(const std::wstring &line)
{
    int count = 0;
    LPWSTR *words = ::CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> result;
    for (int i = 0; words && i < count; ++i)
        result.emplace_back(words[i]);
    ::LocalFree(words);
    return result;
}

// Every argument comes back from the command line exactly as it was given.
void quoting()
{
    // Backslashes are special only before a quote. The word a\\"b has two there, so it needs five:
    // two pairs and one for the quote. "C:\ends in\" gets quotes for its space, so its last
    // backslash must be doubled or it would escape the closing quote.
    const std::vector<std::vector<std::wstring>> table = {
        {L"plain", L"-File"},
        {L""},
        {L"C:\\Program Files\\Zafrela\\bridge\\vault_hello.ps1"},
        {L"with \"quotes\" inside", L"\"", L"\"\""},
        {L"C:\\ends in\\", L"C:\\ends\\"},
        {L"a\\\\\"b", L"\\\\\"", L"\\\\"},
        {L"tab\there", L"new\nline", L"Año Iñaki ∑"},
    };
    for (const auto &words : table) {
        // The parser reads the first word by simpler rules, without backslash escapes, so the
        // words under test come after a program path.
        std::vector<std::wstring> all{L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};
        all.insert(all.end(), words.begin(), words.end());
        const std::wstring line = commandLine(all);
        CHECK(split(line) == all);
    }
    // Words that need nothing stay as they are.
    CHECK(commandLine({L"powershell.exe", L"-NoLogo", L"a\\b"}) == L"powershell.exe -NoLogo a\\b");
}

// The system's PowerShell from SystemRoot, or from the system when that is
// missing or not a full path.
void program()
{
    wchar_t system[MAX_PATH];
    const UINT size = ::GetSystemWindowsDirectoryW(system, MAX_PATH);
    CHECK(size > 0 && size < MAX_PATH);
    const std::string fromSystem
        = VaultWinText::utf8(std::wstring(system, size) + L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const struct
    {
        // Null removes the variable, which is a different case from setting it to an empty string.
        const wchar_t *value;
        std::string expected;
    } table[] = {
        {L"D:\\Windows", "D:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {L"D:\\Win dows\\", "D:\\Win dows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {nullptr, fromSystem},
        {L"", fromSystem},
        {L"Windows", fromSystem},
        {L"\\Windows", fromSystem},
    };
    wchar_t saved[MAX_PATH];
    // Zero when the variable is not set; the restore below then removes it again.
    const DWORD had = ::GetEnvironmentVariableW(L"SystemRoot", saved, MAX_PATH);
    for (const auto &row : table) {
        ::SetEnvironmentVariableW(L"SystemRoot", row.value);
        // The folder given here appears in no expected path: it must not influence which
        // PowerShell is run.
        CHECK_EQ(VaultScript::Platform::program("C:\\Zafrela"), row.expected);
    }
    ::SetEnvironmentVariableW(L"SystemRoot", had ? saved : nullptr);
}

// The switches in their order, the script last; the scripts are PowerShell's.
void arguments()
{
    const std::string script = "C:\\Program Files\\Zafrela\\bridge\\vault_hello.ps1";
    // PowerShell hands everything after the -File path to the script, so the switches must come
    // before it. The path keeps its space unquoted, as quoting is commandLine's work.
    const std::vector<std::string> expected
        = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
    CHECK(VaultScript::Platform::arguments(script) == expected);
    CHECK_EQ(helperName("vault_hello"), std::string("vault_hello.ps1"));
    CHECK_EQ(helperName("vault_apps"), std::string("vault_apps.ps1"));
}

} // namespace

int main()
{
    return WinTest::run({{"quoting", quoting}, {"program", program}, {"arguments", arguments}});
}
