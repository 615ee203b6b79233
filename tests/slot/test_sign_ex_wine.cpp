// Signing with confirmation on the key on Windows, against the virtual
// token through the HID shim and the real dialog library beside this
// program: Wine's own msxml3 classifies a table of documents (also from a
// thread already in the multithreaded apartment, whose COM keeps working);
// the table's entry 85 signs on profile C (RSA with SHA-256, SM2 with SM3,
// 4000 bytes in chunks, 1792 bytes with an empty last chunk) and on profile A
// (the host hashes the part before "<D>"), the UI robot pressing the key's
// button from the countdown, and
// OpenSSL verifies every signature over the full data while the key's
// screen log shows the "D" items; a reject, a time-out (the card's clock
// sped up), a refused confirmation and a short buffer give their codes
// with no countdown left open. Needs a running vtokend (VTOKEN_ADDR).
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "extui/resource.h"
#include "libs/alg/alg_lib.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/card/sign_data.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/dialogs/slot_sign_ex.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_keys.h"
#include "tests/extui/ui_robot.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/vt_crypto.h"
#include "tests/vtoken/oracle.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using vtoken::Bytes;
using ii_slot::kSignBadData;
using ii_slot::kSignCancelled;
using ii_slot::kSignTimedOut;

class StopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        SlotOpsStop();
        StopDeviceWindowThread(5000);
        CloseDevShareMutex();
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

const char kPin[] = "12345678";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?>" + body; }

// A token of the given profile with the good fixture (containers VT-RSA and,
// from 0x0200, VT-SM2). Both tokens of the program are added before the
// first enumeration (which later calls do not repeat). Open connects
// through the table, verifies the user PIN and holds the device lock.
struct Token {
    SlotFunctionList t{};
    std::string id;  // the server's slot
    std::string serial;
    uint32_t slot = 0;

    bool Add(const char* profile) {
        id = Ctl(std::string("add ") + profile);
        if (atoi(id.c_str()) <= 0 || Ctl("fixture " + id) != "ok" || Ctl("plug " + id) != "ok") {
            ADD_FAILURE() << "token " << id;
            return false;
        }
        serial = TokenSerial(atoi(id.c_str()));
        return !serial.empty();
    }
    bool Open() {
        t.version = SLOT_TABLE_VERSION;
        uint32_t ids[12] = {}, count = 0;
        if (GetSlotFunctionList(&t) != 0 || t.SlotList(ids, &count) != 0) {
            ADD_FAILURE() << "table";
            return false;
        }
        for (uint32_t i = 1; i <= 12 && slot == 0; ++i) {
            std::string path = SlotRecord(i)->path;
            std::transform(path.begin(), path.end(), path.begin(), ::tolower);
            if (!serial.empty() && path.find(serial) != std::string::npos) {
                slot = i;
            }
        }
        if (slot == 0 || t.SlotLock(slot) != 0 || t.SlotConnect(slot, 0) != 0) {
            ADD_FAILURE() << "slot " << slot << " serial " << serial;
            return false;
        }
        EXPECT_EQ(t.SlotVerifyPin(slot, 1, reinterpret_cast<const uint8_t*>(kPin), 8), 0u);
        Ctl("screens " + id);
        Ctl("prompts " + id);
        return true;
    }
    void Close() {
        if (slot != 0) {
            t.SlotUnlock(slot);
        }
    }
    // The public key of a pair: RSA modulus and exponent, or the SM2 point.
    Bytes Public(uint8_t c, uint32_t spec, Bytes* e) {
        RsaKeyRecord k{};
        EXPECT_EQ(t.ContainerReadPubKey(slot, c, spec, reinterpret_cast<struct RsaKeyRecord*>(&k)), 0u);
        e->assign(k.exponent, k.exponent + k.exponent_len);
        if (k.bits & TOKEN_SM2_BITS_FLAG) {
            e->clear();
            return Bytes(k.modulus + 4, k.modulus + 68);
        }
        return Bytes(k.modulus, k.modulus + k.bits / 8);
    }
};

// Calls fn with the robot ticking on this thread; when press is not null
// the robot waits for the countdown and presses the key's button that way.
// No countdown may be left once fn returns. Returns fn's result.
uint32_t WithCountdown(const std::string& id, const char* press, const std::function<uint32_t()>& fn,
                       bool* countdown_seen) {
    uirobot::Robot robot;
    HWND dlg = nullptr;
    *countdown_seen = false;
    if (press != nullptr) {
        robot.WaitDialog(IDC_COUNTDOWN_TEXT, &dlg)
            .Do("press", [&]() {
                *countdown_seen = true;
                Ctl("press " + id + " " + press);
            });
    } else {
        robot.Step("watch", [&]() {
            if (uirobot::FindThreadDialog(IDC_COUNTDOWN_TEXT) != nullptr) {
                *countdown_seen = true;
            }
            return false;
        });
    }
    uint32_t rc = robot.Run(fn, 30000);
    if (press != nullptr) {
        EXPECT_EQ(robot.Verdict(), "");
    }
    EXPECT_EQ(uirobot::FindThreadDialog(IDC_COUNTDOWN_TEXT), nullptr) << "a countdown was left open";
    return rc;
}

// Posted restarts of the countdown (WM_COMMAND 300) seen on this thread.
volatile bool g_restart_seen = false;
LRESULT CALLBACK RestartHook(int code, WPARAM wp, LPARAM lp) {
    const MSG* m = reinterpret_cast<const MSG*>(lp);
    if (code >= 0 && m != nullptr && m->message == WM_COMMAND && LOWORD(m->wParam) == 300) {
        g_restart_seen = true;
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

Token g_a, g_c;

class SignExWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveServer()) {
            return;
        }
        HidPlatformInstall(VtokenShimPlatform());
        ASSERT_EQ(SecureChannelSetMakerKey(vtoken::kTestMakerPublicKey, 64), 0u);
        ASSERT_EQ(OpenDevShareMutex(), 0u);
        ASSERT_TRUE(g_c.Add("C"));
        ASSERT_TRUE(g_a.Add("A"));
    }
};

// The "D" items as the key's screen log shows them.
const char kTransfer[] =
    "<R><H><M><c>Bank</c><v>QEV</v></M></H><D><TradeType>transfer</TradeType><M><c>To</c><v>Bob</v></M>"
    "<M><c>Amount</c><v>100.00</v></M></D></R>";

TEST_F(SignExWine, ClassificationOfDocuments) {
    if (!HaveServer()) {
        printf("no virtual token server: nothing to classify against\n");
        return;
    }
    Token& c = g_c;
    Token& a = g_a;
    ASSERT_TRUE(c.Open());
    const std::string ok = Doc(kTransfer);
    const std::string item = "<M><c>To</c><v>Bob</v></M>";
    const std::string gbk_text = Doc("<R><H></H><D><M><c>\xCA\xD5\xBF\xEE\xC8\xCB</c><v>\xD5\xC5\xC8\xFD</v></M></D></R>");
    const std::string utf8_text = Doc("<R><H></H><D><M><c>\xE6\x94\xB6\xE6\xAC\xBE\xE4\xBA\xBA</c><v>\xE5\xBC\xA0</v></M></D></R>");
    struct Case {
        const char* what;
        std::string data;
        uint32_t alg;
        const char* charset;
        uint32_t rc, type;
    };
    const std::vector<Case> cases = {
        {"valid", ok, 0x800C, nullptr, 0, 2},
        {"empty D", Doc("<R><H></H><D></D></R>"), 0x800C, nullptr, 0, 3},
        {"TradeType after M", Doc("<R><H></H><D>" + item + "<TradeType>x</TradeType></D></R>"), 0x800C, nullptr, 0, 3},
        {"two TradeTypes", Doc("<R><H></H><D><TradeType>x</TradeType><TradeType>y</TradeType>" + item + "</D></R>"),
         0x800F, nullptr, 0, 3},
        {"wrong root (SM3)", Doc("<T><H></H><D>" + item + "</D></T>"), 0x800F, nullptr, 0, 1},
        {"three children in R (SM3)", Doc("<R><H></H><D>" + item + "</D><X/></R>"), 0x800F, nullptr, 0, 1},
        {"wrong root (SHA-256)", Doc("<T><H></H><D>" + item + "</D></T>"), 0x800C, nullptr, 0, 3},
        {"pretty-printed", Doc("\r\n<R>\r\n  <H>\r\n  </H>\r\n  <D>\r\n    <M>\r\n      <c>To</c>\r\n      <v>Bob</v>\r\n    "
                               "</M>\r\n  </D>\r\n</R>\r\n"),
         0x800C, nullptr, 0, 2},
        {"UTF-8 with charset 0", utf8_text, 0x800F, "UTF-8", 0, 2},
        {"GBK with charset 1", gbk_text, 0x800F, "GBK", 0, 2},
        {"non-XML, SHA-256", "pay Bob 100", 0x800C, "UTF-8", 0, 3},
        {"non-XML, SM3", "pay Bob 100", 0x800F, nullptr, 0, 1},
        {"DOCTYPE with an external entity",
         Doc("<!DOCTYPE R [<!ENTITY e SYSTEM \"file:///C:/windows/win.ini\">]><R><H></H><D><M><c>To</c><v>&e;</v></M></D></R>"),
         0x800C, nullptr, kSignBadData, 0},
        {"65 KiB", Doc("<R><H></H><D>" + item + "</D></R>") + std::string(65 * 1024, ' '), 0x800F, nullptr,
         kSignBadData, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.charset != nullptr) {
            ASSERT_EQ(c.t.SlotSetCharset(c.slot, k.charset), 0u);
        }
        uint32_t type = 0;
        EXPECT_EQ(SlotParseSignData(c.slot, k.alg, reinterpret_cast<const uint8_t*>(k.data.data()),
                                    static_cast<uint32_t>(k.data.size()), &type),
                  k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(type, k.type);
        }
    }
    ASSERT_EQ(c.t.SlotSetCharset(c.slot, "UTF-8"), 0u);
    uint32_t type = 0;
    EXPECT_EQ(SlotParseSignData(0, 0x800C, reinterpret_cast<const uint8_t*>(ok.data()), 4, &type), 4u);
    EXPECT_EQ(SlotParseSignData(13, 0x800C, reinterpret_cast<const uint8_t*>(ok.data()), 4, &type), 4u);
    EXPECT_EQ(SlotParseSignData(c.slot, 0x800C, nullptr, 4, &type), 4u);
    EXPECT_EQ(SlotParseSignData(c.slot, 0x800C, reinterpret_cast<const uint8_t*>(ok.data()), 4, nullptr), 4u);

    // A caller already in the multithreaded apartment is served there and
    // its COM keeps working; a caller in no apartment is left in none.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(SlotParseSignData(c.slot, 0x800C, reinterpret_cast<const uint8_t*>(ok.data()),
                                static_cast<uint32_t>(ok.size()), &type),
              0u);
    EXPECT_EQ(type, 2u);
    IUnknown* probe = nullptr;
    const CLSID dom = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
    EXPECT_EQ(CoCreateInstance(dom, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&probe)),
              S_OK);
    if (probe != nullptr) probe->Release();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);  // still the caller's apartment
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(SlotParseSignData(c.slot, 0x800C, reinterpret_cast<const uint8_t*>(ok.data()),
                                static_cast<uint32_t>(ok.size()), &type),
              0u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // nothing left initialised
    CoUninitialize();

    // Older cards: "<D>" inside a CDATA section of the header is refused at
    // signing even though the document is valid.
    c.Close();
    ASSERT_TRUE(a.Open());
    const std::string cdata =
        Doc("<R><H><M><c>Note</c><v><![CDATA[<D>]]></v></M></H><D><M><c>To</c><v>Bob</v></M></D></R>");
    EXPECT_EQ(SlotParseSignData(a.slot, 0x800C, reinterpret_cast<const uint8_t*>(cdata.data()),
                                static_cast<uint32_t>(cdata.size()), &type),
              0u);
    EXPECT_EQ(type, 2u);
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    EXPECT_EQ(a.t.SlotSignHashExEntry(a.slot, 0, 2, 0x800C, reinterpret_cast<const uint8_t*>(cdata.data()),
                                      static_cast<uint32_t>(cdata.size()), sig, &n),
              kSignBadData);
    EXPECT_EQ(Ctl("prompts " + a.id), "");  // nothing reached the key's button
    a.Close();
}

// One signing through entry 85 with the robot pressing OK from the
// countdown, verified by OpenSSL over the full data.
void SignAndVerify(Token& tok, uint8_t c, uint32_t alg, const std::string& data, bool countdown_expected) {
    Bytes e;
    Bytes pub = tok.Public(c, 2, &e);
    const bool sm2 = e.empty();
    Bytes sig(256);
    uint32_t n = static_cast<uint32_t>(sig.size());
    bool seen = false;
    Ctl("policy " + tok.id + " manual");
    uint32_t rc = WithCountdown(tok.id, "ok",
                                [&]() {
                                    return tok.t.SlotSignHashExEntry(tok.slot, c, 2, alg,
                                                                     reinterpret_cast<const uint8_t*>(data.data()),
                                                                     static_cast<uint32_t>(data.size()), sig.data(), &n);
                                },
                                &seen);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(seen, countdown_expected);
    sig.resize(n);
    const Bytes msg = Text(data);
    if (sm2) {
        Bytes zm = vtoken::Sm2Z(pub, "1234567812345678");
        zm.insert(zm.end(), msg.begin(), msg.end());
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(vtoken::OracleSm2Verify(pub, vtoken::Digest("SM3", zm), sig));
    } else {
        ASSERT_EQ(sig.size(), pub.size());
        EXPECT_TRUE(vtoken::OracleRsaVerify(pub, e, alg == 0x800C ? "SHA256" : "SM3",
                                            vtoken::Digest(alg == 0x800C ? "SHA256" : "SM3", msg), sig));
    }
}

TEST_F(SignExWine, ConfirmedSigningOnNewerCards) {
    if (!HaveServer()) {
        printf("no virtual token server\n");
        return;
    }
    Token& c = g_c;
    ASSERT_TRUE(c.Open());
    const std::string doc = Doc(kTransfer);
    // RSA with SHA-256 and SM2 with SM3; the key shows the items.
    SignAndVerify(c, 0, 0x800C, doc, true);
    EXPECT_EQ(Ctl("screens " + c.id), "Bank: QEV|TradeType: transfer|To: Bob|Amount: 100.00|\n");
    SignAndVerify(c, 1, 0x800F, doc, true);
    EXPECT_EQ(Ctl("screens " + c.id), "Bank: QEV|TradeType: transfer|To: Bob|Amount: 100.00|\n");
    // A prompt 136 during the wait restarts the countdown.
    {
        g_restart_seen = false;
        HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, RestartHook, nullptr, GetCurrentThreadId());
        ASSERT_NE(hook, nullptr);
        Ctl("policy " + c.id + " manual");
        Ctl("prompts " + c.id);
        uirobot::Robot robot;
        HWND dlg = nullptr;
        std::string answer;
        robot.WaitDialog(IDC_COUNTDOWN_TEXT, &dlg)
            .Do("prompt 136", [&]() { answer = Ctl("prompt " + c.id + " 136"); })
            .Step("restart seen", []() { return g_restart_seen; })
            .Do("press", [&]() { Ctl("press " + c.id + " ok"); });
        Bytes sig(256);
        uint32_t n = static_cast<uint32_t>(sig.size());
        EXPECT_EQ(robot.Run(
                      [&]() {
                          return c.t.SlotSignHashExEntry(c.slot, 0, 2, 0x800C,
                                                         reinterpret_cast<const uint8_t*>(doc.data()),
                                                         static_cast<uint32_t>(doc.size()), sig.data(), &n);
                      },
                      30000),
                  0u);
        EXPECT_EQ(robot.Verdict(), "");
        EXPECT_EQ(answer, "ok");
        EXPECT_TRUE(g_restart_seen);
        UnhookWindowsHookEx(hook);
        EXPECT_EQ(Ctl("prompts " + c.id), "138 136 ");
        Ctl("screens " + c.id);
    }
    // 4000 bytes go in three commands; SM3 data that is not XML goes whole.
    std::string big = Doc("<R><H></H><D><M><c>Memo</c><v>" + std::string(3900, 'm') + "</v></M></D></R>");
    SignAndVerify(c, 0, 0x800C, big, true);
    SignAndVerify(c, 1, 0x800F, std::string(1793, 'p'), true);
    // Data of an RSA pair exactly one first chunk long: the last phase
    // carries no data, only its extended length.
    const std::string head = "<R><H></H><D><M><c>Memo</c><v>", tail = "</v></M></D></R>";
    const std::string exact = Doc(head + std::string(1792 - Doc(head + tail).size(), 'e') + tail);
    ASSERT_EQ(exact.size(), 1792u);
    SignAndVerify(c, 0, 0x800C, exact, true);
    Ctl("screens " + c.id);

    // Reject, time-out, refusal: each with its code and no countdown left.
    Bytes sig(256);
    uint32_t n = 0;
    bool seen = false;
    auto sign = [&]() {
        n = static_cast<uint32_t>(sig.size());
        return c.t.SlotSignHashExEntry(c.slot, 0, 2, 0x800C, reinterpret_cast<const uint8_t*>(doc.data()),
                                       static_cast<uint32_t>(doc.size()), sig.data(), &n);
    };
    Ctl("policy " + c.id + " manual");
    EXPECT_EQ(WithCountdown(c.id, "cancel", sign, &seen), kSignCancelled);
    EXPECT_TRUE(seen);
    Ctl("policy " + c.id + " manual");
    Ctl("clock " + c.id + " 200");  // the key's 120 s pass in 0.6 s
    EXPECT_EQ(WithCountdown(c.id, nullptr, sign, &seen), kSignTimedOut);
    Ctl("clock " + c.id + " 1");
    Ctl("fault " + c.id + " refuse 27013");  // 6985
    EXPECT_EQ(WithCountdown(c.id, nullptr, sign, &seen), kSignBadData);
    EXPECT_FALSE(seen);
    // A card that answers at once leaves no countdown behind.
    Ctl("policy " + c.id + " auto-ok 0");
    EXPECT_EQ(WithCountdown(c.id, nullptr, sign, &seen), 0u);
    Ctl("prompts " + c.id);

    // A short buffer: the needed length, nothing asked of the key.
    uint8_t small[100];
    n = sizeof small;
    EXPECT_EQ(c.t.SlotSignHashExEntry(c.slot, 0, 2, 0x800C, reinterpret_cast<const uint8_t*>(doc.data()),
                                      static_cast<uint32_t>(doc.size()), small, &n),
              SLOT_RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(Ctl("prompts " + c.id), "");
    // Bad arguments and data that cannot be confirmed.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(doc.data());
    const uint32_t len = static_cast<uint32_t>(doc.size());
    n = 256;
    EXPECT_EQ(SlotSignHashEx(0, 0, 2, 0x800C, d, len, sig.data(), &n), 4u);
    EXPECT_EQ(SlotSignHashEx(13, 0, 2, 0x800C, d, len, sig.data(), &n), 4u);
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x8004, d, len, sig.data(), &n), 4u);
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x800C, nullptr, len, sig.data(), &n), 4u);
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x800C, d, len, nullptr, &n), 4u);
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x800C, d, len, sig.data(), nullptr), 4u);
    EXPECT_EQ(SlotSignHashEx(c.slot, 1, 1, 0x800F, d, len, sig.data(), &n), 21u);  // VT-SM2 has no exchange pair
    const std::string empty_d = Doc("<R><H></H><D></D></R>");
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x800C, reinterpret_cast<const uint8_t*>(empty_d.data()),
                             static_cast<uint32_t>(empty_d.size()), sig.data(), &n),
              kSignBadData);
    const std::string plain = "pay Bob 100";
    EXPECT_EQ(SlotSignHashEx(c.slot, 0, 2, 0x800C, reinterpret_cast<const uint8_t*>(plain.data()),
                             static_cast<uint32_t>(plain.size()), sig.data(), &n),
              kSignBadData);
    EXPECT_EQ(Ctl("prompts " + c.id), "");
    c.Close();
}

TEST_F(SignExWine, ConfirmedSigningOnOlderCardsHashesThePrefix) {
    if (!HaveServer()) {
        printf("no virtual token server\n");
        return;
    }
    Token& a = g_a;
    ASSERT_TRUE(a.Open());
    // "<D>" at offset 100: the host hashes 64 bytes, the key shows the rest
    // from "<D>" on.
    std::string head = "<?xml version=\"1.0\"?><R><H><M><c>Bank</c><v>";
    std::string rest = "</v></M></H><D><M><c>To</c><v>Bob</v></M><M><c>Amount</c><v>7</v></M></D></R>";
    std::string doc = head + std::string(100 - head.size() - 12, 'q') + rest;
    ASSERT_EQ(doc.find("<D>"), 100u);
    Ctl("prompts " + a.id);
    SignAndVerify(a, 0, 0x800C, doc, true);
    EXPECT_EQ(Ctl("screens " + a.id), "To: Bob|Amount: 7|\n");
    EXPECT_EQ(Ctl("prompts " + a.id), "135 ");
    Bytes sig(256);
    uint32_t n = 256;
    EXPECT_EQ(SlotSignHashEx(a.slot, 0, 2, 0x800F, reinterpret_cast<const uint8_t*>(doc.data()),
                             static_cast<uint32_t>(doc.size()), sig.data(), &n),
              4u);
    a.Close();
}

}  // namespace
