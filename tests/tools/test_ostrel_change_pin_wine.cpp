// The token manager's change-PIN flows, driven from outside: the tool runs
// as its own process in an install folder with a key of each generation
// (a V1.0 stand-in token through Quessar, a V2.0 stand-in key, an II key
// of the lane's virtual-token server), and the test types into the real
// change-PIN dialog of the dialog library in the tool's process (WM_CHAR
// into its edits, OK pressed) and reads the message boxes the flow shows.
// Whether a new PIN works is asked of the key itself, from this process:
// C_Login through Quessar, the V2.0 stand-in's change-PIN entry from the
// new PIN to itself, a PIN verification through the II library.
//
// Two starts of the tool:
//   - the change-PIN button on each generation's key: a second request for
//     the same key while its dialog is up is dropped (one dialog); a wrong
//     old PIN with 3 tries left shows "Pin error! Retry number:3" and the
//     dialog again; a weak new PIN gets the weak-PIN message and the dialog
//     again; the right old PIN shows "Change pin succeed!" (V1.0: also
//     when the token library first asks for the set again) and the new PIN
//     works; a blocked PIN shows "Pin has been locked!" and the flow ends;
//     the tool ends cleanly while a flow shows its message box;
//   - the forced first change: an II key whose PIN is still the issued one
//     gets the first-change dialog at start; after the change the stand-in
//     registrar got "WM_MESSAGE_DEFAULT_PIN_CHANGED" with wParam 4 and
//     lParam 0 exactly once, and the keys are read again, which registers
//     the key's RSA certificates (as the key gives them) in the current
//     user's "MY" store under the II provider, none before; a V1.0 key whose
//     set fails (a fault of the token API stand-in) shows "Change pin
//     failed!", sends no notice and shows the dialog again; unplugging the
//     key then closes the dialog and ends the flow; a first change whose
//     success message is up as the tool is told to end is still told to
//     the registrar.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "extui/resource.h"
#include "extui/ui_text.h"
#include "ii/slot/slot_api.h"
#include "legacy/p11/pkcs11.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/extui/ui_robot.h"
#include "tests/slot/registrar_standin.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/cert_registration.h"
#include "tools/common/dvcsp_api.h"
#include "tools/dlgbase/dlgbase_res.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

using ostreltest::InstallFolder;
using ostreltest::Tool;
using Lines = std::vector<std::string>;

namespace {

using ostreltest::ToolTexts;
using ostreltest::ToolText;

const char kIIPin[] = "12345678";          // the II fixtures' user PIN
const char kOlderPin[] = DVSIM_USER_PIN;   // the V1.0 and V2.0 stand-ins' user PIN
const char kPkcsApplication[] = "DalvernPKCSV3";
const DWORD kWaitMs = 15000;
const uint32_t kV1Bit = 0x80000000u, kV2Bit = 0x40000000u, kIIBit = 0x20000000u;

#ifdef _WIN64
const char kSuffix[] = "_64";
#else
const char kSuffix[] = "";
#endif

// The dialog library's own rule message (its text table, the tool's
// language).
std::string DialogLibraryText(uint32_t id) {
    const char16_t* text = GetUiText(ToolTexts().language, id);
    return text != nullptr ? remoteui::Utf8(reinterpret_cast<const wchar_t*>(text)) : std::string();
}
const uint32_t kDialogWeakPinText = 14;

// ---- The test build's record ---------------------------------------------

size_t CountStarting(const Lines& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.compare(0, prefix.size(), prefix) == 0;
    }));
}

// The last line that starts with prefix; "" when none does.
std::string LastStarting(const Lines& lines, const std::string& prefix) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) return *it;
    }
    return std::string();
}

std::string Show(const Lines& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n  " + l;
    return out;
}

// ---- The keys, asked from this process -----------------------------------

// Quessar of the folder over the folder's token store.
CK_FUNCTION_LIST* Quessar(const InstallFolder& folder) {
    static CK_FUNCTION_LIST* list = nullptr;
    if (list == nullptr) {
        SetEnvironmentVariableA("DVSIM_STORE", folder.TokenStore().c_str());
        const std::string api = folder.Dir() + "DVTokenAPI_rvlt" + kSuffix + ".dll";
        HMODULE dll = LoadLibraryExA(api.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr
                          ? LoadLibraryExA(folder.QuessarPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)
                          : nullptr;
        auto get = dll == nullptr ? nullptr
                                  : reinterpret_cast<CK_C_GetFunctionList>(
                                        reinterpret_cast<void (*)()>(GetProcAddress(dll, "C_GetFunctionList")));
        if (get == nullptr || get(&list) != CKR_OK) list = nullptr;
    }
    return list;
}

// C_Login of the user with pin on the V1.0 token with serial: its result.
CK_RV V1Login(const InstallFolder& folder, const std::string& serial, const char* pin) {
    CK_FUNCTION_LIST* f = Quessar(folder);
    if (f == nullptr) return CKR_GENERAL_ERROR;
    f->C_Initialize(nullptr);
    CK_RV rv = CKR_TOKEN_NOT_PRESENT;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
        for (CK_ULONG i = 0; i < count && i < 8; ++i) {
            CK_TOKEN_INFO info;
            if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK ||
                memcmp(info.serialNumber, serial.data(), std::min<size_t>(serial.size(), 16)) != 0) {
                continue;
            }
            CK_SESSION_HANDLE session = 0;
            rv = f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
            if (rv == CKR_OK) {
                rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                static_cast<CK_ULONG>(strlen(pin)));
                f->C_Logout(session);
                f->C_CloseSession(session);
            }
        }
    }
    f->C_Finalize(nullptr);
    return rv;
}

// The V2.0 stand-in's change-PIN entry from pin to pin itself on slot: 0
// when pin is the stored one.
uint32_t V2PinWorks(const InstallFolder& folder, uint32_t slot, const char* pin) {
    static DvcspFunctionList table;
    static bool bound = false;
    if (!bound) {
        SetEnvironmentVariableA("DVCSP_STORE", folder.CspStore().c_str());
        HMODULE dll =
            LoadLibraryExA((folder.Dir() + DVCSP_LIBRARY_NAME).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        auto get = dll == nullptr ? nullptr
                                  : reinterpret_cast<DvcspGetFunctionListFn>(
                                        reinterpret_cast<void*>(GetProcAddress(dll, "GetSlotFunctionList")));
        static DvcspFunctionBlock block;
        memset(&block, 0, sizeof block);
        bound = get != nullptr && get(&block) == 0;
        memcpy(&table, &block, sizeof table);
        bound = bound && table.ChangePin != nullptr;
    }
    if (!bound) return 0xFFFFFFFFu;
    const uint32_t len = static_cast<uint32_t>(strlen(pin));
    const auto* bytes = reinterpret_cast<const uint8_t*>(pin);
    return table.ChangePin(slot, DVCSP_PIN_USER, bytes, len, bytes, len, DVCSP_CHANGE_PIN_TAIL);
}

// A PIN verification on the II key with serial through the II library; its
// result (0 when the PIN is right).
uint32_t IIVerify(const InstallFolder& folder, const std::string& serial, const char* pin) {
    const SlotFunctionList* t = ostreltest::IiPeer(folder);
    if (t == nullptr) return 0xFFFFFFFFu;
    uint32_t rc = 0xFFFFFFFEu;
    remoteui::WaitUntil(
        [&] {
            uint32_t ids[SLOT_COUNT], n = SLOT_COUNT;
            if (t->SlotList(ids, &n) != 0 || t->SlotLock(0) != 0) return false;
            for (uint32_t i = 0; i < n && i < SLOT_COUNT; ++i) {
                SlotInfo si = {};
                if (t->SlotConnect(ids[i], 0) == 0 && t->SlotGetInfo(ids[i], reinterpret_cast<uint8_t*>(&si)) == 0 &&
                    _stricmp(si.serial, serial.c_str()) == 0) {
                    rc = t->SlotVerifyPin(ids[i], 1, reinterpret_cast<const uint8_t*>(pin),
                                          static_cast<uint32_t>(strlen(pin)));
                }
            }
            t->SlotUnlock(0);
            return rc != 0xFFFFFFFEu;
        },
        5000);
    return rc;
}

// The certificate of the container with the key spec on the II key with
// serial, as the key gives it; empty when it cannot be read.
std::vector<uint8_t> IICardCert(const InstallFolder& folder, const std::string& serial, const char* container,
                                uint32_t spec) {
    std::vector<uint8_t> out;
    const SlotFunctionList* t = ostreltest::IiPeer(folder);
    uint32_t ids[SLOT_COUNT], n = SLOT_COUNT;
    if (t == nullptr || t->SlotList(ids, &n) != 0 || t->SlotLock(0) != 0) return out;
    for (uint32_t i = 0; i < n && i < SLOT_COUNT && out.empty(); ++i) {
        SlotInfo si = {};
        uint8_t index = 0xFF;
        uint32_t len = 0;
        if (t->SlotConnect(ids[i], 0) != 0 || t->SlotGetInfo(ids[i], reinterpret_cast<uint8_t*>(&si)) != 0 ||
            _stricmp(si.serial, serial.c_str()) != 0 || t->ContainerFind(ids[i], container, &index) != 0 ||
            t->ContainerReadCert(ids[i], index, spec, nullptr, &len) != 0 || len == 0) {
            continue;
        }
        out.resize(len);
        if (t->ContainerReadCert(ids[i], index, spec, out.data(), &len) != 0 || len > out.size()) {
            out.clear();
        } else {
            out.resize(len);
        }
    }
    t->SlotUnlock(0);
    return out;
}

// ---- The current user's "MY" store ---------------------------------------

struct Registration {
    std::string container;
    DWORD spec;
    std::vector<uint8_t> der;
};

// The II provider's registrations in "MY" (PROV_RSA_FULL), by container
// and key spec.
std::vector<Registration> IIRegistrations() {
    std::vector<Registration> out;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return out;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        DWORD len = 0;
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) continue;
        std::vector<uint8_t> buf(len);
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) continue;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
        if (info->pwszProvName == nullptr || info->pwszContainerName == nullptr ||
            remoteui::Utf8(info->pwszProvName) != II_PROVIDER_NAME || info->dwProvType != PROV_RSA_FULL) {
            continue;
        }
        out.push_back({remoteui::Utf8(info->pwszContainerName), info->dwKeySpec,
                       std::vector<uint8_t>(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded)});
    }
    CertCloseStore(store, 0);
    std::sort(out.begin(), out.end(), [](const Registration& a, const Registration& b) {
        return a.container != b.container ? a.container < b.container : a.spec < b.spec;
    });
    return out;
}

std::string Show(const std::vector<Registration>& entries) {
    std::string out;
    for (const Registration& e : entries) {
        out += "\n  " + e.container + " " + std::to_string(e.spec) + " (" + std::to_string(e.der.size()) + " bytes)";
    }
    return out;
}

bool ClearIIRegistrations() {
    return DeleteProviderCertificates(1, nullptr, II_PROVIDER_NAME) == 0 &&
           DeleteProviderCertificates(2, nullptr, II_PROVIDER_NAME) == 0;
}

// ---- The tool's windows ---------------------------------------------------

struct CountState {
    DWORD pid;
    int count;
};

BOOL CALLBACK CountPinDialog(HWND w, LPARAM lp) {
    auto* s = reinterpret_cast<CountState*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == s->pid && IsWindowVisible(w) && GetDlgItem(w, IDC_NEW_PIN) != nullptr) ++s->count;
    return TRUE;
}

// The tool's visible change-PIN dialogs.
int CountPinDialogs(DWORD pid) {
    CountState state = {pid, 0};
    EnumWindows(CountPinDialog, reinterpret_cast<LPARAM>(&state));
    return state.count;
}

struct OtherState {
    DWORD pid;
    HWND except;
    HWND found;
};

BOOL CALLBACK FindOtherPinDialog(HWND w, LPARAM lp) {
    auto* s = reinterpret_cast<OtherState*>(lp);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == s->pid && w != s->except && IsWindowVisible(w) && GetDlgItem(w, IDC_NEW_PIN) != nullptr) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// A visible change-PIN dialog of the tool other than except; null when none.
HWND OtherPinDialog(DWORD pid, HWND except) {
    OtherState state = {pid, except, nullptr};
    EnumWindows(FindOtherPinDialog, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

class OstrelChangePin : public ostreltest::ToolTest {
protected:
    static void SetUpTestSuite() { MakeFolder("pin"); }

    void SetUp() override {
        ToolTest::SetUp();
        m_end_ms = 8000;
        m_record = s_folder.Dir() + "record.txt";
        DeleteFileA(m_record.c_str());
    }
    void TearDown() override {
        ToolTest::TearDown();
        if (m_clear_registrations) {
            EXPECT_TRUE(ClearIIRegistrations());
        }
    }

    bool DvTokenCtl(const std::string& args) {
        std::string out;
        return ostreltest::RunCapture("dvtokenctl.exe", "--store \"" + s_folder.TokenStore() + "\" " + args,
                                      s_folder.ToolEnv(), 30000, &out);
    }
    void Start() { ASSERT_NE(ToolTest::Start({{"OSTREL_TEST_RECORD", m_record}}), nullptr); }
    // The root item whose data has the bit, waited for.
    HTREEITEM WaitKey(uint32_t bit) {
        HWND tree = GetDlgItem(m_main, IDC_OSTREL_TREE);
        HTREEITEM found = nullptr;
        remoteui::WaitUntil(
            [&] {
                std::vector<remoteui::TreeItem> items;
                std::string error;
                if (!remoteui::ReadTree(tree, &items, &error)) return false;
                for (const remoteui::TreeItem& item : items) {
                    if ((item.data & bit) != 0) found = item.handle;
                }
                return found != nullptr;
            },
            kWaitMs);
        return found;
    }
    void Select(HTREEITEM item) {
        DWORD_PTR ignored = 0;
        ASSERT_NE(SendMessageTimeoutW(GetDlgItem(m_main, IDC_OSTREL_TREE), TVM_SELECTITEM, TVGN_CARET,
                                      reinterpret_cast<LPARAM>(item), SMTO_ABORTIFHUNG, 5000, &ignored),
                  0);
    }
    HWND WaitDialog() { return remoteui::WaitProcessWindow(m_tool.pid, IDC_NEW_PIN, true, kWaitMs); }
    // Types the three PINs into the dialog and presses OK; true when the
    // dialog went.
    bool Enter(HWND dialog, const char* old_pin, const char* new_pin) {
        uirobot::TypeChars(GetDlgItem(dialog, IDC_OLD_PIN), old_pin);
        uirobot::TypeChars(GetDlgItem(dialog, IDC_NEW_PIN), new_pin);
        uirobot::TypeChars(GetDlgItem(dialog, IDC_CONFIRM_PIN), new_pin);
        uirobot::PressButton(dialog, IDC_OK);
        return remoteui::WaitUntil([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, kWaitMs);
    }
    // The text of the next message box of the tool (the skinned box and the
    // dialog library's have the same text and OK ids), after which its OK
    // is pressed; "" when none came.
    std::string TakeMessage() {
        HWND box = remoteui::WaitProcessWindow(m_tool.pid, IDC_SKIN_MB_OK, true, kWaitMs);
        if (box == nullptr) return std::string();
        const std::string text = remoteui::Utf8(remoteui::RemoteText(GetDlgItem(box, IDC_SKIN_MB_TEXT)));
        uirobot::PressButton(box, IDC_SKIN_MB_OK);
        remoteui::WaitUntil([&] { return !IsWindow(box); }, kWaitMs);
        return text;
    }
    // Selects the key whose item data has bit and presses the change-PIN
    // button; the dialog of that key's flow (version v), or null. Every
    // refresh selects the key it added last, and one may come between the
    // selection and the press (a monitor's event after a store change): a
    // dialog of another key is cancelled and the key selected again.
    HWND OpenFor(uint32_t bit, const std::string& v) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const size_t before = CountStarting(wintest::ReadLines(m_record), "pinflow-dialog");
            Select(WaitKey(bit));
            uirobot::PressButton(m_main, IDC_OSTREL_CHANGE_PIN);
            HWND dialog = WaitDialog();
            Lines record;
            if (dialog == nullptr || !WaitRecord("pinflow-dialog", before + 1, &record)) return nullptr;
            if (LastStarting(record, "pinflow-dialog").compare(0, 16 + v.size(), "pinflow-dialog " + v + " ") == 0) {
                return dialog;
            }
            uirobot::PressButton(dialog, IDC_CANCEL);
            if (!remoteui::WaitUntil([&] { return CountPinDialogs(m_tool.pid) == 0; }, kWaitMs)) return nullptr;
        }
        return nullptr;
    }
    // Presses the change-PIN button again for the key of version v whose
    // dialog (first) is up: true when the request was dropped as taken. A
    // refresh between the selection and the press makes the press another
    // key's request: that key's dialog is cancelled and the key selected
    // again.
    bool RequestAgain(uint32_t bit, const std::string& v, HWND first, Lines* record) {
        const std::string dropped = "pinflow-drop " + v + " taken";
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Lines now = wintest::ReadLines(m_record);
            const size_t drops = CountStarting(now, dropped);
            const size_t dialogs = CountStarting(now, "pinflow-dialog");
            Select(WaitKey(bit));
            uirobot::PressButton(m_main, IDC_OSTREL_CHANGE_PIN);
            remoteui::WaitUntil(
                [&] {
                    *record = wintest::ReadLines(m_record);
                    return CountStarting(*record, dropped) > drops ||
                           CountStarting(*record, "pinflow-dialog") > dialogs;
                },
                kWaitMs);
            if (CountStarting(*record, dropped) > drops) return true;
            HWND other = nullptr;
            remoteui::WaitUntil(
                [&] {
                    other = OtherPinDialog(m_tool.pid, first);
                    return other != nullptr;
                },
                kWaitMs);
            if (other == nullptr) return false;
            uirobot::PressButton(other, IDC_CANCEL);
            if (!remoteui::WaitUntil([&] { return CountPinDialogs(m_tool.pid) == 1; }, kWaitMs)) return false;
        }
        return false;
    }
    bool WaitRecord(const std::string& prefix, size_t count, Lines* record) {
        return remoteui::WaitUntil(
            [&] {
                *record = wintest::ReadLines(m_record);
                return CountStarting(*record, prefix) >= count;
            },
            kWaitMs);
    }

    bool m_clear_registrations = false;
    std::string m_record;
};

TEST_F(OstrelChangePin, ChangeOnEachGeneration) {
    OSTREL_NEED_SERVER();
    std::string error;
    const std::string v1_serial = "0123456789ABCDEF";
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, v1_serial, true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 0, "DVToken", false));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2PIN0001", "AutoRunKey", 0x400));
    const int ii = AddII("PA");
    ASSERT_TRUE(ostreltest::IiPlug(ii, true));
    const std::string ii_serial = TokenSerial(ii);

    const struct Row {
        uint32_t version;
        uint32_t bit;
        const char* old_pin;
        const char* wrong_pin;
        const char* weak_pin;
        const char* new_pin;
        const char* after_pin;  // typed as the new PIN while the PIN is blocked
        std::function<bool(int, const char*)> tries;  // tries left, with the key's PIN now
        std::function<bool(const char*)> works;
    } rows[] = {
        {4, kIIBit, kIIPin, "87654321", "abcdef1!", "Qw3rty9!", "Zx8vbn2?",
         [&](int n, const char*) {
             return ostreltest::IiCtl("tries " + std::to_string(ii) + " 1 " + std::to_string(n)) == "ok";
         },
         [&](const char* pin) { return IIVerify(s_folder, ii_serial, pin) == 0; }},
        {1, kV1Bit, kOlderPin, "99887766", "12345678", "k3m9p2x7", "x7k3m9p2",
         [&](int n, const char*) {
             return DvTokenCtl("tries 0 " + std::string(kPkcsApplication) + " user " + std::to_string(n));
         },
         [&](const char* pin) { return V1Login(s_folder, v1_serial, pin) == CKR_OK; }},
        {2, kV2Bit, kOlderPin, "99887766", "12345678", "k3m9p2x7", "x7k3m9p2",
         [&](int n, const char* pin) {
             return ostreltest::V2Ctl(s_folder, "pin 1 " + std::string(pin) + " " + std::to_string(n));
         },
         [&](const char* pin) { return V2PinWorks(s_folder, 1, pin) == 0; }},
    };

    Start();
    for (const Row& row : rows) {
        SCOPED_TRACE("KeyVersion " + std::to_string(row.version));
        const std::string v = std::to_string(row.version);
        ASSERT_NE(WaitKey(row.bit), nullptr);
        ASSERT_TRUE(row.tries(4, row.old_pin));
        HWND dialog = OpenFor(row.bit, v);
        ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));

        // A second request for the key while its dialog is up: dropped.
        Lines record;
        ASSERT_TRUE(RequestAgain(row.bit, v, dialog, &record)) << Show(record);
        EXPECT_EQ(CountPinDialogs(m_tool.pid), 1);

        // A wrong old PIN with 3 tries left after it.
        ASSERT_TRUE(Enter(dialog, row.wrong_pin, row.new_pin));
        EXPECT_EQ(TakeMessage(), ToolText(kTextPinError, 3));
        // A weak new PIN: the rule message, then the dialog again.
        dialog = WaitDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(Enter(dialog, row.old_pin, row.weak_pin));
        EXPECT_EQ(TakeMessage(), DialogLibraryText(kDialogWeakPinText));
        // The right old PIN. (V1.0: the token library first answers the
        // set with 0x80600D2D, after which the call is made again.)
        dialog = WaitDialog();
        ASSERT_NE(dialog, nullptr);
        if (row.version == 1) {
            ASSERT_TRUE(DvTokenCtl("fail 0 1 0x80600D2D"));
        }
        ASSERT_TRUE(Enter(dialog, row.old_pin, row.new_pin));
        EXPECT_EQ(TakeMessage(), ToolText(kTextChangeSucceeded));
        ASSERT_TRUE(WaitRecord("pinflow-exit " + v + " over", 1, &record)) << Show(record);
        EXPECT_EQ(CountStarting(record, "pinflow-notice"), 0u) << Show(record);
        EXPECT_TRUE(row.works(row.new_pin));

        // A blocked PIN: the message, and the flow ends. (A refresh after
        // the change may have selected another key.)
        ASSERT_TRUE(row.tries(0, row.new_pin));
        dialog = OpenFor(row.bit, v);
        ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));
        ASSERT_TRUE(Enter(dialog, row.new_pin, row.after_pin));
        EXPECT_EQ(TakeMessage(), ToolText(kTextPinLocked));
        ASSERT_TRUE(WaitRecord("pinflow-exit " + v + " over", 2, &record)) << Show(record);
        EXPECT_EQ(CountPinDialogs(m_tool.pid), 0);
    }

    // The tool told to end while a flow shows its message box: the box is
    // closed, the flow ends before the tool does, and the tool ends
    // cleanly.
    HWND dialog = OpenFor(kIIBit, "4");
    ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));
    const size_t ended_before = CountStarting(wintest::ReadLines(m_record), "pinflow-exit 4 over");
    ASSERT_TRUE(Enter(dialog, rows[0].new_pin, rows[0].after_pin));
    ASSERT_NE(remoteui::WaitProcessWindow(m_tool.pid, IDC_SKIN_MB_OK, true, kWaitMs), nullptr);
    std::string note;
    EXPECT_EQ(ostreltest::EndTool(&m_tool, 8000, &note), 0);
    EXPECT_EQ(note, "");
    const Lines record = wintest::ReadLines(m_record);
    EXPECT_EQ(CountStarting(record, "pinflow-exit 4 over"), ended_before + 1) << Show(record);
}

TEST_F(OstrelChangePin, FirstChange) {
    OSTREL_NEED_SERVER();
    std::string error;
    const int ii = AddII("PB");
    ASSERT_TRUE(ostreltest::IiPinUnchanged(ii, kIIPin));
    ASSERT_TRUE(ostreltest::IiPlug(ii, true));
    const std::string ii_serial = TokenSerial(ii);
    const std::string v1_serial = "FEDCBA9876543210";
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 1, v1_serial, true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 1, "DVToken", true));
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 1, false));
    registrartest::Registrar registrar(0);
    ASSERT_NE(registrar.hwnd(), nullptr);
    ASSERT_TRUE(ClearIIRegistrations());
    m_clear_registrations = true;

    // The II key asks for its first change as the tool starts; its
    // certificates are not registered while its PIN is the issued one.
    Start();
    HWND dialog = WaitDialog();
    ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));
    EXPECT_TRUE(IIRegistrations().empty()) << Show(IIRegistrations());
    ASSERT_TRUE(Enter(dialog, kIIPin, "Qw3rty9!"));
    EXPECT_EQ(TakeMessage(), ToolText(kTextChangeSucceeded));
    EXPECT_TRUE(
        remoteui::WaitUntil([&] { return registrar.Send(registrartest::kPeerNotices) >= 1; }, kWaitMs));
    // The notice goes before the refresh the worker asks for.
    Lines record;
    ASSERT_TRUE(WaitRecord("pinflow-exit 4 first-changed", 1, &record)) << Show(record);
    // The refresh the worker asks for may be done already when the record
    // is read: it is a "fresh" line after the flow's end.
    ASSERT_TRUE(remoteui::WaitUntil(
        [&] {
            record = wintest::ReadLines(m_record);
            auto exit = std::find_if(record.begin(), record.end(), [](const std::string& l) {
                return l.compare(0, 28, "pinflow-exit 4 first-changed") == 0;
            });
            return exit != record.end() && std::any_of(exit, record.end(), [](const std::string& l) {
                       return l.compare(0, 5, "fresh") == 0;
                   });
        },
        kWaitMs))
        << Show(record);
    EXPECT_EQ(registrar.Send(registrartest::kPeerNotices), 1);
    EXPECT_EQ(registrar.Send(registrartest::kPeerLastNoticeW), 4);
    EXPECT_EQ(registrar.Send(registrartest::kPeerLastNoticeL), 0);
    EXPECT_EQ(IIVerify(s_folder, ii_serial, "Qw3rty9!"), 0u);
    // The refresh registered the key's RSA pairs (signature and exchange of
    // PB-RSA) as the key gives them; the SM2 pair is not registered.
    const std::vector<uint8_t> sig = IICardCert(s_folder, ii_serial, "PB-RSA", 2);
    const std::vector<uint8_t> exch = IICardCert(s_folder, ii_serial, "PB-RSA", 1);
    ASSERT_FALSE(sig.empty());
    ASSERT_FALSE(exch.empty());
    std::vector<Registration> registered;
    EXPECT_TRUE(remoteui::WaitUntil(
        [&] {
            registered = IIRegistrations();
            return registered.size() >= 2;
        },
        kWaitMs))
        << Show(registered);
    ASSERT_EQ(registered.size(), 2u) << Show(registered);
    EXPECT_EQ(registered[0].container, "PB-RSA");
    EXPECT_EQ(registered[0].spec, 1u);
    EXPECT_TRUE(registered[0].der == exch);
    EXPECT_EQ(registered[1].container, "PB-RSA");
    EXPECT_EQ(registered[1].spec, 2u);
    EXPECT_TRUE(registered[1].der == sig);

    // A V1.0 key whose PIN is still the issued one plugged: its first
    // change; the set fails, so no notice and the dialog again.
    // (The stand-in tells the tool of the plug through Quessar's broadcast;
    // the refresh button makes the test independent of its delivery.)
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 1, true));
    uirobot::PressButton(m_main, IDC_OSTREL_REFRESH);
    dialog = WaitDialog();
    ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));
    ASSERT_TRUE(DvTokenCtl("fail 1 1 0x80616581"));
    ASSERT_TRUE(Enter(dialog, kOlderPin, "k3m9p2x7"));
    EXPECT_EQ(TakeMessage(), ToolText(kTextChangeFailedV1));
    dialog = WaitDialog();
    ASSERT_NE(dialog, nullptr);
    record = wintest::ReadLines(m_record);
    EXPECT_EQ(CountStarting(record, "pinflow-set 1 failed"), 1u) << Show(record);
    EXPECT_EQ(CountStarting(record, "pinflow-notice 1"), 0u) << Show(record);
    EXPECT_EQ(V1Login(s_folder, v1_serial, kOlderPin), CKR_OK);

    // The key goes while its dialog is up: the dialog closes, the flow ends.
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 1, false));
    uirobot::PressButton(m_main, IDC_OSTREL_REFRESH);
    EXPECT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(dialog); }, kWaitMs));
    ASSERT_TRUE(WaitRecord("pinflow-exit 1 over", 1, &record)) << Show(record);
    EXPECT_EQ(CountPinDialogs(m_tool.pid), 0);
    EXPECT_EQ(registrar.Send(registrartest::kPeerNotices), 1);

    // The tool told to end while the success message of a first change is
    // up: the key's PIN is changed, so the registrar is told all the same.
    const int other = AddII("PC");
    ASSERT_TRUE(ostreltest::IiPinUnchanged(other, kIIPin));
    ASSERT_TRUE(ostreltest::IiPlug(other, true));
    uirobot::PressButton(m_main, IDC_OSTREL_REFRESH);
    dialog = WaitDialog();
    ASSERT_NE(dialog, nullptr) << Show(wintest::ReadLines(m_record));
    ASSERT_TRUE(Enter(dialog, kIIPin, "Qw3rty9!"));
    ASSERT_NE(remoteui::WaitProcessWindow(m_tool.pid, IDC_SKIN_MB_OK, true, kWaitMs), nullptr);
    std::string note;
    EXPECT_EQ(ostreltest::EndTool(&m_tool, 8000, &note), 0);
    EXPECT_EQ(note, "");
    EXPECT_TRUE(
        remoteui::WaitUntil([&] { return registrar.Send(registrartest::kPeerNotices) >= 2; }, kWaitMs));
    EXPECT_EQ(registrar.Send(registrartest::kPeerNotices), 2);
    EXPECT_EQ(registrar.Send(registrartest::kPeerLastNoticeW), 4);
    EXPECT_EQ(IIVerify(s_folder, TokenSerial(other), "Qw3rty9!"), 0u);
}

}  // namespace
