// The monitors of the V2.0 and II keys: two threads that ask their library
// for slot events without blocking, every 500 ms, and hand a copy of the
// records they were given to the main window. They never touch the key
// tables; the main thread applies the records and refreshes.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "tools/common/ii_slot_client.h"
#include "tools/ostrel/main_dialog.h"

namespace {

const DWORD kPollMs = 500;
const DWORD kStopWaitMs = 1000;
const uint8_t kListener = 2;  // the tool's listener number with both libraries
const uint32_t kV2EventRoom = 20;

struct IIEventBlock : CTokenManagerDlg::PostedBlock {
    explicit IIEventBlock(UINT message) : PostedBlock(message) {}
    std::vector<SlotInfo> records;
};

struct V2EventBlock : CTokenManagerDlg::PostedBlock {
    explicit V2EventBlock(UINT message) : PostedBlock(message) {}
    std::vector<DvcspSlotInfo> records;
};

}  // namespace

// ---- Blocks handed over by posted messages ----

CTokenManagerDlg::MonitorShared::~MonitorShared() {
    for (PostedBlock* block : posted) {
        delete block;
    }
    if (stop_event != nullptr) {
        CloseHandle(stop_event);
    }
}

bool CTokenManagerDlg::PostShared(MonitorShared* shared, HWND window, WPARAM wp, PostedBlock* block) {
    {
        CLock lock(shared->posted_lock);
        shared->posted.push_back(block);
    }
    if (PostMessageW(window, block->message, wp, reinterpret_cast<LPARAM>(block))) {
        return true;
    }
    // Unless the dialog has freed it meanwhile, on its way out.
    CLock lock(shared->posted_lock);
    auto it = std::find(shared->posted.begin(), shared->posted.end(), block);
    if (it != shared->posted.end()) {
        shared->posted.erase(it);
        delete block;
    }
    return false;
}

bool CTokenManagerDlg::PostBlock(WPARAM wp, PostedBlock* block) {
    return PostShared(m_shared.get(), Handle(), wp, block);
}

std::unique_ptr<CTokenManagerDlg::PostedBlock> CTokenManagerDlg::TakeBlock(UINT msg, LPARAM lp) {
    CLock lock(m_shared->posted_lock);
    std::vector<PostedBlock*>& posted = m_shared->posted;
    auto it = std::find(posted.begin(), posted.end(), reinterpret_cast<PostedBlock*>(lp));
    if (lp == 0 || it == posted.end() || (*it)->message != msg) {
        return nullptr;
    }
    std::unique_ptr<PostedBlock> block(*it);
    posted.erase(it);
    return block;
}

void CTokenManagerDlg::FreeBlocks() {
    CLock lock(m_shared->posted_lock);
    for (PostedBlock* block : m_shared->posted) {
        delete block;
    }
    m_shared->posted.clear();
}

void CTokenManagerDlg::OnV2UpdateMessage(LPARAM lp) {
    std::unique_ptr<PostedBlock> block = TakeBlock(UpdateMessage(), lp);
    if (block) {
        const auto* event = static_cast<const V2EventBlock*>(block.get());
        OnV2Update(event->records.data(), static_cast<uint32_t>(event->records.size()));
    } else {
        RequestRefresh();  // the message from another program: the keys are read again
    }
}

void CTokenManagerDlg::OnDeviceChangeIIMessage(LPARAM lp) {
    std::unique_ptr<PostedBlock> block = TakeBlock(DeviceChangeIIMessage(), lp);
    if (block) {
        const auto* event = static_cast<const IIEventBlock*>(block.get());
        OnDeviceChangeII(event->records.data(), static_cast<uint32_t>(event->records.size()));
    } else {
        NoteForeignMessage("nMsg_DeviceChange_II");
        RequestRefresh();
    }
}

void CTokenManagerDlg::NoteForeignMessage(const char* name) {
#ifdef OSTREL_TEST_BUILD
    char line[64];
    snprintf(line, sizeof line, "foreign %s\n", name);
    TestRecord(line);
#else
    (void)name;
#endif
}

// ---- The threads ----

unsigned CTokenManagerDlg::RunMonitorV2(const std::shared_ptr<MonitorShared>& shared) {
    const DvcspFunctionList& table = shared->v2_table;
    while (shared->v2_flag.load() != 2) {
        DvcspSlotInfo records[kV2EventRoom];
        memset(records, 0, sizeof records);
        uint32_t count = kV2EventRoom;
        uint8_t changed = 0;
        const uint32_t rc = table.WaitSlotEvent != nullptr
                                ? table.WaitSlotEvent(0, kListener, &changed, records, &count)
                                : DVCSP_RC_NOT_SUPPORTED;
        if (rc != 0 || changed == 0) {
            WaitForSingleObject(shared->stop_event, kPollMs);
            continue;
        }
        V2EventBlock* block = new V2EventBlock(UpdateMessage());
        block->records.assign(records, records + std::min(count, kV2EventRoom));
        PostShared(shared.get(), shared->window, 0, block);
    }
    shared->v2_flag.store(3);
    return 0;
}

unsigned CTokenManagerDlg::RunMonitorII(const std::shared_ptr<MonitorShared>& shared) {
    uint32_t events = 0;
    while (shared->ii_flag.load() != 2) {
        SlotInfo records[SLOT_COUNT];
        memset(records, 0, sizeof records);
        uint32_t count = SLOT_COUNT;
        uint8_t changed = 0;
        const uint32_t rc = IIWaitSlotEvent(0, kListener, &changed, records, &count);
        if (rc != 0 || changed != 1) {
            WaitForSingleObject(shared->stop_event, kPollMs);
            continue;
        }
        IIEventBlock* block = new IIEventBlock(DeviceChangeIIMessage());
        block->records.assign(records, records + std::min<uint32_t>(count, SLOT_COUNT));
        PostShared(shared.get(), shared->window, ++events, block);
    }
    shared->ii_flag.store(3);
    return 0;
}

void CTokenManagerDlg::StartMonitors() {
    std::shared_ptr<MonitorShared> shared = m_shared;
    if (shared->stop_event == nullptr) {
        shared->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    shared->window = Handle();
    shared->v2_table = m_v2_table;
    shared->v2_flag.store(1);
    if (!m_v2_monitor.Start([shared] { return RunMonitorV2(shared); })) {
        shared->v2_flag.store(0);
    }
    shared->ii_flag.store(1);
    if (!m_ii_monitor.Start([shared] { return RunMonitorII(shared); })) {
        shared->ii_flag.store(0);
    }
}

// Each monitor is asked to stop and given up to a second. One that does not
// answer is left to end with the process: it may be inside its library,
// holding a lock other processes share, and must not be killed there. What
// it still uses stays with it.
void CTokenManagerDlg::StopMonitors() {
    for (std::atomic<long>* flag : {&m_shared->v2_flag, &m_shared->ii_flag}) {
        long running = 1;
        flag->compare_exchange_strong(running, 2);
    }
    if (m_shared->stop_event != nullptr) {
        SetEvent(m_shared->stop_event);
    }
    for (CWorkerThread* monitor : {&m_v2_monitor, &m_ii_monitor}) {
        unsigned result = 0;
        if (monitor->Joinable() && !monitor->Join(kStopWaitMs, &result)) {
            monitor->Detach();
        }
    }
}
