// A bank's signing page end to end under 32-bit Wine: three rsaenh
// certificates of the test PKI in "MY" pass the page's subject filter, the
// robot chooses the second row of the selection dialog (screenshot saved,
// the chosen row's gradient found in it),
// and the page signs attached and detached with SHA-1 and SHA-256; a
// cancelled selection gives its code and text. Oracles: `openssl cms
// -verify` with the test PKI's root, Wine's CryptVerifyMessageSignature
// and CryptVerifyDetachedMessageSignature, the chosen certificate's name
// from Wine's crypt32.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/signing/caddock_page.h"
#include "tests/signing/signature_check.h"

namespace {

using caddocktest::MyCertificates;
using caddocktest::Out;
using caddocktest::Page;

// The selection dialog's list box.
constexpr int kCertificateList = 1001;

// A robot that waits for the dialog, saves its screenshot, then either
// chooses row (OK) or presses Cancel (row < 0).
std::shared_ptr<uirobot::Robot> Chooser(int row, const std::wstring& shot, int* rows, bool* selectedDrawn) {
    auto robot = std::make_shared<uirobot::Robot>();
    auto dlg = std::make_shared<HWND>(nullptr);
    robot->WaitDialog(kCertificateList, dlg.get());
    // The rows are there once the dialog has set itself up.
    robot->Step("rows listed", [dlg, rows]() {
        *rows = static_cast<int>(SendMessageW(GetDlgItem(*dlg, kCertificateList), LB_GETCOUNT, 0, 0));
        return *rows > 0;
    });
    robot->Do("choose", [dlg, row, shot, selectedDrawn]() {
        HWND list = GetDlgItem(*dlg, kCertificateList);
        if (row >= 0) {
            SendMessageW(list, LB_SETCURSEL, row, 0);
        }
        RedrawWindow(*dlg, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        uishot::Image image;
        if (uishot::Capture(*dlg, &image)) {
            uishot::SaveBmp(image, uishot::ScreenshotFolder() + shot);
            // The chosen row's gradient starts with this colour.
            *selectedDrawn = uishot::HasColour(image, 0xDDECFD);
        }
        uirobot::PressButton(*dlg, row >= 0 ? IDOK : IDCANCEL);
    });
    return robot;
}

TEST(CaddockPage, RobotChoosesRowTwoAndThePageSigns) {
    MyCertificates my;
    const struct {
        const char* cn;
        const char* serial;
        const wchar_t* container;
    } certificates[] = {
        {"Caddock Page Charlie", "D0C3", L"caddock-page-charlie"},
        {"caddock Page Alpha", "D0A1", L"caddock-page-alpha"},
        {"Caddock Page Bravo", "D0B2", L"caddock-page-bravo"},
    };
    for (const auto& c : certificates) {
        testpki::CertSpec wanted;
        wanted.subject = std::string("/C=CN/O=Caddock Bank/CN=") + c.cn;
        wanted.serialHex = c.serial;
        ASSERT_FALSE(my.Add(c.container, AT_SIGNATURE, wanted).empty());
    }
    Page page;
    int rows = 0;
    int cancelRows = 0;
    int againRows = 0;
    bool selectedDrawn = false;
    bool noneDrawn = false;
    bool againDrawn = false;
    page.Host().RegisterRobot("row2", Chooser(1, L"caddock_page_row2.bmp", &rows, &selectedDrawn));
    page.Host().RegisterRobot("dismiss", Chooser(-1, L"caddock_page_cancel.bmp", &cancelRows, &noneDrawn));
    page.Host().RegisterRobot("dismiss2", Chooser(-1, L"caddock_page_cancel_again.bmp", &againRows, &againDrawn));
    page.Run(
        "invoke c TARQ_InitCertAppContext true \"Caddock Page\" -> true true\n"
        "robot dismiss\n"
        "invoke c TARQ_SelectUserCerts true -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true \"User canceled operation.\\n(0xa0071002)\"\n"
        "invoke c TARQ_GetCertAlgorithm -> false null\n"
        // Rows sorted by common name in any case: the second is Bravo.
        "robot row2\n"
        "invoke c TARQ_SelectUserCerts true -> true void\n"
        "invoke c TARQ_GetCertCN -> true \"Caddock Page Bravo\"\n"
        "invoke c TARQ_GetCertAlgorithm -> true \"RSA\"\n"
        "invoke c TARQ_SignData \"abc\" -> true string any > '${OUT}\\page_attached.b64'\n"
        "invoke c TARQ_SignDataDetached \"abc\" -> true string any > '${OUT}\\page_detached.b64'\n"
        "invoke c TARQ_U2_SignDataDetached \"SHA1\" \"abc\" -> true string any > '${OUT}\\page_u2_sha1.b64'\n"
        "invoke c TARQ_U2_SignDataDetached \"sha256\" \"abc\" -> true string any > '${OUT}\\page_u2_sha256.b64'\n"
        // A new selection that the user dismisses drops the earlier choice.
        "robot dismiss2\n"
        "invoke c TARQ_SelectUserCerts true -> false null\n"
        "invoke c TARQ_SignData \"abc\" -> false null\n"
        "invoke c TARQ_GetLastErrorDesc -> true \"Certificate is not ready.\\n(0xa0072001)\"\n"
        "invoke c TARQ_GetCertCN -> false null\n");
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(cancelRows, 3);
    EXPECT_EQ(againRows, 3);
    EXPECT_TRUE(selectedDrawn);
    const sigcheck::Bytes utf16 = {0x61, 0x00, 0x62, 0x00, 0x63, 0x00};
    const sigcheck::Bytes utf8 = {0x61, 0x62, 0x63};
    const struct {
        const char* file;
        const sigcheck::Bytes* detached;
    } signatures[] = {
        {"page_attached", nullptr},
        {"page_detached", &utf16},
        {"page_u2_sha1", &utf8},
        {"page_u2_sha256", &utf8},
    };
    for (const auto& sig : signatures) {
        SCOPED_TRACE(sig.file);
        const sigcheck::Bytes der = sigcheck::FromBase64(Out(std::string(sig.file) + ".b64"));
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(sigcheck::CryptoApiVerify(der, sig.detached), "");
        EXPECT_EQ(sigcheck::OpenSslCmsVerify(der, sig.detached, sig.file), "");
    }
}

}  // namespace
