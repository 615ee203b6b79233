// The token manager's test harness itself: the install folder holds fresh
// copies (never links) under the names the tool loads; a program started
// there gets the folder's variables and the language's locale and ends on
// the exit command (or is terminated, with a note, when it has no main
// dialog); a V1.0 key made by the harness reads back through Quessar with
// its label, serial, first-change flag and certificate objects; V2.0 keys
// through their control program; II keys of the lane's server.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/ostrel_harness.h"

using ostreltest::InstallFolder;
using ostreltest::Tool;

namespace {

#if defined(_WIN64)
// On 64-bit builds the harness's DLL names carry this suffix, so "Quessar" becomes
// "Quessar_64.dll"; on 32-bit builds it is empty and the plain names are used.
const char* const kSfx = "_64";
#else
const char* const kSfx = "";
#endif

// Returns the file's hard-link count, or 0 if it cannot be opened or queried, and writes its
// 64-bit file index. Access 0 with every share flag only queries metadata, so it still works while
// another process holds the file open. On failure, info stays zeroed, so the index is 0.
DWORD Links(const std::string& path, uint64_t* index) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info = {};
    bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return ok ? info.nNumberOfLinks : 0;
}

// A copy counts as fresh when it has exactly one link and a file index different from its source;
// a hard link would share both the index and a count above 1.
TEST(OstrelHarness, FolderHoldsFreshCopiesUnderTheLoadedNames) {
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("files", "remote_peer.exe", &error)) << error;
    const std::string sfx = kSfx;
    // Each entry pairs a source in the test's exe folder with the name it must have in the install
    // folder. Two entries are renamed: the Vantrel shim takes the plain Vantrel name, and
    // standin_recorder.exe becomes DVReg_rvlt.exe.
    const struct {
        std::string source, name;
    } files[] = {
        {"remote_peer.exe", "remote_peer.exe"},
        {"Quessar" + sfx + ".dll", "Quessar" + sfx + ".dll"},
        {"DVTokenAPI_rvlt" + sfx + ".dll", "DVTokenAPI_rvlt" + sfx + ".dll"},
        {"DVCSP_rvlt" + sfx + ".dll", "DVCSP_rvlt" + sfx + ".dll"},
        {"Vantrel" + sfx + "_shim.dll", "Vantrel" + sfx + ".dll"},
        {"Fennow" + sfx + ".dll", "Fennow" + sfx + ".dll"},
        {"standin_recorder.exe", "DVReg_rvlt.exe"},
    };
    for (const auto& f : files) {
        uint64_t copy = 0, source = 0;
        EXPECT_EQ(Links(folder.Dir() + f.name, &copy), 1u) << f.name;
        // The source must exist, or its index would stay 0 and the inequality below would prove
        // nothing.
        ASSERT_EQ(Links(wintest::ExeDir() + f.source, &source) > 0, true) << f.source;
        EXPECT_NE(copy, source) << f.name;
    }
    // Made again over itself: every file new again, the stores too (a key
    // laid out before is gone, so it cannot be plugged).
    ASSERT_TRUE(ostreltest::V2Key(folder, 1, "SN20000001", "Velmo2", 0));
    // Plugging key 1 succeeds here, which shows the store exists before the folder is made again.
    ASSERT_TRUE(ostreltest::V2Ctl(folder, "plug 1"));
    ASSERT_TRUE(folder.Make("files", "remote_peer.exe", &error)) << error;
    EXPECT_FALSE(ostreltest::V2Ctl(folder, "plug 1")) << "the V2.0 store of the earlier folder is still there";
    folder.Remove();
    // Dir() is still usable after Remove(); the file's attributes being unreadable shows the
    // folder's contents are gone.
    EXPECT_EQ(GetFileAttributesA((folder.Dir() + "DVReg_rvlt.exe").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(OstrelHarness, StartsWithTheFolderEnvironmentAndEnds) {
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("start", "remote_peer.exe", &error)) << error;
    // The guard is held for the whole test, so it spans every case in the loop.
    ostreltest::LocaleGuard fonts;
    // A locale makes the start go through the launcher; without one it is
    // the test's own child.
    const struct {
        const char* args;
        const char* locale;
        std::string shown;
        bool hasMain;
    } cases[] = {
        {"--tree-id 1005 --env II_STANDIN_LOG", "", folder.StandinLog(), true},
        {"--tree-id 1005 --env DVCSP_STORE", "en_US.UTF-8", folder.CspStore(), true},
        {"--tree-id 1005 --env LC_ALL", "zh_TW.UTF-8", "zh_TW.UTF-8", true},
        {"--env DVSIM_STORE", "", folder.TokenStore(), false},
        {"--env LANG", "zh_CN.UTF-8", "zh_CN.UTF-8", false},
    };
    for (const auto& c : cases) {
        Tool tool;
        // An empty locale string, checked by its first character, means the default Env with no
        // locale.
        ostreltest::Env env = *c.locale != 0 ? ostreltest::LocaleEnv(c.locale) : ostreltest::Env();
        ASSERT_TRUE(ostreltest::StartTool(folder, c.args, env, &tool, &error)) << error;
        // The window is looked up by the tool's pid and control 1010, with up to 15 s allowed for
        // start-up.
        HWND shown = remoteui::WaitProcessWindow(tool.pid, 1010, true, 15000);
        ASSERT_NE(shown, nullptr) << c.args;
        // The control's text is read from the other process and converted to UTF-8 so it compares
        // against a std::string.
        EXPECT_EQ(remoteui::Utf8(remoteui::RemoteText(GetDlgItem(shown, 1010))), c.shown) << c.args;
        // When no main dialog is expected, the wait is only 200 ms, which keeps the negative cases
        // short.
        EXPECT_EQ(ostreltest::ToolMainWindow(tool, c.hasMain ? 5000 : 200) != nullptr, c.hasMain) << c.args;
        std::string note;
        // A tool with a main dialog ends on the exit command with code 0 and an empty note.
        long code = ostreltest::EndTool(&tool, 5000, &note);
        EXPECT_EQ(code, c.hasMain ? 0 : -1) << c.args;
        EXPECT_EQ(note.empty(), c.hasMain) << c.args << ": " << note;
    }
    folder.Remove();
}

// PKCS#11 token-info fields are fixed-width and space-padded, not NUL-terminated. For example, a
// 32-byte label "Velmo Key" followed by 23 spaces trims to "Velmo Key".
std::string Trim(const CK_UTF8CHAR* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// Uses the two-call pattern: the first call, with a null pValue, reports the length; the second
// fills a buffer of that size. A failing first call yields an empty vector, and the second call's
// result is not checked.
std::vector<uint8_t> Attr(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) {
        return {};
    }
    std::vector<uint8_t> v(a.ulValueLen);
    a.pValue = v.data();
    f->C_GetAttributeValue(s, o, &a, 1);
    return v;
}

TEST(OstrelHarness, V1KeyReadsBackThroughQuessar) {
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("v1", "remote_peer.exe", &error)) << error;
    // At 16 characters, the serial fills serialNumber exactly, so Trim leaves it unchanged.
    const std::string serial = "QEV0000000123456";
    ASSERT_TRUE(ostreltest::V1Token(folder, 0, serial, true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(folder, 0, "Velmo Key", true));
    ASSERT_TRUE(ostreltest::V1Token(folder, 1, "QEV0000000654321", false, &error)) << error;
    // The second token is made with false, and labelling it is expected to fail; in the slot loop
    // its C_GetTokenInfo fails too.
    EXPECT_FALSE(ostreltest::V1Label(folder, 1, "Blank", true));
    std::vector<uint8_t> first = testpki::ReadFile("user-enterprise.der");
    std::vector<uint8_t> second = testpki::ReadFile("user-personal-zh.der");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The readback below expects CKA_ID to be the container name followed by the given character,
    // for example "CONT-A" with '1' becomes "CONT-A1". The CKA_LABEL is the container name alone.
    ASSERT_TRUE(ostreltest::V1Certs(folder, serial, {{"CONT-A", '1', first}, {"CONT-B", '2', second}}, &error))
        << error;
    EXPECT_FALSE(ostreltest::V1Certs(folder, "NOSUCHSERIAL0000", {{"X", '1', first}}, &error));

    // GetModuleHandleA does not load anything, so Quessar must already be loaded in this process
    // from the folder's path.
    HMODULE dll = GetModuleHandleA(folder.QuessarPath().c_str());
    ASSERT_NE(dll, nullptr);
    // Casting through void(*)() converts the FARPROC to the PKCS#11 entry type without a direct
    // cast between unrelated function-pointer types.
    auto get = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "C_GetFunctionList")));
    CK_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    // CK_TRUE lists only slots with a token present, up to the 16 entries given.
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    int seen = 0;
    for (CK_ULONG i = 0; i < count; i++) {
        CK_TOKEN_INFO info;
        CK_RV rv = f->C_GetTokenInfo(slots[i], &info);
        if (rv != CKR_OK) {
            continue;  // the blank one
        }
        std::string sn = Trim(info.serialNumber, 16);
        if (sn != serial) {
            continue;
        }
        seen++;
        EXPECT_EQ(Trim(info.label, 32), "Velmo Key");
        // The first-change flag set by the harness surfaces as CKF_USER_PIN_TO_BE_CHANGED.
        EXPECT_NE(info.flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
        ASSERT_EQ(f->C_FindObjectsInit(s, &t, 1), CKR_OK);
        CK_OBJECT_HANDLE objects[8];
        CK_ULONG found = 0;
        ASSERT_EQ(f->C_FindObjects(s, objects, 8, &found), CKR_OK);
        // The search is ended before the attribute reads so the session holds no active find.
        f->C_FindObjectsFinal(s);
        ASSERT_EQ(found, 2u);
        std::vector<std::string> got;
        for (CK_ULONG k = 0; k < found; k++) {
            std::vector<uint8_t> label = Attr(f, s, objects[k], CKA_LABEL);
            std::vector<uint8_t> id = Attr(f, s, objects[k], CKA_ID);
            std::vector<uint8_t> value = Attr(f, s, objects[k], CKA_VALUE);
            std::string line = std::string(label.begin(), label.end()) + "/" + std::string(id.begin(), id.end());
            // Values are compared byte for byte with the DER files written earlier.
            line += value == first ? "/first" : value == second ? "/second" : "/other";
            got.push_back(line);
        }
        // FindObjects returns objects in no fixed order, so the lines are sorted before comparing.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"CONT-A/CONT-A1/first", "CONT-B/CONT-B2/second"}));
        f->C_CloseSession(s);
    }
    // Exactly one slot must carry the serial; zero would mean the key was not seen at all.
    EXPECT_EQ(seen, 1);
    f->C_Finalize(nullptr);
}

TEST(OstrelHarness, V2KeysThroughTheControlProgram) {
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("v2", "remote_peer.exe", &error)) << error;
    std::string cert = testpki::Dir() + "user-units.der";
    EXPECT_TRUE(ostreltest::V2Key(folder, 1, "SN20000001", "Velmo2", 0));
    EXPECT_TRUE(ostreltest::V2Container(folder, 1, 0, "CONT-V2", cert, ""));
    // Key 9 and container index 8 are expected to be rejected, while key 1 and container 0 are
    // accepted.
    EXPECT_FALSE(ostreltest::V2Key(folder, 9, "SN20000009", "Velmo2", 0));
    EXPECT_FALSE(ostreltest::V2Container(folder, 1, 8, "CONT-X", cert, ""));
    EXPECT_TRUE(ostreltest::V2Ctl(folder, "unplug 1"));
}

TEST(OstrelHarness, IiKeysOfTheLaneServer) {
    if (!ostreltest::IiServer()) {
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
    }
    // Slots plugged before the test are unplugged and recorded, so they can be plugged back at the
    // end.
    std::vector<int> before = ostreltest::IiUnplugAll();
    int slot = ostreltest::IiAddToken("-", "OST");
    ASSERT_GT(slot, 0);
    EXPECT_TRUE(ostreltest::IiPinUnchanged(slot, "12345678"));
    EXPECT_TRUE(ostreltest::IiPlug(slot, true));
    // Since everything else was unplugged first, only the new slot comes back, and a second call
    // finds nothing left.
    EXPECT_EQ(ostreltest::IiUnplugAll(), std::vector<int>{slot});
    EXPECT_TRUE(ostreltest::IiUnplugAll().empty());
    for (int s : before) {
        EXPECT_TRUE(ostreltest::IiPlug(s, true));
    }
}

}  // namespace
