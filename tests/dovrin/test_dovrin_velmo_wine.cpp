// The token plug-in over the real certificate control: npdovrin.dll put
// beside Velmo.dll in the control's test folder (the II provider's test
// flavour, the V2.0 and token-library stand-ins, the lane's virtual II
// tokens), driven through the NPAPI test host in this process.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/controls/velmo_harness.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"

namespace {

using velmotest::VelmoTest;

// Fixture over the base control harness: the plug-in is copied once per suite beside the control
// the base loaded, and each test then checks that the copy worked.
class DovrinVelmo : public VelmoTest {
protected:
    // The base suite setup runs first, so s_velmo and s_folder are ready. The copy is tried only
    // when a control was loaded; otherwise s_copied stays false and every test stops in SetUp.
    // Passing FALSE lets CopyFileA overwrite a copy left in the folder.
    static void SetUpTestSuite() {
        VelmoTest::SetUpTestSuite();
        if (s_velmo != nullptr) {
            const std::string from = wintest::ExeDir() + "npdovrin.dll";
            const std::string to = s_folder.Dir() + "npdovrin.dll";
            s_copied = CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
        }
    }
    // Asserting after the base SetUp stops the test before any script touches a plug-in that is
    // not beside the control.
    void SetUp() override {
        VelmoTest::SetUp();
        ASSERT_TRUE(s_copied) << "npdovrin.dll not put beside the control";
    }

    // Opens the plug-in from the control's folder (variable dovrin), runs
    // lines, and closes it; true when every line passed and nothing leaked.
    static bool RunPlugin(const std::string& lines, std::string* failures) {
        // A new host for each call, so nothing from one run carries into the next.
        nphost::Host host;
        std::string dir = s_folder.Dir();
        // The folder text ends in a separator, which is dropped here: for example "C:\t\ctl\"
        // becomes "C:\t\ctl".
        host.Define("PLUGIN_DIR", dir.substr(0, dir.size() - 1));
        // OUT lets a script line send a string result to this file through ${OUT}; the serial test
        // reads it back.
        host.Define("OUT", wintest::TempPath("dovrin_serial.txt"));
        bool ok = host.RunFile(wintest::ExeDir() + "dovrin\\dovrin_open.nps");
        // Each call sits left of "&& ok", so it runs even after an earlier step failed. The close
        // script and Finish still run, and any failure still clears ok.
        ok = host.RunText(lines, "rows") && ok;
        ok = host.RunFile(wintest::ExeDir() + "dovrin\\dovrin_close.nps") && ok;
        // The result of Finish is joined into ok, so anything Finish reports also fails the run.
        ok = host.Finish() && ok;
        *failures = host.FailureText();
        return ok;
    }

    // Set once by SetUpTestSuite and read by every test in the suite.
    static bool s_copied;
};

bool DovrinVelmo::s_copied = false;

// Reads the whole file as bytes. A missing file yields an empty string, which then fails the
// comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// No key and no registrar: each operation's own answer reaches the page.
TEST_F(DovrinVelmo, WithoutKeysTheControlsOwnCodesAreRaised) {
    std::string failures;
    // SetPinDialogStyle is called once with numbers and once with quoted strings, and the test
    // expects the same answer from both.
    EXPECT_TRUE(RunPlugin("invoke dovrin GetCertificateDNByKeyVersion 4 -> true void exception \"4\"\n"
                          "invoke dovrin GetCertificateDNByKeyVersion 3 -> true void exception \"7\"\n"
                          "invoke dovrin GetSN -> true void exception \"3\"\n"
                          "invoke dovrin GetSNEx -> true void exception \"3\"\n"
                          "invoke dovrin SetPinDialogStyle 4 1 -> true 1 exception \"1\"\n"
                          "invoke dovrin SetPinDialogStyle \"4\" \"1\" -> true 1 exception \"1\"\n"
                          "invoke dovrin SetPinDialogStyle 3 1 -> true 7 exception \"7\"\n"
                          "invoke dovrin DelCertificateEx \"x\" 3 -> true 7 exception \"7\"\n"
                          "invoke dovrin DelCertificateEx \"x\" 4 -> true 3 exception \"3\"\n"
                          "invoke dovrin IsKeySupportSmAlg -> true void exception \"1\"\n"
                          "invoke dovrin Get2GKeyNum -> true 0 noexception\n"
                          "invoke dovrin GetKeyVersion 1 -> true void exception \"7\"\n",
                          &failures))
        << failures;
}

TEST_F(DovrinVelmo, TheIIKeysSerialCountAndSmSupport) {
    VELMO_NEED_II();
    std::string serial;
    // PlugII answers nonzero on success and fills serial, the value the page's GetSNEx must
    // report.
    ASSERT_NE(PlugII("DS", false, nullptr, &serial, nullptr), 0);
    ASSERT_FALSE(serial.empty());
    const std::string out = wintest::TempPath("dovrin_serial.txt");
    // Deleting the file first means output left over from an earlier run cannot satisfy the
    // comparison.
    DeleteFileA(out.c_str());
    std::string failures;
    EXPECT_TRUE(RunPlugin("invoke dovrin GetSNEx -> true string any > \"${OUT}\" noexception\n"
                          "invoke dovrin Get2GKeyNum -> true 1 noexception\n"
                          "invoke dovrin IsKeySupportSmAlg -> true 0 noexception\n",
                          &failures))
        << failures;
    // The comparison ignores case, so the serial may come back in either case.
    EXPECT_EQ(_stricmp(ReadFile(out).c_str(), serial.c_str()), 0) << ReadFile(out) << " / " << serial;
    DeleteFileA(out.c_str());
}

TEST_F(DovrinVelmo, KeyVersionOfOneIIAndOneV2Key) {
    VELMO_NEED_II();
    // One II key plus one V2 key in slot 2, whose container "box-a" carries the DN "DovrinV2" that
    // GetCertificateDNByKeyVersion 2 must return.
    ASSERT_NE(PlugII("DK", true, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(velmotest::VelmoTest::PlugV2(2, "V2DOVRIN00000002", {{"box-a", "DovrinV2", ""}}));
    std::string failures;
    EXPECT_TRUE(RunPlugin("invoke dovrin GetKeyVersion -> true 6 noexception\n"
                          "invoke dovrin GetKeyVersionEx -> true 6 noexception\n"
                          "invoke dovrin GetCertificateDNByKeyVersion 2 -> true \"DovrinV2\" noexception\n",
                          &failures))
        << failures;
}

}  // namespace
