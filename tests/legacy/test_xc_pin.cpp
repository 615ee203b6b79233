// The XC token API's PIN path. Natively and under Wine: the language index
// and the message texts against the texts written here in UTF-8. Under
// Wine: Quessar loaded by full path from the scripted dialog library's
// folder over the stand-in token, with the stand-in registrar in a process
// of its own; one table of login scenarios run through XC_GetEkeyParam id
// 14 with the dialog library's call log, the registrar's counters and the
// stand-in's try counter and verification calls as the oracles; the ids of
// XC_GetEkeyParam and XC_SetEkeyParam as tables; three rows again with the
// real dialog library driven by the UI robot, in a copy of this program
// beside the real Fennow, leaving screenshots.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/xc/xc_pin_text.h"

namespace {

// The texts as the system shows them, in UTF-8.
struct TextRow {
    uint32_t message;
    const char* simplified;
    const char* english;
    const char* traditional;
};
const TextRow kTexts[] = {
    {kXcMsgWrongPin, "密码错误!", "Pin error!", "密碼錯誤!"},
    {kXcMsgTriesLeft, "Velmo密码错误，您还有%d次机会!", "Pin error! Retry number:%d!",
     "Velmo密碼錯誤，您還有%d次機會!"},
    {kXcMsgPinLocked, "密码已经锁死!", "Pin has been locked!", "密碼已經鎖死!"},
    {kXcMsgPinLength, "密码长度应为8-12个字符!", "Pin length-error(8-12 Chars)!", "密碼長度應為8-12個字符!"},
    {kXcMsgPinCharacters, "密码应由数字和(或)大小写英文字母组合而成!",
     "Pin must be composed of numbers and(or) letters!", "密碼應由數字和(或)大小寫英文字母組合而成!"},
    {kXcMsgCancelConfirm,
     "请您确认是否终止证书更新并本人前往柜台办理Velmo密码重置？密码重置的同时，Velmo证书将同步完成更新",
     "Please confirm whether or not to terminate the certificate renewal process and go to the counter for "
     "password-reset? The certificate will be updated synchronously",
     "請您確認是否終止證書更新并本人前往柜臺辦理Velmo密碼重置？密碼重置的同時，Velmo證書將同步完成更新"},
};

const char* TextOf(uint32_t message, uint32_t language) {
    for (const TextRow& r : kTexts) {
        if (r.message == message) {
            return language == kXcLangSimplifiedChinese    ? r.simplified
                   : language == kXcLangTraditionalChinese ? r.traditional
                                                           : r.english;
        }
    }
    return "";
}

std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            n = 2;
        }
        for (size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        }
        out.push_back(static_cast<char16_t>(cp));
        i += n;
    }
    return out;
}

std::string Replace(std::string s, const std::string& what, const std::string& with) {
    const size_t at = s.find(what);
    if (at != std::string::npos) {
        s.replace(at, what.size(), with);
    }
    return s;
}

TEST(XcPinText, LanguageIndexFollowsTheSystemLanguage) {
    const struct {
        uint16_t langId;
        uint32_t index;
    } rows[] = {
        {2052, kXcLangSimplifiedChinese},   // Chinese, PRC
        {1028, kXcLangTraditionalChinese},  // Chinese, Taiwan
        {3076, kXcLangTraditionalChinese},  // Chinese, Hong Kong
        {4100, kXcLangTraditionalChinese},  // Chinese, Singapore: not 2052
        {1033, kXcLangEnglish},
        {1041, kXcLangEnglish},
        {0, kXcLangEnglish},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.index, XcUiLanguageIndex(r.langId)) << r.langId;
    }
}

TEST(XcPinText, EveryMessageInEveryLanguage) {
    const uint16_t langIds[] = {2052, 1033, 1028};
    for (uint16_t id : langIds) {
        const uint32_t lang = XcUiLanguageIndex(id);
        for (const TextRow& r : kTexts) {
            EXPECT_EQ(Utf16(TextOf(r.message, lang)), std::u16string(XcMessageText(r.message, lang)))
                << id << " " << r.message;
        }
        char16_t out[128];
        const std::u16string want = Utf16(Replace(TextOf(kXcMsgTriesLeft, lang), "%d", "13"));
        EXPECT_EQ(want.size(), XcFormatTriesLeft(lang, 13, out, 128)) << id;
        EXPECT_EQ(want, std::u16string(out)) << id;
    }
    EXPECT_EQ(std::u16string(), std::u16string(XcMessageText(kXcMsgCount, kXcLangEnglish)));
    EXPECT_EQ(std::u16string(u"Pin error!"), std::u16string(XcMessageText(kXcMsgWrongPin, 7)));
    char16_t small[10];
    EXPECT_EQ(0u, XcFormatTriesLeft(kXcLangEnglish, 5, small, 10));
    EXPECT_EQ(0, small[0]);
    char16_t exact[29];  // "Pin error! Retry number:15!" and its zero
    EXPECT_EQ(27u, XcFormatTriesLeft(kXcLangEnglish, 15, exact, 28));
    EXPECT_EQ(std::u16string(u"Pin error! Retry number:15!"), std::u16string(exact));
    EXPECT_EQ(0u, XcFormatTriesLeft(kXcLangEnglish, 15, exact, 27));
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

#include "legacy/xc/xc_api.h"
#include "legacy/services/token_api.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/legacy/xc_test_util.h"
#include "tests/platform/test_copy_win.h"
#include "tests/slot/registrar_standin.h"

namespace {

const char kUserPin[] = DVSIM_USER_PIN;  // "11223344"
const char kOtherPin[] = "55667788";
const char kWrongPin[] = "99999999";
const CK_SLOT_ID kSlot0 = 0x700;
const CK_SLOT_ID kSlot1 = 0x701;

// The tests of one process share Quessar, its key and the registrar.
xctest::Quessar g_q;
XcKeyHandle g_key = 0;
CK_SESSION_HANDLE g_raw = 0;  // a session of the test's own on slot 0

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The folder of the dialog script and its call log.
std::string ScriptFolder() {
    static const std::string folder = wintest::TempPath("xc_pin_ui_" + std::to_string(GetCurrentProcessId())) + "\\";
    return folder;
}

// A new script; its first line differs from every earlier one, so that the
// scripted library starts it from the top even when the rest repeats.
void Script(const std::string& lines) {
    static int round = 0;
    CreateDirectoryA(ScriptFolder().c_str(), nullptr);
    DeleteFileA((ScriptFolder() + "calls.log").c_str());
    xctest::WriteFileText(ScriptFolder() + "script.txt", "# round " + std::to_string(++round) + "\n" + lines);
    SetEnvironmentVariableA("XC_UI_SCRIPT", (ScriptFolder() + "script.txt").c_str());
}

std::string CallLog() {
    return xctest::ReadFileText(ScriptFolder() + "calls.log");
}

// The user PIN's tries left on port n, read from the stand-in's dump.
int UserTries(uint32_t n) {
    const std::string dump = dvsim::Dump(g_q.store, n);
    const size_t at = dump.find(std::string("app ") + "0 " TOKEN_PKCS_APPLICATION " user ");
    if (at == std::string::npos) {
        return -1;
    }
    return atoi(dump.c_str() + at + strlen("app 0 " TOKEN_PKCS_APPLICATION " user "));
}

uint32_t Language() {
    return XcUiLanguageIndex(GetSystemDefaultLangID());
}

// The PIN changed on the token behind the module's back (the token API
// of the stand-in, on a handle of the test's own), as another program
// that talks to the token directly would: the module's cache entry is
// left as it was.
bool ChangePinBehindTheModule(const char* oldPin, const char* newPin) {
    typedef uint32_t(DVAPI * Connect)(TokenApiHandle*, const char*, uint32_t, uint32_t);
    typedef uint32_t(DVAPI * Disconnect)(TokenApiHandle*);
    typedef uint32_t(DVAPI * Select)(TokenApiHandle, const char*);
    typedef uint32_t(DVAPI * Change)(TokenApiHandle, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t);
    auto ord = [](uint32_t n) {
        return reinterpret_cast<void (*)()>(GetProcAddress(g_q.tokenApi, MAKEINTRESOURCEA(n)));
    };
    auto connect = reinterpret_cast<Connect>(ord(kOrdConnect));
    auto disconnect = reinterpret_cast<Disconnect>(ord(kOrdDisconnect));
    auto select = reinterpret_cast<Select>(ord(kOrdSelectApplication));
    auto change = reinterpret_cast<Change>(ord(kOrdChangePin));
    if (connect == nullptr || disconnect == nullptr || select == nullptr || change == nullptr) {
        return false;
    }
    TokenApiHandle h = 0;
    if (connect(&h, TOKEN_HID_NAME_PREFIX "0", kTokenConnectHid, 0) != 0) {
        return false;
    }
    const uint32_t rv = select(h, TOKEN_PKCS_APPLICATION) == 0
                            ? change(h, reinterpret_cast<const uint8_t*>(oldPin), 8,
                                     reinterpret_cast<const uint8_t*>(newPin), 8, kTokenPinUser)
                            : 1;
    disconnect(&h);
    return rv == 0;
}

uint32_t SetSilent(XcKeyHandle key, uint32_t on) {
    return g_q.api.XC_SetEkeyParam(key, 13, &on, sizeof(on), 0);
}

// Id 14 into a buffer that shows every byte written.
uint32_t PinAvailable(XcKeyHandle key, uint32_t flag, uint32_t* length, uint8_t out[16]) {
    memset(out, 0xEE, 16);
    *length = 16;
    return g_q.api.XC_GetEkeyParam(key, 14, out, length, flag);
}

// Quessar from the given folder with one key connected and a session of
// the test's own on its slot.
void Start(const std::string& folder, const char* storeName) {
    ASSERT_NO_FATAL_FAILURE(
        g_q.Load(storeName, folder, xctest::ConfigText("LOGFILE = xc_pin.log\r\nLOGLEVEL = 0\r\n")));
    ASSERT_NO_FATAL_FAILURE(g_q.Tokens(2));
    ASSERT_EQ(0u, g_q.api.XC_ConnectEkey(0, &g_key));
    ASSERT_EQ(CKR_OK, g_q.f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_raw));
}

// Each scenario starts from a token with full tries, no login and no
// cached PIN, not silent.
void Clean() {
    g_q.f->C_Logout(g_raw);
    ASSERT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 11, nullptr, 0, 0));
    ASSERT_EQ(0u, SetSilent(g_key, 0));
    ASSERT_TRUE(dvsim::SetTries(g_q.store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, dvsim::kFixtureTries));
    ASSERT_TRUE(dvsim::SetWrongPinAnswer(g_q.store, 0, false));
}

// Logs the key in with the user PIN through the dialog (the PIN is
// cached), for the scenarios that start from there.
void LogInThroughTheDialog(const char* pin) {
    Script(std::string("pin ") + pin + "\n");
    uint8_t out[16];
    uint32_t length = 0;
    ASSERT_EQ(0u, PinAvailable(g_key, 1, &length, out)) << CallLog();
    ASSERT_EQ(1u, CountOf(CallLog(), "entry=2 ")) << CallLog();
}

class XcPin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Start(xctest::ScriptedUiFolder(), "xc_pin_store"); }
};

// What the call log must show: PIN dialogs (with their no-Cancel flag) and
// message boxes (style and text), in order.
struct Shown {
    int entry;       // 2 the PIN dialog, 5 a message box
    uint32_t value;  // entry 2: the dialog's flag; entry 5: the style
    uint32_t message;
    uint32_t tries;  // for kXcMsgTriesLeft
};
Shown Dialog(uint32_t noCancel) {
    return {2, noCancel, 0, 0};
}
Shown Box(uint32_t style, uint32_t message, uint32_t tries = 0) {
    return {5, style, message, tries};
}

// kAnswer160: the stand-in answers a wrong PIN with a bare 160, no tries.
enum Setup { kNothing, kLoggedIn, kStaleCache, kChangedElsewhere, kSilent, kAnswer160 };

struct Scenario {
    const char* name;
    uint32_t registrar;  // the registrar's answer: 1 = no Cancel
    DWORD hangMs;        // the registrar takes this long to answer
    uint8_t tries;       // the user PIN's tries before
    Setup setup;
    uint32_t flag;       // of id 14
    const char* script;
    uint32_t rc;
    std::vector<Shown> shown;
    int triesAfter;
    uint32_t verifications;  // PIN verifications that reached the token
    long registrarResets;
};

TEST_F(XcPin, ScenarioTable) {
    registrartest::Registrar registrar(0);
    ASSERT_NE(nullptr, registrar.hwnd());
    const uint32_t T = dvsim::kFixtureTries;
    const Scenario rows[] = {
        {"right PIN", 0, 0, T, kNothing, 0, "pin 11223344\n", 0, {Dialog(0)}, T, 1, 0},
        {"wrong, Retry, right", 0, 0, T, kNothing, 0, "pin 99999999\nbutton 4\npin 11223344\n", 0,
         {Dialog(0), Box(0x25, kXcMsgTriesLeft, T - 1), Dialog(0)}, T, 2, 0},
        {"wrong, Cancel", 0, 0, T, kNothing, 0, "pin 99999999\nbutton 2\n", 1,
         {Dialog(0), Box(0x25, kXcMsgTriesLeft, T - 1)}, T - 1, 1, 0},
        {"wrong answered 160: no tries told, Retry, right", 0, 0, T, kAnswer160, 0,
         "pin 99999999\nbutton 4\npin 11223344\n", 0, {Dialog(0), Box(0x25, kXcMsgWrongPin), Dialog(0)}, T, 2, 0},
        {"the try that blocks", 1, 0, 1, kNothing, 0, "pin 99999999\nbutton 1\n", 1,
         {Dialog(1), Box(0x40, kXcMsgPinLocked)}, 0, 1, 1},
        {"cancel offered and taken", 0, 0, T, kNothing, 0, "cancel\n", 1, {Dialog(0)}, T, 0, 0},
        {"no Cancel: wrong, OK, cancel, No, right", 1, 0, T, kNothing, 0,
         "pin 99999999\nbutton 1\ncancel\nbutton 7\npin 11223344\n", 0,
         {Dialog(1), Box(0x40, kXcMsgTriesLeft, T - 1), Dialog(1), Box(0x34, kXcMsgCancelConfirm), Dialog(1)}, T, 2,
         0},
        {"no Cancel: cancel confirmed", 1, 0, T, kNothing, 0, "cancel\nbutton 6\n", 1,
         {Dialog(1), Box(0x34, kXcMsgCancelConfirm)}, T, 0, 1},
        {"silent", 0, 0, T, kSilent, 0, "", 1, {}, T, 0, 0},
        {"too short, then right", 0, 0, T, kNothing, 0, "pin 1234567\nbutton 1\npin 11223344\n", 0,
         {Dialog(0), Box(0x30, kXcMsgPinLength), Dialog(0)}, T, 1, 0},
        {"too long, then right", 0, 0, T, kNothing, 0, "pin 1122334455667\nbutton 1\npin 11223344\n", 0,
         {Dialog(0), Box(0x30, kXcMsgPinLength), Dialog(0)}, T, 1, 0},
        {"a control character, then right", 0, 0, T, kNothing, 0, "pin 1122\t3344\nbutton 1\npin 11223344\n", 0,
         {Dialog(0), Box(0x30, kXcMsgPinCharacters), Dialog(0)}, T, 1, 0},
        {"logged in: nothing asked", 0, 0, T, kLoggedIn, 0, "", 0, {}, T, 0, 0},
        {"logged in, forced: the dialog, not the cache", 0, 0, T, kLoggedIn, 1, "pin 11223344\n", 0, {Dialog(0)}, T,
         1, 0},
        {"stale cached PIN: refused once, then the dialog", 0, 0, T, kStaleCache, 0, "button 4\npin 55667788\n", 0,
         {Box(0x25, kXcMsgTriesLeft, T - 1), Dialog(0)}, T, 2, 0},
        {"stale cached PIN, Cancel: one try used", 0, 0, T, kStaleCache, 0, "button 2\n", 1,
         {Box(0x25, kXcMsgTriesLeft, T - 1)}, T - 1, 1, 0},
        {"registrar hung: Cancel offered within the bound", 1, 3000, T, kNothing, 0, "cancel\n", 1, {Dialog(0)}, T, 0,
         0},
        // The PIN changed elsewhere while every session was closed: the
        // module refuses a PIN other than the one this process verified
        // last without asking the token (0x80600D2D), and the dialog's PIN
        // is presented once more and reaches the token.
        {"PIN changed elsewhere, forced: the new one from the dialog", 0, 0, T, kChangedElsewhere, 1,
         "pin 55667788\n", 0, {Dialog(0)}, T, 1, 0},
    };
    const uint32_t lang = Language();
    for (const Scenario& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Clean());
        registrar.Send(registrartest::kPeerSetHang, 0);
        registrar.Send(registrartest::kPeerSetFlag, row.registrar);
        const char* currentPin = kUserPin;
        if (row.setup == kLoggedIn || row.setup == kStaleCache || row.setup == kChangedElsewhere) {
            ASSERT_NO_FATAL_FAILURE(LogInThroughTheDialog(kUserPin));
        }
        if (row.setup == kStaleCache || row.setup == kChangedElsewhere) {
            ASSERT_TRUE(ChangePinBehindTheModule(kUserPin, kOtherPin));
            currentPin = kOtherPin;
        }
        if (row.setup == kStaleCache) {
            g_q.f->C_Logout(g_raw);
        }
        if (row.setup == kChangedElsewhere) {
            // Every session of the slot closed: the next session starts
            // logged out, while the module still holds the PIN this
            // process verified last.
            ASSERT_EQ(CKR_OK, g_q.f->C_CloseSession(g_raw));
            ASSERT_EQ(0u, g_q.api.XC_DisconnectEkey(g_key));
            ASSERT_EQ(0u, g_q.api.XC_ConnectEkey(0, &g_key));
            ASSERT_EQ(CKR_OK,
                      g_q.f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_raw));
        }
        if (row.setup == kSilent) {
            ASSERT_EQ(0u, SetSilent(g_key, 1));
        }
        if (row.setup == kAnswer160) {
            ASSERT_TRUE(dvsim::SetWrongPinAnswer(g_q.store, 0, true));
        }
        ASSERT_TRUE(dvsim::SetTries(g_q.store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, row.tries));
        Script(row.script);
        const long resetsBefore = registrar.Send(registrartest::kPeerSets);
        const long queriesBefore = registrar.Send(registrartest::kPeerQueries);
        const uint32_t verifiesBefore = g_q.Calls(0, kOrdVerifyPin);
        registrar.Send(registrartest::kPeerSetHang, row.hangMs);

        uint8_t out[16];
        uint32_t length = 0;
        const DWORD t0 = GetTickCount();
        const uint32_t rc = PinAvailable(g_key, row.flag, &length, out);
        const DWORD took = GetTickCount() - t0;

        EXPECT_EQ(row.rc, rc);
        if (rc == 0) {
            // A PIN is available: the empty text, and not one byte more.
            EXPECT_EQ(1u, length);
            EXPECT_EQ(0, out[0]);
            for (int i = 1; i < 16; ++i) {
                EXPECT_EQ(0xEE, out[i]) << i;
            }
        }
        const std::string log = CallLog();
        size_t at = 0;
        for (const Shown& s : row.shown) {
            char head[96];
            if (s.entry == 2) {
                snprintf(head, sizeof(head), "entry=2 kind=1 flag=%u lang=%u ", s.value, lang + 1);
            } else {
                snprintf(head, sizeof(head), "entry=5 style=0x%02x lang=%u ", s.value, lang + 1);
            }
            const size_t found = log.find(head, at);
            ASSERT_NE(std::string::npos, found) << head << "\nin:\n" << log;
            at = found + strlen(head);
            if (s.entry == 5) {
                const std::string text =
                    std::string("text=") +
                    Replace(TextOf(s.message, lang), "%d", std::to_string(s.tries)) + "\n";
                const size_t textAt = log.find(text, at);
                ASSERT_NE(std::string::npos, textAt) << text << "\nin:\n" << log;
                EXPECT_EQ(std::string::npos, log.substr(at, textAt - at).find('\n')) << text << "\nin:\n" << log;
                at = textAt + text.size();
            }
        }
        size_t dialogs = 0, boxes = 0;
        for (const Shown& s : row.shown) {
            (s.entry == 2 ? dialogs : boxes)++;
        }
        EXPECT_EQ(dialogs, CountOf(log, "entry=2 ")) << log;
        EXPECT_EQ(boxes, CountOf(log, "entry=5 ")) << log;
        EXPECT_EQ(std::string::npos, log.find("unexpected")) << log;
        for (const char* pin : {kUserPin, kOtherPin, kWrongPin}) {
            EXPECT_EQ(std::string::npos, log.find(pin)) << log;
        }
        EXPECT_EQ(row.triesAfter, UserTries(0));
        EXPECT_EQ(row.verifications, g_q.Calls(0, kOrdVerifyPin) - verifiesBefore);
        EXPECT_EQ(row.registrarResets, registrar.Send(registrartest::kPeerSets) - resetsBefore);
        // A query names the older tokens' key version and this process; a
        // reset is the set of that version.
        if (registrar.Send(registrartest::kPeerQueries) != queriesBefore) {
            EXPECT_EQ(1, registrar.Send(registrartest::kPeerLastVersion));
            EXPECT_EQ(static_cast<LRESULT>(GetCurrentProcessId()), registrar.Send(registrartest::kPeerLastPid));
        }
        if (row.registrarResets != 0) {
            EXPECT_EQ(0x10000001, registrar.Send(registrartest::kPeerLastSet));
        }
        if (row.hangMs != 0) {
            // The query's bound is a second; the registrar would take three.
            EXPECT_LT(took, row.hangMs - 500) << took;
        }
        if (currentPin != kUserPin) {
            ASSERT_TRUE(ChangePinBehindTheModule(currentPin, kUserPin));
        }
    }
    registrar.Send(registrartest::kPeerSetHang, 0);
    ASSERT_NO_FATAL_FAILURE(Clean());
}

// A token whose user PIN must still be changed: no dialog, no PIN sent.
// Its label of 32 blanks is read back as one blank.
TEST_F(XcPin, PinToBeChangedShowsNothingAndSendsNothing) {
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    const CK_UTF8CHAR_PTR so = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(DVSIM_SO_PIN));
    const CK_UTF8CHAR_PTR user = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
    ASSERT_EQ(CKR_OK, g_q.f->C_InitToken(kSlot1, so, 8, label));
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(CKR_OK, g_q.f->C_OpenSession(kSlot1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    ASSERT_EQ(CKR_OK, g_q.f->C_Login(h, CKU_SO, so, 8));
    ASSERT_EQ(CKR_OK, g_q.f->C_InitPIN(h, user, 8));
    ASSERT_EQ(CKR_OK, g_q.f->C_Logout(h));
    ASSERT_EQ(CKR_OK, g_q.f->C_CloseSession(h));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, g_q.f->C_GetTokenInfo(kSlot1, &info));
    ASSERT_NE(0u, info.flags & CKF_USER_PIN_TO_BE_CHANGED);

    XcKeyHandle key = 0;
    ASSERT_EQ(0u, g_q.api.XC_ConnectEkey(1, &key));
    Script("pin 11223344\n");
    const uint32_t verifiesBefore = g_q.Calls(1, kOrdVerifyPin);
    for (uint32_t flag : {0u, 1u}) {
        uint8_t out[16];
        uint32_t length = 0;
        EXPECT_EQ(1u, PinAvailable(key, flag, &length, out)) << flag;
    }
    EXPECT_EQ(std::string(), CallLog());
    EXPECT_EQ(0u, g_q.Calls(1, kOrdVerifyPin) - verifiesBefore);

    char text[40];
    uint32_t length = sizeof(text);
    EXPECT_EQ(0u, g_q.api.XC_GetEkeyParam(key, 1, text, &length, 0));
    EXPECT_EQ(2u, length);
    EXPECT_STREQ(" ", text);
    EXPECT_EQ(0u, g_q.api.XC_DisconnectEkey(key));
}

uint32_t U32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST_F(XcPin, GetEkeyParamTable) {
    ASSERT_NO_FATAL_FAILURE(Clean());
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, g_q.f->C_GetTokenInfo(kSlot0, &info));
    const std::string serial = dvsim::Serial(g_q.store, 0);
    ASSERT_EQ(16u, serial.size());
    auto u32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const struct {
        uint32_t id;
        std::string answer;  // with its zero for texts
    } rows[] = {
        {1, std::string(DVSIM_LABEL) + '\0'},
        {2, u32(info.ulFreePublicMemory + info.ulFreePrivateMemory)},
        {3, serial + '\0'},
        {4, std::string(reinterpret_cast<const char*>(info.manufacturerID), 32) + '\0'},
        {6, u32(6)},
        {7, u32(32)},
        {8, u32(0)},
        {12, u32(0)},
        {13, u32(0)},
        {15, u32(kTokenCapAlg17 | kTokenCapAlg18)},
        {34, u32(dvsim::kFixtureTries)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const uint32_t n = static_cast<uint32_t>(r.answer.size());
        uint32_t length = 0;
        EXPECT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, r.id, nullptr, &length, 0));
        EXPECT_EQ(n, length);
        std::vector<uint8_t> out(n + 8, 0xEE);
        length = n - 1;
        EXPECT_EQ(static_cast<uint32_t>(kXcBufferTooSmall), g_q.api.XC_GetEkeyParam(g_key, r.id, out.data(), &length, 0));
        EXPECT_EQ(n, length);
        EXPECT_EQ(0xEE, out[0]);
        length = static_cast<uint32_t>(out.size());
        ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, r.id, out.data(), &length, 0));
        EXPECT_EQ(n, length);
        EXPECT_EQ(r.answer, std::string(reinterpret_cast<const char*>(out.data()), n));
        EXPECT_EQ(0xEE, out[n]);
    }
    // Device information: the token library's, under its device lock.
    uint8_t out[128];
    uint32_t length = sizeof(out);
    ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, 5, out, &length, 0));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(0, memcmp(out, "DVCOS", 5));
    // The tries follow the token.
    ASSERT_TRUE(dvsim::SetTries(g_q.store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, 3));
    length = 4;
    ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, 34, out, &length, 0));
    EXPECT_EQ(3u, U32(out));
    ASSERT_TRUE(dvsim::SetTries(g_q.store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, 0));
    ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, 34, out, &length, 0));
    EXPECT_EQ(0u, U32(out));
    ASSERT_TRUE(dvsim::SetTries(g_q.store, 0, TOKEN_PKCS_APPLICATION, kTokenPinUser, dvsim::kFixtureTries));
    ASSERT_EQ(0u, SetSilent(g_key, 1));
    ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, 13, out, &length, 0));
    EXPECT_EQ(1u, U32(out));
    ASSERT_EQ(0u, SetSilent(g_key, 0));

    // Id 14 from the cache alone (flags 2 and 3): nothing cached, then a
    // login puts the PIN there; the answer is the empty text, never the PIN.
    Script("");
    for (uint32_t flag : {2u, 3u}) {
        uint32_t n = 0;
        EXPECT_EQ(1u, PinAvailable(g_key, flag, &n, out)) << flag;
    }
    ASSERT_NO_FATAL_FAILURE(LogInThroughTheDialog(kUserPin));
    Script("");
    for (uint32_t flag : {0u, 1u, 2u, 3u}) {
        if (flag == 1) {
            continue;  // forced: the dialog (the scenario table)
        }
        uint32_t n = 0;
        EXPECT_EQ(0u, PinAvailable(g_key, flag, &n, out)) << flag;
        EXPECT_EQ(1u, n);
        EXPECT_EQ(0, out[0]);
        EXPECT_EQ(nullptr, memchr(out, kUserPin[0], 16));
    }
    EXPECT_EQ(std::string(), CallLog());

    // Bad arguments, in the order they are checked.
    const struct {
        XcKeyHandle key;
        uint32_t id;
        bool lengthPointer;
        uint32_t flag;
        uint32_t rc;
    } bad[] = {
        {9, 1, true, 0, kXcBadHandle},          {0xFFFFFFFF, 1, false, 0, kXcBadHandle},
        {1, 1, false, 0, kXcBadArgument},       {1, 1, true, 1, kXcUnsupportedOption},
        {0, 1, true, 0, kXcNoKeyHandle},        {1, 9, true, 0, kXcBadArgument},
        {1, 14, true, 4, kXcBadArgument},       {1, 99, true, 0, kXcBadArgument},
    };
    for (const auto& b : bad) {
        uint32_t n = sizeof(out);
        EXPECT_EQ(b.rc, g_q.api.XC_GetEkeyParam(b.key == 1 ? g_key : b.key, b.id, out,
                                                b.lengthPointer ? &n : nullptr, b.flag))
            << b.key << " " << b.id << " " << b.flag;
    }
    ASSERT_NO_FATAL_FAILURE(Clean());
}

TEST_F(XcPin, SetEkeyParamTable) {
    ASSERT_NO_FATAL_FAILURE(Clean());
    uint8_t out[16];
    uint32_t n = 0;
    // 9: with the no-PIN-cache flag a login stores nothing and reads
    // nothing.
    const uint32_t on = 1, off = 0;
    ASSERT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 9, &on, sizeof(on), 0));
    ASSERT_NO_FATAL_FAILURE(LogInThroughTheDialog(kUserPin));
    EXPECT_EQ(1u, PinAvailable(g_key, 2, &n, out));
    ASSERT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 9, &off, sizeof(off), 0));
    g_q.f->C_Logout(g_raw);
    ASSERT_NO_FATAL_FAILURE(LogInThroughTheDialog(kUserPin));
    EXPECT_EQ(0u, PinAvailable(g_key, 2, &n, out));
    // 11, without a value: the entry is gone, the next login asks again.
    ASSERT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 11, nullptr, 0, 0));
    EXPECT_EQ(1u, PinAvailable(g_key, 2, &n, out));
    g_q.f->C_Logout(g_raw);
    ASSERT_NO_FATAL_FAILURE(LogInThroughTheDialog(kUserPin));
    // 10: XC_VerifyPin of the user PIN: a right PIN is cached, a wrong one
    // takes a try and the entry; neither shows a dialog.
    Script("");
    ASSERT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 11, nullptr, 0, 0));
    EXPECT_EQ(0u, g_q.api.XC_SetEkeyParam(g_key, 10, kUserPin, 8, 0));
    EXPECT_EQ(0u, PinAvailable(g_key, 2, &n, out));
    EXPECT_EQ(kXcWrongPin | (dvsim::kFixtureTries - 1u), g_q.api.XC_SetEkeyParam(g_key, 10, kWrongPin, 8, 0));
    EXPECT_EQ(dvsim::kFixtureTries - 1, UserTries(0));
    EXPECT_EQ(1u, PinAvailable(g_key, 2, &n, out));
    EXPECT_EQ(std::string(), CallLog());
    // 13: read back through XC_GetEkeyParam id 13.
    for (uint32_t v : {1u, 0u}) {
        ASSERT_EQ(0u, SetSilent(g_key, v));
        n = 4;
        ASSERT_EQ(0u, g_q.api.XC_GetEkeyParam(g_key, 13, out, &n, 0));
        EXPECT_EQ(v, U32(out));
    }

    const struct {
        XcKeyHandle key;
        uint32_t id;
        bool value;
        uint32_t flag;
        uint32_t rc;
    } bad[] = {
        {9, 13, true, 0, kXcBadHandle},   {0xFFFFFFFF, 11, false, 0, kXcBadHandle},
        {0, 13, true, 0, kXcZeroKeyHandle}, {1, 13, false, 0, kXcBadArgument},
        {1, 9, false, 0, kXcBadArgument}, {1, 13, true, 1, kXcUnsupportedOption},
        {1, 14, true, 0, kXcBadArgument}, {2, 13, true, 0, kXcNotConnected},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(b.rc, g_q.api.XC_SetEkeyParam(b.key == 1 ? g_key : b.key, b.id, b.value ? &on : nullptr, 4, b.flag))
            << b.key << " " << b.id;
    }
    ASSERT_NO_FATAL_FAILURE(Clean());
}

// ---- The real dialog library, in a copy of this program beside it ----

const char kRealRan[] = "xc-pin-real-dialog-ran";

bool RealChild() {
    char v[8];
    return GetEnvironmentVariableA("XC_PIN_REAL_DIALOG", v, sizeof(v)) > 0;
}

// One login through id 14 with the robot at the real dialogs: it types
// each PIN into the PIN dialog in turn, answers each message box with its
// button and saves a screenshot of every dialog it met.
uint32_t RealRound(const std::vector<const char*>& pins, const std::vector<int>& boxes, const std::wstring& shot,
                   std::vector<std::wstring>* texts) {
    using namespace fennowtest;
    uirobot::Robot robot;
    HWND pin = nullptr;
    std::vector<HWND> box(boxes.size(), nullptr);
    size_t nextPin = 0;
    int shots = 0;
    const std::wstring folder = uishot::ScreenshotFolder();
    auto save = [&folder, &shot, &shots](HWND dlg) {
        uishot::Image img;
        if (uishot::Capture(dlg, &img)) {
            uishot::SaveBmp(img, folder + L"xc_pin_" + shot + L"_" + std::to_wstring(shots++) + L".bmp");
        }
    };
    HWND last = nullptr;  // the dialog answered last: gone before the next
    bool first = true;
    auto type = [&]() {
        if (!first) {
            robot.WaitGone(&last);
        }
        first = false;
        robot.WaitDialog(kIdPinEdit, &pin).Do("type", [&]() {
            last = pin;
            save(pin);
            if (pins[nextPin] == nullptr) {
                uirobot::PressButton(pin, kIdCancel);
                ++nextPin;
                return;
            }
            uirobot::TypeChars(GetDlgItem(pin, kIdPinEdit), pins[nextPin++]);
            uirobot::PressButton(pin, kIdOk);
        });
    };
    type();
    for (size_t i = 0; i < boxes.size(); ++i) {
        robot.WaitGone(&last);
        robot.WaitDialog(kIdMsgText, &box[i]).Do("answer", [&, i]() {
            last = box[i];
            save(box[i]);
            texts->push_back(uirobot::ControlText(box[i], kIdMsgText));
            uirobot::PressButton(box[i], boxes[i]);
        });
        if (boxes[i] == kIdMbRetry) {
            type();
        }
    }
    uint8_t out[16];
    uint32_t length = 0;
    const uint32_t rc = robot.Run([&]() { return PinAvailable(g_key, 1, &length, out); }, 30000);
    EXPECT_EQ("", robot.Verdict());
    return rc;
}

// DONT_NEED_PIN = 1 (with the module's own no-PIN mode, which presents
// its configured user PIN): the key is logged in without a dialog, and the
// two VERIFY_* settings are taken as 0: with VERIFY_WHEN_RSASIGN = 1 alone
// every signature would show the PIN dialog. The no-PIN login cannot tell
// a forced login from a first one, so the log's login lines show what the
// settings would change: once logged in, creating a container, signing
// and decrypting log in no more.
TEST_F(XcPin, NoPinModeLogsInWithoutADialogAndIgnoresTheVerifySettings) {
    ASSERT_NO_FATAL_FAILURE(Clean());
    // The token API and the module start again from the configuration.
    auto restart = [](const std::string& config) {
        g_q.f->C_CloseSession(g_raw);
        g_raw = 0;
        ASSERT_EQ(0u, g_q.api.XC_DisconnectEkey(g_key));
        ASSERT_EQ(CKR_OK, g_q.f->C_Finalize(nullptr));
        g_q.WriteConfig(config);
        ASSERT_EQ(0u, g_q.api.XC_ConnectEkey(0, &g_key));
        ASSERT_EQ(CKR_OK,
                  g_q.f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_raw));
    };
    const std::string log = wintest::TempPath("xc_pin_nopin.log");
    DeleteFileA(log.c_str());
    std::string noPin = xctest::ConfigText(("LOGFILE = " + log +
                                            "\r\nLOGLEVEL = 2\r\nDONT_NEED_PIN = 1\r\nVERIFY_WHEN_RSASIGN = 1\r\n"
                                            "VERIFY_WHEN_CREATE_CONTAINER = 1\r\n")
                                               .c_str());
    const std::string defaultUser = "DEFAULTUSERPIN = 24681357";
    const size_t at = noPin.find(defaultUser);
    ASSERT_NE(std::string::npos, at);
    noPin.replace(at, defaultUser.size(), "DEFAULTUSERPIN = " DVSIM_USER_PIN "\r\nDONT_NEED_PIN = 1");
    ASSERT_NO_FATAL_FAILURE(restart(noPin));
    Script("");
    uint8_t out[16];
    uint32_t length = 0;
    ASSERT_EQ(0u, PinAvailable(g_key, 0, &length, out));
    const size_t logins = CountOf(xctest::ReadFileText(log), "login: ");
    ASSERT_NE(0u, logins) << "the first login is logged";
    XcContainerHandle c = 0;
    ASSERT_EQ(0u, g_q.api.XC_CreateContainer(g_key, "NoPin", &c, 1));
    ASSERT_EQ(0u, g_q.api.XC_GenRSAKey(c, 1));
    uint8_t data[35] = {1, 2, 3};
    uint8_t signature[128];
    uint32_t n = sizeof(signature);
    EXPECT_EQ(0u, g_q.api.XC_RSASign(c, data, sizeof(data), signature, &n, 1));
    n = sizeof(signature);
    EXPECT_EQ(0u, g_q.api.XC_RSASign(c, data, sizeof(data), signature, &n, 1));
    uint8_t plain[128];
    n = sizeof(plain);
    EXPECT_EQ(0u, g_q.api.XC_RSAEncrypt(c, data, 20, signature, &n, 1));
    n = sizeof(plain);
    EXPECT_EQ(0u, g_q.api.XC_RSADecrypt(c, signature, 128, plain, &n, 1));
    EXPECT_EQ(0, memcmp(plain, data, 20));
    EXPECT_EQ(logins, CountOf(xctest::ReadFileText(log), "login: ")) << "no login forced";
    length = 0;
    EXPECT_EQ(0u, PinAvailable(g_key, 0, &length, out));
    CK_SESSION_INFO info;
    ASSERT_EQ(CKR_OK, g_q.f->C_GetSessionInfo(g_raw, &info));
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), info.state);
    EXPECT_EQ("", CallLog());
    EXPECT_EQ(0u, g_q.api.XC_DeleteContainer(c));
    ASSERT_NO_FATAL_FAILURE(restart(xctest::ConfigText("LOGFILE = xc_pin.log\r\nLOGLEVEL = 0\r\n")));
    DeleteFileA(log.c_str());
    ASSERT_NO_FATAL_FAILURE(Clean());
}

TEST(XcPinRealDialog, RowsWithTheRealDialogLibrary) {
    if (!RealChild()) {
        // The parent: the rows run in a copy of this program beside the
        // real Fennow, where Quessar binds it.
        const DWORD code = testcopy::RunTestInCopy(testcopy::SelfFolder(), L"test_xc_pin_real.exe",
                                                   L"XcPinRealDialog.*", L"XC_PIN_REAL_DIALOG", L"1", kRealRan);
        EXPECT_EQ(0u, code);
        return;
    }
    ASSERT_NO_FATAL_FAILURE(Start(xctest::ProgramFolder(), "xc_pin_real_store"));
    std::wstring wrong = reinterpret_cast<const wchar_t*>(XcMessageText(kXcMsgTriesLeft, Language()));
    wrong = wrong.substr(0, wrong.find(L"%d"));
    const struct {
        const wchar_t* name;
        std::vector<const char*> pins;  // null: Cancel in the PIN dialog
        std::vector<int> boxes;
        uint32_t rc;
        int triesAfter;
    } rows[] = {
        {L"right", {kUserPin}, {}, 0, dvsim::kFixtureTries},
        {L"wrong_retry_right", {kWrongPin, kUserPin}, {fennowtest::kIdMbRetry}, 0, dvsim::kFixtureTries},
        {L"cancel", {nullptr}, {}, 1, dvsim::kFixtureTries},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name, row.name + wcslen(row.name)));
        ASSERT_NO_FATAL_FAILURE(Clean());
        std::vector<std::wstring> texts;
        EXPECT_EQ(row.rc, RealRound(row.pins, row.boxes, row.name, &texts));
        ASSERT_EQ(row.boxes.size(), texts.size());
        for (const std::wstring& t : texts) {
            EXPECT_EQ(0u, t.find(wrong)) << std::string(t.begin(), t.end());
        }
        EXPECT_EQ(row.triesAfter, UserTries(0));
    }
    printf("%s\n", kRealRan);
}

}  // namespace
#endif
