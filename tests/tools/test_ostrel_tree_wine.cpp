// The token manager's key tree and its monitors, driven from outside: the
// tool runs as its own process in an install folder with keys of the three
// generations (V1.0 stand-in tokens with certificate objects, V2.0
// stand-in keys, II keys of the lane's virtual-token server), and the test
// reads its tree view across processes and compares it with the list built
// here from OpenSSL's reading of the same certificates. The test build of
// the tool records what is not visible from outside (first-change
// requests, refreshes started by the 0xFFFF broadcast) in a file.
//
// Two starts of the tool in the program's folder:
//   - every kind of key: the tree as expected after the first II key of
//     three is unplugged (the others keep slots 2 and 3); uninitialised keys
//     show "Unrecognized Velmo" only; two V2.0 keys with the same label and
//     serial show once, with the first one's certificates only; a malformed
//     certificate shows without texts or classification; a first-change
//     request per generation; the settings button follows the selected
//     key's enterprise certificate; a certificate written from another
//     process rebuilds its key's items;
//   - no key: 1002 and 1032 disabled; an II key plugged after start shows
//     within a second; ten broadcasts start one refresh, other device
//     events none; the tool's registered messages from another program
//     with an lParam that is no block of the tool's read nothing as a
//     request (the II one refreshes once); WM_CLOSE hides; 200 plug and
//     unplug events across the generations end with the right tree, a tool
//     that answers and its handle count back where it started (where the
//     system gives another process's count; Wine answers 0).
// And four in folders of their own: the V2.0 library in the system folder
// only (its keys listed); a V2.0 library listing more slots than the tool
// follows, or failing the call for the ids once (its key listed); an II
// key whose record refuses a certificate (the key listed with the others);
// without the II library ("Version II Dll Failed", then the tool ends).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extui/resource.h"
// The II library's table is reached through the harness: the V2.0 header's
// declaration of the same export name is the only one here.
#define SLOT_API_NO_TABLE_EXPORT
#include "ii/slot/slot_api.h"
#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/tools/saved_settings.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/dvcsp_api.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

using ostreltest::InstallFolder;
using ostreltest::Tool;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace {

using ostreltest::ToolText;

const char kPin[] = "12345678";  // the II fixtures' user PIN
const DWORD kTreeWaitMs = 15000;
const uint32_t kV1Bit = 0x80000000u, kV2Bit = 0x40000000u, kIIBit = 0x20000000u;

#ifdef _WIN64
const char kVantrel[] = "Vantrel_64.dll";
#else
const char kVantrel[] = "Vantrel.dll";
#endif

std::string KeyLine(const std::string& label, const std::string& serial) {
    return label + "(" + ToolText(kTextKeySn) + ":" + serial + ")";
}

// The certificate item and its two text items, numbered n under its key.
Lines CertLines(const Bytes& der, int n) {
    Lines out = {"  " + ToolText(kTextCertificate) + std::to_string(n)};
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) {
        return out;
    }
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    std::string validity = ToolText(kTextValidity);
    const std::string from = testpki::LocalDate(X509_get0_notBefore(x)), to = testpki::LocalDate(X509_get0_notAfter(x));
    validity.replace(validity.find("[start]"), 7, from);
    validity.replace(validity.find("[end]"), 5, to);
    out.push_back("    " + ToolText(kTextNumber) + ":" + cn);
    out.push_back("    " + validity);
    X509_free(x);
    return out;
}

void Append(Lines* to, const Lines& more) { to->insert(to->end(), more.begin(), more.end()); }

// ---- The tree read from outside -----------------------------------------

void Flatten(const std::vector<remoteui::TreeItem>& items, int depth, Lines* out, std::vector<uint32_t>* roots) {
    for (const remoteui::TreeItem& item : items) {
        out->push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + remoteui::Utf8(item.text));
        if (depth == 0 && roots != nullptr) {
            roots->push_back(item.data);
        }
        Flatten(item.children, depth + 1, out, nullptr);
    }
}

struct TreeState {
    Lines lines;
    std::vector<uint32_t> roots;  // the key items' data
};

TreeState ReadState(HWND tree) {
    TreeState state;
    std::vector<remoteui::TreeItem> items;
    std::string error;
    if (remoteui::ReadTree(tree, &items, &error)) {
        Flatten(items, 0, &state.lines, &state.roots);
    } else {
        state.lines.push_back("<" + error + ">");
    }
    return state;
}

std::string Show(const Lines& lines) {
    std::string s;
    for (const std::string& l : lines) s += "\n    |" + l;
    return s;
}

// Waits until the tree shows expected; the last reading either way.
TreeState WaitTree(HWND tree, const Lines& expected, DWORD ms) {
    TreeState state;
    remoteui::WaitUntil(
        [&] {
            state = ReadState(tree);
            return state.lines == expected;
        },
        ms);
    return state;
}

// Starts the tool in a folder of a test's own with the extra variables,
// expects its tree to show expected, then ends it (tool: the fixture's, so
// that the fixture ends it when a check stops the test first).
void ExpectTreeOfToolIn(const InstallFolder& folder, const ostreltest::Env& extra, const Lines& expected, Tool* tool) {
    std::string error;
    ASSERT_TRUE(ostreltest::StartTool(folder, "", extra, tool, &error)) << error;
    HWND main = ostreltest::ToolMainWindow(*tool, 20000);
    ASSERT_NE(main, nullptr) << "no main dialog";
    const TreeState state = WaitTree(GetDlgItem(main, IDC_OSTREL_TREE), expected, kTreeWaitMs);
    EXPECT_EQ(state.lines, expected) << "tree" << Show(state.lines) << "\nexpected" << Show(expected);
    std::string note;
    ostreltest::EndTool(tool, 5000, &note);
    EXPECT_EQ(note, "");
}

// ---- The test build's record ---------------------------------------------

bool HasLineStarting(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

// ---- II keys seen through the provider library of the folder -------------

// The peer's slot of the key with serial (as the server lists it), 0 when
// not seen within a few seconds.
uint32_t PeerSlot(const SlotFunctionList* t, const std::string& serial) {
    uint32_t found = 0;
    remoteui::WaitUntil(
        [&] {
            found = ostreltest::IiPeerConnectedSlot(t, serial);
            return found != 0;
        },
        5000);
    return found;
}

// The certificate of a container's pair (1 exchange, 2 signature).
Bytes PeerCert(const SlotFunctionList* t, uint32_t slot, const char* container, uint32_t spec) {
    uint8_t index = 0;
    uint32_t len = 0;
    if (t->SlotLock(0) != 0) return Bytes();
    Bytes der;
    if (t->ContainerFind(slot, container, &index) == 0 && t->ContainerReadCert(slot, index, spec, nullptr, &len) == 0) {
        der.resize(len);
        if (t->ContainerReadCert(slot, index, spec, der.data(), &len) != 0) der.clear();
    }
    t->SlotUnlock(0);
    return der;
}

// The serial as the tool shows it (the slot information's text).
std::string PeerSerial(const SlotFunctionList* t, uint32_t slot) {
    SlotInfo si = {};
    if (t->SlotLock(0) != 0) return std::string();
    if (t->SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&si)) != 0) si.serial[0] = '\0';
    t->SlotUnlock(0);
    return std::string(si.serial, strnlen(si.serial, sizeof si.serial));
}

// A fixture key's items: VT-RSA exchange and signature, the SM2 signature.
// The reads wait for the device lock, which a busy tool may hold past its
// bound: they are repeated until each gave its answer.
Lines IIKeyLines(const SlotFunctionList* t, uint32_t slot, const std::string& prefix) {
    std::string serial;
    Bytes certs[3];
    remoteui::WaitUntil(
        [&] {
            if (serial.empty()) serial = PeerSerial(t, slot);
            if (certs[0].empty()) certs[0] = PeerCert(t, slot, (prefix + "-RSA").c_str(), 1);
            if (certs[1].empty()) certs[1] = PeerCert(t, slot, (prefix + "-RSA").c_str(), 2);
            if (certs[2].empty()) certs[2] = PeerCert(t, slot, (prefix + "-SM2").c_str(), 2);
            return !serial.empty() && !certs[0].empty() && !certs[1].empty() && !certs[2].empty();
        },
        10000);
    Lines out = {KeyLine("QEVAutoKeyII", serial)};
    for (int i = 0; i < 3; ++i) Append(&out, CertLines(certs[i], static_cast<uint32_t>(i + 1)));
    return out;
}

// ---- The fixture: one install folder for the program ---------------------

class OstrelTree : public ostreltest::ToolTest {
protected:
    static void SetUpTestSuite() { MakeFolder("tree"); }

    void SetUp() override {
        ToolTest::SetUp();
        m_record = s_folder.Dir() + "record.txt";
        DeleteFileA(m_record.c_str());
    }

    // Starts the tool and gives its tree view.
    HWND Start() {
        HWND main = ToolTest::Start({{"OSTREL_TEST_RECORD", m_record}});
        return main != nullptr ? GetDlgItem(main, IDC_OSTREL_TREE) : nullptr;
    }

    std::string m_record;
};

TEST_F(OstrelTree, EveryGenerationListedAsExpected) {
    OSTREL_NEED_SERVER();
    std::string error;
    const Bytes enterprise = testpki::ReadFile("user-enterprise.der"),
                personal = testpki::ReadFile("user-personal.der");
    const Bytes units = testpki::ReadFile("user-units.der"), other = testpki::ReadFile("user-other-ou.der");
    ASSERT_FALSE(enterprise.empty() || personal.empty() || units.empty() || other.empty());

    // V1.0: a key with two certificates whose PIN is still the issued one,
    // and a blank one.
    const std::string v1_serial = "0123456789ABCDEF";
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, v1_serial, true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 0, "DVToken", true));
    ASSERT_TRUE(ostreltest::V1Certs(s_folder, v1_serial, {{"V1-A", '1', units}, {"V1-B", '2', other}}, &error))
        << error;
    std::string out;
    ASSERT_TRUE(ostreltest::RunCapture("dvtokenctl.exe",
                                       "--store \"" + s_folder.TokenStore() + "\" init 1 v4 FEDCBA9876543210 --silent",
                                       s_folder.ToolEnv(), 30000, &out));
    // V2.0: a key with a container of two certificates, PIN still issued;
    // an uninitialised key; two keys with the same label and serial.
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 1, "V2SERIAL0001", "AutoRunKey", 0x400 | 0x80000));
    const std::string pki = testpki::Dir();
    ASSERT_TRUE(
        ostreltest::V2Container(s_folder, 1, 0, "V2-C0", pki + "user-enterprise.der", pki + "user-personal.der"));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 2, "V2SERIAL0002", "AutoRunKey", 0));
    // Their label and serial run past 32 characters, as far as the texts
    // the token record has room for.
    const std::string twin_label = "TwinKey-with-a-long-label-0000000036";
    const std::string twin_serial = "V2TWIN-WITH-A-LONG-SERIAL-0000000036";
    ASSERT_EQ(twin_label.size(), 36u);
    ASSERT_EQ(twin_serial.size(), 36u);
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 3, twin_serial, twin_label, 0x400));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 4, twin_serial, "twinkey" + twin_label.substr(7), 0x400));
    // The first of the twins holds a malformed certificate (the enterprise
    // one cut short): an item without texts and no classification.
    const Bytes cut(enterprise.begin(), enterprise.end() - 40);
    const std::string cut_path = s_folder.Dir() + "cut-enterprise.der";
    FILE* cut_file = fopen(cut_path.c_str(), "wb");
    ASSERT_NE(cut_file, nullptr);
    ASSERT_EQ(fwrite(cut.data(), 1, cut.size(), cut_file), cut.size());
    fclose(cut_file);
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 3, 0, "V2-CUT", cut_path, ""));
    // The second twin's certificate is not listed under the first one's item.
    ASSERT_TRUE(ostreltest::V2Container(s_folder, 4, 0, "V2-TWIN", pki + "user-enterprise.der", ""));
    // II: three keys, the third with its PIN still issued.
    const int a = AddII("KA"), b = AddII("KB"), c = AddII("KC");
    ASSERT_TRUE(ostreltest::IiPinUnchanged(c, kPin));
    for (int s : {a, b, c}) ASSERT_TRUE(ostreltest::IiPlug(s, true));
    const int d = atoi(ostreltest::IiCtl("add C").c_str());
    ASSERT_GT(d, 0);
    m_added.push_back(d);
    ASSERT_TRUE(ostreltest::IiPlug(d, true));
    const SlotFunctionList* peer = ostreltest::IiPeer(s_folder);
    ASSERT_NE(peer, nullptr);

    HWND tree = Start();
    ASSERT_NE(tree, nullptr);
    // The first II key goes while the tool runs.
    ASSERT_TRUE(remoteui::WaitUntil([&] { return ReadState(tree).roots.size() >= 8; }, kTreeWaitMs))
        << Show(ReadState(tree).lines);
    ASSERT_TRUE(ostreltest::IiPlug(a, false));

    Lines expected = {KeyLine("QEVKey", v1_serial.substr(7))};
    Append(&expected, CertLines(units, 1));
    expected.push_back(ToolText(kTextUnrecognized));
    expected.push_back(KeyLine("QEVAutoKey", "V2SERIAL0001"));
    Append(&expected, CertLines(enterprise, 1));
    Append(&expected, CertLines(personal, 2));
    expected.push_back(ToolText(kTextUnrecognized));
    expected.push_back(KeyLine(twin_label, twin_serial));
    expected.push_back("  " + ToolText(kTextCertificate) + "1");
    const uint32_t sb = PeerSlot(peer, TokenSerial(b));
    const uint32_t sc = PeerSlot(peer, TokenSerial(c));
    ASSERT_NE(sb, 0u);
    ASSERT_NE(sc, 0u);
    const Lines old_b = IIKeyLines(peer, sb, "KB");
    Append(&expected, old_b);
    Append(&expected, IIKeyLines(peer, sc, "KC"));
    expected.push_back(ToolText(kTextUnrecognized));
    TreeState state = WaitTree(tree, expected, kTreeWaitMs);
    ASSERT_EQ(state.lines, expected) << "tree" << Show(state.lines) << "\nexpected" << Show(expected);
    // The key items' data: generation bit and slot; the II keys kept the
    // slots 2 and 3 the tool gave them before the first one went.
    ASSERT_EQ(state.roots.size(), 8u);
    EXPECT_EQ(state.roots[0] & 0xE0000000u, kV1Bit);
    EXPECT_EQ(state.roots[1] & 0xE0000000u, kV1Bit);
    EXPECT_EQ(state.roots[2], kV2Bit | 1);
    EXPECT_EQ(state.roots[3], kV2Bit | 2);
    EXPECT_EQ(state.roots[4], kV2Bit | 3);
    EXPECT_EQ(state.roots[5], kIIBit | 2);
    EXPECT_EQ(state.roots[6], kIIBit | 3);
    EXPECT_EQ(state.roots[7], kIIBit | 4);

    // The selection walk: the settings button follows whether the selected
    // item's key holds an enterprise certificate (first unit "Enterprises"
    // or "Units"), for a key item and for the text item of another
    // certificate of it.
    // Items are found by their place in the tree as it is when selected: a
    // refresh (a late broadcast of Quessar's, a monitor's event) makes the
    // items anew, and a selection of a gone item is tried again.
    const struct {
        int path[3];  // root, child, grandchild (-1: none)
        bool enabled;
    } selections[] = {
        {{0, -1, -1}, true},   // V1.0 key: "Units"
        {{1, -1, -1}, false},  // unrecognised
        {{2, 1, 0}, true},     // V2.0: the personal one's name, "Enterprises" beside it
        {{5, -1, -1}, false},  // II fixture: no unit
        {{4, -1, -1}, false},  // the malformed enterprise certificate only
    };
    for (const auto& sel : selections) {
        const bool taken = remoteui::WaitUntil(
            [&] {
                std::vector<remoteui::TreeItem> items;
                if (!remoteui::ReadTree(tree, &items, &error) || items.size() != 8) return false;
                const remoteui::TreeItem* item = &items[static_cast<size_t>(sel.path[0])];
                for (int level = 1; level < 3 && sel.path[level] >= 0; ++level) {
                    if (static_cast<size_t>(sel.path[level]) >= item->children.size()) return false;
                    item = &item->children[static_cast<size_t>(sel.path[level])];
                }
                DWORD_PTR ignored = 0;
                remoteui::TreeItem selected;
                return SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item->handle),
                                           SMTO_ABORTIFHUNG, 5000, &ignored) != 0 &&
                       remoteui::SelectedItem(tree, &selected) && selected.handle == item->handle &&
                       remoteui::WaitUntil(
                           [&] {
                               return (IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_SETTINGS)) != FALSE) ==
                                      sel.enabled;
                           },
                           1000);
            },
            kTreeWaitMs);
        EXPECT_TRUE(taken) << "selection " << (&sel - selections) << " " << error;
    }

    // A first-change request for each key whose PIN is still the issued one.
    char ii_line[64];
    snprintf(ii_line, sizeof ii_line, "changepin 4 1 %08X 2", kIIBit | 3);
    Lines record;
    EXPECT_TRUE(remoteui::WaitUntil(
        [&] {
            record = wintest::ReadLines(m_record);
            return HasLineStarting(record, "changepin 1 1 8") && HasLineStarting(record, "changepin 2 1 40000001 0") &&
                   HasLineStarting(record, ii_line);
        },
        5000))
        << Show(record);
    EXPECT_FALSE(HasLineStarting(record, "changepin 4 1 20000002"));

    // A certificate written from another process: the key's items follow.
    ASSERT_EQ(peer->SlotLock(0), 0u);
    uint8_t index = 0xFF;
    uint32_t rc = peer->SlotConnect(sb, 0);
    if (rc == 0) rc = peer->SlotVerifyPin(sb, 1, reinterpret_cast<const uint8_t*>(kPin), 8);
    if (rc == 0) rc = peer->ContainerFind(sb, "KB-RSA", &index);
    if (rc == 0) rc = peer->ContainerDelete(sb, index, 0x21);
    if (rc == 0) rc = peer->ContainerWriteCert(sb, index, 1, other.data(), static_cast<uint32_t>(other.size()));
    peer->SlotUnlock(0);
    ASSERT_EQ(rc, 0u);
    Lines changed(expected.begin(), expected.end());
    const auto found = std::search(changed.begin(), changed.end(), old_b.begin(), old_b.end());
    ASSERT_NE(found, changed.end());
    const auto at = found - changed.begin();
    Lines new_b = {KeyLine("QEVAutoKeyII", PeerSerial(peer, sb))};
    Append(&new_b, CertLines(other, 1));
    Append(&new_b, CertLines(PeerCert(peer, sb, "KB-RSA", 2), 2));
    Append(&new_b, CertLines(PeerCert(peer, sb, "KB-SM2", 2), 3));
    changed.erase(changed.begin() + at, changed.begin() + at + static_cast<long>(old_b.size()));
    changed.insert(changed.begin() + at, new_b.begin(), new_b.end());
    state = WaitTree(tree, changed, kTreeWaitMs);
    EXPECT_EQ(state.lines, changed) << "tree" << Show(state.lines) << "\nexpected" << Show(changed);
}

TEST_F(OstrelTree, FollowsKeysBroadcastsAndCloseFromAnEmptyStart) {
    OSTREL_NEED_SERVER();
    std::string error;
    HWND tree = Start();
    ASSERT_NE(tree, nullptr);
    // No key: empty, and nothing to change a PIN of or register.
    TreeState state = WaitTree(tree, {}, kTreeWaitMs);
    ASSERT_EQ(state.lines, Lines()) << Show(state.lines);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_CHANGE_PIN)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_REG_CERT)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_SETTINGS)));

    // An II key plugged after the start shows within a second.
    const int a = AddII("HA");
    const SlotFunctionList* peer = ostreltest::IiPeer(s_folder);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(ostreltest::IiPlug(a, true));
    const DWORD plugged_at = GetTickCount();
    ASSERT_TRUE(remoteui::WaitUntil([&] { return ReadState(tree).roots.size() == 1; }, 5000));
    const DWORD shown_after = GetTickCount() - plugged_at;
    EXPECT_LE(shown_after, 1000u) << "the key showed after " << shown_after << " ms";
    const uint32_t sa = PeerSlot(peer, TokenSerial(a));
    ASSERT_NE(sa, 0u);
    const Lines one_key = IIKeyLines(peer, sa, "HA");
    state = WaitTree(tree, one_key, kTreeWaitMs);
    EXPECT_EQ(state.lines, one_key) << Show(state.lines);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_CHANGE_PIN)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_main, IDC_OSTREL_REG_CERT)));

    // Device events: only the older-token provider's broadcast refreshes,
    // and ten in a row make one refresh: the record then holds that refresh
    // alone (the test build notes each refresh as "fresh").
    DeleteFileA(m_record.c_str());
    const struct {
        WPARAM event;
        int times;
    } events[] = {{0x8000 /* DBT_DEVICEARRIVAL */, 1}, {0x0007 /* DBT_DEVNODES_CHANGED */, 1}, {0xFFFF, 10}};
    for (const auto& e : events) {
        for (int i = 0; i < e.times; ++i) {
            DWORD_PTR answer = 0;
            ASSERT_NE(SendMessageTimeoutW(m_main, WM_DEVICECHANGE, e.event, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
            EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
        }
    }
    // The refresh the broadcasts started: its record line, then the
    // refresh's own. (A refresh after a monitor's event may come before or
    // after it.)
    Lines record;
    size_t at = 0;
    ASSERT_TRUE(remoteui::WaitUntil(
        [&] {
            record = wintest::ReadLines(m_record);
            for (at = 0; at < record.size(); ++at) {
                if (record[at].compare(0, 17, "broadcast-refresh") == 0) break;
            }
            return at + 1 < record.size();
        },
        5000))
        << Show(record);
    // Quessar's own broadcasts may join the same refresh, never split it.
    unsigned taken = 0;
    EXPECT_EQ(std::count_if(record.begin(), record.end(),
                            [](const std::string& l) { return l.compare(0, 17, "broadcast-refresh") == 0; }),
              1)
        << Show(record);
    EXPECT_EQ(sscanf(record[at].c_str(), "broadcast-refresh %u", &taken), 1) << Show(record);
    EXPECT_GE(taken, 10u) << Show(record);
    EXPECT_EQ(record[at + 1], "fresh 7 roots 1") << Show(record);

    // The tool's registered messages from another program (this one), with
    // an lParam that is no block of the tool's: the change-PIN request is
    // never read from it (no flow, no dialog, no crash); the II device
    // message makes one refresh.
    DeleteFileA(m_record.c_str());
    const LPARAM bogus = static_cast<LPARAM>(0x10);
    ASSERT_TRUE(PostMessageW(m_main, RegisterWindowMessageA("nMSG_CHANGEPIN"), 0, bogus));
    ASSERT_TRUE(PostMessageW(m_main, RegisterWindowMessageA("nMsg_DeviceChange_II"), 1, bogus));
    const Lines foreign = {"foreign nMSG_CHANGEPIN", "foreign nMsg_DeviceChange_II", "fresh 7 roots 1"};
    record = wintest::WaitForLines(m_record, foreign.size(), 5000);
    EXPECT_TRUE(record.size() >= foreign.size()) << Show(record);
    DWORD_PTR answered = 0;
    ASSERT_NE(SendMessageTimeoutW(m_main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answered), 0)
        << "the tool does not answer";
    EXPECT_EQ(wintest::ReadLines(m_record), foreign);
    EXPECT_EQ(remoteui::FindProcessWindow(m_tool.pid, IDC_NEW_PIN, true), nullptr);

    // WM_CLOSE hides the window; the tool runs on.
    ShowWindowAsync(m_main, SW_SHOWNORMAL);
    ASSERT_TRUE(remoteui::WaitUntil([&] { return IsWindowVisible(m_main) != FALSE; }, 5000));
    PostMessageW(m_main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(remoteui::WaitUntil([&] { return IsWindowVisible(m_main) == FALSE; }, 5000));
    EXPECT_EQ(WaitForSingleObject(m_tool.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // 200 plug and unplug events across the three generations, from and
    // back to all four keys plugged.
    // The label is written while the token is out: the running tool's
    // Quessar reads a token's information when it comes and keeps it.
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, "1111222233334444", true, &error)) << error;
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 0, false));
    ASSERT_TRUE(ostreltest::V1Label(s_folder, 0, "DVToken", false));
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 0, true));
    ASSERT_TRUE(ostreltest::V2Key(s_folder, 5, "V2STRESS", "AutoRunKey", 0x400));
    const int b = AddII("HB");
    ASSERT_TRUE(ostreltest::IiPlug(b, true));
    const uint32_t sb = PeerSlot(peer, TokenSerial(b));
    ASSERT_NE(sb, 0u);
    const Lines head = {KeyLine("QEVKey", std::string("1111222233334444").substr(7)),
                        KeyLine("QEVAutoKey", "V2STRESS")};
    const Lines ka = IIKeyLines(peer, sa, "HA"), kb = IIKeyLines(peer, sb, "HB");
    // The II keys in the tool's slot order, which the plugging order
    // decides: either order is right.
    Lines ab = head, ba = head;
    Append(&ab, ka);
    Append(&ab, kb);
    Append(&ba, kb);
    Append(&ba, ka);
    // The V1.0 key's changes reach the tool through Quessar's broadcast,
    // which a busy window can miss (it waits 1 ms for each window); after
    // a while the test sends one more, as Quessar would.
    auto settle = [&] {
        auto right = [&] {
            state = ReadState(tree);
            return state.lines == ab || state.lines == ba;
        };
        if (remoteui::WaitUntil(right, kTreeWaitMs / 2)) return true;
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(m_main, WM_DEVICECHANGE, 0xFFFF, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
        return remoteui::WaitUntil(right, kTreeWaitMs / 2);
    };
    ASSERT_TRUE(settle()) << "tree" << Show(state.lines) << "\nexpected" << Show(ab);
    DWORD handles_before = 0;
    // Wine answers 0 for another process; the check needs a real count.
    const bool counts = GetProcessHandleCount(m_tool.process, &handles_before) != FALSE && handles_before != 0;

    bool v1 = true, v2 = true, ii_a = true, ii_b = true;
    for (int i = 0; i < 200; ++i) {
        switch (i % 5) {
        case 0:
            v1 = !v1;
            ASSERT_TRUE(ostreltest::V1Plug(s_folder, 0, v1));
            break;
        case 1:
            v2 = !v2;
            ASSERT_TRUE(ostreltest::V2Ctl(s_folder, v2 ? "plug 5" : "unplug 5"));
            break;
        case 2:
        case 4:
            ii_a = !ii_a;
            ASSERT_TRUE(ostreltest::IiPlug(a, ii_a));
            break;
        default:
            ii_b = !ii_b;
            ASSERT_TRUE(ostreltest::IiPlug(b, ii_b));
            break;
        }
    }
    ASSERT_TRUE(v1 && v2 && ii_a && ii_b);  // an even number of events each
    DWORD_PTR answer = 0;
    ASSERT_NE(SendMessageTimeoutW(m_main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer), 0)
        << "the tool does not answer";
    EXPECT_TRUE(settle()) << "tree" << Show(state.lines) << "\nexpected" << Show(ab);
    if (counts) {
        DWORD handles_after = 0;
        ASSERT_TRUE(GetProcessHandleCount(m_tool.process, &handles_after));
        EXPECT_LE(handles_after, handles_before + 8) << "before the events " << handles_before;
        printf("[ note ] tool handles %lu before the events, %lu after\n", static_cast<unsigned long>(handles_before),
               static_cast<unsigned long>(handles_after));
    } else {
        printf("[ note ] GetProcessHandleCount gives no count of the tool here: its handles are not compared\n");
    }
}

// The V2.0 library in the system folder only, where the token maker may
// have put it (a copy there for the test, gone after it): the tool binds
// it from there and lists its keys.
TEST_F(OstrelTree, V2LibraryInTheSystemFolderOnlyListsItsKeys) {
    OSTREL_NEED_SERVER();
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("system_v2", ostreltest::TestToolFile(), &error)) << error;
    ASSERT_TRUE(ostreltest::V2Ctl(folder, "length-query off"));
    char system_dir[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryA(system_dir, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const std::string in_system = std::string(system_dir) + "\\" + DVCSP_LIBRARY_NAME;
    ASSERT_FALSE(wintest::FileExists(in_system)) << "a V2.0 library is there already";
    // There was none: the copy is removed at the end.
    const toolstest::SavedFile removed(in_system);
    ASSERT_TRUE(MoveFileA((folder.Dir() + DVCSP_LIBRARY_NAME).c_str(), in_system.c_str())) << GetLastError();
    ASSERT_TRUE(ostreltest::V2Key(folder, 2, "V2SYSTEM0002", "AutoRunKey", 0x400));
    const std::string pki = testpki::Dir();
    ASSERT_TRUE(ostreltest::V2Container(folder, 2, 0, "V2-SYS", pki + "user-personal.der", ""));
    Lines expected = {KeyLine("QEVAutoKey", "V2SYSTEM0002")};
    Append(&expected, CertLines(testpki::ReadFile("user-personal.der"), 1));

    ASSERT_NO_FATAL_FAILURE(ExpectTreeOfToolIn(folder, {}, expected, &m_tool));
    ASSERT_TRUE(ostreltest::V2Ctl(folder, "unplug 2"));
    folder.Remove();
}

// The V2.0 library of a folder of its own listing more slots than the
// tool follows (40 readers without a key after the plugged slot), or
// failing the call for the ids once with a code of its own: the tool lists
// the key instead of ending with "Version 2.0 Dll Failed".
TEST_F(OstrelTree, V2SlotListBeyondTheRoomOrFailingOnceStillListsTheKey) {
    OSTREL_NEED_SERVER();
    const std::string pki = testpki::Dir();
    Lines expected = {KeyLine("QEVAutoKey", "V2LISTED0002")};
    Append(&expected, CertLines(testpki::ReadFile("user-personal.der"), 1));
    const std::string fail = "fail-list " + std::to_string(DVCSP_RC_NO_KEY);
    for (const std::string& step : {std::string("readers 40"), fail}) {
        SCOPED_TRACE(step);
        InstallFolder folder;
        std::string error;
        ASSERT_TRUE(folder.Make("v2_list", ostreltest::TestToolFile(), &error)) << error;
        ASSERT_TRUE(ostreltest::V2Ctl(folder, "length-query off"));
        ASSERT_TRUE(ostreltest::V2Key(folder, 2, "V2LISTED0002", "AutoRunKey", 0x400));
        ASSERT_TRUE(ostreltest::V2Container(folder, 2, 0, "V2-LISTED", pki + "user-personal.der", ""));
        ASSERT_TRUE(ostreltest::V2Ctl(folder, step));
        ASSERT_NO_FATAL_FAILURE(ExpectTreeOfToolIn(folder, {}, expected, &m_tool));
        folder.Remove();
    }
}

// A key whose container record gives a certificate flag with a length of
// 0 (the interposer in front of the II library of a folder of its own):
// the key is listed with its other certificates, the refused one's item
// without texts.
TEST_F(OstrelTree, ACertificateTheRecordRefusesLeavesItsKeyListed) {
    OSTREL_NEED_SERVER();
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("refused", ostreltest::TestToolFile(), &error)) << error;
    ASSERT_TRUE(folder.InterposeSlotTable(true, &error)) << error;
    const int a = AddII("KR");
    ASSERT_TRUE(ostreltest::IiPlug(a, true));
    const SlotFunctionList* peer = ostreltest::IiPeer(s_folder);
    ASSERT_NE(peer, nullptr);
    const uint32_t sa = PeerSlot(peer, TokenSerial(a));
    ASSERT_NE(sa, 0u);
    // The key, then its exchange, signature and SM2 certificates with two
    // text items each: the signature certificate's texts go.
    Lines expected = IIKeyLines(peer, sa, "KR");
    ASSERT_EQ(expected.size(), 10u);
    expected.erase(expected.begin() + 5, expected.begin() + 7);
    ASSERT_NO_FATAL_FAILURE(
        ExpectTreeOfToolIn(folder, {{"SLOT_INTERPOSER_NO_CERT_LENGTH", "KR-RSA:2"}}, expected, &m_tool));
    folder.Remove();
}

// A generation's library missing at start: its message in the skinned box
// with the table's caption; the tool ends once the box is closed.
TEST_F(OstrelTree, MissingIILibraryShowsItsMessageAndEnds) {
    OSTREL_NEED_SERVER();
    InstallFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Make("nolib", ostreltest::TestToolFile(), &error)) << error;
    ASSERT_TRUE(DeleteFileA((folder.Dir() + kVantrel).c_str()));
    ASSERT_TRUE(ostreltest::StartTool(folder, "", {}, &m_tool, &error)) << error;
    HWND box = nullptr;
    std::wstring text;
    ASSERT_TRUE(remoteui::WaitUntil(
        [&] {
            box = remoteui::FindProcessWindowByClass(m_tool.pid, L"#32770");
            text.clear();
            for (HWND child = box != nullptr ? GetWindow(box, GW_CHILD) : nullptr; child != nullptr;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                text += remoteui::RemoteText(child) + L"|";
            }
            return text.find(L"Version II Dll Failed|") != std::wstring::npos;
        },
        20000))
        << remoteui::Utf8(text);
    EXPECT_EQ(remoteui::Utf8(remoteui::RemoteText(box)), ToolText(kTextMessageCaption));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_NE(ostreltest::WaitTool(&m_tool, 10000), -1) << "the tool did not end";
    std::string note;
    ostreltest::EndTool(&m_tool, 1000, &note);
    folder.Remove();
}

}  // namespace
