// The remote robot against a peer process of the test's own bitness: the
// peer's window found by process id and control id, its tree view read
// from outside (Chinese texts, item data with the high bit, nesting,
// selection and expansion, a change seen on the next read), its popup menu
// seen and closed with its layout read from the program's file, and a
// screenshot taken from the screen and checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"

using remoteui::TreeItem;

namespace {

const int kTree = 1001;

std::wstring PeerFile() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1) + L"remote_peer.exe";
}

class RemotePeer : public ::testing::Test {
protected:
    void SetUp() override {
        // Beside the test, never from II_PEER_DIR: the tree is read with
        // structures of the test's own bitness.
        std::string cmd = "\"" + wintest::ExeDir() + "remote_peer.exe\"";
        std::vector<char> buf(cmd.begin(), cmd.end());
        buf.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi));
        m_window = remoteui::WaitProcessWindow(m_pi.dwProcessId, kTree, true, 15000);
        ASSERT_NE(m_window, nullptr) << "the peer's window did not come";
    }
    void TearDown() override {
        if (m_pi.hProcess != nullptr) {
            if (m_window != nullptr) {
                PostMessageW(m_window, WM_CLOSE, 0, 0);
            }
            if (WaitForSingleObject(m_pi.hProcess, 5000) != WAIT_OBJECT_0) {
                TerminateProcess(m_pi.hProcess, 1);
                WaitForSingleObject(m_pi.hProcess, 5000);
            }
            CloseHandle(m_pi.hThread);
            CloseHandle(m_pi.hProcess);
        }
    }
    PROCESS_INFORMATION m_pi = {};
    HWND m_window = nullptr;
};

TEST_F(RemotePeer, FindsWindowsByProcessAndControl) {
    EXPECT_EQ(remoteui::FindProcessWindow(m_pi.dwProcessId, 0, true), m_window);
    EXPECT_EQ(remoteui::FindProcessWindow(m_pi.dwProcessId, 4242, false), nullptr);
    EXPECT_EQ(remoteui::FindProcessWindow(GetCurrentProcessId(), kTree, false), nullptr);
    ShowWindow(m_window, SW_HIDE);
    EXPECT_TRUE(remoteui::WaitUntil([&] { return !IsWindowVisible(m_window); }, 2000));
    EXPECT_EQ(remoteui::FindProcessWindow(m_pi.dwProcessId, kTree, true), nullptr);
    EXPECT_EQ(remoteui::FindProcessWindow(m_pi.dwProcessId, kTree, false), m_window);
    EXPECT_EQ(remoteui::RemoteText(GetDlgItem(m_window, 1010)), L"证书 Certificates");
}

TEST_F(RemotePeer, ReadsTheTreeFromOutside) {
    HWND tree = GetDlgItem(m_window, kTree);
    std::vector<TreeItem> items;
    std::string error;
    ASSERT_TRUE(remoteui::ReadTree(tree, &items, &error)) << error;
    EXPECT_EQ(remoteui::FormatTree(items),
              "QEVKey(Velmo:000000123) [80000001] (open)\n"
              "  张三 证书 [00010200] (sel)\n"
              "    Number:0A1B [00000000]\n"
              "    2026-01-01 - 2027-01-01 [00000000]\n"
              "QEVAutoKeyII(測試:SN2) [20000002]\n"
              "  Unrecognized Velmo [00000007]\n");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].children[0].text, L"张三 证书");
    EXPECT_EQ(items[1].data, 0x20000002u);

    TreeItem sel;
    ASSERT_TRUE(remoteui::SelectedItem(tree, &sel));
    EXPECT_EQ(sel.text, L"张三 证书");
    EXPECT_EQ(sel.data, 0x00010200u);
    EXPECT_TRUE(sel.selected);

    // Item handles are the tree's: another item selected through its handle.
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[1].handle));
    ASSERT_TRUE(remoteui::SelectedItem(tree, &sel));
    EXPECT_EQ(sel.data, 0x20000002u);

    PostMessageW(m_window, WM_COMMAND, 501, 0);
    ASSERT_TRUE(remoteui::WaitUntil(
        [&] { return remoteui::ReadTree(tree, &items, &error) && items.size() == 2 && items[1].data == 0x40000003u; },
        3000))
        << remoteui::FormatTree(items);
    EXPECT_EQ(items[1].text, L"QEVAutoKey(新:SN3)");
    EXPECT_TRUE(items[1].children.empty());
}

TEST_F(RemotePeer, SeesReadsAndClosesTheShownMenu) {
    PostMessageW(m_window, WM_COMMAND, 500, 0);
    ASSERT_TRUE(remoteui::WaitUntil([&] { return remoteui::MenuShown(m_pi.dwProcessId); }, 5000));
    const struct {
        uint32_t id;
        const wchar_t* shown;
        const wchar_t* resource;
    } expected[] = {{32771, L"显示窗口", L"Show"},
                    {32773, L"Personal &page", L"Personal &page"},
                    {0, L"", L""},
                    {32772, L"退出", L"Exit"}};
    std::vector<remoteui::MenuItem> menu;
    // Only where the system lends menus across processes (not Wine).
    if (remoteui::ReadShownMenu(m_pi.dwProcessId, &menu)) {
        ASSERT_EQ(menu.size(), 4u);
        for (size_t i = 0; i < menu.size(); i++) {
            EXPECT_EQ(menu[i].id, expected[i].id) << i;
            EXPECT_EQ(menu[i].text, expected[i].shown) << i;
        }
    }
    EXPECT_TRUE(remoteui::CloseShownMenu(m_pi.dwProcessId, 3000));
    EXPECT_TRUE(remoteui::WaitUntil([&] { return remoteui::RemoteText(m_window) == L"menu:0"; }, 3000))
        << remoteui::Utf8(remoteui::RemoteText(m_window));

    std::wstring file = PeerFile();
    ASSERT_TRUE(remoteui::ReadMenuResource(file, 134, 0, &menu));
    ASSERT_EQ(menu.size(), 4u);
    for (size_t i = 0; i < menu.size(); i++) {
        EXPECT_EQ(menu[i].id, expected[i].id) << i;
        EXPECT_EQ(menu[i].text, expected[i].resource) << i;
    }
    ASSERT_TRUE(remoteui::ReadMenuResource(file, 134, 1, &menu));
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].id, 32774u);
    EXPECT_EQ(menu[0].text, L"&About");
    EXPECT_FALSE(remoteui::ReadMenuResource(file, 134, 2, &menu));
    EXPECT_FALSE(remoteui::ReadMenuResource(file, 135, 0, &menu));
}

TEST_F(RemotePeer, CapturesAndChecksTheWindow) {
    uishot::Image img;
    ASSERT_TRUE(remoteui::CaptureRemote(m_window, &img));
    RECT wr;
    GetWindowRect(m_window, &wr);
    EXPECT_EQ(img.width, wr.right - wr.left);
    LOGFONTW lf;
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
    EXPECT_EQ(remoteui::CheckRemoteWindow(m_window, img, lf.lfFaceName, DEFAULT_CHARSET), "");
    // The tree's items are drawn: text in its rectangle, none in the
    // empty band below the last item.
    RECT tr;
    GetWindowRect(GetDlgItem(m_window, kTree), &tr);
    OffsetRect(&tr, -wr.left, -wr.top);
    EXPECT_GT(uishot::DarkPixels(img, tr), 200);
    RECT empty = {tr.left + 4, tr.top + 120, tr.right - 4, tr.bottom - 4};
    EXPECT_EQ(uishot::DarkPixels(img, empty), 0);
    uishot::SaveBmp(img, uishot::ScreenshotFolder() + L"remote_peer.bmp");
    ShowWindow(m_window, SW_HIDE);
    EXPECT_TRUE(remoteui::WaitUntil([&] { return !IsWindowVisible(m_window); }, 2000));
    EXPECT_FALSE(remoteui::CaptureRemote(m_window, &img));
}

}  // namespace
