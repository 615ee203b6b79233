// The tools' texts across code pages: their Simplified Chinese texts are
// GBK bytes (code page 936), the Traditional ones code page 950 bytes, and
// every text reaches a window as UTF-16.
#ifndef TOOLS_COMMON_CODE_PAGE_TEXT_H
#define TOOLS_COMMON_CODE_PAGE_TEXT_H

#include <string>

// The text decoded from its code page; where the system has no such code
// page, each byte taken as the character of that value.
std::wstring DecodeCodePageText(const std::string& text, unsigned code_page);

// GBK bytes -> UTF-16 -> code page 950. False when the bytes are not GBK
// or a character has no form in code page 950 (it would become '?'); an
// empty text gives an empty one.
bool GbkTo950(const std::string& gbk, std::string* cp950);

#endif
