#include "storage/vaultfile_platform.h"
#include "wintest.h"

#include <fcntl.h>
#include <io.h>

namespace {

using VaultFile::Platform::Failure;

std::wstring temporaryFile()
{
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    ::GetTempFileNameW(folder, L"zaf", 0, file);
    return file;
}

// The system's text for code as Qt reports it (no line end, ANSI code page).
std::string qtText(DWORD code)
{
    wchar_t text[512] = {};
    DWORD size = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    while (size > 0 && (text[size - 1] == L'\n' || text[size - 1] == L'\r'))
        --size;
    char local[1024] = {};
    const int bytes = ::WideCharToMultiByte(CP_ACP, 0, text, int(size), local, sizeof(local), nullptr, nullptr);
    return std::string(local, std::size_t(bytes > 0 ? bytes : 0));
}

// The data of an open file is forced out; a descriptor that is not open
// reports why.
void syncFile()
{
    const std::wstring path = temporaryFile();
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY);
    CHECK(fd >= 0);
    CHECK_EQ(::_write(fd, "vault", 5), 5);
    std::string error;
    CHECK(VaultFile::Platform::syncFile(fd, error));
    CHECK(error.empty());
    ::_close(fd);
    ::DeleteFileW(path.c_str());
    // No handle (nothing written through the C library): nothing to do.
    CHECK(VaultFile::Platform::syncFile(-1, error));
    CHECK(!VaultFile::Platform::syncFile(fd, error));
    CHECK(!error.empty());
}

// The usual reasons, told apart by the system's own text.
void failures()
{
    const struct
    {
        DWORD code;
        Failure failure;
    } table[] = {
        {ERROR_ACCESS_DENIED, Failure::Permission}, {ERROR_SHARING_VIOLATION, Failure::Permission},
        {ERROR_DISK_FULL, Failure::DiskFull},       {ERROR_HANDLE_DISK_FULL, Failure::DiskFull},
        {ERROR_WRITE_PROTECT, Failure::ReadOnly},   {ERROR_FILE_NOT_FOUND, Failure::Missing},
        {ERROR_PATH_NOT_FOUND, Failure::Missing},   {ERROR_FILE_TOO_LARGE, Failure::TooLarge},
        {ERROR_INVALID_PARAMETER, Failure::Other},
    };
    std::string untold;
    for (const auto &row : table) {
        const std::string text = qtText(row.code);
        if (text.empty())
            untold += " " + std::to_string(row.code);
        else
            CHECK(VaultFile::Platform::failureOf(text) == row.failure);
    }
    CHECK(VaultFile::Platform::failureOf("") == Failure::Other);
    CHECK(VaultFile::Platform::failureOf("Unknown error") == Failure::Other);
    if (!untold.empty())
        WinTest::skip("Wine's FormatMessageW has no text for error" + untold + "; the others pass");
}

// A folder that is missing cannot be forced out.
void syncFolder()
{
    CHECK(!VaultFile::Platform::syncFolder("C:\\zafrela-absent\\folder"));
    CHECK(!VaultFile::Platform::syncFolder(""));
}

} // namespace

int main()
{
    return WinTest::run({{"syncFile", syncFile}, {"failures", failures}, {"syncFolder", syncFolder}});
}
