/*
 * Maps a Windows language id to one of three language indexes and serves the fixed UTF-16 texts of
 * the PIN path from a table with one row per message and one column per index. XcMessageText is
 * the single lookup both other callers go through, and XcFormatTriesLeft copies the tries-left
 * text into a caller buffer while putting the decimal tries in place of its "%d".
 */
#include "legacy/xc/xc_pin_text.h"

namespace {

// One row per message: Simplified Chinese, English, Traditional Chinese.
// These are the older tokens' own texts; they differ in small ways from the
// II token library's table and stay as they are.
const char16_t* const kTexts[kXcMsgCount][3] = {
    {u"\u5BC6\u7801\u9519\u8BEF!", u"Pin error!", u"\u5BC6\u78BC\u932F\u8AA4!"},
    {u"Velmo\u5BC6\u7801\u9519\u8BEF\uFF0C\u60A8\u8FD8\u6709%d\u6B21\u673A\u4F1A!", u"Pin error! Retry number:%d!",
     u"Velmo\u5BC6\u78BC\u932F\u8AA4\uFF0C\u60A8\u9084\u6709%d\u6B21\u6A5F\u6703!"},
    {u"\u5BC6\u7801\u5DF2\u7ECF\u9501\u6B7B!", u"Pin has been locked!", u"\u5BC6\u78BC\u5DF2\u7D93\u9396\u6B7B!"},
    {u"\u5BC6\u7801\u957F\u5EA6\u5E94\u4E3A8-12\u4E2A\u5B57\u7B26!", u"Pin length-error(8-12 Chars)!",
     u"\u5BC6\u78BC\u9577\u5EA6\u61C9\u70BA8-12\u500B\u5B57\u7B26!"},
    {u"\u5BC6\u7801\u5E94\u7531\u6570\u5B57\u548C(\u6216)\u5927\u5C0F\u5199\u82F1\u6587\u5B57\u6BCD\u7EC4\u5408"
     u"\u800C\u6210!",
     u"Pin must be composed of numbers and(or) letters!",
     u"\u5BC6\u78BC\u61C9\u7531\u6578\u5B57\u548C(\u6216)\u5927\u5C0F\u5BEB\u82F1\u6587\u5B57\u6BCD\u7D44\u5408"
     u"\u800C\u6210!"},
    {u"\u8BF7\u60A8\u786E\u8BA4\u662F\u5426\u7EC8\u6B62\u8BC1\u4E66\u66F4\u65B0\u5E76\u672C\u4EBA\u524D\u5F80"
     u"\u67DC\u53F0\u529E\u7406Velmo\u5BC6\u7801\u91CD\u7F6E\uFF1F\u5BC6\u7801\u91CD\u7F6E\u7684\u540C\u65F6"
     u"\uFF0CVelmo\u8BC1\u4E66\u5C06\u540C\u6B65\u5B8C\u6210\u66F4\u65B0",
     u"Please confirm whether or not to terminate the certificate renewal process and go to the counter for "
     u"password-reset? The certificate will be updated synchronously",
     u"\u8ACB\u60A8\u78BA\u8A8D\u662F\u5426\u7D42\u6B62\u8B49\u66F8\u66F4\u65B0\u5E76\u672C\u4EBA\u524D\u5F80"
     u"\u67DC\u81FA\u8FA6\u7406Velmo\u5BC6\u78BC\u91CD\u7F6E\uFF1F\u5BC6\u78BC\u91CD\u7F6E\u7684\u540C\u6642"
     u"\uFF0CVelmo\u8B49\u66F8\u5C07\u540C\u6B65\u5B8C\u6210\u66F4\u65B0"},
};

}  // namespace

uint32_t XcUiLanguageIndex(uint16_t langId) {
    // 2052 is 0x0804, Chinese of the PRC; it is tested before the primary-language rule, which
    // would otherwise give it index 2.
    if (langId == 2052) {
        return kXcLangSimplifiedChinese;
    }
    // The primary language is the low 10 bits: 0x0404 and 0x0C04 both give 0x04 and so index 2,
    // while 0x0409 falls through to English.
    if ((langId & 0x3FF) == 0x04) {
        return kXcLangTraditionalChinese;
    }
    return kXcLangEnglish;
}

const char16_t* XcMessageText(uint32_t message, uint32_t language) {
    // An unknown message gives an empty static text, so callers never get a null pointer.
    if (message >= kXcMsgCount) {
        return u"";
    }
    // An index above 2 falls back to English rather than reading past the row.
    if (language > kXcLangTraditionalChinese) {
        language = kXcLangEnglish;
    }
    return kTexts[message][language];
}

size_t XcFormatTriesLeft(uint32_t language, uint32_t tries, char16_t* out, size_t capacity) {
    // Nothing is written when there is no room even for the terminating zero.
    if (out == nullptr || capacity == 0) {
        return 0;
    }
    // Ten digits hold any uint32_t; they are collected lowest first, so tries 12 stores '2' then
    // '1' with count 2.
    char16_t digits[10];
    size_t count = 0;
    // A do-while, so 0 tries still gives the digit '0'.
    do {
        digits[count++] = static_cast<char16_t>(u'0' + tries % 10);
        tries /= 10;
    } while (tries != 0);
    const char16_t* text = XcMessageText(kXcMsgTriesLeft, language);
    size_t n = 0;
    for (const char16_t* p = text; *p != 0; ++p) {
        if (p[0] == u'%' && p[1] == u'd') {
            // The digits are copied back from the highest, so 12 comes out as "12".
            for (size_t i = count; i > 0; --i) {
                // n + 1 keeps one place for the terminating zero; on overflow the partial text is
                // discarded and out is left empty.
                if (n + 1 >= capacity) {
                    out[0] = 0;
                    return 0;
                }
                out[n++] = digits[i - 1];
            }
            // Steps onto the 'd'; the loop's increment then moves past it. p[1] is always readable
            // here because p[0] was not the terminator.
            ++p;
            continue;
        }
        if (n + 1 >= capacity) {
            out[0] = 0;
            return 0;
        }
        out[n++] = *p;
    }
    out[n] = 0;
    return n;
}
