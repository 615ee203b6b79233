// The monitors of the V2.0 and II keys: two threads that ask their library
// for slot events without blocking, every 500 ms, and hand a copy of the
// records they were given to the main window. They never touch the key
// tables; the main thread applies the records and refreshes.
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

bool CTokenManagerDlg::PostBlock(WPARAM wp, PostedBlock* block) {
    {
        CLock lock(m_posted_lock);
        m_posted.push_back(block);
    }
    if (PostMessageW(Handle(), block->message, wp, reinterpret_cast<LPARAM>(block))) {
        return true;
    }
    TakeBlock(block->message, reinterpret_cast<LPARAM>(block));  // freed here
    return false;
}

std::unique_ptr<CTokenManagerDlg::PostedBlock> CTokenManagerDlg::TakeBlock(UINT msg, LPARAM lp) {
    CLock lock(m_posted_lock);
    auto it = std::find(m_posted.begin(), m_posted.end(), reinterpret_cast<PostedBlock*>(lp));
    if (lp == 0 || it == m_posted.end() || (*it)->message != msg) {
        return nullptr;
    }
    std::unique_ptr<PostedBlock> block(*it);
    m_posted.erase(it);
    return block;
}

void CTokenManagerDlg::FreeBlocks() {
    CLock lock(m_posted_lock);
    for (PostedBlock* block : m_posted) {
        delete block;
    }
    m_posted.clear();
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
        RequestRefresh();
    }
}

// ---- The threads ----

unsigned CTokenManagerDlg::RunMonitorV2() {
    while (m_v2_monitor.flag.load() != 2) {
        DvcspSlotInfo records[kV2EventRoom];
        memset(records, 0, sizeof records);
        uint32_t count = kV2EventRoom;
        uint8_t changed = 0;
        const uint32_t rc = m_v2_table.WaitSlotEvent != nullptr
                                ? m_v2_table.WaitSlotEvent(0, kListener, &changed, records, &count)
                                : DVCSP_RC_NOT_SUPPORTED;
        if (rc != 0 || changed == 0) {
            WaitForSingleObject(m_stop_event, kPollMs);
            continue;
        }
        V2EventBlock* block = new V2EventBlock(UpdateMessage());
        block->records.assign(records, records + std::min(count, kV2EventRoom));
        PostBlock(0, block);
    }
    m_v2_monitor.flag.store(3);
    return 0;
}

unsigned CTokenManagerDlg::RunMonitorII() {
    uint32_t events = 0;
    while (m_ii_monitor.flag.load() != 2) {
        SlotInfo records[SLOT_COUNT];
        memset(records, 0, sizeof records);
        uint32_t count = SLOT_COUNT;
        uint8_t changed = 0;
        const uint32_t rc = IIWaitSlotEvent(0, kListener, &changed, records, &count);
        if (rc != 0 || changed != 1) {
            WaitForSingleObject(m_stop_event, kPollMs);
            continue;
        }
        IIEventBlock* block = new IIEventBlock(DeviceChangeIIMessage());
        block->records.assign(records, records + std::min<uint32_t>(count, SLOT_COUNT));
        PostBlock(++events, block);
    }
    m_ii_monitor.flag.store(3);
    return 0;
}

void CTokenManagerDlg::StartMonitors() {
    if (m_stop_event == nullptr) {
        m_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    m_v2_monitor.flag.store(1);
    if (!m_v2_monitor.thread.Start([this] { return RunMonitorV2(); })) {
        m_v2_monitor.flag.store(0);
    }
    m_ii_monitor.flag.store(1);
    if (!m_ii_monitor.thread.Start([this] { return RunMonitorII(); })) {
        m_ii_monitor.flag.store(0);
    }
}

// Each monitor is asked to stop and given up to a second. One that does not
// answer is left to end with the process: it may be inside its library,
// holding a lock other processes share, and must not be killed there.
void CTokenManagerDlg::StopMonitors() {
    MonitorThread* monitors[] = {&m_v2_monitor, &m_ii_monitor};
    for (MonitorThread* monitor : monitors) {
        long running = 1;
        monitor->flag.compare_exchange_strong(running, 2);
    }
    if (m_stop_event != nullptr) {
        SetEvent(m_stop_event);
    }
    bool all_ended = true;
    for (MonitorThread* monitor : monitors) {
        if (!monitor->thread.Joinable()) {
            continue;
        }
        unsigned result = 0;
        if (!monitor->thread.Join(kStopWaitMs, &result)) {
            monitor->thread.Detach();
            all_ended = false;
        }
    }
    // A monitor still running may still wait on the event.
    if (all_ended && m_stop_event != nullptr) {
        CloseHandle(m_stop_event);
        m_stop_event = nullptr;
    }
}
