// The certificate control's operations as the browser plug-in reaches them:
// the control loaded by full path from an install folder, every operation
// taken from OcxGetFunction (or OcxGetFuntionList), against the II
// provider library's test flavour over the lane's virtual tokens, the V2.0
// stand-in behind its registered CryptoAPI provider, the token library
// stand-in and Quessar's older-token provider.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controls/tessom/ocx_api.h"
#include "tests/controls/velmo_harness.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/module_exports.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using velmotest::V2Box;
using velmotest::VelmoTest;

const int kUntouched = -5;  // preset into outputs an operation must leave alone

class Velmo : public VelmoTest {
protected:
    static void SetUpTestSuite() { VelmoTest::SetUpTestSuite(); }

    static int QEVGetVersion(int* v) { return Op<OcxQEVGetVersionFn>(kOcxQEVGetVersion)(v); }
    static int Del(const std::wstring& name, int* r) {
        return Op<OcxDelCertificateFn>(kOcxDelCertificate)(name.c_str(), r);
    }
    static int DelEx(const std::wstring& name, int version, int* r) {
        return Op<OcxDelCertificateExFn>(kOcxDelCertificateEx)(name.c_str(), version, r);
    }
    // The names of OcxGetCertCN, or of OcxGetCertCNByKeyVersion for a key
    // version, in a caller's buffer of the callers' size; *rc its result.
    static std::wstring Names(int keyVersion, int* rc, const wchar_t* preset = L"<preset>") {
        std::vector<wchar_t> buffer(kOcxNameBufferChars, L'\0');
        wcscpy(buffer.data(), preset);
        *rc = keyVersion == 0 ? Op<OcxGetCertCNFn>(kOcxGetCertCN)(buffer.data())
                              : Op<OcxGetCertCNByKeyVersionFn>(kOcxGetCertCNByKeyVersion)(keyVersion, buffer.data());
        buffer.back() = 0;
        return buffer.data();
    }
    // The result of a name request that must leave the caller's buffer as
    // it was.
    static int NamesLeftAlone(int keyVersion) {
        int rc = -1;
        EXPECT_EQ(Names(keyVersion, &rc), L"<preset>") << keyVersion;
        return rc;
    }
    static int KeyMask() {
        int mask = kUntouched;
        EXPECT_EQ(Op<OcxGetKeyVersionFn>(kOcxGetKeyVersion)(&mask), 0);
        return mask;
    }
    static int SmAlg(int* r) { return Op<OcxIsKeySupportSmAlgFn>(kOcxIsKeySupportSmAlg)(r); }
    static int KeyNum(int* n) { return Op<OcxGet2GKeyNumFn>(kOcxGet2GKeyNum)(n); }
    static int PinStyle(int version, int noCancel, int* r) {
        return Op<OcxSetPinDialogStyleFn>(kOcxSetPinDialogStyle)(version, noCancel, r);
    }
    static int Serial(int sources, char* out, int length) { return Op<OcxGetSNFn>(kOcxGetSN)(sources, out, length); }
};

// ---- The exports ----

TEST_F(Velmo, ExportsUndecoratedNamesUnderTheControlsDirectoryName) {
    wintest::ModuleExportTable table;
    ASSERT_TRUE(wintest::ReadModuleExports(s_velmo, &table));
    EXPECT_EQ(table.dllName, "DeleteCertificate.DLL");
    std::set<std::string> names;
    for (const auto& e : table.exports) {
        EXPECT_NE(e.name, "") << "export by ordinal only: " << e.ordinal;
        names.insert(e.name);
    }
    // The function table and the COM server's four entries.
    EXPECT_EQ(names, (std::set<std::string>{"OcxGetFunction", "OcxGetFuntionList", "DllCanUnloadNow",
                                            "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"}));
    EXPECT_EQ(table.exports.size(), 6u);
    // Inside a browser a load-time import would be looked up through the
    // browser's folder: the key libraries are bound at run time by full
    // path only.
    std::vector<std::string> imports;
    ASSERT_TRUE(wintest::ReadModuleImports(s_velmo, &imports));
    EXPECT_FALSE(imports.empty());
    for (const std::string& name : imports) {
        EXPECT_EQ(name.find("vantrel"), std::string::npos) << name;
        EXPECT_EQ(name.find("dvcsp"), std::string::npos) << name;
        EXPECT_EQ(name.find("dvtokenapi"), std::string::npos) << name;
        EXPECT_EQ(name.find("fennow"), std::string::npos) << name;
    }
}

TEST_F(Velmo, GetFunctionHandsOutTenOperationsByIndex) {
    std::set<void*> seen;
    for (int index = kOcxQEVGetVersion; index <= kOcxGetSN; ++index) {
        void* fn = nullptr;
        EXPECT_EQ(s_getFunction(index, &fn), 0) << index;
        EXPECT_NE(fn, nullptr) << index;
        seen.insert(fn);
    }
    EXPECT_EQ(seen.size(), 10u);
    const struct {
        int index;
        bool nullOut;
        int rc;
    } rows[] = {
        {0, false, 9}, {11, false, 9}, {-1, false, 9}, {0x7FFFFFFF, false, 9},
        {0, true, 7},  {1, true, 7},   {10, true, 7},  {11, true, 7},
    };
    for (const auto& row : rows) {
        void* fn = reinterpret_cast<void*>(1);
        EXPECT_EQ(s_getFunction(row.index, row.nullOut ? nullptr : &fn), row.rc) << row.index;
        EXPECT_EQ(fn, reinterpret_cast<void*>(1)) << "written for index " << row.index;
    }
}

TEST_F(Velmo, FunctionListFillsTheSevenAndClearsReservedOnlyForVersionOne) {
    EXPECT_EQ(s_getList(nullptr), 7);
    void* expected[7] = {};
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(s_getFunction(i + 1, &expected[i]), 0);
    }
    for (int version : {0, 1, 2}) {
        OcxFunctionList list;
        memset(&list, 0xA5, sizeof(list));
        list.version = version;
        void* const mark = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5Au));
        list.untouched = mark;
        ASSERT_EQ(s_getList(&list), 0) << version;
        EXPECT_EQ(list.version, 1);
        void* const got[7] = {
            reinterpret_cast<void*>(list.QEVGetVersion), reinterpret_cast<void*>(list.DelCertificate),
            reinterpret_cast<void*>(list.DelCertificateEx), reinterpret_cast<void*>(list.GetCertCN),
            reinterpret_cast<void*>(list.GetCertCNByKeyVersion), reinterpret_cast<void*>(list.GetKeyVersion),
            reinterpret_cast<void*>(list.SetPinDialogStyle),
        };
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(got[i], expected[i]) << "entry " << i + 1 << " version " << version;
        }
        EXPECT_EQ(list.untouched, mark) << version;
        for (void* r : list.reserved) {
            void* a5;
            memset(&a5, 0xA5, sizeof(a5));
            EXPECT_EQ(r, version == 1 ? nullptr : a5) << version;
        }
    }
}

// ---- Bad input and the answers without keys ----

// Every row with no key plugged: the result, and what the operation wrote
// into its int output (kUntouched: nothing).
TEST_F(Velmo, BadInputAndNoKeysGiveTheirCodes) {
    struct Row {
        const char* what;
        std::function<int(int*)> call;
        int rc;
        int stored;
    };
    const Row rows[] = {
        {"QEVGetVersion null", [](int*) { return QEVGetVersion(nullptr); }, 6, kUntouched},
        {"DelCertificate null result", [](int*) { return Del(L"x", nullptr); }, 7, kUntouched},
        {"DelCertificate empty name", [](int* r) { return Del(L"", r); }, 6, 6},
        {"DelCertificate null name",
         [](int* r) { return Op<OcxDelCertificateFn>(kOcxDelCertificate)(nullptr, r); }, 6, 6},
        {"DelCertificate no provider opens", [](int* r) { return Del(L"V2a", r); }, 3, 3},
        {"DelCertificateEx null result", [](int*) { return DelEx(L"x", 2, nullptr); }, 7, kUntouched},
        {"DelCertificateEx empty name", [](int* r) { return DelEx(L"", 2, r); }, 6, 6},
        {"DelCertificateEx key version 3", [](int* r) { return DelEx(L"x", 3, r); }, 0, 7},
        {"DelCertificateEx key version 0", [](int* r) { return DelEx(L"x", 0, r); }, 0, 7},
        {"DelCertificateEx V2.0 not opened", [](int* r) { return DelEx(L"x", 2, r); }, 0, 3},
        {"DelCertificateEx V1.0 not opened", [](int* r) { return DelEx(L"x", 1, r); }, 0, 3},
        {"DelCertificateEx II no token", [](int* r) { return DelEx(L"x", 4, r); }, 0, 3},
        {"GetCertCN null", [](int*) { return Op<OcxGetCertCNFn>(kOcxGetCertCN)(nullptr); }, 6, kUntouched},
        {"GetCertCNByKeyVersion null",
         [](int*) { return Op<OcxGetCertCNByKeyVersionFn>(kOcxGetCertCNByKeyVersion)(4, nullptr); }, 6, kUntouched},
        {"GetCertCNByKeyVersion 3",
         [](int*) { return NamesLeftAlone(3); }, 7, kUntouched},
        {"GetCertCNByKeyVersion 4 no II key",
         [](int*) { return NamesLeftAlone(4); }, 4, kUntouched},
        {"GetCertCNByKeyVersion 2 no V2.0 key",
         [](int*) { return NamesLeftAlone(2); }, 4, kUntouched},
        {"GetCertCN nothing found leaves the buffer",
         [](int*) { return NamesLeftAlone(0); }, 0, kUntouched},
        {"GetKeyVersion null", [](int*) { return Op<OcxGetKeyVersionFn>(kOcxGetKeyVersion)(nullptr); }, 7,
         kUntouched},
        {"GetKeyVersion no key", [](int* m) { return Op<OcxGetKeyVersionFn>(kOcxGetKeyVersion)(m); }, 0, 0},
        {"SetPinDialogStyle null result", [](int*) { return PinStyle(2, 1, nullptr); }, 7, kUntouched},
        {"SetPinDialogStyle key version 3", [](int* r) { return PinStyle(3, 1, r); }, 7, kUntouched},
        {"SetPinDialogStyle no registrar", [](int* r) { return PinStyle(2, 1, r); }, 1, 1},
        {"Get2GKeyNum null", [](int*) { return KeyNum(nullptr); }, 7, kUntouched},
        {"Get2GKeyNum no key", [](int* n) { return KeyNum(n); }, 0, 0},
        {"IsKeySupportSmAlg null", [](int*) { return SmAlg(nullptr); }, 7, kUntouched},
        {"IsKeySupportSmAlg no key", [](int* r) { return SmAlg(r); }, 1, 1},
        {"GetSN sources 0",
         [](int*) {
             char serial[40] = "unchanged";
             const int rc = Serial(0, serial, sizeof(serial));
             EXPECT_STREQ(serial, "unchanged");
             return rc;
         },
         3, kUntouched},
        {"GetSN no source answers", [](int*) {
             char serial[40] = {};
             return Serial(7, serial, sizeof(serial));
         }, 3, kUntouched},
        {"GetSN null serial", [](int*) { return Serial(7, nullptr, 40); }, 3, kUntouched},
    };
    for (const Row& row : rows) {
        int stored = kUntouched;
        EXPECT_EQ(row.call(&stored), row.rc) << row.what;
        EXPECT_EQ(stored, row.stored) << row.what;
    }
}

// ---- Names and presence ----

TEST_F(Velmo, NamesAndKeyMaskOfOneIIAndOneV2Key) {
    VELMO_NEED_II();
    std::wstring ii;
    ASSERT_NE(PlugII("NM", true, nullptr, nullptr, &ii), 0);
    ASSERT_TRUE(PlugV2(1, "V2NAMES000000001", {{"box-a", "V2a", ""}, {"box-b", "", "V2b"}}));

    int rc = -1;
    EXPECT_EQ(Names(0, &rc), ii + L";V2a;V2b");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(KeyMask(), kOcxKeyII | kOcxKeyV2);
    const struct {
        int version;
        std::wstring names;
        int rc;
    } rows[] = {
        {kOcxKeyII, ii, 0},
        {kOcxKeyV2, L"V2a;V2b", 0},
        {kOcxKeyV1, L"<preset>", 4},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Names(row.version, &rc), row.names) << row.version;
        EXPECT_EQ(rc, row.rc) << row.version;
    }
    int count = kUntouched;
    EXPECT_EQ(KeyNum(&count), 0);
    EXPECT_EQ(count, 1);
}

// ---- Deletes through the older providers ----

TEST_F(Velmo, DeleteThroughTheProvidersAnswersWhatItSaw) {
    int r = kUntouched;
    // Neither provider opens: no key of either generation plugged.
    EXPECT_EQ(Del(L"V2a", &r), 3);
    EXPECT_EQ(r, 3);
    // The V1.0 provider answers for a plugged key without containers.
    std::string error;
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, "0123456789ABCDE2", true, &error)) << error;
    EXPECT_EQ(KeyMask(), kOcxKeyV1);
    EXPECT_EQ(Del(L"V2a", &r), 4);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(DelEx(L"V2a", kOcxKeyV1, &r), 0);
    EXPECT_EQ(r, 4);
    ASSERT_TRUE(ostreltest::V1Plug(s_folder, 0, false));
    // The V2.0 provider answers, without containers.
    ASSERT_TRUE(PlugV2(2, "V2DELETE00000002", {}));
    EXPECT_EQ(Del(L"V2a", &r), 4);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(DelEx(L"V2a", kOcxKeyV2, &r), 0);
    EXPECT_EQ(r, 4);
    // Containers seen, none holding the name (the compare is exact).
    ASSERT_TRUE(PlugV2(2, "V2DELETE00000002", {{"box-a", "V2a", ""}, {"box-b", "", "V2b"}}));
    for (const wchar_t* other : {L"nobody", L"v2a", L"V2a "}) {
        EXPECT_EQ(Del(other, &r), 5);
        EXPECT_EQ(r, 5);
    }
    // A real delete: the container goes, the other stays.
    EXPECT_EQ(Del(L"V2a", &r), 0);
    EXPECT_EQ(r, 0);
    int rc = -1;
    EXPECT_EQ(Names(kOcxKeyV2, &rc), L"V2b");
    EXPECT_EQ(DelEx(L"V2b", kOcxKeyV2, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Names(kOcxKeyV2, &rc), L"<preset>");
    EXPECT_EQ(rc, 4);
    // The V2.0 key is still there, now without containers.
    EXPECT_EQ(DelEx(L"V2b", kOcxKeyV2, &r), 0);
    EXPECT_EQ(r, 4);
}

// A provider whose CRYPT_NEXT counts in the list as it is now (the V2.0
// stand-in switched so): two adjacent containers holding the name, a
// renewed certificate beside the old one, both go, and the one after
// them stays.
TEST_F(Velmo, DeleteTakesEveryMatchOfAWalkThatCountsInTheCurrentList) {
    ASSERT_TRUE(
        PlugV2(3, "V2DELETE00000003", {{"box-a", "V2twin", ""}, {"box-b", "", "V2twin"}, {"box-c", "V2c", ""}}));
    ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "walk ordinal"));
    int r = kUntouched;
    const int rc = Del(L"V2twin", &r);
    int names_rc = -1;
    const std::wstring left = Names(kOcxKeyV2, &names_rc);
    ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "walk stable"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(left, L"V2c");
}

// ---- II keys ----

TEST_F(Velmo, DeletesASignatureOnlyIICertificateAfterOnePinDialog) {
    VELMO_NEED_II();
    const SlotFunctionList* peer = Peer();
    ASSERT_NE(peer, nullptr);
    uint32_t slot = 0;
    std::wstring ii;
    ASSERT_NE(PlugII("DL", true, &slot, nullptr, &ii), 0);
    int r = kUntouched;
    // No match: no dialog.
    EXPECT_EQ(DelEx(L"nobody", kOcxKeyII, &r), 0);
    EXPECT_EQ(r, 5);

    uirobot::Robot robot;
    HWND dialog = nullptr;
    robot.WaitDialog(fennowtest::kIdPinEdit, &dialog).Do("type the PIN", [&dialog]() {
        uirobot::TypeChars(GetDlgItem(dialog, fennowtest::kIdPinEdit), "12345678");
        uirobot::PressButton(dialog, fennowtest::kIdOk);
    });
    r = kUntouched;
    const uint32_t rc = robot.Run([&]() { return static_cast<uint32_t>(DelEx(ii, kOcxKeyII, &r)); }, 30000);
    EXPECT_EQ(robot.Verdict(), "");
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(velmotest::PeerCert(peer, slot, "DL-SM2", 2).empty());
    int names = -1;
    EXPECT_EQ(Names(kOcxKeyII, &names), L"<preset>");
    EXPECT_EQ(names, 4);
}

TEST_F(Velmo, SmAlgorithmSupportOfTheOnlyIIKey) {
    VELMO_NEED_II();
    const int first = PlugII("SA", false, nullptr, nullptr, nullptr);
    ASSERT_NE(first, 0);
    int r = kUntouched;
    EXPECT_EQ(SmAlg(&r), 0);  // the fixture's card version is 0x0202
    EXPECT_EQ(r, 0);
    // A card version below 0x0200 answers, but without SM algorithms.
    const std::string id = std::to_string(first);
    ASSERT_TRUE(ostreltest::IiPlug(first, false));
    ASSERT_EQ(ostreltest::IiCtl("profile " + id + " 0x01FF"), "ok");
    ASSERT_TRUE(ostreltest::IiPlug(first, true));
    ASSERT_NE(velmotest::PeerSlot(Peer(), TokenSerial(first)), 0u);
    EXPECT_EQ(SmAlg(&r), 11);
    EXPECT_EQ(r, 11);
    // Two II keys: no answer.
    ASSERT_NE(PlugII("SB", false, nullptr, nullptr, nullptr), 0);
    int count = kUntouched;
    EXPECT_EQ(KeyNum(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(SmAlg(&r), 1);
    EXPECT_EQ(r, 1);
}

// ---- Serial numbers ----

TEST_F(Velmo, SerialFromEachSourceInItsOrder) {
    VELMO_NEED_II();
    std::string ii;
    ASSERT_NE(PlugII("SN", false, nullptr, &ii, nullptr), 0);
    ASSERT_FALSE(ii.empty());
    const std::string v2 = "V2SERIAL00000003";
    ASSERT_TRUE(PlugV2(3, v2, {}));
    const std::string v1 = "0123456789ABCDEF";
    // The token library's serial parameter is read from its eighth byte.
    const std::string v1Read = v1.substr(7);
    std::string error;
    ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, v1, true, &error)) << error;

    const struct {
        int sources;
        int length;
        int rc;
        std::string serial;  // "" for nothing written
    } rows[] = {
        {kOcxSerialII, 64, 0, ii},
        {kOcxSerialV2, 64, 0, v2},
        {kOcxSerialTokenApi, 64, 0, v1Read},
        {kOcxSerialII | kOcxSerialV2 | kOcxSerialTokenApi, 64, 0, ii},
        {kOcxSerialV2 | kOcxSerialTokenApi, 64, 0, v2},
        // The serial and its terminator must fit.
        {kOcxSerialV2, 17, 0, v2},
        {kOcxSerialV2, 16, 3, ""},
        {kOcxSerialTokenApi, 9, 3, ""},
        {kOcxSerialTokenApi, 10, 0, v1Read},
        {0, 64, 3, ""},
        {8, 64, 3, ""},
    };
    for (const auto& row : rows) {
        char out[64];
        memset(out, 0, sizeof(out));
        EXPECT_EQ(Serial(row.sources, out, row.length), row.rc) << row.sources << "/" << row.length;
        EXPECT_EQ(_stricmp(out, row.serial.c_str()), 0) << row.sources << "/" << row.length << ": " << out;
    }
}

// The V2.0 token record's serial text runs from byte 47 up to the flags at
// 84: one of 33 to 36 characters comes whole, or not at all when the
// caller's buffer is too short for it.
TEST_F(Velmo, LongV2SerialComesWholeOrNotAtAll) {
    for (const std::string serial : {"V2SERIAL-OF-33-CHARACTERS-0000033", "V2SERIAL-OF-34-CHARACTERS-00000034",
                                     "V2SERIAL-OF-36-CHARACTERS-0000000036"}) {
        SCOPED_TRACE(serial);
        ASSERT_TRUE(serial.size() >= 33 && serial.size() <= 36);
        ASSERT_TRUE(PlugV2(4, serial, {}));
        const int whole = static_cast<int>(serial.size()) + 1;
        const struct {
            int length;
            int rc;
            std::string serial;
        } rows[] = {{64, 0, serial}, {whole, 0, serial}, {whole - 1, 3, ""}};
        for (const auto& row : rows) {
            char out[64];
            memset(out, 0, sizeof(out));
            EXPECT_EQ(Serial(kOcxSerialV2, out, row.length), row.rc) << row.length;
            EXPECT_EQ(std::string(out), row.serial) << row.length;
        }
    }
}

}  // namespace
