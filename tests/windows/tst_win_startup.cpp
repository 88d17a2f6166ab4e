#include "desktop/vaultstartup_platform.h"
#include "platform/wintext_win.h"
#include "wintest.h"

namespace {

using namespace VaultStartup::Platform;

// The Run value comes back as written, in any script, and goes away.
void runValue()
{
    CHECK(remove());
    CHECK(command().empty());
    for (const std::string &program : {std::string("C:\\Program Files\\Zafrela\\zafrela.exe"),
                                       std::string("C:\\Users\\Iñaki\\Año 2026\\Zafrela\\zafrela.exe")}) {
        const std::string written = startCommand(program);
        CHECK(write(written));
        CHECK_EQ(command(), written);
    }
    CHECK(remove());
    CHECK(command().empty());
    // Removing what is not there is no failure.
    CHECK(remove());
}

// The command is the quoted path and the switch, as the value must hold.
void commandFormat()
{
    CHECK_EQ(startCommand("C:\\Zafrela\\zafrela.exe"), std::string("\"C:\\Zafrela\\zafrela.exe\" --vault-background"));
    const std::string self = programPath();
    CHECK_EQ(VaultWinText::wide(self), WinTest::self());
    CHECK(self.find('/') == std::string::npos);
}

// The value lies where the session reads it, under its own name.
void registryPlace()
{
    CHECK(write(startCommand(programPath())));
    wchar_t value[1024];
    DWORD size = sizeof(value);
    CHECK_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            L"BrandolixZafrela", RRF_RT_REG_SZ, nullptr, value, &size),
             LSTATUS(ERROR_SUCCESS));
    CHECK_EQ(VaultWinText::utf8(value), startCommand(programPath()));
    CHECK(remove());
}

} // namespace

int main()
{
    return WinTest::run({{"runValue", runValue}, {"commandFormat", commandFormat}, {"registryPlace", registryPlace}});
}
