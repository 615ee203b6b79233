// The token manager's main dialog (template 102): the tree of every
// plugged key of the three generations with their certificates, the
// buttons, the tray icon, and the monitors of the keys.
//
// Threads: the dialog's thread owns the tree, the key tables and every
// record. The V2.0 and II monitors are threads that poll their library
// without blocking (every 500 ms) and post copies of the event records
// they were given to the main window (the handler frees them); they never
// touch the tables. The activation poll (200 ms) and the refresh after the
// older-token provider's 0xFFFF broadcast (one shot, 1000 ms in a 32-bit
// process on 64-bit Windows, else 200 ms) are timers of the dialog's
// thread, so every refresh runs there. Each refresh holds the key-tree
// mutex ("g_hDevTreeLock lock~~"), taken before the II device lock. Each
// change-PIN request runs on a worker thread of its own that touches only
// what it shares with the dialog (PinFlowShared) and asks for the refresh
// by a posted message.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/ii_slot_record.h"
#include "tools/dlgbase/skin.h"
#include "tools/ostrel/about_dialog.h"
#include "tools/ostrel/cert_info.h"
#include "tools/ostrel/key_tree_model.h"
#include "tools/ostrel/quessar_linked.h"
#include "tools/ostrel/tray.h"
#include "tools/ostrel/v2_slots.h"

// What a V1.0 object or a V2.0 pair's certificate is read into (the tree
// and the certificate commands alike).
const uint32_t kCertBuffer = 5120;

// A change-PIN request: the change-PIN button's (kind 0), or the
// first-change request of a key whose PIN is still the issued one (kind
// 1), posted to the main window with "nMSG_CHANGEPIN" as a heap copy (the
// handler frees it).
struct ChangePinRequest {
    uint32_t version;  // KeyVersion: 1, 2 or 4
    uint32_t kind;     // 1: the first change
    uint32_t data;     // the key item's data
    uint32_t index;    // the key's index in its generation's table
};

#ifdef OSTREL_TEST_BUILD
// The test build's record of what would otherwise not be seen from outside
// (the file named by OSTREL_TEST_RECORD, one line per event). Never a PIN.
void TestRecord(const char* line);
#endif

class CTokenManagerDlg : public CSkinDialog {
public:
    explicit CTokenManagerDlg(HWND parent = nullptr);
    ~CTokenManagerDlg() override;

    bool PreTranslateMessage(MSG* msg) override;

    // The registered messages (made once at start-up).
    static UINT UpdateMessage();        // "DALVERN_UPDATE_RVLT_MAN_V4"
    static UINT ChangePinMessage();     // "nMSG_CHANGEPIN"
    static UINT DeviceChangeIIMessage();  // "nMsg_DeviceChange_II"
    static UINT PinChangedMessage();    // "WM_MESSAGE_DEFAULT_PIN_CHANGED"

    // A block handed to the main window by a posted message (event records,
    // first-change requests). Only blocks still listed here are taken from a
    // message's lParam, so a message of the same registered name from
    // another program is never read as a pointer; what is never delivered
    // is freed with the dialog.
    struct PostedBlock {
        explicit PostedBlock(UINT posted_message) : message(posted_message) {}
        virtual ~PostedBlock() = default;
        const UINT message;  // the message it travels with
    };

    // The end of a change-PIN flow, posted by its worker (wParam: see
    // OnPinFlowEnd).
    static const UINT kPinFlowEndMessage = WM_APP + 0x38;

    // The keys' PIN-window entries and what the change-PIN workers share
    // with the dialog. An entry holds the window of the key's open PIN
    // dialog (written and cleared by the dialog library) or null, nothing
    // else; beside it, the key's claim holds the number of the flow that
    // has the key (0: none), and a request for a key already claimed is
    // dropped. A worker that outlives the dialog keeps this block alive
    // and then only finds the window gone.
    struct PinFlowShared {
        PinFlowShared() = default;
        PinFlowShared(const PinFlowShared&) = delete;
        PinFlowShared& operator=(const PinFlowShared&) = delete;
        HWND v1[8] = {};
        HWND v2[DVCSP_SLOT_COUNT] = {};  // by V2.0 slot id - 1
        HWND ii[SLOT_COUNT] = {};
        volatile LONG v1_claim[8] = {};
        volatile LONG v2_claim[DVCSP_SLOT_COUNT] = {};
        volatile LONG ii_claim[SLOT_COUNT] = {};
        volatile LONG last_flow = 0;  // the number given to the last flow
        // Counted up by the main thread whenever it lets an entry go; a
        // flow that finds its entry's count changed ends.
        volatile LONG v1_epoch[8] = {};
        volatile LONG v2_epoch[DVCSP_SLOT_COUNT] = {};
        volatile LONG ii_epoch[SLOT_COUNT] = {};
        std::atomic<bool> closing{false};
        CCriticalSection lock;
        std::vector<DWORD> workers;  // thread ids of the running flows
    };
    // A key's PIN-window entry, its count and its claim.
    struct PinSlot {
        HWND* window = nullptr;
        volatile LONG* epoch = nullptr;
        volatile LONG* claim = nullptr;
    };

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    bool OnCommand(WORD id, WORD code, HWND control) override;
    bool OnNotify(const NMHDR* header, LRESULT* result) override;

    // ---- Key tree and monitors (main_dialog.cpp, key_tree_win.cpp) ----
    CK_RV EnumSlotsV1();
    uint32_t EnumSlotsV2();
    uint32_t EnumSlotsII();
    void AddSlotInfo1_0(uint32_t index);
    void AddSlotInfo2_0(uint32_t index);
    void AddSlotInfo_II(uint32_t slot_id);
    void RemoveSlotInfo1_0(uint32_t index);
    void RemoveSlotInfo2_0(uint32_t index);
    // The change-PIN windows of V2.0 slots whose entries were dropped.
    void DropPinWindowsV2(const std::vector<uint32_t>& slot_ids);
    void RemoveSlotInfo_II(uint32_t slot_id);
    void DeleteDevItem(uint32_t generation);
    void FreshDevice(uint32_t mask);
    void RefreshKeyList();
    // One refresh for every event message already queued: the events are
    // applied as they come, the keys read again once after them.
    void RequestRefresh();
    void OnTreeSelChanged();
    void OnDeviceChange(WPARAM event);
    void OnDeviceChangeII(const SlotInfo* records, uint32_t count);
    void OnV2Update(const DvcspSlotInfo* records, uint32_t count);
    void OnChangePinMsg(const ChangePinRequest* request);  // freed by the caller afterwards
    void StartMonitors();
    void StopMonitors();
    void SyncTreeView();  // fills the tree view from m_tree

    // ---- Tray, menus, about box and the commands (tray.cpp) ----
    void OnTrayNotify(LPARAM mouse_message);
    void ShowTrayMenu();
    void ShowAboutMenu();
    void OnShowCommand();      // 32771
    void OnExitCommand();      // 32772
    void OnOpenPageCommand();  // 32773 (the bank's page: with the settings file)
    void OnAboutCommand();     // 32774

    // ---- Change PIN and the first change (change_pin_win.cpp) ----
    void OnChangePinButton();  // 1002
    // The end of a change-PIN flow, posted by its worker with
    // kPinFlowEndMessage: wParam 1 after a first change (the keys are read
    // again); the tree takes the focus.
    void OnPinFlowEnd(WPARAM refresh);
    // The tool is ending: every flow's PIN dialog and message box is
    // closed and the workers are given a bounded time to end.
    void StopPinFlows();
    // Lets a key's PIN-window entry go (the key removed or moved, the tool
    // ending): its dialog is closed and the flow holding it ends.
    void DropPinWindow(uint32_t generation, uint32_t index);
    // The entry, count and claim of a key (generation, index); all null
    // when the index is out of range.
    static PinSlot PinEntry(PinFlowShared* shared, uint32_t generation, uint32_t index);

    // ---- Certificates (cert_commands_win.cpp) ----
    void OnRegisterCert();     // 1032
    void ShowCertificate();    // double click on the tree
    // A certificate of a listed key as the commands take it.
    struct CertificateCopy {
        std::vector<uint8_t> der;
        std::string container;    // the key's container name (ANSI)
        uint32_t key_spec = 0;    // 1 exchange, 2 signature
        const char* provider = nullptr;
        bool sm2 = false;         // an SM2 pair of an II key
    };
    // The certificate item a command works on (its key's data and its
    // own): the selected certificate; with pick_key, when a key is
    // selected, that key's first (with nothing selected: the caret item,
    // else the first root, selected first). False when there is none.
    bool CertificateToUse(bool pick_key, uint32_t* key, uint32_t* cert_data);
    // Reads the certificate of a certificate item from its key (the key
    // found by its slot id, a V1.0 key also in the slot table); false
    // when it cannot be read. The bytes are not checked.
    bool ReadCertificateOf(uint32_t key, uint32_t cert_data, CertificateCopy* out);
    void DeleteShownCertificates();  // at the end: the files ShowCertificate wrote
    std::vector<std::wstring> m_shown_files;

    // ---- Settings, update launcher, browser (settings_win.cpp) ----
    void OnSettings();         // 1031
    void StartOnlineUpdate();  // 1006
    // The browser (the Program Files folder's "Internet Explorer\IEXPLORE.EXE")
    // with url, quoted, as its argument; nothing for an empty url or one
    // that cannot be quoted (a '"' or a control character in it).
    void OpenUrlInBrowser(const std::string& url);
    // The update launcher started last, until it is replaced or the dialog ends.
    CScopedHandle m_update_process;

    // Closes a PIN dialog of the dialog library (WM_COMMAND 769).
    static void ClosePinWindow(HWND window);
    // The key-tree mutex; DevTreeLock returns 0 or GetLastError().
    uint32_t DevTreeLock();
    void DevTreeUnlock();

    // Change PIN, register certificate, settings, refresh, online update.
    CSkinButton m_buttons[5];
    HWND m_tree_view = nullptr;
    KeyTreeModel m_tree;
    KeyTreeSelection m_selection;

    std::shared_ptr<PinFlowShared> m_pin_flows = std::make_shared<PinFlowShared>();

    CK_SLOT_ID m_v1_slots[8] = {};
    uint32_t m_v1_count = 0;
    HWND (&m_v1_pin_windows)[8] = m_pin_flows->v1;

    DvcspFunctionList m_v2_table = {};
    std::vector<V2KeyEntry> m_v2_keys;
    HWND (&m_v2_pin_windows)[DVCSP_SLOT_COUNT] = m_pin_flows->v2;

    IISlotTable m_ii_table;
    HWND (&m_ii_pin_windows)[SLOT_COUNT] = m_pin_flows->ii;

    std::unique_ptr<CTrayIcon> m_tray;
    CAboutDialog* m_about = nullptr;  // while the about box runs
    HICON m_icon = nullptr;
    HIMAGELIST m_images = nullptr;
    long m_tree_depth = 0;
    bool m_refresh_pending = false;  // a 0xFFFF refresh timer is set
    bool m_refresh_queued = false;   // the refresh after event messages is posted
    uint32_t m_broadcasts = 0;       // 0xFFFF broadcasts taken by the pending refresh
    bool m_syncing = false;          // the tree view is being filled: its notifications are ours
    CertClassTable m_cert_classes;

    // ---- The monitors (monitors_win.cpp) ----
    // Lists block and posts its message with it; false (block freed) when
    // the post fails. Any thread.
    bool PostBlock(WPARAM wp, PostedBlock* block);
    // The listed block of a message, unlisted (the caller owns it), or null.
    std::unique_ptr<PostedBlock> TakeBlock(UINT msg, LPARAM lp);
    void FreeBlocks();
    // The posted messages' handlers: they take the block and call the
    // handlers above.
    void OnV2UpdateMessage(LPARAM lp);
    void OnDeviceChangeIIMessage(LPARAM lp);
    void OnChangePinMessage(LPARAM lp);
    void PostChangePinRequest(uint32_t version, uint32_t data, uint32_t index);
    // The test build's record of a refresh started by 0xFFFF broadcasts.
    void NoteBroadcastRefresh(uint32_t broadcasts);
    // The test build's record of a posted message whose block is not ours.
    static void NoteForeignMessage(const char* name);

    // What the monitors use, shared with them: a monitor that does not
    // answer at shutdown keeps it alive after the dialog is gone, and then
    // only finds its window gone.
    struct MonitorShared {
        MonitorShared() = default;
        MonitorShared(const MonitorShared&) = delete;
        MonitorShared& operator=(const MonitorShared&) = delete;
        ~MonitorShared();
        // Each 0 not started, 1 running, 2 asked to stop, 3 stopped.
        std::atomic<long> v2_flag{0};
        std::atomic<long> ii_flag{0};
        HANDLE stop_event = nullptr;  // wakes the 500 ms waits at shutdown
        HWND window = nullptr;        // set before the monitors start
        DvcspFunctionList v2_table = {};
        CCriticalSection posted_lock;
        std::vector<PostedBlock*> posted;
    };
    static bool PostShared(MonitorShared* shared, HWND window, WPARAM wp, PostedBlock* block);
    static unsigned RunMonitorV2(const std::shared_ptr<MonitorShared>& shared);
    static unsigned RunMonitorII(const std::shared_ptr<MonitorShared>& shared);
    std::shared_ptr<MonitorShared> m_shared = std::make_shared<MonitorShared>();
    CWorkerThread m_v2_monitor;
    CWorkerThread m_ii_monitor;
};
