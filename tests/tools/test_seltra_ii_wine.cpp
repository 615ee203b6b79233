// The registrar as a program with II keys of the lane's virtual-token
// server, and its start-up: the test build in an install folder, the keys
// plugged, unplugged and changed on the server, the current user's "MY"
// store read back through crypt32 after each step and the registrar's
// records read along.
//
// An II fixture key holds "<prefix>-RSA" (an RSA signature pair and an RSA
// exchange pair, a certificate each) and "<prefix>-SM2" (an SM2 signature
// pair): the registrar registers the two RSA certificates of a key whose
// PIN is no longer the issued one, never the SM2 one.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/extui/ui_robot.h"
#include "tests/tools/registered_key_sign.h"
#include "tests/tools/seltra_harness.h"
#include "tools/common/cert_registration.h"
#include "tools/common/dvcsp_api.h"

namespace {

using seltratest::StoreEntry;

const char kII[] = II_PROVIDER_NAME;
const char kPin[] = "12345678";  // the II fixtures' user PIN

// A fixture key of the server: its slot and container prefix, and its
// serial (the fixture names its leaf certificates "VToken RSA <serial>").
struct Key {
    int slot = 0;
    std::string prefix, serial;
};

std::string SerialOf(int slot) {
    std::istringstream in(ostreltest::IiCtl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        char serial[32] = "";
        if (sscanf(line.c_str(), "%d %31s", &s, serial) == 2 && s == slot) {
            return serial;
        }
    }
    return std::string();
}

// The registered entries of keys: each one's RSA container with its
// exchange and its signature certificate.
std::vector<std::string> Entries(const std::vector<Key>& keys) {
    std::vector<std::string> out;
    for (const Key& k : keys) {
        out.push_back(k.prefix + "-RSA 1 VToken RSA " + k.serial);
        out.push_back(k.prefix + "-RSA 2 VToken RSA " + k.serial);
    }
    return out;
}

// A message box of the system (MessageBoxA) shown by process pid: its text,
// then OK pressed. found false when none came within ms.
struct Box {
    bool found = false;
    std::string text, caption;
};

BOOL CALLBACK CollectStatic(HWND hwnd, LPARAM param) {
    wchar_t cls[32] = L"";
    GetClassNameW(hwnd, cls, 32);
    if (_wcsicmp(cls, L"Static") == 0) {
        const std::wstring text = remoteui::RemoteText(hwnd);
        if (!text.empty()) {
            *reinterpret_cast<std::wstring*>(param) += text;
        }
    }
    return TRUE;
}

Box TakeSystemBox(DWORD pid, DWORD ms) {
    Box b;
    HWND box = remoteui::WaitProcessWindow(pid, IDOK, true, ms);
    if (box == nullptr) {
        return b;
    }
    b.found = true;
    std::wstring text;
    EnumChildWindows(box, &CollectStatic, reinterpret_cast<LPARAM>(&text));
    b.text = remoteui::Utf8(text);
    b.caption = remoteui::Utf8(remoteui::RemoteText(box));
    uirobot::PressButton(box, IDOK);
    return b;
}

// A start of the registrar that fails: whether it started, its system box
// (taken) and whether it then ended by itself; from: the records before it.
struct FailedStart {
    size_t from = 0;
    bool started = false;
    Box box;
    bool ended = false;
};

// The registered messages the registrar takes.
UINT GetPinStatus() { return RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS"); }
UINT PinChanged() { return RegisterWindowMessageA("WM_MESSAGE_DEFAULT_PIN_CHANGED"); }

class SeltraII : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() { MakeRegistrarFolder("seltra_ii"); }

    // A new fixture key (unit "-" for none), unplugged.
    Key NewKey(const std::string& prefix, const std::string& unit = "-") {
        Key k;
        k.prefix = prefix;
        k.slot = AddII(prefix, unit);
        k.serial = k.slot > 0 ? SerialOf(k.slot) : std::string();
        EXPECT_FALSE(k.serial.empty());
        return k;
    }

    // The records from index from on that equal what.
    size_t Count(const std::string& what, size_t from = 0) const {
        const std::vector<std::string> records = Records();
        size_t n = 0;
        for (size_t i = from; i < records.size(); ++i) {
            n += records[i] == what ? 1 : 0;
        }
        return n;
    }
    // The records from index from on that begin with "more 2" or "fewer 2".
    std::vector<std::string> IICounts(size_t from) const {
        const std::vector<std::string> records = Records();
        std::vector<std::string> out;
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].compare(0, 6, "more 2") == 0 || records[i] == "fewer 2") {
                out.push_back(records[i]);
            }
        }
        return out;
    }
    // Waits for the last of want, then expects the count records from
    // index from on to be want.
    void ExpectCounts(size_t from, const std::vector<std::string>& want) const {
        if (!want.empty()) {
            WaitRecord(want.back(), 5000, from);
        }
        EXPECT_EQ(IICounts(from), want) << ::testing::PrintToString(Records());
    }
    // The registrar's process ended by itself within ms after a start-up
    // failure; the fixture has nothing left to close.
    bool EndedByItself(DWORD ms) {
        const bool ended = WaitForSingleObject(Process(), ms) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(Process(), 1);
            WaitForSingleObject(Process(), 5000);
        }
        CloseHandle(Process());
        m_registrar = ostreltest::Tool();
        return ended;
    }
    // Starts the registrar with extra, takes its system box and waits for
    // it to end by itself.
    FailedStart StartFailing(const ostreltest::Env& extra = {}) {
        FailedStart f;
        f.from = RecordCount();
        f.started = StartRegistrar("", extra, 0);
        f.box = f.started ? TakeSystemBox(Pid(), 15000) : Box();
        f.ended = f.started && EndedByItself(10000);
        return f;
    }
};

// Keys before the start and after it, a PIN left as issued until the
// token manager's notice, keys leaving one by one: the II entries of "MY"
// follow after each step, and the registrar's count records follow the
// number of keys.
TEST_F(SeltraII, EntriesFollowTheKeysTheirPinChangesAndTheirRemoval) {
    SELTRA_NEED_REGISTRAR();
    const Key a = NewKey("SIA"), b = NewKey("SIB", "Customers"), c = NewKey("SIC");
    ASSERT_TRUE(a.slot > 0 && b.slot > 0 && c.slot > 0);
    // Before the start: A with its PIN changed, C on its issued PIN.
    ASSERT_TRUE(ostreltest::IiPinUnchanged(c.slot, kPin));
    ASSERT_TRUE(ostreltest::IiPlug(a.slot, true));
    ASSERT_TRUE(ostreltest::IiPlug(c.slot, true));

    // The start registers A's RSA pairs (the SM2 pair never), nothing of C;
    // both counted.
    ASSERT_TRUE(StartRegistrar());
    ExpectStore(kII, Entries({a}), 0);
    ExpectCounts(0, {"more 2 0 0"});
    for (const StoreEntry& e : seltratest::StoreOf("")) {
        EXPECT_EQ(e.subject.find("VToken SM2"), std::string::npos) << storetest::FormatEntry(e);
    }

    // C's PIN changed on the token: nothing before the notice (the key
    // sends no slot event for it; the registrar polls three times meanwhile).
    ASSERT_EQ(ostreltest::IiCtl("pin " + std::to_string(c.slot) + " 1 " + kPin + " changed"), "ok");
    std::vector<StoreEntry> last;
    EXPECT_FALSE(WaitStore(kII, [](const std::vector<StoreEntry>& e) { return e.size() != 2; }, 1500, &last))
        << ::testing::PrintToString(seltratest::StoreLines(last));
    // The token manager's notice for an II key: C's certificates come, the
    // count stays.
    size_t from = RecordCount();
    ASSERT_TRUE(PostMessageA(Window(), PinChanged(), 4, 0));
    EXPECT_GE(WaitRecord("pinchanged 4", 5000, from), 0);
    ExpectStore(kII, Entries({a, c}));
    ExpectCounts(from, {});

    // B comes after the start, a customer's key: registered and counted.
    from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(b.slot, true));
    ExpectStore(kII, Entries({a, b, c}));
    ExpectCounts(from, {"more 2 1 0"});

    // One of three leaves: only its entries go.
    from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(c.slot, false));
    ExpectStore(kII, Entries({a, b}));
    ExpectCounts(from, {"fewer 2"});

    // One of two leaves, then the last.
    from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(b.slot, false));
    ExpectStore(kII, Entries({a}));
    ExpectCounts(from, {"fewer 2"});
    from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(a.slot, false));
    ExpectStore(kII, {});
    ExpectCounts(from, {"fewer 2"});

    ASSERT_TRUE(StopRegistrar());
}

// "Autorun" with any text after it is no log-on start: no wait. With no
// II key plugged the registrar runs; a key plugged later is registered,
// and its signature certificate leads to its key through the II provider.
TEST_F(SeltraII, StartsWithoutAKeyAndRegistersOneThatComesLater) {
    SELTRA_NEED_REGISTRAR();
    const Key a = NewKey("SIL", "Units");  // the II library takes the PIN from its caller
    ASSERT_GT(a.slot, 0);
    const DWORD start = GetTickCount();
    ASSERT_TRUE(StartRegistrar("Autorun x", {}, 10000));
    const DWORD ready = GetTickCount() - start;
    EXPECT_LT(ready, 5000u) << "no log-on wait";
    ExpectStore(kII, {}, 0);

    size_t from = RecordCount();
    ASSERT_TRUE(ostreltest::IiPlug(a.slot, true));
    ExpectStore(kII, Entries({a}));
    // "Units" counts as an enterprise.
    ExpectCounts(from, {"more 2 0 1"});

    std::vector<StoreEntry> entries = seltratest::StoreOf(kII);
    const StoreEntry* signature = nullptr;
    for (const StoreEntry& e : entries) {
        if (e.key_spec == AT_SIGNATURE) signature = &e;
    }
    ASSERT_NE(signature, nullptr);
    EXPECT_TRUE(storetest::SignsThroughRegistration(signature->der, kII, AT_SIGNATURE, kPin));

    ASSERT_TRUE(StopRegistrar());
    ExpectStore(kII, {}, 0);
    RecordProperty("ready_ms", static_cast<int>(ready));
}

// The log-on start: the marked window answers a GETPIN query at once,
// while the registrations wait about 15 s (none 5 s after the start, the
// key's entries after the wait).
TEST_F(SeltraII, LogOnStartAnswersAtOnceAndRegistersAfterItsWait) {
    SELTRA_NEED_REGISTRAR();
    const Key a = NewKey("SIW");
    ASSERT_GT(a.slot, 0);
    ASSERT_TRUE(ostreltest::IiPlug(a.slot, true));

    const DWORD start = GetTickCount();
    ASSERT_TRUE(StartRegistrar("Autorun", {}, 0));
    HWND window = Window(5000);
    ASSERT_NE(window, nullptr);
    DWORD_PTR answer = 99;
    ASSERT_NE(SendMessageTimeoutA(window, GetPinStatus(), 0x10000004, 1, SMTO_ABORTIFHUNG, 1000, &answer), 0);
    EXPECT_EQ(answer, 0u);
    ASSERT_NE(SendMessageTimeoutA(window, GetPinStatus(), 4, GetCurrentProcessId(), SMTO_ABORTIFHUNG, 1000, &answer),
              0);
    const DWORD answered = GetTickCount() - start;
    EXPECT_EQ(answer, 1u);
    // Seconds at most, with the process's start (a 32-bit one may be
    // emulated): long before the log-on wait of 15 s ends.
    EXPECT_LT(answered, 5000u) << "the window answers during the log-on wait";

    // Nothing is done in the first five seconds.
    const DWORD now = GetTickCount() - start;
    EXPECT_LT(WaitRecord("startup", now < 5000 ? 5000 - now : 0), 0) << ::testing::PrintToString(Records());
    ExpectStore(kII, {}, 0);
    // The registrations come after the wait.
    ExpectStore(kII, Entries({a}), 25000);
    const DWORD registered = GetTickCount() - start;
    EXPECT_GE(registered, 14000u);
    EXPECT_GE(WaitRecord("ready", 5000), 0);
    ASSERT_TRUE(StopRegistrar());
    RecordProperty("registered_ms", static_cast<int>(registered));
}

// The start fails for good when a library is missing or does not bind, or
// when the II library's slot list fails: the system's message box with the
// reason, then the program ends after OK, leaving nothing registered.
TEST_F(SeltraII, StartWithoutItsLibrariesShowsTheReasonAndEnds) {
    SELTRA_NEED_REGISTRAR();
    const Key a = NewKey("SIF");
    ASSERT_GT(a.slot, 0);
    ASSERT_TRUE(ostreltest::IiPlug(a.slot, true));

    // The V2.0 stand-in fails its slot listing (entry 0, no slot) once, as
    // the registrar binds it.
    ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "fail 0 0 7"));
    ASSERT_TRUE(StartRegistrar("", {}, 0));
    Box box = TakeSystemBox(Pid(), 15000);
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.text, "Dll failed!!!");
    EXPECT_EQ(box.caption, "Seltra");
    EXPECT_TRUE(EndedByItself(10000));
    EXPECT_EQ(Count("startup failed Dll failed!!!"), 1u) << ::testing::PrintToString(Records());
    EXPECT_EQ(Count("end"), 1u) << ::testing::PrintToString(Records());
    ExpectStore(kII, {}, 0);

    // A folder without the V2.0 library (nor one in the system folder):
    // the program starts and says so.
    const std::string v2_library = s_folder.Dir() + DVCSP_LIBRARY_NAME;
    const std::string v2_aside = v2_library + ".aside";
    ASSERT_TRUE(MoveFileA(v2_library.c_str(), v2_aside.c_str())) << GetLastError();
    const FailedStart v2 = StartFailing();
    ASSERT_TRUE(MoveFileA(v2_aside.c_str(), v2_library.c_str())) << GetLastError();
    ASSERT_TRUE(v2.started);
    ASSERT_TRUE(v2.box.found);
    EXPECT_EQ(v2.box.text, "Dll failed!!!");
    EXPECT_TRUE(v2.ended);
    EXPECT_EQ(Count("startup failed Dll failed!!!", v2.from), 1u) << ::testing::PrintToString(Records());
    EXPECT_EQ(Count("end", v2.from), 1u) << ::testing::PrintToString(Records());

    // A folder without the II provider library.
#ifdef _WIN64
    const std::string library = s_folder.Dir() + "Vantrel_64.dll";
#else
    const std::string library = s_folder.Dir() + "Vantrel.dll";
#endif
    const std::string aside = library + ".aside";
    ASSERT_TRUE(MoveFileA(library.c_str(), aside.c_str())) << GetLastError();
    const FailedStart ii = StartFailing();
    ASSERT_TRUE(MoveFileA(aside.c_str(), library.c_str())) << GetLastError();
    ASSERT_TRUE(ii.box.found);
    EXPECT_EQ(ii.box.text, "Dll Error!");
    EXPECT_TRUE(ii.ended);
    EXPECT_EQ(Count("startup failed Dll Error!", ii.from), 1u) << ::testing::PrintToString(Records());
    EXPECT_EQ(Count("end", ii.from), 1u) << ::testing::PrintToString(Records());
    ExpectStore(kII, {}, 0);

    // The II library there, its slot list failing (the interposer in front
    // of it answers a card error).
    std::string error;
    ASSERT_TRUE(s_folder.InterposeSlotTable(true, &error)) << error;
    const FailedStart list = StartFailing({{"SLOT_INTERPOSER_LIST_RC", "0x80616F01"}});
    ASSERT_TRUE(s_folder.InterposeSlotTable(false, &error)) << error;
    ASSERT_TRUE(list.box.found);
    EXPECT_EQ(list.box.text, "Dll Error!");
    EXPECT_TRUE(list.ended);
    EXPECT_EQ(Count("startup failed Dll Error!", list.from), 1u) << ::testing::PrintToString(Records());
    EXPECT_EQ(Count("end", list.from), 1u) << ::testing::PrintToString(Records());
    ExpectStore(kII, {}, 0);
}

}  // namespace
