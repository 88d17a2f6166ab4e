#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// UTF-8 (the platform layers' text) to and from the system's UTF-16. Text
// that does not convert gives an empty result, which every caller refuses.
namespace VaultWinText {

inline std::wstring wide(std::string_view text)
{
    if (text.empty() || text.size() > 0x7fffffff)
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(size > 0 ? size : 0), L'\0');
    if (size <= 0
        || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(), size)
            != size)
        return {};
    return result;
}

inline std::string utf8(std::wstring_view text)
{
    if (text.empty() || text.size() > 0x7fffffff)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string result(std::size_t(size > 0 ? size : 0), '\0');
    if (size <= 0
        || ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(), size,
                                 nullptr, nullptr)
            != size)
        return {};
    return result;
}

} // namespace VaultWinText
