/*
 * Carries request/response exchanges with a server process over named shared-memory sessions. Each
 * session is a ShmSessionRecord: an HvShareMem payload plus a request mutex and request, response
 * and connected events, all named from the session name. CCommShmSessionRecord keeps these in a
 * locked, use-counted table. The process-wide CHvShmCommunication connects once it sees the
 * server's heartbeat on the connected event, checks liveness, exchanges messages and disconnects.
 * A record is destroyed only when its count reaches zero, so a Disconnect racing a Request leaves
 * it alive until the request ends. CIPCClient keeps one session handle, sends fixed-size batches
 * and runs a thread that reconnects when the heartbeat is lost.
 */
#include "libs/oslayer/shm_comm.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Bounds each reconnect attempt's wait for a heartbeat. A round holds the client's lock, so this
// also bounds how long Send or StopThread waits behind it.
constexpr uint32_t kReconnectWaitMs = 200;
// Pause between reconnect rounds of the client thread.
constexpr uint32_t kReconnectPeriodMs = 500;
// How long Shutdown waits for the client thread to stop.
constexpr uint32_t kThreadStopWaitMs = 2000;

// Joins base and suffix into out; false when it would not fit.
bool JoinName(char* out, size_t outSize, const char* base, const char* suffix) {
    int n = snprintf(out, outSize, "%s%s", base, suffix);
    // snprintf returns the length it needed, so n >= outSize means truncation. With outSize 10,
    // "abcde" plus "fghij" gives n 10, which returns false.
    return n > 0 && static_cast<size_t>(n) < outSize;
}

HvErrorCode OpenOrCreateMutex(const char* name, HANDLE* out) {
    if (HvMutexOpen(name, out) == HV_OK) {
        return HV_OK;
    }
    return HvMutexCreate(name, out);
}

HvErrorCode OpenOrCreateEvent(const char* name, HANDLE* out) {
    if (HvEventOpen(name, out) == HV_OK) {
        return HV_OK;
    }
    HvErrorCode st = HvEventCreate(name, out);
    // Success needs a real handle: an HV_OK with a null handle is turned into HV_E_NO_MEMORY.
    return *out != nullptr ? HV_OK : (st != HV_OK ? st : HV_E_NO_MEMORY);
}

}  // namespace

// ---- CCommShmSessionRecord ---------------------------------------------

ShmSessionRecord* CCommShmSessionRecord::FindByHandle(ShmHandle handle) {
    ShmSessionRecord* found = nullptr;
    // A failed lock is treated like a miss and returns null.
    if (handle != nullptr && lock_.Lock()) {
        for (ShmSessionRecord* r : records_) {
            if (r->memory == handle) {
                found = r;
                // The count is raised under the lock. Every record found this way must be given
                // back through ReleaseRecord.
                found->uses++;
                break;
            }
        }
        lock_.Unlock();
    }
    return found;
}

ShmSessionRecord* CCommShmSessionRecord::FindByName(const char* name) {
    ShmSessionRecord* found = nullptr;
    if (name != nullptr && lock_.Lock()) {
        for (ShmSessionRecord* r : records_) {
            if (strcmp(r->name, name) == 0) {
                found = r;
                found->uses++;
                break;
            }
        }
        lock_.Unlock();
    }
    return found;
}

ShmSessionRecord* CCommShmSessionRecord::Insert(ShmSessionRecord* record) {
    if (record == nullptr || !lock_.Lock()) {
        return nullptr;
    }
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](ShmSessionRecord* r) { return strcmp(r->name, record->name) == 0; });
    ShmSessionRecord* result = nullptr;
    if (it != records_.end()) {
        result = *it;
        result->uses++;
    } else {
        // If push_back throws, null is returned and the record is neither stored nor counted.
        try {
            records_.push_back(record);
            // This first use is the table's own reference, which Disconnect later drops.
            record->uses = 1;
            result = record;
        } catch (...) {
        }
    }
    lock_.Unlock();
    return result;
}

ShmSessionRecord* CCommShmSessionRecord::Remove(ShmHandle handle) {
    ShmSessionRecord* found = nullptr;
    if (handle != nullptr && lock_.Lock()) {
        auto it = std::find_if(records_.begin(), records_.end(),
                               [&](ShmSessionRecord* r) { return r->memory == handle; });
        if (it != records_.end()) {
            found = *it;
            // The count is left untouched, so the caller inherits the table's reference and must
            // release it.
            records_.erase(it);
        }
        lock_.Unlock();
    }
    return found;
}

bool CCommShmSessionRecord::Release(ShmSessionRecord* record) {
    bool last = false;
    if (record != nullptr && lock_.Lock()) {
        // True only for the caller that takes the count to zero; that caller destroys the record.
        last = --record->uses == 0;
        lock_.Unlock();
    }
    return last;
}

std::vector<ShmSessionRecord*> CCommShmSessionRecord::TakeAll() {
    std::vector<ShmSessionRecord*> all;
    if (lock_.Lock()) {
        // The swap empties the table under the lock, handing out every record whatever its count.
        all.swap(records_);
        lock_.Unlock();
    }
    return all;
}

// ---- CHvShmCommunication -----------------------------------------------

namespace {
// Built with the module rather than on first use: a first-use guard goes
// through the threads runtime, whose record of the calling thread would be
// left behind when that thread is the one whose exit unloads the library.
CHvShmCommunication g_communication;
}  // namespace

CHvShmCommunication& ShmCommunication() {
    return g_communication;
}

CHvShmCommunication::~CHvShmCommunication() {
    // Remaining records are destroyed regardless of outstanding uses.
    for (ShmSessionRecord* r : table_.TakeAll()) {
        DestroyRecord(r);
    }
}

void CHvShmCommunication::DestroyRecord(ShmSessionRecord* record) {
    if (record == nullptr) {
        return;
    }
    if (record->memory != nullptr) {
        HvShareMemClose(record->memory);
    }
    for (HANDLE h : {record->requestMutex, record->requestEvent, record->responseEvent, record->connectedEvent}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    delete record;
}

void CHvShmCommunication::ReleaseRecord(ShmSessionRecord* record) {
    if (table_.Release(record)) {
        DestroyRecord(record);
    }
}

HvErrorCode CHvShmCommunication::GenerateRecord(const ShmSessionParams* params, ShmSessionRecord* record) {
    if (params == nullptr || record == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // strnlen is bounded by the field, so a name without a terminator is measured only to the
    // array's end.
    size_t len = strnlen(params->name, sizeof(params->name));
    if (len == 0) {
        return HV_E_INVALID_DATA;
    }
    // Limits dataSize so that dataSize plus the header stays within 31 bits, well inside
    // HvShareMemOpen's limit.
    if (len > SHM_MAX_SESSION_NAME || params->dataSize > 0x7FFFFFFFu - SHM_HEADER_SIZE) {
        return HV_E_INVALID_PARAMETER;
    }
    memset(record, 0, sizeof(*record));
    memcpy(record->name, params->name, len);
    char name[SHM_MAX_SESSION_NAME + 64];
    // The payload holds the IpcHeader at its start and the message data from SHM_HEADER_SIZE on,
    // hence the added header size.
    HvErrorCode st = HvShareMemOpen(record->name, params->dataSize + SHM_HEADER_SIZE, &record->memory);
    if (st == HV_OK) {
        // Each object is named session name plus suffix. A step runs only when every earlier one
        // succeeded.
        JoinName(name, sizeof(name), record->name, SHM_REQUEST_MUTEX_SUFFIX);
        st = OpenOrCreateMutex(name, &record->requestMutex);
    }
    if (st == HV_OK) {
        JoinName(name, sizeof(name), record->name, SHM_REQUEST_EVENT_SUFFIX);
        st = OpenOrCreateEvent(name, &record->requestEvent);
    }
    if (st == HV_OK) {
        JoinName(name, sizeof(name), record->name, SHM_RESPONSE_EVENT_SUFFIX);
        st = OpenOrCreateEvent(name, &record->responseEvent);
    }
    if (st == HV_OK) {
        JoinName(name, sizeof(name), record->name, SHM_CONNECTED_EVENT_SUFFIX);
        st = OpenOrCreateEvent(name, &record->connectedEvent);
    }
    // The connected event is obtained last, and OpenOrCreateEvent fails only with a null handle,
    // so it is never open here. Zeroing lets the caller delete the record without touching closed
    // handles.
    if (st != HV_OK) {
        if (record->memory != nullptr) {
            HvShareMemClose(record->memory);
        }
        for (HANDLE h : {record->requestMutex, record->requestEvent, record->responseEvent}) {
            if (h != nullptr) {
                CloseHandle(h);
            }
        }
        memset(record, 0, sizeof(*record));
    }
    return st;
}

HvErrorCode CHvShmCommunication::WaitHeartbeat(ShmSessionRecord* record, uint32_t waitMs, HANDLE abort) {
    // Reset first so that only a heartbeat signalled after this call counts, not one left over
    // from long ago.
    HvEventReset(record->connectedEvent);
    if (abort == nullptr) {
        return HvEventWait(record->connectedEvent, waitMs);
    }
    HANDLE both[2] = {record->connectedEvent, abort};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, waitMs);
    // A signalled abort, a timeout and a failed wait all come back as WAIT_TIMEOUT. Callers only
    // test for WAIT_OBJECT_0.
    return w == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

HvErrorCode CHvShmCommunication::Connect(const ShmSessionParams* params, uint32_t waitMs, ShmHandle* handle,
                                         HANDLE abort) {
    if (params == nullptr || handle == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *handle = nullptr;
    // A record found by name has its count raised; every path below gives that use back.
    ShmSessionRecord* record = table_.FindByName(params->name);
    bool generated = false;
    if (record == nullptr) {
        record = new (std::nothrow) ShmSessionRecord;
        if (record == nullptr) {
            return HV_E_NO_MEMORY;
        }
        HvErrorCode st = GenerateRecord(params, record);
        if (st != HV_OK) {
            delete record;
            return st;
        }
        generated = true;
    }
    // A new record is checked for a heartbeat before it enters the table, so sessions without a
    // server are never stored.
    uint32_t w = WaitHeartbeat(record, waitMs, abort);
    if (w != WAIT_OBJECT_0) {
        if (generated) {
            DestroyRecord(record);
        } else {
            ReleaseRecord(record);
        }
        return w;
    }
    if (generated) {
        ShmSessionRecord* kept = table_.Insert(record);
        if (kept == nullptr) {
            DestroyRecord(record);
            return HV_E_NOT_CONNECTED;
        }
        if (kept != record) {
            // Another thread connected the same session meanwhile: share its
            // record rather than leave ours outside the table.
            DestroyRecord(record);
            record = kept;
            *handle = record->memory;
            // Drops the use Insert added to the other record; its table reference remains.
            ReleaseRecord(record);
            return HV_OK;
        }
        *handle = record->memory;
        return HV_OK;
    }
    *handle = record->memory;
    ReleaseRecord(record);
    return HV_OK;
}

HvErrorCode CHvShmCommunication::Disconnect(ShmHandle handle) {
    ShmSessionRecord* record = table_.Remove(handle);
    if (record == nullptr) {
        return HV_E_NOT_CONNECTED;
    }
    // Destroyed now, or by the last request or heartbeat check still using it.
    ReleaseRecord(record);
    return HV_OK;
}

HvErrorCode CHvShmCommunication::IsConnected(ShmHandle handle, uint32_t* connected) {
    ShmSessionRecord* record = table_.FindByHandle(handle);
    if (connected != nullptr) {
        *connected = 0;
    }
    if (record == nullptr) {
        return HV_E_NOT_CONNECTED;
    }
    // WAIT_OBJECT_0 is 0, the value of HV_OK, so a live session returns success. Otherwise the
    // wait's other result comes back as the error.
    uint32_t w = WaitHeartbeat(record, SHM_HEARTBEAT_WAIT_MS);
    ReleaseRecord(record);
    if (connected != nullptr) {
        *connected = w == WAIT_OBJECT_0 ? 1 : 0;
    }
    return w;
}

HvErrorCode CHvShmCommunication::Request(ShmHandle handle, const void* data, uint32_t length, void* response,
                                         uint32_t capacity) {
    if (data == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    ShmSessionRecord* record = table_.FindByHandle(handle);
    if (record == nullptr) {
        return HV_E_NOT_CONNECTED;
    }
    // The use taken by FindByHandle keeps the record alive if Disconnect runs during the exchange.
    HvErrorCode st = Exchange(record, handle, data, length, response, capacity);
    ReleaseRecord(record);
    return st;
}

HvErrorCode CHvShmCommunication::Exchange(ShmSessionRecord* record, ShmHandle handle, const void* data,
                                          uint32_t length, void* response, uint32_t capacity) {
    // Request data must fit after the header in the payload. With a 4096-byte payload, length may
    // be at most 4096 minus SHM_HEADER_SIZE.
    if (static_cast<uint64_t>(length) + SHM_HEADER_SIZE > record->memory->payloadSize) {
        return HV_E_DATA_TOO_LONG;
    }
    // The request mutex serialises the exchanges of every process on the
    // session; anyone can hold it, so the wait is bounded.
    if (HvMutexWait(record->requestMutex, SHM_REQUEST_MUTEX_WAIT_MS) != HV_OK) {
        return HV_E_WAIT_FAILED;
    }
    HvErrorCode st = HV_OK;
    IpcHeader header = {};
    header.messageType = SHM_MESSAGE_REQUEST;
    header.dataLength = length;
    header.dataOffset = SHM_HEADER_SIZE;
    // The guard mutex keeps other users of the memory from reading a half-written message.
    if (HvShareMemLock(record->memory, SHM_GUARD_WAIT_MS) != HV_OK) {
        st = HV_E_WAIT_FAILED;
    } else {
        uint8_t* payload = record->memory->view + 4;
        memcpy(payload, &header, sizeof(header));
        memcpy(payload + SHM_HEADER_SIZE, data, length);
        HvShareMemUnlock(record->memory);
    }
    if (st == HV_OK) {
        // The response event is reset before the request is signalled, so a signal left by an
        // earlier exchange cannot pass for this answer.
        st = HvEventReset(record->responseEvent);
    }
    if (st == HV_OK) {
        st = HvEventSet(record->requestEvent);
    }
    if (st == HV_OK) {
        // Wait for the answer while the server keeps its heartbeat, but not
        // past the overall bound: a server that heartbeats without ever
        // answering must not hold the caller.
        DWORD start = GetTickCount();
        bool answered = false;
        uint32_t connected = 0;
        // Each IsConnected call resets the connected event and waits up to one heartbeat period.
        // The loop thus alternates a response wait with a fresh heartbeat check.
        IsConnected(handle, &connected);
        while (connected && !answered) {
            // Unsigned subtraction keeps elapsed right across a GetTickCount wrap.
            uint32_t elapsed = GetTickCount() - start;
            if (elapsed >= SHM_RESPONSE_WAIT_MS) {
                break;
            }
            uint32_t slice = std::min<uint32_t>(SHM_HEARTBEAT_WAIT_MS, SHM_RESPONSE_WAIT_MS - elapsed);
            if (HvEventWait(record->responseEvent, slice) == WAIT_OBJECT_0) {
                answered = true;
            } else {
                IsConnected(handle, &connected);
            }
        }
        if (!answered) {
            // HV_E_WAIT_FAILED means the server kept its heartbeat but did not answer in time.
            // HV_E_NOT_CONNECTED means the heartbeat stopped.
            st = connected ? HV_E_WAIT_FAILED : HV_E_NOT_CONNECTED;
        }
    }
    // With no response buffer the answer is not read; Send uses this.
    if (st == HV_OK && response != nullptr) {
        IpcHeader answer = {};
        if (HvShareMemLock(record->memory, SHM_GUARD_WAIT_MS) != HV_OK) {
            st = HV_E_WAIT_FAILED;
        } else {
            memcpy(&answer, record->memory->view + 4, sizeof(answer));
            // The end is summed in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
            // in 32 bits.
            uint64_t end = static_cast<uint64_t>(answer.dataOffset) + answer.dataLength;
            // Capacity is checked first: capacity 16 against an answer of 32 bytes gives
            // HV_E_BUFFER_TOO_SMALL, even when the range is valid.
            if (answer.dataLength > capacity) {
                st = HV_E_BUFFER_TOO_SMALL;
            } else if (answer.dataLength != 0 && end > record->memory->payloadSize) {
                st = HV_E_RANGE_BEYOND_SIZE;  // the server's header points outside the payload
            } else if (answer.dataLength != 0) {
                memcpy(response, record->memory->view + 4 + answer.dataOffset, answer.dataLength);
            }
            HvShareMemUnlock(record->memory);
        }
    }
    // Released on every path that got past the mutex wait, including failures.
    HvMutexRelease(record->requestMutex);
    return st;
}

HvErrorCode ShmConnect(const ShmSessionParams* params, uint32_t waitMs, ShmHandle* handle) {
    return ShmCommunication().Connect(params, waitMs, handle);
}

HvErrorCode ShmDisconnect(ShmHandle handle) {
    return ShmCommunication().Disconnect(handle);
}

HvErrorCode ShmIsConnected(ShmHandle handle, uint32_t* connected) {
    return ShmCommunication().IsConnected(handle, connected);
}

HvErrorCode ShmRequest(ShmHandle handle, const void* data, uint32_t length, void* response, uint32_t capacity) {
    return ShmCommunication().Request(handle, data, length, response, capacity);
}

// ---- CIPCClient --------------------------------------------------------

CIPCClient::CIPCClient() = default;

CIPCClient::~CIPCClient() {
    Shutdown();
}

bool CIPCClient::StopThread(uint32_t waitMs, bool join) {
    // Taken after a connection attempt in progress (the reconnect round
    // holds the lock through it), which is thus completed, never cut.
    mutex_.Lock();
    HvThread* thread = thread_;
    thread_ = nullptr;
    // Cleared here so that ConnectPending reports false once stopping has begun.
    InterlockedExchange(&connecting_, 0);
    mutex_.Unlock();
    // Every wait of a round is bounded, so the thread ends soon; one that
    // has not ended yet holds its module and ends by itself.
    if (thread == nullptr) {
        return true;
    }
    return (join ? HvThreadStopAndJoin(thread, waitMs) : HvThreadStop(thread, waitMs)) == HV_OK;
}

void CIPCClient::Shutdown() {
    // The thread is stopped first so that, once it has ended, no reconnect round can replace
    // handle_ during the disconnect below.
    StopThread(kThreadStopWaitMs);
    if (handle_ != nullptr) {
        ShmDisconnect(handle_);
        handle_ = nullptr;
    }
}

bool CIPCClient::ConnectPending() {
    // A compare-exchange of 0 with 0 reads the flag atomically without ever changing it.
    return InterlockedCompareExchange(&connecting_, 0, 0) != 0;
}

int CIPCClient::SetSession(const char* name) {
    if (name == nullptr || strlen(name) > SHM_MAX_SESSION_NAME) {
        return 0;
    }
    mutex_.Lock();
    // The new session takes effect on the next reconnect; an existing handle_ is left as it is.
    params_.kind = 1;
    params_.dataSize = SHM_LOG_DATA_SIZE;
    snprintf(params_.name, sizeof(params_.name), "%s", name);
    sessionSet_ = true;
    mutex_.Unlock();
    return 1;
}

void CIPCClient::StartThreadLocked() {
    if (thread_ == nullptr) {
        thread_ = HvThreadStart(ThreadProc, this);
        // Unsigned tick subtraction works across wraps. A failed attempt suppresses the connecting
        // flag for kRetryAfterFailMs afterwards.
        bool recentFailure = failed_ && GetTickCount() - failedAt_ < kRetryAfterFailMs;
        // The flag is raised only when a connect is likely: thread just started, no handle,
        // session set, no recent failure, and the server's connected event exists.
        if (thread_ != nullptr && handle_ == nullptr && sessionSet_ && !recentFailure && SessionObjectsExist()) {
            InterlockedExchange(&connecting_, 1);  // its first round connects
        }
    }
}

// Opening the connected event only proves the server has created it; the handle is closed at once.
bool CIPCClient::SessionObjectsExist() {
    char name[SHM_MAX_SESSION_NAME + 64];
    HANDLE event = nullptr;
    if (!JoinName(name, sizeof(name), params_.name, SHM_CONNECTED_EVENT_SUFFIX) ||
        HvEventOpen(name, &event) != HV_OK) {
        return false;
    }
    CloseHandle(event);
    return true;
}

int CIPCClient::Send(const void* batch) {
    if (batch == nullptr) {
        return 0;
    }
    mutex_.Lock();
    // Started here rather than in the constructor, which may run under the
    // loader lock.
    StartThreadLocked();
    int sent = 0;
    if (handle_ != nullptr) {
        // Sends kBatchSize bytes and reads no reply. The result is 1 only when the server answered
        // in time, and the call waits behind any reconnect round holding the lock.
        sent = ShmRequest(handle_, batch, kBatchSize, nullptr, 0) == HV_OK ? 1 : 0;
    }
    mutex_.Unlock();
    return sent;
}

void CIPCClient::Reconnect() {
    Reconnect(nullptr);
}

void CIPCClient::Reconnect(HANDLE abort) {
    mutex_.Lock();
    // Nothing happens until SetSession has given a session name.
    if (sessionSet_) {
        uint32_t connected = 0;
        if (handle_ != nullptr) {
            // If the check fails, connected stays 0, which is treated as a lost heartbeat.
            ShmIsConnected(handle_, &connected);
        }
        if (!connected) {
            if (handle_ != nullptr) {
                // The dead handle is dropped before a fresh connect, so the table does not keep a
                // stale session.
                ShmDisconnect(handle_);
                handle_ = nullptr;
            }
            InterlockedExchange(&connecting_, 1);
            ShmHandle h = nullptr;
            // The thread passes its stop event as abort, which cuts the heartbeat wait short when
            // stopping.
            if (ShmCommunication().Connect(&params_, kReconnectWaitMs, &h, abort) == HV_OK) {
                handle_ = h;
            }
            // The outcome and its time feed StartThreadLocked's retry gap.
            failed_ = handle_ == nullptr;
            failedAt_ = GetTickCount();
            InterlockedExchange(&connecting_, 0);
        }
    }
    mutex_.Unlock();
}

DWORD WINAPI CIPCClient::ThreadProc(void* param) {
    // The procedure receives the HvThread and finds the client in its context.
    auto* thread = static_cast<HvThread*>(param);
    auto* self = static_cast<CIPCClient*>(thread->context);
    // The short first wait lets a stop signalled at once end the thread without a round. Each
    // later round is followed by the reconnect pause.
    while (WaitForSingleObject(thread->stop, 10) == WAIT_TIMEOUT) {
        self->Reconnect(thread->stop);
        if (WaitForSingleObject(thread->stop, kReconnectPeriodMs) != WAIT_TIMEOUT) {
            break;
        }
    }
    return 0;
}
