// The certificate control's key access layer, linked into this program,
// against what it loads beside the program: the II provider's test flavour
// under the provider's name over the lane's virtual token, the dialog
// library, the V2.0 stand-in and the token API stand-in (their stores made
// here). II rows: the presence queries, the SM-algorithm probe by card
// version and with two keys (nothing sent), the serial copy rule on a real
// serial, the name list (order, bound, a container whose exchange
// certificate cannot be named), and the delete walk with the PIN dialog
// typed by the UI robot on this thread (one verification per match, a
// cancel deletes nothing). The V2.0 and token API serials, certificate
// names through the V2.0 provider's CryptoAPI face, and every source
// without its library (this program copied alone into an empty folder).
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "controls/keyaccess/key_access.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/common/ii_slot_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPin[] = "12345678";
const char kV2Provider[] = "Dalvern CSP for RVLT v2.0";
// Set in the child that runs alone in an empty folder.
const char kAloneVariable[] = "KEYACCESS_ALONE";
// The folder the child may take the libraries from, for the rows that bind
// them after a failed bind.
const char kLibrariesVariable[] = "KEYACCESS_LIBRARIES";

#ifdef _WIN64
const char kV2File[] = "DVCSP_rvlt_64.dll";
const char kTokenFile[] = "DVTokenAPI_rvlt_64.dll";
#else
const char kV2File[] = "DVCSP_rvlt.dll";
const char kTokenFile[] = "DVTokenAPI_rvlt.dll";
#endif

std::string Env(const char* name) {
    char value[MAX_PATH] = "";
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

bool Alone() { return Env(kAloneVariable) == "1"; }

// ---- the stand-ins' stores, made before any library is loaded ----------

std::string g_tokenStore, g_cspStore;

// dvcspctl (the build's, beside this program's folder) on this program's
// store; false when it failed.
bool V2Ctl(const std::string& args) {
    // On fully loaded runs a control program now and then never did its
    // work: it did not start, or ended with a loader's status. That run is
    // made again (at most three); the command's own failure is not.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        wintest::Process ctl;
        long code = -1;
        if (ctl.Start("..\\dvcspctl.exe", "--store \"" + g_cspStore + "\" " + args, true)) {
            code = ctl.Wait(30000);
            if (code == 0) {
                return true;
            }
            if ((static_cast<unsigned long>(code) & 0xF0000000ul) != 0xC0000000ul) {
                return false;
            }
        }
        printf("note: dvcspctl %s: %s; running it again\n", args.c_str(),
               code == -1 ? "not started" : "ended with a system status");
    }
    return false;
}

// A certificate as a file for dvcspctl; its path.
std::string DerFile(const std::string& name, const std::vector<uint8_t>& der) {
    const std::string path = g_cspStore + "\\" + name + ".der";
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(der.data(), 1, der.size(), f);
        fclose(f);
    }
    return path;
}

class Stores : public ::testing::Environment {
public:
    void SetUp() override {
        if (Alone()) {
            // The parent's stores, which it passed on.
            g_tokenStore = Env("DVSIM_STORE");
            g_cspStore = Env("DVCSP_STORE");
            return;
        }
        g_tokenStore = wintest::TempPath("keyaccess_token");
        g_cspStore = wintest::TempPath("keyaccess_csp");
        ASSERT_TRUE(dvsim::CreateStore(g_tokenStore));
        ASSERT_TRUE(V2Ctl("create"));
        SetEnvironmentVariableA("DVSIM_STORE", g_tokenStore.c_str());
        SetEnvironmentVariableA("DVCSP_STORE", g_cspStore.c_str());
    }
};
::testing::Environment* const g_stores = ::testing::AddGlobalTestEnvironment(new Stores);

// Every older key out (a store of an earlier process of the same id may
// hold some).
void UnplugOlderKeys() {
    for (uint32_t slot = 1; slot <= 8; ++slot) {
        V2Ctl("unplug " + std::to_string(slot));
    }
    for (uint32_t port = 0; port < 10; ++port) {
        dvsim::Unplug(g_tokenStore, port);
    }
}

// ---- certificates --------------------------------------------------------

// A self-signed certificate whose subject is only the common name cn (an
// EC key: quick to make, and the names are all that is read).
Bytes CertNamed(const std::string& cn) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    Bytes out;
    if (key != nullptr && x != nullptr) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 40);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(x, &der);
            if (n > 0) {
                out.assign(der, der + n);
            }
            OPENSSL_free(der);
        }
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ---- II tokens of the lane's server ----------------------------------------

// The server's exchanges so far (replies fetched, for all its cards).
long long Exchanges() {
    std::istringstream in(Ctl("stats"));
    std::string word;
    long long requests = -1, exchanges = -1;
    in >> word >> requests >> word >> exchanges;
    return exchanges;
}

// Waits until the layer sees n II keys; false after 15 s.
bool WaitForKeys(int n) {
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 15000;) {
        int count = -1;
        if (CountSecondGenKeys(&count) == 0 && count == n) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// The II library's slot (in this process) of the token with serial, under
// the device lock; 0 when none holds it.
uint32_t LibrarySlotOf(const std::string& serial) {
    for (uint32_t slot = 1; slot <= SLOT_COUNT; ++slot) {
        SlotInfo info = {};
        if (IIGetSlotInfo(slot, &info) != 0 || (info.state & 1) == 0 || IIConnect(slot, 0) != 0 ||
            IIGetSlotInfo(slot, &info) != 0) {
            continue;
        }
        if (_stricmp(info.serial, serial.c_str()) == 0) {
            return slot;
        }
    }
    return 0;
}

// Whether the II library of this process holds the token with serial
// (its device thread has read the token at its arrival) is held, within
// 15 s.
bool WaitHeld(const std::string& serial, bool held) {
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 15000;) {
        bool found = false;
        if (IILock(0) == 0) {
            for (uint32_t slot = 1; slot <= SLOT_COUNT && !found; ++slot) {
                SlotInfo info = {};
                found = IIGetSlotInfo(slot, &info) == 0 && (info.state & 1) != 0 &&
                        _stricmp(info.serial, serial.c_str()) == 0;
            }
            IIUnlock(0);
        }
        if (found == held) {
            return true;
        }
        Sleep(20);
    }
    return false;
}

// The containers' records of a library slot.
std::vector<ContainerInfo> Containers(uint32_t slot) {
    ContainerInfo rows[16] = {};
    uint32_t n = 16;
    if (IIConnect(slot, 0) != 0 || IIEnumContainers(slot, rows, &n) != 0 || n > 16) {
        return {};
    }
    return std::vector<ContainerInfo>(rows, rows + n);
}

// The certificates wanted in a container: exchange and signature common
// names ("" for none; kNotACertificate for bytes that are none). The key
// pairs of the good fixture stay.
const char kNotACertificate[] = "(not a certificate)";
struct Layout {
    std::string exchange, signature;
};

// The fixture's class of test: every plugged II token of the server
// unplugged for the test and plugged again after it, the tokens the test
// added taken out, and the older keys out.
class KeyAccessII : public ::testing::Test {
protected:
    void SetUp() override {
        if (Alone()) {
            GTEST_SKIP() << "the child alone in an empty folder runs only the rows without libraries";
        }
        NEED_SERVER();
        m_unplugged = UnplugAllTokens();
        UnplugOlderKeys();
        ASSERT_TRUE(WaitForKeys(0));
    }
    void TearDown() override {
        for (int s : m_added) {
            Ctl("unplug " + std::to_string(s));
        }
        for (int s : m_unplugged) {
            Ctl("plug " + std::to_string(s));
        }
    }

    // A new token with a good fixture (containers PREFIX-RSA with both
    // pairs, PREFIX-SM2 with a signature pair from version 0x0200), its
    // card version set first when version is given, unplugged; its server
    // slot. The server adds a blank card plugged and announced, and a
    // fixture takes its place without an event, which would leave the
    // library a dead handle: the library is let see the blank card come
    // and go before the fixture, so that the plug is a new arrival in
    // whatever order the events reach it.
    int AddII(const std::string& prefix, const std::string& version = "") {
        const std::string id = Ctl("add C");
        const int slot = atoi(id.c_str());
        EXPECT_GT(slot, 0) << id;
        if (slot <= 0) {
            return 0;
        }
        m_added.push_back(slot);
        const std::string serial = TokenSerial(slot);
        EXPECT_TRUE(WaitHeld(serial, true)) << "the blank card " << serial << " did not come";
        EXPECT_EQ(Ctl("unplug " + id), "ok");
        EXPECT_TRUE(WaitHeld(serial, false)) << "the blank card " << serial << " did not go";
        if (!version.empty()) {
            EXPECT_EQ(Ctl("profile " + id + " " + version), "ok");
        }
        EXPECT_EQ(Ctl("fixture " + id + " - " + prefix), "ok");
        Ctl("policy " + id + " auto-ok 0");
        return slot;
    }

    // Plugs the tokens and waits until the II library of this process has
    // them (and can open them).
    void Plug(const std::vector<int>& slots) {
        for (int s : slots) {
            ASSERT_EQ(Ctl("plug " + std::to_string(s)), "ok");
        }
        for (int s : slots) {
            const std::string serial = TokenSerial(s);
            ASSERT_TRUE(WaitHeld(serial, true)) << "the library did not see " << serial;
            ASSERT_EQ(IILock(0), 0u);
            const uint32_t slot = LibrarySlotOf(serial);
            IIUnlock(0);
            ASSERT_NE(slot, 0u) << "the library cannot open " << serial;
        }
        ASSERT_TRUE(WaitForKeys(static_cast<int>(slots.size())));
    }

    // Gives the token's containers the certificates of layout (one entry
    // per container, in record order): the fixture's certificates go, the
    // named ones are written, through the II library with the user PIN.
    void Lay(const std::string& serial, const std::vector<Layout>& layout) {
        const SlotFunctionList* t = IISlotFunctionTable();
        ASSERT_EQ(t->SlotLock(0), 0u);
        const uint32_t slot = LibrarySlotOf(serial);
        uint32_t rc = slot == 0 ? 1u : t->SlotVerifyPin(slot, 1, reinterpret_cast<const uint8_t*>(kPin), 8);
        for (size_t c = 0; c < layout.size() && rc == 0; ++c) {
            const uint8_t index = static_cast<uint8_t>(c);
            const std::vector<ContainerInfo> rows = Containers(slot);
            if (rows.size() <= c) {
                rc = 2;
                break;
            }
            // Certificate only (0x20): the keys stay for the delete walk.
            if (rows[c].exch_cert_flags != 0) {
                rc = t->ContainerDelete(slot, index, 0x21);
            }
            if (rc == 0 && rows[c].sig_cert_flags != 0) {
                rc = t->ContainerDelete(slot, index, 0x22);
            }
            const std::pair<uint32_t, const std::string*> pairs[] = {{1, &layout[c].exchange},
                                                                      {2, &layout[c].signature}};
            for (const auto& p : pairs) {
                if (rc == 0 && !p.second->empty()) {
                    const Bytes der = *p.second == kNotACertificate ? Bytes(300, 0x5A) : CertNamed(*p.second);
                    rc = der.empty() ? 3u
                                     : t->ContainerWriteCert(slot, index, p.first, der.data(),
                                                             static_cast<uint32_t>(der.size()));
                }
            }
        }
        t->SlotUnlock(0);
        ASSERT_EQ(rc, 0u) << "laying out the certificates of " << serial;
    }

    std::vector<int> m_unplugged;
    std::vector<int> m_added;
};

// The copy rule on a source's serial text: its length gives 14 with no
// text written (the II source clears the first byte: cleared), one more
// the text.
void ExpectSerialRule(int (*source)(char*, int), const std::string& serial, bool cleared = false) {
    const int length = static_cast<int>(serial.size());
    const struct {
        int len, result;
    } rows[] = {{length, 14}, {length + 1, 0}, {64, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        char out[64];
        memset(out, '#', sizeof out);
        EXPECT_EQ(source(out, row.len), row.result);
        if (row.result == 0) {
            EXPECT_EQ(std::string(out), serial);
        } else {
            EXPECT_EQ(out[0], cleared ? 0 : '#');
            EXPECT_EQ(out[1], '#');
        }
    }
}

// ---- II queries ------------------------------------------------------------

TEST_F(KeyAccessII, NoKeyAnswersEveryQuery) {
    int count = -1, supported = -1;
    char serial[40];
    memset(serial, '#', sizeof serial);
    EXPECT_FALSE(IsSecondGenKeyPresent());
    EXPECT_EQ(CountSecondGenKeys(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ProbeSmAlgorithmSupport(&supported), 3);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(GetSerialFromSlotTable(serial, sizeof serial), 3);
    EXPECT_EQ(serial[0], 0);
    NameList list;
    EXPECT_EQ(CollectSecondGenCertificateNames(&list, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list.Length(), 0u);
    EXPECT_EQ(DeleteSecondGenCertificateByName(L"anything"), 3);
    // Bad arguments, before any call.
    EXPECT_EQ(CountSecondGenKeys(nullptr), 7);
    EXPECT_EQ(ProbeSmAlgorithmSupport(nullptr), 1);
    EXPECT_EQ(GetSerialFromSlotTable(nullptr, 10), 7);
    EXPECT_EQ(GetSerialFromSlotTable(serial, 0), 7);
    EXPECT_EQ(CollectSecondGenCertificateNames(nullptr, &count), -1);
    EXPECT_EQ(CollectSecondGenCertificateNames(&list, nullptr), -1);
    EXPECT_EQ(DeleteSecondGenCertificateByName(nullptr), 7);
}

TEST_F(KeyAccessII, SmProbeByCardVersion) {
    // The card's version data object (BD): 0x0200 and later carry the SM
    // algorithms.
    const struct {
        const char* version;
        int supported;
    } rows[] = {{"0x01FF", 0}, {"0x0200", 1}, {"0x0202", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        const int s = AddII("SM", row.version);
        ASSERT_NO_FATAL_FAILURE(Plug({s}));
        int supported = -1;
        EXPECT_EQ(ProbeSmAlgorithmSupport(&supported), 0);
        EXPECT_EQ(supported, row.supported);
        EXPECT_TRUE(IsSecondGenKeyPresent());
        Ctl("unplug " + std::to_string(s));
        ASSERT_TRUE(WaitForKeys(0));
    }
}

TEST_F(KeyAccessII, TwoKeysProbeSendsNothing) {
    const int a = AddII("TA");
    const int b = AddII("TB");
    ASSERT_NO_FATAL_FAILURE(Plug({a, b}));
    int count = -1;
    EXPECT_EQ(CountSecondGenKeys(&count), 0);
    EXPECT_EQ(count, 2);
    // The library's own work after the arrivals (opening the devices) is
    // done once the server's count stands still.
    long long before = Exchanges();
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 10000;) {
        Sleep(200);
        const long long now = Exchanges();
        if (now == before) {
            break;
        }
        before = now;
    }
    ASSERT_GE(before, 0);
    int supported = -1;
    EXPECT_EQ(ProbeSmAlgorithmSupport(&supported), 10);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(Exchanges(), before);
}

TEST_F(KeyAccessII, SerialCopyRuleOnTheKeysSerial) {
    const int s = AddII("SN");
    ASSERT_NO_FATAL_FAILURE(Plug({s}));
    // The serial as the library has it ("VT" and 8 digits: 10 characters).
    ASSERT_EQ(IILock(0), 0u);
    SlotInfo info = {};
    const uint32_t slot = LibrarySlotOf(TokenSerial(s));
    IIGetSlotInfo(slot, &info);
    IIUnlock(0);
    const std::string serial(info.serial, strnlen(info.serial, sizeof info.serial));
    ASSERT_EQ(_stricmp(serial.c_str(), TokenSerial(s).c_str()), 0) << serial;
    ExpectSerialRule(GetSerialFromSlotTable, serial, true);
}

TEST_F(KeyAccessII, NameList) {
    // Each row: the containers' certificates, the list's capacity, the text
    // and count expected and whether the list was cut. Per container the
    // exchange pair's name comes first; a bounded list still counts every
    // name; an exchange certificate that cannot be named leaves out its
    // container's signature pair.
    const Layout two_full[] = {{"C1 exchange", "C1 signature"}, {"C2 exchange", "C2 signature"}};
    const Layout unreadable[] = {{kNotACertificate, "Hidden"}, {"C2 exchange", "C2 signature"}};
    const struct {
        std::vector<Layout> layout;
        size_t capacity;
        const wchar_t* text;
        int count;
        bool cut;
    } rows[] = {
        {{std::begin(two_full), std::end(two_full)}, kJoinedNameListChars,
         L"C1 exchange;C1 signature;C2 exchange;C2 signature", 4, false},
        {{}, kProviderNameListChars, L"C1 exchange;C1 signature;C2 exchange;C2 signature", 4, false},
        {{}, 30, L"C1 exchange;C1 signature", 4, true},
        {{std::begin(unreadable), std::end(unreadable)}, kJoinedNameListChars, L"C2 exchange;C2 signature", 2,
         false},
    };
    const int s = AddII("NL");
    ASSERT_NO_FATAL_FAILURE(Plug({s}));
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.capacity << " " << row.count);
        if (!row.layout.empty()) {
            ASSERT_NO_FATAL_FAILURE(Lay(TokenSerial(s), row.layout));
        }
        NameList list(row.capacity);
        int count = -1;
        EXPECT_EQ(CollectSecondGenCertificateNames(&list, &count), 0);
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(std::wstring(list.Text()), row.text);
        EXPECT_EQ(list.Cut(), row.cut);
    }
}

// ---- the II delete walk ------------------------------------------------------

// What the robot answers to each PIN dialog in turn.
enum Answer { kTypePin, kCancelPin };

// Runs the delete on this thread with the robot answering the PIN dialogs
// of answers, and no more; the walk's result.
int DeleteWithDialogs(const std::wstring& name, const std::vector<Answer>& answers) {
    uirobot::Robot robot;
    std::vector<HWND> dialogs(answers.size(), nullptr);
    for (size_t i = 0; i < answers.size(); ++i) {
        HWND* dlg = &dialogs[i];
        robot.WaitDialog(fennowtest::kIdPinEdit, dlg);
        if (answers[i] == kTypePin) {
            robot.Do("type the PIN", [dlg]() {
                uirobot::TypeChars(GetDlgItem(*dlg, fennowtest::kIdPinEdit), kPin);
                uirobot::PressButton(*dlg, fennowtest::kIdOk);
            });
        } else {
            robot.Do("cancel", [dlg]() { uirobot::PressButton(*dlg, fennowtest::kIdCancel); });
        }
        // The next dialog is another window (the last one's end is the
        // walk's).
        if (i + 1 < answers.size()) {
            robot.WaitGone(dlg);
        }
    }
    const int rc = static_cast<int>(robot.Run([&name]() { return static_cast<uint32_t>(
                                                              DeleteSecondGenCertificateByName(name.c_str())); },
                                              30000));
    EXPECT_EQ(robot.Verdict(), "");
    return rc;
}

// Whether a pair of a record still holds its certificate, and its keys.
struct PairState {
    bool cert, keys;
    bool operator==(const PairState& o) const { return cert == o.cert && keys == o.keys; }
};
PairState Exchange(const ContainerInfo& r) {
    return {r.exch_cert_flags != 0, r.exch_pub_flags != 0 || r.exch_pri_flags != 0 || r.exch_key_index != 0};
}
PairState Signature(const ContainerInfo& r) {
    return {r.sig_cert_flags != 0, r.sig_pub_flags != 0 || r.sig_pri_flags != 0 || r.sig_key_index != 0};
}

TEST_F(KeyAccessII, DeleteWalk) {
    // The fixture's containers: 0 holds both key pairs, 1 a signature pair
    // only. Each row lays out certificate names, deletes one name with the
    // dialogs answered as given, and looks at the two containers' pairs
    // after it (certificate, keys).
    const PairState kFull = {true, true}, kGone = {false, false}, kKeysOnly = {false, true};
    const PairState kNoPair = {false, false};
    const struct Row {
        const char* what;
        std::vector<Layout> layout;
        const char* name;
        std::vector<Answer> answers;
        int result;
        PairState c0_exchange, c0_signature, c1_exchange, c1_signature;
    } rows[] = {
        {"a certificate only in a signature pair (0x32)", {{"Keep", "Keep"}, {"", "Signer"}}, "Signer", {kTypePin}, 0,
         kFull, kFull, kNoPair, kGone},
        {"two containers with the same name, one PIN each", {{"Keep", "Twin"}, {"", "Twin"}}, "Twin",
         {kTypePin, kTypePin}, 0, kFull, kGone, kNoPair, kGone},
        {"both pairs of a container (0x31, then 0x32)", {{"Both", "Both"}, {"", "Other"}}, "Both",
         {kTypePin, kTypePin}, 0, kGone, kGone, kNoPair, kFull},
        {"a cancelled PIN deletes nothing", {{"Keep", "Keep"}, {"", "Signer"}}, "Signer", {kCancelPin}, 2, kFull,
         kFull, kNoPair, kFull},
        {"no matching name", {{"Keep", "Keep"}, {"", "Signer"}}, "Nobody", {}, 5, kFull, kFull, kNoPair, kFull},
        {"no certificate", {{"", ""}, {"", ""}}, "Signer", {}, 4, kKeysOnly, kKeysOnly, kNoPair, kKeysOnly},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int s = AddII("DW" + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(Plug({s}));
        const std::string serial = TokenSerial(s);
        ASSERT_NO_FATAL_FAILURE(Lay(serial, row.layout));
        EXPECT_EQ(DeleteWithDialogs(Wide(row.name), row.answers), row.result);
        ASSERT_EQ(IILock(0), 0u);
        const std::vector<ContainerInfo> after = Containers(LibrarySlotOf(serial));
        IIUnlock(0);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(Exchange(after[0]), row.c0_exchange);
        EXPECT_EQ(Signature(after[0]), row.c0_signature);
        EXPECT_EQ(Exchange(after[1]), row.c1_exchange);
        EXPECT_EQ(Signature(after[1]), row.c1_signature);
        Ctl("unplug " + std::to_string(s));
        ASSERT_TRUE(WaitForKeys(0));
    }
}

// ---- the older keys' serials -----------------------------------------------

class KeyAccessOlder : public ::testing::Test {
protected:
    void SetUp() override {
        if (Alone()) {
            GTEST_SKIP() << "the child alone in an empty folder runs only the rows without libraries";
        }
        UnplugOlderKeys();
    }
    void TearDown() override { UnplugOlderKeys(); }
};

TEST_F(KeyAccessOlder, V2Serial) {
    char out[64];
    EXPECT_EQ(GetSerialFromImportedSlotTable(out, sizeof out), 3);
    EXPECT_EQ(GetSerialFromImportedSlotTable(nullptr, 8), 7);
    EXPECT_EQ(GetSerialFromImportedSlotTable(out, 0), 7);
    // The first plugged key in slot order.
    ASSERT_TRUE(V2Ctl("key 5 V2LATER000000005 later 0"));
    ASSERT_TRUE(V2Ctl("key 2 V2SERIAL00000002 first 0"));
    ExpectSerialRule(GetSerialFromImportedSlotTable, "V2SERIAL00000002");
    EXPECT_EQ(LoadImportedSlotTable(), 0);
}

TEST_F(KeyAccessOlder, TokenApiSerial) {
    char out[64];
    EXPECT_EQ(GetSerialFromTokenApi(out, sizeof out), 3);
    EXPECT_EQ(GetSerialFromTokenApi(nullptr, 8), 7);
    ASSERT_TRUE(dvsim::InitToken(g_tokenStore, 0, "pkcs", "DVTK100123456789"));
    // The parameter's text from its byte 7: the serial's nine digits.
    ExpectSerialRule(GetSerialFromTokenApi, "123456789");
}

// ---- certificate names -----------------------------------------------------

TEST_F(KeyAccessOlder, ContainerCertificateNames) {
    ASSERT_TRUE(V2Ctl("key 1 V2NAMES000000001 names 0"));
    ASSERT_TRUE(V2Ctl("container 1 0 KA-both exchange \"" + DerFile("exchange", CertNamed("V2 exchange")) +
                      "\" signature \"" + DerFile("signature", CertNamed("V2 signature")) + "\""));
    ASSERT_TRUE(V2Ctl("container 1 1 KA-signature signature \"" + DerFile("signer", CertNamed("V2 signer")) + "\""));
    // The exchange key's certificate, else the signature key's.
    const struct {
        const char* provider;
        const char* container;
        bool ok;
        const wchar_t* name;
    } rows[] = {
        {kV2Provider, "KA-both", true, L"V2 exchange"},
        {kV2Provider, "KA-signature", true, L"V2 signer"},
        {kV2Provider, "KA-none", false, L""},
        {"No Such Provider v0", "KA-both", false, L""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.container);
        wchar_t name[1024] = L"";
        DWORD count = 1024;
        EXPECT_EQ(GetContainerCertificateName(row.provider, row.container, name, &count), row.ok);
        if (row.ok) {
            EXPECT_EQ(std::wstring(name), row.name);
            EXPECT_EQ(count, wcslen(row.name) + 1);
        }
    }
    EXPECT_FALSE(GetContainerCertificateName(kV2Provider, "KA-both", nullptr, nullptr));
}

TEST(KeyAccessNames, CommonNameOfADerCertificate) {
    const Bytes der = CertNamed("Common Name");
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    // count in, result, count out, name.
    const struct {
        const Bytes* der;
        DWORD length;
        bool name;
        DWORD count;
        bool ok;
        DWORD count_after;
    } rows[] = {
        {&der, static_cast<DWORD>(der.size()), false, 0, true, 12},  // size query
        {&der, static_cast<DWORD>(der.size()), true, 12, true, 12},  // exactly the size
        {&der, static_cast<DWORD>(der.size()), true, 11, false, 11},
        {&der, 0, true, 64, false, 64},
        {&garbage, static_cast<DWORD>(garbage.size()), true, 64, false, 64},
        {nullptr, 10, true, 64, false, 64},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(i);
        wchar_t name[64] = L"";
        DWORD count = rows[i].count;
        EXPECT_EQ(GetCertificateCommonName(rows[i].der != nullptr ? rows[i].der->data() : nullptr, rows[i].length,
                                           rows[i].name ? name : nullptr, &count),
                  rows[i].ok);
        EXPECT_EQ(count, rows[i].count_after);
        if (rows[i].ok && rows[i].name) {
            EXPECT_EQ(std::wstring(name), L"Common Name");
        }
    }
    EXPECT_FALSE(GetCertificateCommonName(der.data(), static_cast<DWORD>(der.size()), nullptr, nullptr));
}

// ---- every source without its library ---------------------------------------

// Runs in the child alone in an empty folder: no library beside it, none
// in the system folder. The older sources' libraries are then copied in:
// a failed bind is tried again at the next call.
TEST(KeyAccessAlone, EverySourceWithoutItsLibrary) {
    if (!Alone()) {
        GTEST_SKIP() << "run by KeyAccessMissing in an empty folder";
    }
    int count = -1, supported = -1;
    char out[64];
    NameList list;
    EXPECT_FALSE(IsSecondGenKeyPresent());
    EXPECT_EQ(CountSecondGenKeys(&count), 1114);
    EXPECT_EQ(ProbeSmAlgorithmSupport(&supported), 1114);
    EXPECT_EQ(GetSerialFromSlotTable(out, sizeof out), 1114);
    EXPECT_EQ(CollectSecondGenCertificateNames(&list, &count), 1114);
    EXPECT_EQ(count, 0);
    // The delete walk reports a walk that found no list as "no token".
    EXPECT_EQ(DeleteSecondGenCertificateByName(L"any"), 3);
    EXPECT_EQ(LoadImportedSlotTable(), 1114);
    EXPECT_EQ(GetSerialFromImportedSlotTable(out, sizeof out), 1114);
    EXPECT_EQ(GetSerialFromTokenApi(out, sizeof out), 1114);

    const std::string from = Env(kLibrariesVariable);
    ASSERT_FALSE(from.empty());
    for (const char* file : {kV2File, kTokenFile}) {
        ASSERT_TRUE(CopyFileA((from + file).c_str(), (wintest::ExeDir() + file).c_str(), FALSE)) << file;
    }
    EXPECT_EQ(LoadImportedSlotTable(), 0);
    EXPECT_EQ(GetSerialFromImportedSlotTable(out, sizeof out), 3);
    EXPECT_EQ(GetSerialFromTokenApi(out, sizeof out), 3);
}

TEST(KeyAccessMissing, RunsAloneInAnEmptyFolder) {
    if (Alone()) {
        GTEST_SKIP() << "the child itself";
    }
    const std::string dir = wintest::TempPath("keyaccess_alone") + "\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string exe = dir + "test_keyaccess_alone.exe";
    for (const char* file : {kV2File, kTokenFile}) {
        DeleteFileA((dir + file).c_str());
    }
    ASSERT_TRUE(CopyFileA(self, exe.c_str(), FALSE));
    SetEnvironmentVariableA(kAloneVariable, "1");
    SetEnvironmentVariableA(kLibrariesVariable, wintest::ExeDir().c_str());
    std::string cmd = "\"" + exe + "\" --gtest_filter=KeyAccessAlone.*";
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si, &pi);
    SetEnvironmentVariableA(kAloneVariable, nullptr);
    SetEnvironmentVariableA(kLibrariesVariable, nullptr);
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(pi.hThread);
    const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1;
    if (waited == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hProcess);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u) << "the child's rows failed (its output is above)";
    for (const char* file : {kV2File, kTokenFile, "test_keyaccess_alone.exe"}) {
        DeleteFileA((dir + file).c_str());
    }
    RemoveDirectoryA(dir.c_str());
}

}  // namespace
