/*
 * Converts between code page bytes and UTF-16, with two calls per conversion: one to measure the
 * output and one to fill it.
 */
#include "tools/common/code_page_text.h"

#include <windows.h>

#include <vector>

std::wstring DecodeCodePageText(const std::string& text, unsigned code_page) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
    if (n <= 0) {
        // A zero count means the code page is unusable or the bytes failed to convert; each char
        // is then widened on its own.
        return std::wstring(text.begin(), text.end());
    }
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), size, &out[0], n);
    return out;
}

bool GbkTo950(const std::string& gbk, std::string* cp950) {
    if (cp950 == nullptr) {
        return false;
    }
    cp950->clear();
    if (gbk.empty()) {
        return true;
    }
    const int size = static_cast<int>(gbk.size());
    // MB_ERR_INVALID_CHARS makes bytes that are not valid GBK return 0 instead of a replacement
    // character.
    const int wide = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, nullptr, 0);
    if (wide <= 0) {
        return false;
    }
    std::vector<wchar_t> utf16(static_cast<size_t>(wide));
    MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), size, utf16.data(), wide);
    BOOL defaulted = FALSE;
    const int bytes = WideCharToMultiByte(950, 0, utf16.data(), wide, nullptr, 0, nullptr, &defaulted);
    // defaulted is set when any character needed the default character; the fill call below omits
    // the flag because the measuring pass already checked it.
    if (bytes <= 0 || defaulted) {
        return false;
    }
    cp950->resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(950, 0, utf16.data(), wide, &(*cp950)[0], bytes, nullptr, nullptr);
    return true;
}
