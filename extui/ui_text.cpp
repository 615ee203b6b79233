/*
 * Keeps a fixed table of dialog texts in English, Simplified Chinese and Traditional Chinese, each
 * row keyed by an id and carrying a slot size. Find scans the table for an id. GetUiText returns
 * the column that matches a language number, and GetUiTextSlot returns the slot; a missing id
 * gives null or 0.
 */
#include "extui/ui_text.h"

namespace {

// id is a key, not the row index. Ids 21 to 30 have no row, so id 31 sits in row 21, and every
// lookup must go through Find.
struct UiText {
    uint32_t id;
    // The size in characters, terminator included, of the buffer a text is meant for.
    uint32_t slot;
    const char16_t* english;
    const char16_t* simplified;
    const char16_t* traditional;
};

// Ids 3 and 5 each carry two %d. Ids 18 and 19 use \r\n\r\n to set their two parts apart.
const UiText kTexts[] = {
    {0, 24, u"Select USB-Key", u"Velmo选择", u"Velmo選擇"},
    {1, 32, u"Please Select a USB-Key", u"请选择Velmo", u"請選擇Velmo"},
    {2, 24, u"USB-Key Pin", u"Velmo密码", u"Velmo密碼"},
    {3, 48, u"Please input USB-Key pin(%d-%d characters)", u"请输入Velmo密码(%d-%d个字符)",
     u"請輸入Velmo密碼(%d-%d個字符)"},
    {4, 8, u"Pin:", u"密码:", u"密碼:"},
    {5, 40, u"Pin length-error(%d-%d characters)!", u"密码长度应为%d-%d个字符!", u"密碼長度應為%d-%d個字符!"},
    {6, 24, u"Change USB-Key Pin", u"修改Velmo密码", u"修改Velmo密碼"},
    {7, 256,
     u"In order to ensure your account safety, please change your USB-Key pin at first use. Length of the Pin "
     u"is 8-12 bits, and the pin can be numbers, letters or a combination of numbers and letters. Note: letters "
     u"are case-sensitive.",
     u"为了保障您的账户安全，初次使用Velmo请修改密码。密码长度为8-12位，可以使用数字、字母或数字和字母的组合。"
     u"注意：英文字母区分大小写。",
     u"為了保障您的賬戶安全，初次使用Velmo請修改密碼。密碼長度為8-12位，可以使用數字、字母或數字和字母的組合。"
     u"注意：英文字母區分大小寫。"},
    {8, 16, u"Input old pin:", u"请输入旧密码:", u"請輸入舊密碼:"},
    {9, 16, u"Input new pin:", u"请输入新密码:", u"請輸入新密碼:"},
    {10, 24, u"Confirm new pin:", u"新密码确认:", u"新密碼確認:"},
    {11, 48, u"The two new pin you input are inconsistent!", u"两次输入的新密码不一致!", u"兩次輸入的新密碼不一致!"},
    {12, 64, u"The new pin can not be the same as the old one, please retype!", u"新密码应不同于旧密码，请重新输入!",
     u"新密碼應不同于舊密碼，請重新輸入!"},
    {13, 56, u"Pin must be composed of numbers and(or) letters!", u"密码应由数字和(或)大小写英文字母组合而成!",
     u"密碼應由數字和(或)大小寫英文字母組合而成!"},
    {14, 56, u"The pin strength is too weak, please retype!", u"密码过于简单,请重新输入!", u"密碼過于簡單,請重新輸入!"},
    {15, 272,
     u"In order to ensure your account safety, please change your USB-Key pin at first use. Pin's length is 6-20 "
     u"bits, and pin must include letters and other visable characters, case sensitive, and number of continuous "
     u"same,increasing or decreasing characters is less than 6.",
     u"为了保障您的账户安全，初次使用Velmo请修改密码。密码长度为6-20位；由字母和其它可见字符组成，且连续的相同、"
     u"递增或递减字符小于6个。注意：英文字母区分大小写。",
     u"為了保障您的賬戶安全，初次使用Velmo請修改密碼。密碼長度為6-20位；由字母和其它可見字符組成，且連續的相同、"
     u"遞增或遞減字符小于6個。注意：英文字母區分大小寫。"},
    {16, 64, u"Pin must be composed of letters and other visable character!", u"密码应由字母和其它可见字符组合而成!",
     u"密碼應由字母和其它可見字符組合而成!"},
    {17, 64, u"Please confirm the transaction information on the USB-Key", u"请核对Velmo上的显示信息与本次交易是否一致",
     u"請核對Velmo上的顯示信息與本次交易是否一致"},
    {18, 64, u"If consistent, please press \r\n\r\nif not, please press ", u"如果一致，请按 \r\n\r\n如果不一致，请按 ",
     u"如果一致，請按 \r\n\r\n如果不一致，請按 "},
    {19, 80, u"to confirm the transaction \r\n\r\nto cancel the transaction ", u"键确认交易\r\n\r\n键取消交易",
     u"鍵確認交易\r\n\r\n鍵取消交易"},
    {20, 16, u"Sec.", u"秒", u"秒"},
    {31, 24, u"QEV USB-Key Tips", u"QEV银行Velmo提示", u"QEV銀行Velmo提示"},
    {32, 8, u"OK", u"确定", u"確定"},
    {33, 8, u"Cancel", u"取消", u"取消"},
    {34, 8, u"Yes", u"是", u"是"},
    {35, 8, u"No", u"否", u"否"},
    {36, 8, u"Abort", u"终止", u"終止"},
    {37, 8, u"Retry", u"重试", u"重試"},
    {38, 8, u"Ignore", u"忽略", u"忽略"},
    {39, 16, u"Lost Pin", u"忘记密码", u"忘記密碼"},
};

// A linear scan over the thirty rows; the first match is returned.
const UiText* Find(uint32_t id) {
    for (const UiText& t : kTexts) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

}  // namespace

const char16_t* GetUiText(uint8_t language, uint32_t id) {
    const UiText* t = Find(id);
    if (t == nullptr) {
        return nullptr;
    }
    // Language 1 selects Simplified, 2 English and 3 Traditional. Any other number gives the empty
    // text rather than null, so only an unknown id returns null.
    switch (language) {
    case 1:
        return t->simplified;
    case 2:
        return t->english;
    case 3:
        return t->traditional;
    default:
        return u"";
    }
}

uint32_t GetUiTextSlot(uint32_t id) {
    const UiText* t = Find(id);
    return t == nullptr ? 0 : t->slot;
}
