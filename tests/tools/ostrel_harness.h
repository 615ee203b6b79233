// The token manager's test harness: the install folder a test makes for the
// tool (the tool with the libraries it loads beside it, fresh copies every
// time), the tool started there as a process of its own and ended again,
// and the keys of the three generations the tests give it:
//   V1.0  stand-in tokens of the token API (dvtokenctl's store) with
//         certificate objects written through Quessar's C_CreateObject,
//   V2.0  keys of the V2.0 stand-in (dvcspctl),
//   II    tokens of the lane's virtual-token server (its control commands).
// Environment variables the tool and the control programs read:
// DVSIM_STORE, DVCSP_STORE, II_STANDIN_LOG; VTOKEN_ADDR is inherited from
// the runner as it is.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct UiTexts;
struct SlotFunctionList;

namespace ostreltest {

// The tool's texts for the language of the system the tests run in, as
// the tool takes them from its table.
const UiTexts& ToolTexts();
// One text of that table (ui_texts.h roles) in UTF-16 and in UTF-8, with
// number put into its "%d" when number >= 0.
std::wstring ToolTextW(int role, int number = -1);
std::string ToolText(int role, int number = -1);
// The same from a table of any language (UTF-16).
std::wstring UiTextOf(const UiTexts& texts, int role, int number = -1);

// Variables set for a started program, over the test's own environment.
using Env = std::vector<std::pair<std::string, std::string>>;

// LC_ALL and LANG set to locale ("zh_CN.UTF-8"): Wine takes the system
// language of the started program from them.
Env LocaleEnv(const std::string& locale);

// Wine records the ANSI code page its fonts were set up for in the prefix
// and, when a program starts under another one (another locale), writes
// its default font links over the prefix's, among them the link of Tahoma
// to the Chinese font that set-up adds: every later program of the lane
// would then draw Chinese text without glyphs. A test that starts programs
// with LocaleEnv may hold a LocaleGuard meanwhile; its end (or Restore)
// puts the values of the keys Wine's font set-up writes (the recorded code
// pages, the substitutes, the links, in both registry views) back as they
// were, so that the next program finds nothing to set up again. The
// harness also does this by itself: the first start with a locale takes a
// snapshot, put back whenever a tool ends (WaitTool, EndTool) and when the
// test program exits.
class LocaleGuard {
public:
    LocaleGuard();
    ~LocaleGuard();
    void Restore() const;
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    struct Value {
        HKEY root;
        const wchar_t* path;
        REGSAM view;  // KEY_WOW64_64KEY or KEY_WOW64_32KEY
        std::wstring name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    std::vector<Value> m_values;
};

// Runs program (beside the test program) with args and env, waits up to ms
// and gives its standard output; false when it did not start, did not end
// in time (then it is ended) or exited non-zero. A run that did not start,
// or ended with a system status before its work, is made again (at most
// three runs, each said). Not for LC_ALL or LANG (false): such a start is
// no child of the test (see StartTool).
bool RunCapture(const std::string& program, const std::string& args, const Env& env, DWORD ms, std::string* out);

// The tool's file beside the test program: the test build of this bitness.
inline const char* TestToolFile() {
    return "OstrelTest.exe";
}

// A folder of the tool with what it loads beside it:
//   the tool under its own file name, Quessar, the token API stand-in,
//   the V2.0 stand-in, the II provider's test flavour under the provider's
//   name, Fennow, and the recorder as the registration program
//   DVReg_rvlt.exe and as the update launcher Varrow.exe; file names of
//   this bitness ("_64" for x64).
// Also the stand-ins' stores (an empty topology each), the recorder's log
// and Quessar's configuration file where Quessar reads it.
class InstallFolder {
public:
    // Makes <temp>\iitest_<pid>_<name>\ anew from toolFile (a file beside
    // the test program). False, with *error, when a file is missing or
    // cannot be written.
    bool Make(const std::string& name, const std::string& toolFile, std::string* error);
    // With interposed, puts the slot-table interposer
    // (slot_table_interposer.cpp) under the II provider's file name, the
    // provider's test flavour beside it as its inner library: the
    // environment of a program started then says what the table changes.
    // Without, the provider's test flavour under its name again. False,
    // with *error, when a file cannot be written.
    bool InterposeSlotTable(bool interposed, std::string* error);
    // Removes the copied files and the folder (the stores are left to the
    // temporary folder).
    void Remove();

    const std::string& Dir() const { return m_dir; }  // with a trailing backslash
    std::string ToolPath() const { return m_dir + m_tool; }
    const std::string& TokenStore() const { return m_tokenStore; }  // DVSIM_STORE
    const std::string& CspStore() const { return m_cspStore; }      // DVCSP_STORE
    const std::string& StandinLog() const { return m_log; }         // II_STANDIN_LOG
    // The variables above, for the tool and the control programs.
    Env ToolEnv() const;
    // Quessar of the folder, by full path.
    std::string QuessarPath() const;

private:
    std::string m_dir;
    std::string m_tool;
    std::string m_tokenStore;
    std::string m_cspStore;
    std::string m_log;
    std::vector<std::string> m_files;
};

// The tool as a running process.
struct Tool {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Starts the folder's tool with args (the command line after the program's
// quoted path), the folder's ToolEnv() and then extra (LocaleEnv, ...), in
// the folder as current directory. Wine takes a program's locale from its
// Unix environment, which a Windows parent passes on unchanged; a start
// with LC_ALL or LANG therefore goes through a launcher of the harness
// started by Wine's loader as a Unix program (ostrel_launch.cpp): the same
// handle and id for the caller, only no child of the test.
bool StartTool(const InstallFolder& folder, const std::string& args, const Env& extra, Tool* out, std::string* error);
// The same for any program (full path) with env over the test's own
// environment and dir as current directory ("" for the test's).
bool StartProgram(const std::string& path, const std::string& args, const Env& env, const std::string& dir,
                  Tool* out, std::string* error);
// The tool's main dialog (the window holding the key tree), shown or not,
// waited for up to ms; null when it did not come.
HWND ToolMainWindow(const Tool& tool, DWORD ms);
// Ends the tool: the exit command (WM_COMMAND 32772) posted to its main
// dialog, then a wait of ms; a tool still running then, or without a main
// dialog, is terminated and *note says so (a test that expects a clean end
// checks the note is empty).
// The handle is closed either way. Its exit code, or -1 when terminated.
long EndTool(Tool* tool, DWORD ms, std::string* note);
// Waits up to ms for the tool to end by itself; its exit code, or -1.
long WaitTool(Tool* tool, DWORD ms);

// ---- V1.0 keys: stand-in tokens of the token API ----

struct V1Cert {
    std::string container;      // CKA_LABEL
    char keySpec = '1';         // the last byte of CKA_ID: '1' exchange, '2' signature; 0: an empty CKA_ID
    std::vector<uint8_t> der;   // CKA_VALUE
    // Also an RSA public key object of the same label with the
    // certificate's modulus and CKA_ENCRYPT TRUE: how the registrar tells
    // an exchange pair's certificate.
    bool encryptKey = false;
    // Also the key-spec attribute (0x86380001, the spec as one byte) on the
    // certificate, as the older provider writes its pairs: the provider then
    // reports the pair and hands its certificate out (KP_CERTIFICATE), with
    // encryptKey giving it the public key.
    bool providerSpec = false;
};

// Lays out token port (0..9) of the folder's store with serial (16
// characters; "" for the stand-in's own) and plugs it: initialised with the
// PKCS application and its test PINs, or blank (uninitialised). --silent:
// no device messages (the tests tell the tool through the topology).
bool V1Token(const InstallFolder& folder, uint32_t port, const std::string& serial, bool initialised,
             std::string* error);
// The token's label and whether its user PIN is still the issued one
// (reported as CKF_USER_PIN_TO_BE_CHANGED); an initialised token only.
bool V1Label(const InstallFolder& folder, uint32_t port, const std::string& label, bool userPinIssued);
bool V1Plug(const InstallFolder& folder, uint32_t port, bool plugged);
// Writes certificate objects on the token with serial through the folder's
// Quessar in this process (C_CreateObject, CKO_CERTIFICATE, CKA_TOKEN
// TRUE, logged in as the user with the fixture PIN). False, with *error
// naming the call and its CK_RV, on any failure.
bool V1Certs(const InstallFolder& folder, const std::string& serial, const std::vector<V1Cert>& certs,
             std::string* error);

// Destroys the certificate objects labelled label on the token with serial
// (as V1Certs, logged in as the user); false, with *error, on a failure or
// when there was none.
bool V1RemoveCerts(const InstallFolder& folder, const std::string& serial, const std::string& label,
                   std::string* error);
// The user PIN changed through the folder's Quessar (C_SetPIN, to the
// fixture PIN again), as the tool changes it: the token's header flag of
// the issued PIN is cleared on the token and in Quessar's shared cache,
// where a running Quessar reads it.
bool V1ChangePin(const InstallFolder& folder, const std::string& serial, std::string* error);
// dvtokenctl on the folder's store with args ("pool 1024 1", ...).
bool V1Ctl(const InstallFolder& folder, const std::string& args);

// ---- V2.0 keys: the V2.0 stand-in's store ----

// dvcspctl on the folder's store with args; false when it failed.
bool V2Ctl(const InstallFolder& folder, const std::string& args);
// A key in slot (1..8) with serial, label and flags, plugged.
bool V2Key(const InstallFolder& folder, uint32_t slot, const std::string& serial, const std::string& label,
           uint32_t flags);
// Container position index (0..7) of slot named name with certificate
// files (DER paths; "" for none).
bool V2Container(const InstallFolder& folder, uint32_t slot, uint32_t index, const std::string& name,
                 const std::string& exchangeDer, const std::string& signatureDer);

// ---- II keys: the lane's virtual-token server ----

// True when the run names a server (VTOKEN_ADDR).
bool IiServer();
// One control command to the server; its answer, "" when it failed.
std::string IiCtl(const std::string& line);
// A new profile-C token with a good fixture (unit "-" for none; names the
// container prefix), unplugged; its server slot, or 0.
int IiAddToken(const std::string& unit, const std::string& names);
// The user PIN left as issued (the key asks for its first change).
bool IiPinUnchanged(int slot, const std::string& pin);
bool IiPlug(int slot, bool plugged);
// Unplugs every plugged token of the server and gives their slots, to be
// plugged again with IiPlug after the test.
std::vector<int> IiUnplugAll();

// The II library of the folder (its provider library, "Vantrel.dll" or
// "Vantrel_64.dll"), loaded into the test by full path: a program beside
// the tool that reads and writes the keys through the slot table. Bound
// once per test program; null when it cannot be.
const SlotFunctionList* IiPeer(const InstallFolder& folder);
// The slot id that library's table gives the token with serial (any case)
// when it connects the token now, under the device lock; 0 when not.
uint32_t IiPeerConnectedSlot(const SlotFunctionList* t, const std::string& serial);

// The fixture of a test program of the tool: the program's one install
// folder (made before its first test under the name the fixture gives,
// removed after its last); for each test the lane's II tokens unplugged
// and plugged again after it, the tokens the test added taken out, the
// tool ended (a clean end expected), and the V2.0 and V1.0 keys the test
// plugged taken out.
class ToolTest : public ::testing::Test {
protected:
    // From the derived fixture's SetUpTestSuite; toolFile is the program
    // the folder is made for (a file beside the test program). The token
    // manager's folders have the V2.0 library's length-only certificate
    // query refused (the tool never asks it).
    static void MakeFolder(const char* name, const char* toolFile = TestToolFile());
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A new II token of the lane's server (unit "-" for none), unplugged,
    // taken out after the test; its server slot (0 and a failure when none).
    int AddII(const std::string& prefix, const std::string& unit = "-");
    // Starts the folder's tool with extra variables; its main dialog (also
    // in m_main), null (and a failure) when it did not come.
    HWND Start(const Env& extra);

    static InstallFolder s_folder;
    static bool s_ready;
    static std::string s_error;
    std::vector<int> m_unplugged;
    std::vector<int> m_added;
    Tool m_tool;
    HWND m_main = nullptr;
    DWORD m_end_ms = 5000;  // how long the tool has to end after the test
};

}  // namespace ostreltest

// Skips the test where the run has no virtual-token server (a test program
// started by hand).
#define OSTREL_NEED_SERVER()                                                                                        \
    if (!ostreltest::IiServer()) {                                                                                 \
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";                                            \
    }

