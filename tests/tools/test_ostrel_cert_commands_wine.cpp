// The token manager's certificate commands, driven from outside: the tool
// runs as its own process in an install folder with keys of the three
// generations, the test selects tree items across processes, presses
// "register certificate" (1032) or double-clicks an item, reads and closes
// the tool's skinned message box by its controls, and checks what the
// command left: the current user's "MY" store read with crypt32 (the same
// Wine prefix), the files in the tool's temporary folder, the viewer that
// opens them. The expected certificates come from the test hierarchy's
// files and, for II keys, from the keys themselves through the II library
// of the folder.
//
// Two starts of the tool:
//   - register: a V1.0 certificate (and one with an empty id: an
//     exchange pair's, listed with its texts), a V2.0 key item (its first
//     certificate) and a V2.0 certificate's text item, the certificates of
//     II keys in slots 2 and 3 (each key its own), an SM2 certificate (the
//     no-need message, nothing written), a malformed certificate (the
//     failure message, nothing written), a key that lists none (nothing),
//     a V1.0 certificate whose container name is longer than the name
//     buffer (nothing), nothing selected (the first key's first
//     certificate); then the II entry's private key signs through the II
//     provider and OpenSSL verifies the signature;
//   - show: with the tool's temporary folder inside a folder whose name
//     holds a dot, a double click on a certificate of each generation
//     writes a "Cer*.cer" there (GetTempFileName takes three characters of
//     the prefix) that crypt32 parses, leaves no ".tmp", and opens it with
//     the program that ".cer" is associated with; a key item or a
//     malformed certificate writes nothing; the files are gone once the
//     tool has ended.
//
// The viewer: Windows associates ".cer" with "rundll32.exe
// cryptext.dll,CryptExtOpenCER %1"; Wine's set-up writes no association
// for it, and Wine's cryptext has CryptExtOpenCERW only as a stub (the
// rundll32 process aborts on it), so the test associates ".cer" with the
// recording program (tests/standins) placed as "CertViewer.exe" and reads
// what it was given.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "ii/slot/slot_api.h"
#include "tests/extui/remote_ui.h"
#include "tests/extui/ui_robot.h"
#include "tests/pki/test_pki.h"
#include "tests/standins/standin_util.h"
#include "tests/tools/registered_key_sign.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/cert_registration.h"
#include "tools/dlgbase/dlgbase_res.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

using ostreltest::InstallFolder;
using ostreltest::Tool;
using Bytes = std::vector<uint8_t>;

namespace {

using ostreltest::ToolText;

const char kPin[] = "12345678";  // the II fixtures' user PIN
const DWORD kTreeWaitMs = 15000;
const uint32_t kV1Bit = 0x80000000u, kV2Bit = 0x40000000u, kIIBit = 0x20000000u;
// The V2.0 keys' slots: none in slot 1, so that a key's place among the
// plugged keys is not its slot.
const uint32_t kV2RegSlot = 2, kV2CutSlot = 3, kV2BlankSlot = 4;
const uint32_t kV2Reg = kV2Bit | kV2RegSlot, kV2Cut = kV2Bit | kV2CutSlot, kV2Blank = kV2Bit | kV2BlankSlot;
const char kV1Provider[] = "Dalvern CSP for RVLT v1.0";
const char kV2Provider[] = "Dalvern CSP for RVLT v2.0";
const char* const kProviders[] = {kV1Provider, kV2Provider, II_PROVIDER_NAME};

// ---- The store ------------------------------------------------------------

struct Entry {
    std::string provider, container;
    DWORD spec = 0;
    Bytes der;
    bool operator<(const Entry& o) const {
        return std::tie(provider, container, spec, der) < std::tie(o.provider, o.container, o.spec, o.der);
    }
    bool operator==(const Entry& o) const {
        return provider == o.provider && container == o.container && spec == o.spec && der == o.der;
    }
};

std::string Narrow(const wchar_t* w) {
    std::string s;
    for (; w != nullptr && *w != 0; ++w) s += static_cast<char>(*w < 128 ? *w : '?');
    return s;
}

// Every entry of "MY" with key-provider information, sorted.
std::vector<Entry> ReadMy() {
    std::vector<Entry> out;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) return out;
    PCCERT_CONTEXT ctx = nullptr;
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        DWORD len = 0;
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len)) continue;
        Bytes buf(len);
        if (!CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) continue;
        const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
        Entry e;
        e.provider = Narrow(info->pwszProvName);
        e.container = Narrow(info->pwszContainerName);
        e.spec = info->dwKeySpec;
        e.der.assign(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        out.push_back(e);
    }
    CertCloseStore(store, 0);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Show(const std::vector<Entry>& entries) {
    std::string s;
    for (const Entry& e : entries) {
        s += "\n    " + e.provider + " / " + e.container + " / " + std::to_string(e.spec) + " / " +
             std::to_string(e.der.size()) + " bytes";
    }
    return s;
}

void CleanStore() {
    for (const char* provider : kProviders) {
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            EXPECT_EQ(DeleteProviderCertificates(spec, nullptr, provider), 0u) << provider;
        }
    }
}

// A certificate of the test PKI's issuing CA for the key of der, with its
// own common name and unit (its own bytes, so that the store keeps it as an
// entry of its own).
Bytes ReissuedFor(const Bytes& der, const char* common_name, const char* unit, long serial) {
    testpki::UserCert what;
    what.commonName = common_name;
    what.unit = unit;
    what.serial = serial;
    return testpki::IssueUserCertForKeyOf(der, what);
}

// ---- II keys seen through the provider library of the folder -------------

// The certificate of a container's pair (1 exchange, 2 signature) of the
// key with serial, read under the device lock.
Bytes PeerCert(const SlotFunctionList* t, const std::string& serial, const std::string& container, uint32_t spec) {
    Bytes der;
    remoteui::WaitUntil(
        [&] {
            uint32_t ids[SLOT_COUNT], n = SLOT_COUNT;
            if (t->SlotList(ids, &n) != 0 || t->SlotLock(0) != 0) return false;
            for (uint32_t i = 0; i < n && i < SLOT_COUNT && der.empty(); ++i) {
                SlotInfo si = {};
                uint8_t index = 0;
                uint32_t len = 0;
                if (t->SlotConnect(ids[i], 0) != 0 || t->SlotGetInfo(ids[i], reinterpret_cast<uint8_t*>(&si)) != 0 ||
                    _stricmp(si.serial, serial.c_str()) != 0 ||
                    t->ContainerFind(ids[i], container.c_str(), &index) != 0 ||
                    t->ContainerReadCert(ids[i], index, spec, nullptr, &len) != 0) {
                    continue;
                }
                der.resize(len);
                if (t->ContainerReadCert(ids[i], index, spec, der.data(), &len) != 0) der.clear();
            }
            t->SlotUnlock(0);
            return !der.empty();
        },
        5000);
    return der;
}

// ---- The tool's tree and windows from outside ----------------------------

const int kNone = -1;

// An item of the tree by its place: the key item with data, its
// certificate item cert (kNone: the key item) and that one's text item
// text (kNone: the certificate item).
struct Place {
    uint32_t key;
    int cert, text;
};

// The item at place in the tree as it is now; null when there is none.
// A refresh of the tool makes the items anew, so a handle is only used
// right after it was read.
HTREEITEM ItemAt(HWND tree, const Place& place) {
    std::vector<remoteui::TreeItem> items;
    std::string error;
    if (!remoteui::ReadTree(tree, &items, &error)) return nullptr;
    for (const remoteui::TreeItem& root : items) {
        if (root.data != place.key) continue;
        if (place.cert == kNone) return root.handle;
        if (static_cast<size_t>(place.cert) >= root.children.size()) return nullptr;
        const remoteui::TreeItem& cert = root.children[static_cast<size_t>(place.cert)];
        if (place.text == kNone) return cert.handle;
        return static_cast<size_t>(place.text) < cert.children.size()
                   ? cert.children[static_cast<size_t>(place.text)].handle
                   : nullptr;
    }
    return nullptr;
}

// Selects the item at place as a click does (TVN_SELCHANGED to the dialog
// before the call returns); tried again when the tree was made anew
// meanwhile (the selection of a refresh stays at its place).
bool Select(HWND tree, const Place& place) {
    return remoteui::WaitUntil(
        [&] {
            HTREEITEM item = ItemAt(tree, place);
            DWORD_PTR answer = 0;
            return item != nullptr &&
                   SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item),
                                       SMTO_ABORTIFHUNG, 5000, &answer) != 0 &&
                   answer != 0;
        },
        5000);
}

// The item's text rectangle in the tree's client area (TVM_GETITEMRECT
// through a block in the tool's process).
bool ItemRect(HWND tree, HTREEITEM item, RECT* out) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tree, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process == nullptr) return false;
    bool ok = false;
    void* block = VirtualAllocEx(process, nullptr, sizeof(RECT), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    RECT rect = {};
    memcpy(&rect, &item, sizeof item);  // TVM_GETITEMRECT takes the item in the rectangle
    SIZE_T moved = 0;
    DWORD_PTR answer = 0;
    if (block != nullptr && WriteProcessMemory(process, block, &rect, sizeof rect, &moved) &&
        SendMessageTimeoutW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(block), SMTO_ABORTIFHUNG, 5000,
                            &answer) != 0 &&
        answer != 0 && ReadProcessMemory(process, block, out, sizeof *out, &moved)) {
        ok = true;
    }
    if (block != nullptr) VirtualFreeEx(process, block, 0, MEM_RELEASE);
    CloseHandle(process);
    return ok;
}

// A double click at the text of the item at place, as the mouse gives it:
// the first click selects the item, the second one is the double click.
// The item is brought into view first (certificate items start
// collapsed). Posted: the tool takes them after what it was sent.
bool DoubleClick(HWND tree, const Place& place) {
    RECT r;
    if (!remoteui::WaitUntil(
            [&] {
                HTREEITEM item = ItemAt(tree, place);
                DWORD_PTR ignored = 0;
                return item != nullptr &&
                       SendMessageTimeoutW(tree, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item),
                                           SMTO_ABORTIFHUNG, 5000, &ignored) != 0 &&
                       ItemRect(tree, item, &r);
            },
            5000)) {
        return false;
    }
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return PostMessageW(tree, WM_LBUTTONDOWN, MK_LBUTTON, at) && PostMessageW(tree, WM_LBUTTONUP, 0, at) &&
           PostMessageW(tree, WM_LBUTTONDBLCLK, MK_LBUTTON, at) && PostMessageW(tree, WM_LBUTTONUP, 0, at);
}

// Refreshes written to the test build's record so far.
size_t Refreshes(const std::string& record) {
    size_t n = 0;
    for (const std::string& line : wintest::ReadLines(record)) {
        if (line.compare(0, 6, "fresh ") == 0) ++n;
    }
    return n;
}

// The tool's skinned message box: its text, caption and icon, closed with
// OK. found false when none came within ms.
struct Box {
    bool found = false;
    std::string text, caption;
    HICON icon = nullptr;
};

Box TakeMessageBox(DWORD pid, DWORD ms) {
    Box b;
    HWND box = remoteui::WaitProcessWindow(pid, IDC_SKIN_MB_TEXT, true, ms);
    if (box == nullptr) return b;
    b.found = true;
    b.text = remoteui::Utf8(remoteui::RemoteText(GetDlgItem(box, IDC_SKIN_MB_TEXT)));
    b.caption = remoteui::Utf8(remoteui::RemoteText(box));
    DWORD_PTR icon = 0;
    SendMessageTimeoutW(GetDlgItem(box, IDC_SKIN_MB_ICON), STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 5000, &icon);
    b.icon = reinterpret_cast<HICON>(icon);
    uirobot::PressButton(box, IDC_SKIN_MB_OK);
    EXPECT_TRUE(remoteui::WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, 5000));
    return b;
}

// ---- Files of a folder -----------------------------------------------------

std::vector<std::string> FilesOf(const std::string& dir, const char* pattern) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) out.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(out.begin(), out.end());
    return out;
}

Bytes ReadWhole(const std::string& path) {
    Bytes out;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return out;
    DWORD size = GetFileSize(f, nullptr), got = 0;
    out.resize(size);
    if (size == INVALID_FILE_SIZE || !ReadFile(f, out.data(), size, &got, nullptr) || got != size) out.clear();
    CloseHandle(f);
    return out;
}

// ---- The certificate viewer --------------------------------------------

// ".cer" opened by viewer (a full path) while a test runs: what "open" on
// a ".cer" starts.
class CerAssociation {
public:
    explicit CerAssociation(const std::string& viewer) {
        const std::string command = "\"" + viewer + "\" \"%1\"";
        m_made = Set("Software\\Classes\\.cer", "CERFile") &&
                 Set("Software\\Classes\\CERFile\\shell\\open\\command", command.c_str());
    }
    ~CerAssociation() {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Classes\\CERFile");
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.cer");
    }
    bool Made() const { return m_made; }

private:
    static bool Set(const char* path, const char* value) {
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            return false;
        }
        const bool ok = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                       static_cast<DWORD>(strlen(value) + 1)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    bool m_made = false;
};

// ---- The fixture ------------------------------------------------------------

class OstrelCertCommands : public ostreltest::ToolTest {
protected:
    static void SetUpTestSuite() { MakeFolder("certcmd"); }

    void SetUp() override {
        ToolTest::SetUp();
        CleanStore();
    }
    void TearDown() override {
        ToolTest::TearDown();
        CleanStore();
    }

    // The keys both starts use: a V1.0 key with one certificate
    // (container "V1-REG", signature); V2.0 keys in slot kV2RegSlot
    // (container "V2-REG": exchange "Enterprises", signature personal),
    // kV2CutSlot (a malformed exchange certificate) and kV2BlankSlot (not
    // initialised);
    // ii_keys II keys whose certificates carry the unit "Units" (so that
    // the II library takes the PIN from a caller), plugged in order.
    void MakeKeys(int ii_keys, const std::vector<std::string>& prefixes) {
        std::string error;
        m_units = testpki::ReadFile("user-units.der");
        m_enterprise = testpki::ReadFile("user-enterprise.der");
        m_personal = testpki::ReadFile("user-personal.der");
        ASSERT_FALSE(m_units.empty() || m_enterprise.empty() || m_personal.empty());
        ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, m_v1_serial, true, &error)) << error;
        ASSERT_TRUE(ostreltest::V1Label(s_folder, 0, "DVToken", false));
        ASSERT_TRUE(ostreltest::V1Certs(s_folder, m_v1_serial, {{"V1-REG", '2', m_units}}, &error)) << error;
        const std::string pki = testpki::Dir();
        ASSERT_TRUE(ostreltest::V2Key(s_folder, kV2RegSlot, "V2REG0001", "AutoRunKey", 0x400));
        ASSERT_TRUE(ostreltest::V2Container(s_folder, kV2RegSlot, 0, "V2-REG", pki + "user-enterprise.der",
                                            pki + "user-personal.der"));
        const Bytes cut(m_enterprise.begin(), m_enterprise.end() - 40);
        const std::string cut_path = s_folder.Dir() + "cut-enterprise.der";
        FILE* cut_file = fopen(cut_path.c_str(), "wb");
        ASSERT_NE(cut_file, nullptr);
        ASSERT_EQ(fwrite(cut.data(), 1, cut.size(), cut_file), cut.size());
        fclose(cut_file);
        ASSERT_TRUE(ostreltest::V2Key(s_folder, kV2CutSlot, "V2CUT0002", "CutKey", 0x400));
        ASSERT_TRUE(ostreltest::V2Container(s_folder, kV2CutSlot, 0, "V2-CUT", cut_path, ""));
        ASSERT_TRUE(ostreltest::V2Key(s_folder, kV2BlankSlot, "V2BLANK03", "AutoRunKey", 0));
        for (int i = 0; i < ii_keys; ++i) {
            const int s = ostreltest::IiAddToken("Units", prefixes[static_cast<size_t>(i)]);
            ASSERT_GT(s, 0);
            m_added.push_back(s);
        }
        for (int s : m_added) ASSERT_TRUE(ostreltest::IiPlug(s, true));
    }

    // Starts the tool with extra variables and gives its tree view.
    HWND Start(const ostreltest::Env& extra) {
        HWND main = ToolTest::Start(extra);
        return main != nullptr ? GetDlgItem(main, IDC_OSTREL_TREE) : nullptr;
    }

    // Waits until the tree's roots are the keys of data (in any order),
    // each II key with its three certificates; the tree then.
    std::vector<remoteui::TreeItem> WaitRoots(HWND tree, const std::vector<uint32_t>& data) {
        std::vector<remoteui::TreeItem> items;
        std::vector<uint32_t> want = data;
        std::sort(want.begin(), want.end());
        remoteui::WaitUntil(
            [&] {
                std::string error;
                items.clear();
                if (!remoteui::ReadTree(tree, &items, &error)) return false;
                std::vector<uint32_t> got;
                for (const remoteui::TreeItem& r : items) {
                    if ((r.data & kIIBit) != 0 && r.children.size() != 3) return false;
                    got.push_back((r.data & kV1Bit) != 0 ? kV1Bit : r.data);
                }
                std::sort(got.begin(), got.end());
                return got == want;
            },
            kTreeWaitMs);
        return items;
    }

    const std::string m_v1_serial = "0123456789ABCDEF";
    Bytes m_units, m_enterprise, m_personal;
};

TEST_F(OstrelCertCommands, RegistersEachKeysOwnCertificateWithItsGenerationsProvider) {
    OSTREL_NEED_SERVER();
    MakeKeys(3, {"RA", "RB", "RC"});
    // A second V1.0 key whose certificate's label (its container's name)
    // is longer than the name buffer the command reads it into.
    std::string error;
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 1, "0123456789ABCDE1", true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 1, "DVToken", false));
    ASSERT_TRUE(ostreltest::V1Certs(s_folder, "0123456789ABCDE1", {{std::string(70, 'L'), '1', m_personal}}, &error))
        << error;
    // A third one whose certificate (an enterprise's) has an empty id: an
    // exchange pair's.
    const Bytes no_id = ReissuedFor(m_enterprise, "No Id User", "Enterprises", 0x6011);
    ASSERT_FALSE(no_id.empty());
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 2, "0123456789ABCDE2", true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 2, "DVToken", false));
    ASSERT_TRUE(ostreltest::V1Certs(s_folder, "0123456789ABCDE2", {{"V1-NOID", 0, no_id}}, &error)) << error;
    const SlotFunctionList* peer = ostreltest::IiPeer(s_folder);
    ASSERT_NE(peer, nullptr);
    HWND tree = Start({});
    ASSERT_NE(tree, nullptr);
    const std::vector<uint32_t> all = {kV1Bit,   kV1Bit,   kV1Bit,     kV2Reg,     kV2Cut,
                                       kV2Blank, kIIBit | 1, kIIBit | 2, kIIBit | 3};
    std::vector<remoteui::TreeItem> items = WaitRoots(tree, all);
    ASSERT_EQ(items.size(), all.size()) << remoteui::FormatTree(items);
    // The first II key goes: the others keep the slots 2 and 3, so that a
    // key's place in a list of the plugged keys is no longer its slot.
    ASSERT_TRUE(ostreltest::IiPlug(m_added[0], false));
    items = WaitRoots(tree, {kV1Bit, kV1Bit, kV1Bit, kV2Reg, kV2Cut, kV2Blank, kIIBit | 2, kIIBit | 3});
    ASSERT_EQ(items.size(), 8u) << remoteui::FormatTree(items);
    // The V1.0 keys in the order of their ports.
    const uint32_t v1_key = items[0].data;
    const uint32_t v1_long_label = items[1].data;
    const uint32_t v1_no_id = items[2].data;
    ASSERT_EQ(v1_key & kV1Bit, kV1Bit);
    ASSERT_EQ(v1_long_label & kV1Bit, kV1Bit);
    ASSERT_EQ(v1_no_id & kV1Bit, kV1Bit);
    ASSERT_LT(v1_key, v1_long_label);
    ASSERT_LT(v1_long_label, v1_no_id);
    // The certificate without an id is listed with its texts and
    // classified: its key's settings button follows its unit.
    ASSERT_EQ(items[2].children.size(), 1u) << remoteui::FormatTree(items);
    EXPECT_EQ(items[2].children[0].children.size(), 2u) << remoteui::FormatTree(items);
    ASSERT_TRUE(Select(tree, {v1_no_id, kNone, kNone}));
    EXPECT_TRUE(remoteui::WaitUntil([&] { return IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_SETTINGS)) != FALSE; },
                                    5000));

    // The tool's own refresh registered the II keys' certificates (their
    // PINs are changed): gone, so that what the command writes shows.
    CleanStore();
    const std::vector<Entry> empty = ReadMy();
    const std::string rb = TokenSerial(m_added[1]), rc = TokenSerial(m_added[2]);
    const Entry rc_exchange = {II_PROVIDER_NAME, "RC-RSA", 1, PeerCert(peer, rc, "RC-RSA", 1)};
    const Entry rb_signature = {II_PROVIDER_NAME, "RB-RSA", 2, PeerCert(peer, rb, "RB-RSA", 2)};
    ASSERT_FALSE(rc_exchange.der.empty() || rb_signature.der.empty());

    struct Case {
        const char* what;
        Place place;
        int message;  // the text role of the message, kNone for no message
        bool hand;    // the message's icon: MB_ICONHAND, else MB_ICONINFORMATION (the first case's)
        std::vector<Entry> added;
    } cases[] = {
        {"V1.0 certificate", {v1_key, 0, kNone}, kTextRegistered, false, {{kV1Provider, "V1-REG", 2, m_units}}},
        {"V2.0 key item: its first certificate", {kV2Reg, kNone, kNone}, kTextRegistered, false,
         {{kV2Provider, "V2-REG", 1, m_enterprise}}},
        {"V2.0 signature certificate's name", {kV2Reg, 1, 0}, kTextRegistered, false,
         {{kV2Provider, "V2-REG", 2, m_personal}}},
        {"II key in slot 3, exchange", {kIIBit | 3, 0, kNone}, kTextRegistered, false, {rc_exchange}},
        {"II key in slot 2, signature", {kIIBit | 2, 1, kNone}, kTextRegistered, false, {rb_signature}},
        {"II key in slot 2, SM2", {kIIBit | 2, 2, kNone}, kTextNoNeedRegister, false, {}},
        {"malformed V2.0 certificate", {kV2Cut, 0, kNone}, kTextRegisterFailed, true, {}},
        {"key that lists no certificate", {kV2Blank, kNone, kNone}, kNone, false, {}},
        {"V1.0 certificate without its container's name", {v1_long_label, 0, kNone}, kNone, false, {}},
        {"V1.0 certificate without an id", {v1_no_id, 0, kNone}, kTextRegistered, false,
         {{kV1Provider, "V1-NOID", 1, no_id}}},
    };
    std::vector<Entry> expected = empty;
    // Icons are handles of the tool's process: the information icon is the
    // first box's, the hand another one.
    HICON information = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Select(tree, c.place)) << remoteui::FormatTree(items);
        if (c.message == kNone) {
            // Sent, so that the command has ended when the call returns (a
            // message box would hold it).
            DWORD_PTR ignored = 0;
            ASSERT_NE(SendMessageTimeoutW(m_main, WM_COMMAND, MAKEWPARAM(IDC_OSTREL_REG_CERT, BN_CLICKED),
                                          reinterpret_cast<LPARAM>(GetDlgItem(m_main, IDC_OSTREL_REG_CERT)),
                                          SMTO_ABORTIFHUNG, 5000, &ignored),
                      0);
            EXPECT_EQ(remoteui::FindProcessWindow(m_tool.pid, IDC_SKIN_MB_TEXT, true), nullptr);
        } else {
            uirobot::PressButton(m_main, IDC_OSTREL_REG_CERT);
            const Box box = TakeMessageBox(m_tool.pid, 10000);
            ASSERT_TRUE(box.found);
            EXPECT_EQ(box.text, ToolText(c.message));
            EXPECT_EQ(box.caption, ToolText(kTextMessageCaption));
            EXPECT_NE(box.icon, nullptr);
            if (information == nullptr) {
                ASSERT_FALSE(c.hand);
                information = box.icon;
            }
            EXPECT_EQ(box.icon == information, !c.hand);
        }
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        std::sort(expected.begin(), expected.end());
        const std::vector<Entry> now = ReadMy();
        EXPECT_EQ(now, expected) << "store" << Show(now) << "\nexpected" << Show(expected);
    }

    // Nothing selected: the first key item is selected and its first
    // certificate registered (its entry removed first, to be written again).
    ASSERT_EQ(DeleteProviderCertificates(2, "V1-REG", kV1Provider), 0u);
    DWORD_PTR answer = 0;
    ASSERT_NE(SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
    remoteui::TreeItem selected;
    ASSERT_FALSE(remoteui::SelectedItem(tree, &selected));
    uirobot::PressButton(m_main, IDC_OSTREL_REG_CERT);
    const Box box = TakeMessageBox(m_tool.pid, 10000);
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.text, ToolText(kTextRegistered));
    EXPECT_EQ(ReadMy(), expected) << "store" << Show(ReadMy()) << "\nexpected" << Show(expected);
    ASSERT_TRUE(remoteui::SelectedItem(tree, &selected));
    EXPECT_EQ(selected.data, v1_key);

    // The II entry leads to its key: its private key signs through the II
    // provider, and OpenSSL verifies with the certificate's public key.
    EXPECT_TRUE(storetest::SignsThroughRegistration(rb_signature.der, II_PROVIDER_NAME, AT_SIGNATURE, kPin));
}

TEST_F(OstrelCertCommands, ShowsCertificatesFromCerFilesInTheTemporaryFolder) {
    OSTREL_NEED_SERVER();
    MakeKeys(1, {"SA"});
    const SlotFunctionList* peer = ostreltest::IiPeer(s_folder);
    ASSERT_NE(peer, nullptr);
    const Bytes sa_exchange = PeerCert(peer, TokenSerial(m_added[0]), "SA-RSA", 1);
    ASSERT_FALSE(sa_exchange.empty());
    const std::string viewer = s_folder.Dir() + "CertViewer.exe";
    ASSERT_TRUE(standin::Place(viewer));
    DeleteFileA(s_folder.StandinLog().c_str());
    CerAssociation association(viewer);
    ASSERT_TRUE(association.Made());
    // The temporary folder of a user whose name holds a dot.
    const std::string user = s_folder.Dir() + "first.last";
    const std::string temp = user + "\\Temp\\";
    CreateDirectoryA(user.c_str(), nullptr);
    CreateDirectoryA(temp.c_str(), nullptr);
    for (const std::string& f : FilesOf(temp, "*")) DeleteFileA((temp + f).c_str());
    const std::string record = s_folder.Dir() + "record.txt";
    DeleteFileA(record.c_str());
    HWND tree = Start({{"TEMP", temp.substr(0, temp.size() - 1)},
                       {"TMP", temp.substr(0, temp.size() - 1)},
                       {"OSTREL_TEST_RECORD", record}});
    ASSERT_NE(tree, nullptr);
    const std::vector<uint32_t> keys = {kV1Bit, kV2Reg, kV2Cut, kV2Blank, kIIBit | 1};
    const std::vector<remoteui::TreeItem> items = WaitRoots(tree, keys);
    ASSERT_EQ(items.size(), 5u) << remoteui::FormatTree(items);
    const uint32_t v1_key = items[0].data;

    struct Case {
        const char* what;
        Place place;
        const Bytes* shown;  // null: nothing written
    } cases[] = {
        {"key item", {v1_key, kNone, kNone}, nullptr},
        {"malformed V2.0 certificate", {kV2Cut, 0, kNone}, nullptr},
        {"V1.0 certificate", {v1_key, 0, kNone}, &m_units},
        {"V2.0 signature certificate's validity", {kV2Reg, 1, 1}, &m_personal},
        {"II exchange certificate", {kIIBit | 1, 0, kNone}, &sa_exchange},
    };
    std::vector<std::string> written;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(DoubleClick(tree, c.place)) << remoteui::FormatTree(items);
        // The refresh button pressed after the clicks: once its refresh is
        // recorded, the clicks have been handled.
        const size_t refreshes = Refreshes(record);
        uirobot::PressButton(m_main, IDC_OSTREL_REFRESH);
        ASSERT_TRUE(remoteui::WaitUntil([&] { return Refreshes(record) > refreshes; }, 10000));
        std::string file;
        const std::vector<std::string> now = FilesOf(temp, "*");
        for (const std::string& f : now) {
            if (std::find(written.begin(), written.end(), f) == written.end()) file = f;
        }
        if (c.shown == nullptr) {
            EXPECT_EQ(now, written);
            continue;
        }
        ASSERT_NE(file, "") << "no new file";
        EXPECT_EQ(ReadWhole(temp + file), *c.shown) << file;
        written.push_back(file);
        std::sort(written.begin(), written.end());
        // Only the shown certificates are there, each "Cer*.cer"; no ".tmp".
        EXPECT_EQ(FilesOf(temp, "*"), written);
        EXPECT_EQ(file.compare(0, 3, "Cer"), 0) << file;
        EXPECT_EQ(file.substr(file.size() - 4), ".cer") << file;
        const Bytes der = ReadWhole(temp + file);
        PCCERT_CONTEXT parsed =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        EXPECT_NE(parsed, nullptr);
        if (parsed != nullptr) CertFreeCertificateContext(parsed);

        // The viewer was started on that file (the log also holds the
        // tool's start of its registration helper).
        std::vector<standin::Start> starts;
        EXPECT_TRUE(remoteui::WaitUntil(
            [&] {
                starts.clear();
                for (const standin::Start& start : standin::ReadLog(s_folder.StandinLog())) {
                    if (start.file == "CertViewer.exe") starts.push_back(start);
                }
                return starts.size() == written.size();
            },
            10000));
        if (starts.size() == written.size()) {
            EXPECT_NE(starts.back().cmd.find("\"" + temp + file + "\""), std::string::npos) << starts.back().cmd;
        }
    }
    ASSERT_EQ(written.size(), 3u);

    std::string note;
    ostreltest::EndTool(&m_tool, 10000, &note);
    EXPECT_EQ(note, "");
    EXPECT_EQ(FilesOf(temp, "*"), std::vector<std::string>());
}

}  // namespace
