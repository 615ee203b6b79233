// Signing with confirmation on the key (Windows): classification of the
// transaction data with the system's XML DOM, the worker thread that sends
// the confirmed-signing commands, and the calling thread's countdown.
//
// Threads: the worker sends the commands (its exchanges run under the
// caller's device lock); the calling thread waits for it and runs the
// dialog library's modal countdown. Their shared state lives on the heap
// with a reference count, so a worker that ends after the caller gave up
// never touches the caller's stack or buffers. Every window operation on
// the countdown happens on the calling thread, from a thread timer that the
// countdown's own modal loop dispatches: closing it when the worker has
// finished works whichever of the two came first, and never reaches a
// window that is no longer the countdown.
#include "ii/slot/dialogs/slot_sign_ex.h"

#include <windows.h>
#include <msxml2.h>
#include <objbase.h>
#include <oleauto.h>

#include <string.h>

#include "extui/ext_ui.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/token/container.h"
#include "ii/slot/device/hid_port.h"
#include "ii/slot/dialogs/pin_dialog.h"
#include "ii/slot/dialogs/pin_notice.h"
#include "ii/slot/card/sign_data.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "libs/base/wiped.h"

using namespace ii_slot;

namespace {

// ---- XML classification --------------------------------------------------

const CLSID kDomClsids[] = {
    {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}},
    {0xF5078F1B, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}},
    {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}},
};
// The interface asked of each candidate class; the second one below is queried only to set the
// parser property that refuses document type definitions.
const IID kIidDomDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID kIidDomDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Holds one COM reference and releases it at scope exit; p is filled through out-parameter calls,
// and each ComPtr here is filled once and never copied.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
};

// Owns one BSTR, filled through s and freed at scope exit, so early returns after a successful
// get_nodeName or SysAllocString leak nothing.
struct Bstr {
    BSTR s = nullptr;
    ~Bstr() { SysFreeString(s); }
};

// True only when the node exists, its name can be read and it matches exactly, case included.
bool NameIs(IXMLDOMNode* node, const wchar_t* name) {
    Bstr n;
    return node != nullptr && SUCCEEDED(node->get_nodeName(&n.s)) && n.s != nullptr && wcscmp(n.s, name) == 0;
}

// Returns -1 when the children cannot be listed, so callers' loops run zero times and their
// "exactly 2" checks fail; the list stays in *list so items can be fetched from it afterwards.
long ChildCount(IXMLDOMNode* node, ComPtr<IXMLDOMNodeList>* list) {
    long n = -1;
    if (FAILED(node->get_childNodes(&list->p)) || list->p == nullptr || FAILED(list->p->get_length(&n))) {
        return -1;
    }
    return n;
}

// A call that succeeds but yields a null node also counts as failure.
bool Child(IXMLDOMNodeList* list, long i, ComPtr<IXMLDOMNode>* out) {
    return SUCCEEDED(list->get_item(i, &out->p)) && out->p != nullptr;
}

// An item "M": exactly "c" then "v".
bool ItemValid(IXMLDOMNode* m) {
    // Any third child, even a comment, makes the item invalid; white-space text between the
    // elements does not count, because HardenDom turns off its preservation.
    ComPtr<IXMLDOMNodeList> kids;
    if (ChildCount(m, &kids) != 2) {
        SLOT_TRACE(" The number of nodes in M is not equal to 2");
        return false;
    }
    ComPtr<IXMLDOMNode> c, v;
    if (!Child(kids.p, 0, &c) || !NameIs(c.p, L"c")) {
        SLOT_TRACE(" The first node in M is not c");
        return false;
    }
    if (!Child(kids.p, 1, &v) || !NameIs(v.p, L"v")) {
        SLOT_TRACE(" The second node in M is not v");
        return false;
    }
    return true;
}

// The structure of a loaded document: the type.
uint32_t ClassifyDocument(IXMLDOMDocument* doc) {
    // A failure in the root, the header or a header item gives type 1; once R holds H and then D,
    // a failure inside D gives type 3. Example: <R><H/><D><TradeType/><M><c/><v/></M></D></R> is
    // 2; the same with TradeType after the M, or with no M at all, is 3; D placed before H is 1.
    ComPtr<IXMLDOMElement> root;
    if (FAILED(doc->get_documentElement(&root.p)) || root.p == nullptr || !NameIs(root.p, L"R")) {
        SLOT_TRACE(" The First Element is not R");
        return kSignDataPlain;
    }
    ComPtr<IXMLDOMNodeList> top;
    if (ChildCount(root.p, &top) != 2) {
        SLOT_TRACE(" The number of nodes in R is not equal to 2");
        return kSignDataPlain;
    }
    ComPtr<IXMLDOMNode> h, d;
    if (!Child(top.p, 0, &h) || !NameIs(h.p, L"H")) {
        SLOT_TRACE(" The first node of T is not H");
        return kSignDataPlain;
    }
    ComPtr<IXMLDOMNodeList> hk;
    const long hn = ChildCount(h.p, &hk);
    // Only the M children of H are checked and other names pass; a bad M here makes the whole data
    // type 1 rather than 3.
    for (long i = 0; i < hn; ++i) {
        ComPtr<IXMLDOMNode> m;
        if (Child(hk.p, i, &m) && NameIs(m.p, L"M") && !ItemValid(m.p)) {
            return kSignDataPlain;
        }
    }
    if (!Child(top.p, 1, &d) || !NameIs(d.p, L"D")) {
        SLOT_TRACE(" The seconde node in R is not D");
        return kSignDataPlain;
    }
    ComPtr<IXMLDOMNodeList> dk;
    const long dn = ChildCount(d.p, &dk);
    bool item = false, trade = false;
    for (long i = 0; i < dn; ++i) {
        ComPtr<IXMLDOMNode> n;
        if (!Child(dk.p, i, &n)) {
            return kSignDataFaulty;
        }
        if (NameIs(n.p, L"M")) {
            if (!ItemValid(n.p)) {
                return kSignDataFaulty;
            }
            item = true;
        } else if (NameIs(n.p, L"TradeType")) {
            // TradeType may appear at most once and only before the first item; a second one, or
            // one after an M, makes D faulty.
            if (trade || item) {
                SLOT_TRACE(" The number of TradeType is greater than 1");
                return kSignDataFaulty;
            }
            trade = true;
        }
    }
    // A D that holds only TradeType or unknown names has no item and so counts as faulty.
    return item ? kSignDataValid : kSignDataFaulty;
}

// Tries the classes in the listed order and keeps the first that gives the document interface;
// null means none could be created, which LoadSignXml reports as no XML DOM.
IXMLDOMDocument* CreateDom() {
    for (const CLSID& c : kDomClsids) {
        void* p = nullptr;
        if (SUCCEEDED(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, kIidDomDocument, &p)) && p != nullptr) {
            return static_cast<IXMLDOMDocument*>(p);
        }
    }
    return nullptr;
}

// No fetching, no validation, no document type definitions, no white
// space nodes.
void HardenDom(IXMLDOMDocument* doc) {
    // Synchronous loading, so loadXML has finished parsing when it returns. No setter's result is
    // checked, and the property below is set only when the second interface can be obtained.
    doc->put_async(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    doc->put_validateOnParse(VARIANT_FALSE);
    doc->put_preserveWhiteSpace(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> doc2;
    if (SUCCEEDED(doc->QueryInterface(kIidDomDocument2, reinterpret_cast<void**>(&doc2.p))) && doc2.p != nullptr) {
        Bstr name;
        name.s = SysAllocString(L"ProhibitDTD");
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        if (name.s != nullptr) doc2->setProperty(name.s, v);
    }
}

// The BSTR has exactly chars characters, so the text needs no terminator; true only when the
// parser reports a successful load.
bool LoadText(IXMLDOMDocument* doc, const wchar_t* text, uint32_t chars) {
    Bstr b;
    b.s = SysAllocStringLen(text, chars);
    VARIANT_BOOL ok = VARIANT_FALSE;
    return b.s != nullptr && SUCCEEDED(doc->loadXML(b.s, &ok)) && ok == VARIANT_TRUE;
}

// ---- The signing's shared state --------------------------------------------

struct ConfirmJob {
    // One reference for the caller and one for the worker while it runs; whichever releases last
    // frees the job.
    volatile LONG refs;
    volatile LONG state;  // 0 started, 1 the card holds the last command, 2 finished
    uint32_t slot;
    uint8_t hid;
    // The key's file: 0x9000 plus the key index minus one.
    uint16_t fid;
    // Set when the pair's recorded size is 0.
    bool sm2;
    SignConfirmData d;  // d.sent points into data
    // Heap copy of the caller's data, owned by the job so it outlives a caller that stopped
    // waiting.
    uint8_t* data;
    // The worker's raw status; only WaitKeyConfirm maps it.
    uint32_t result;
    // Each exchange overwrites this, so after the worker ends it holds the last command's answer,
    // the signature on success.
    uint8_t reply[2500];
    // Bytes kept in reply, or 0 when the exchange failed with any other status.
    uint32_t reply_len;
};

// The reply is wiped before its memory goes back to the process heap, since it may hold a
// signature; data and job both come from that heap in SlotSignHashEx.
void Release(ConfirmJob* job) {
    if (InterlockedDecrement(&job->refs) == 0) {
        Wipe(job->reply, sizeof job->reply);
        HeapFree(GetProcessHeap(), 0, job->data);
        HeapFree(GetProcessHeap(), 0, job);
    }
}

// Rebuilds the plan that SlotSignHashEx computed, from the job alone, and sends each command in
// turn, stopping at the first failure; an empty plan or a command that cannot be built gives
// SLOT_E_BAD_ARGUMENT.
DWORD WINAPI SignConfirmWorker(void* arg) {
    ConfirmJob* job = static_cast<ConfirmJob*>(arg);
    SignConfirmStep steps[48];
    const uint32_t count = SignConfirmPlan(job->d.sent_len, job->sm2, steps, 48);
    uint32_t rc = count == 0 ? SLOT_E_BAD_ARGUMENT : SLOT_OK;
    WipedBytes cmd(kSignCommandMax);
    for (uint32_t i = 0; i < count && rc == SLOT_OK; ++i) {
        const uint32_t len = BuildSignConfirmCommand(steps[i], job->hid, job->fid, job->d, cmd.data(), kSignCommandMax);
        if (len == 0) {
            rc = SLOT_E_BAD_ARGUMENT;
            break;
        }
        // State 1 is set before the last command goes out, because the card answers that one only
        // after the button; the caller can then show the countdown while this exchange blocks.
        if (i + 1 == count) {
            InterlockedExchange(&job->state, 1);
        }
        uint32_t n = sizeof job->reply;
        rc = SlotTransmit(job->slot, cmd.data(), len, job->reply, &n, 1);
        job->reply_len = rc == SLOT_OK || rc == SLOT_E_BUFFER_TOO_SMALL ? n : 0;
    }
    // result is written before state 2, and the interlocked exchange orders the two, so a reader
    // that sees 2 finds the result.
    job->result = rc;
    InterlockedExchange(&job->state, 2);
    // The worker drops its own reference last and must not touch job after this.
    Release(job);
    return rc;
}

// ---- Countdown and key-wait codes (process-wide) ---------------------------

volatile LONG g_signing = 0;      // 1 while a signing waits for its worker
// Cleared by WaitKeyConfirm before the signing starts and again when it decides whether to show
// the countdown.
volatile LONG g_keyWaiting = 0;   // code 138 seen
// A count, so several restart codes between two ticks become one restart.
volatile LONG g_restarts = 0;     // codes 136/137 not yet passed on
HWND g_countdown = nullptr;       // written by the countdown on the calling thread
// Non-null only while ShowCountdown runs, so a tick outside it does nothing.
ConfirmJob* g_countdownJob = nullptr;  // read by the tick on the same thread
// The overall wait bound from WaitKeyConfirm; the countdown closes at that tick count even if the
// worker has not finished.
ULONGLONG g_countdownEnd = 0;
// Keeps WM_CLOSE to a single post and stops further restarts once closing has begun.
bool g_closePosted = false;

// Runs on the calling thread every 50 ms inside the countdown's modal loop and waits until the
// dialog library has stored its window in g_countdown. Pending restarts become a single command
// 300; the window is closed once the worker reaches state 2 or the overall bound passes.
void CALLBACK CountdownTick(HWND, UINT, UINT_PTR, DWORD) {
    HWND h = g_countdown;
    if (h == nullptr || g_countdownJob == nullptr) {
        return;
    }
    if (InterlockedExchange(&g_restarts, 0) != 0 && !g_closePosted) {
        PostMessageW(h, WM_COMMAND, 300, 0);
    }
    if (!g_closePosted &&
        (InterlockedCompareExchange(&g_countdownJob->state, 0, 0) == 2 || GetTickCount64() >= g_countdownEnd)) {
        g_closePosted = true;
        PostMessageW(h, WM_CLOSE, 0, 0);
    }
}

// Passed to the dialog as its seconds; the tick closes the countdown on its own conditions,
// independent of this value.
const uint16_t kCountdownSeconds = 120;

// Returns without a window when the dialog library cannot be loaded or the worker has already
// finished. The globals are set before the timer exists, so the first tick sees this job and its
// end; after the modal call returns, the timer is killed and the globals are cleared, so no later
// tick reaches this job.
void ShowCountdown(ConfirmJob* job, ULONGLONG end) {
    if (LoadExtUiLibrary() != 0) {
        return;  // the key's own display still asks for the button
    }
    const ExtUiFunctionTable* t = BoundExtUiTable();
    if (t == nullptr || InterlockedCompareExchange(&job->state, 0, 0) == 2) {
        return;
    }
    g_countdown = nullptr;
    g_countdownJob = job;
    g_countdownEnd = end;
    g_closePosted = false;
    InterlockedExchange(&g_restarts, 0);
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, CountdownTick);
    SignConfirmParam p;
    memset(&p, 0, sizeof p);
    // The dialog takes the language one above the system language index.
    p.language = static_cast<uint8_t>(GetDefaultLanguage() + 1);
    p.owner = GetActiveWindow();
    p.m_phWnd = &g_countdown;
    p.seconds = kCountdownSeconds;
    t->signConfirm(&p);
    if (timer != 0) {
        KillTimer(nullptr, timer);
    }
    g_countdown = nullptr;
    g_countdownJob = nullptr;
}

// Waits up to ms for the worker, handling messages sent to this thread's
// windows meanwhile. True when the worker has ended.
bool WaitWorker(HANDLE thread, DWORD ms) {
    // Wakes on the thread handle or on messages sent from other threads; those are dispatched by
    // PeekMessageW, and the wait resumes with the remaining time. Gives false on timeout or on a
    // failed wait.
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= end ? 0 : static_cast<DWORD>(end - now);
        const DWORD w = MsgWaitForMultipleObjects(1, &thread, FALSE, left, QS_SENDMESSAGE);
        if (w == WAIT_OBJECT_0) {
            return true;
        }
        if (w != WAIT_OBJECT_0 + 1) {
            return false;
        }
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// The worker's and the countdown's run; the mapped result.
uint32_t WaitKeyConfirm(ConfirmJob* job, uint8_t* signature, uint32_t* signature_len, uint32_t steps) {
    // The key-wait flags are cleared before g_signing is set, so codes left over from an earlier
    // signing cannot show a countdown here.
    InstallCardWaitNotice();
    InterlockedExchange(&g_keyWaiting, 0);
    InterlockedExchange(&g_restarts, 0);
    InterlockedExchange(&g_signing, 1);
    // The transport gives up on a silent card after its time-out + 30 s
    // (at least 150 s) per command; the wait here is that bound plus a
    // margin for the other commands.
    const HidPort* port = HidPortAt(job->slot - 1);
    // Example with the default 120 s button time: (120 + 30) x 1000 = 150000 ms, which meets the
    // 150 s floor; adding 30000 plus 5000 per planned command gives 200000 ms for 4 commands.
    uint32_t button_s = port != nullptr && port->button_timeout_s != 0 ? port->button_timeout_s : 120;
    uint64_t bound_ms = static_cast<uint64_t>(button_s + 30) * 1000;
    if (bound_ms < 150000) bound_ms = 150000;
    bound_ms += 30000 + static_cast<uint64_t>(steps) * 5000;
    const ULONGLONG end = GetTickCount64() + bound_ms;

    // The worker's reference is taken before the thread starts, so the job cannot be freed under
    // it, and it is given back when the thread cannot be created.
    InterlockedIncrement(&job->refs);
    HANDLE thread = CreateThread(nullptr, 0, SignConfirmWorker, job, 0, nullptr);
    if (thread == nullptr) {
        InterlockedDecrement(&job->refs);
        InterlockedExchange(&g_signing, 0);
        return 1;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
    // Polls in 50 ms waits until the worker leaves state 0: it reached its last command (1), it
    // finished (2), or the bound passed.
    while (InterlockedCompareExchange(&job->state, 0, 0) == 0 && GetTickCount64() < end) {
        WaitWorker(thread, 50);
    }
    bool show = false;
    // For prepared data the countdown shows once the last command is on its way. For whole data,
    // the caller waits up to 30 x 50 ms, about 1.5 s, for the key to report code 138, and the
    // countdown shows only if the key did.
    if (job->d.prefix != kSignWholeData) {
        show = InterlockedCompareExchange(&job->state, 0, 0) == 1;
    } else {
        for (int i = 0; i < 30 && InterlockedCompareExchange(&job->state, 0, 0) != 2; ++i) {
            if (InterlockedCompareExchange(&g_keyWaiting, 0, 0) != 0) {
                break;
            }
            WaitWorker(thread, 50);
        }
        show = InterlockedExchange(&g_keyWaiting, 0) != 0;
    }
    if (show) {
        ShowCountdown(job, end);
    }
    const ULONGLONG now = GetTickCount64();
    // Waits only for what remains of the overall bound, zero if it has passed, so a worker that
    // overran is abandoned instead of joined.
    const bool ended = WaitWorker(thread, now >= end ? 0 : static_cast<DWORD>(end - now));
    CloseHandle(thread);
    InterlockedExchange(&g_signing, 0);
    InterlockedExchange(&g_keyWaiting, 0);
    if (!ended) {
        // The card never answered: the port is reset before its next
        // command; the worker ends on its own and frees what it holds.
        HidPort* p = HidPortAt(job->slot - 1);
        // The port is marked for reset; the worker still holds its reference, so the job survives
        // until the worker ends.
        if (p != nullptr) p->needs_reset = 1;
        SLOT_TRACE("SlotSignHashEx: no answer from the key in time");
        return kSignTimedOut;
    }
    // The worker's raw status is mapped only here; a reply longer than the caller's buffer reports
    // the needed length and copies nothing.
    uint32_t rc = MapSignConfirmResult(job->result);
    if (rc == SLOT_OK || rc == SLOT_E_BUFFER_TOO_SMALL) {
        if (job->reply_len > *signature_len) {
            *signature_len = job->reply_len;  // the signature stays on the card
            return SLOT_E_BUFFER_TOO_SMALL;
        }
        if (rc == SLOT_OK) {
            memcpy(signature, job->reply, job->reply_len);
            *signature_len = job->reply_len;
        }
    }
    return rc;
}

// Slots are numbered 1 to 12.
bool BadSlot(uint32_t slot) { return slot < 1 || slot > 12; }

}  // namespace

// Codes 136 to 138 are taken even when no signing runs, then nothing is recorded; the flags change
// only while g_signing is 1.
extern "C" int SignConfirmKeyWaitCode(uint8_t code) {
    if (code != 136 && code != 137 && code != 138) {
        return 0;
    }
    if (InterlockedCompareExchange(&g_signing, 0, 0) == 0) {
        return 1;  // no signing: nothing to show
    }
    if (code == 138) {
        InterlockedExchange(&g_keyWaiting, 1);
    } else {
        InterlockedIncrement(&g_restarts);
    }
    return 1;
}

// *type stays 1 on every path that does not reach classification, including an unknown character
// set, which still returns 0. The text is tried in the token's code page, then the system ANSI
// page, then UTF-8, and the first conversion that parses is classified.
extern "C" uint32_t LoadSignXml(const uint8_t* data, uint32_t length, uint8_t charset, uint32_t* type) {
    if (data == nullptr || type == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *type = kSignDataPlain;
    if (length > kSignDataMaxLen) {
        return kSignBadData;
    }
    ComPtr<IXMLDOMDocument> doc;
    doc.p = CreateDom();
    if (doc.p == nullptr) {
        SLOT_TRACE(" There is not XML analyze library!");
        return kSignNoXmlDom;
    }
    HardenDom(doc.p);
    UINT cp;
    if (charset == 0) {
        cp = CP_UTF8;
    } else if (charset == 1 || charset == 2) {
        // GBK and GB18030 are both decoded with code page 936.
        cp = 936;
    } else {
        SLOT_TRACE(" unknown Charset!");
        return SLOT_OK;
    }
    // Sizes in 64 bits: the text never needs more characters than bytes.
    const uint64_t cap = static_cast<uint64_t>(length) + 8;
    // length + 8 wide characters hold any conversion of length bytes and also the raw-byte attempt
    // below.
    wchar_t* text = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(cap * sizeof(wchar_t))));
    if (text == nullptr) {
        return GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    }
    const char* bytes = reinterpret_cast<const char*>(data);
    const int in = static_cast<int>(length);
    const UINT pages[] = {cp, CP_ACP, CP_UTF8};
    bool loaded = false;
    for (UINT page : pages) {
        // Empty data skips conversion and an empty text is passed to the parser.
        const int n = length == 0 ? 0 : MultiByteToWideChar(page, 0, bytes, in, text, static_cast<int>(cap));
        if ((n > 0 || length == 0) && LoadText(doc.p, text, static_cast<uint32_t>(n))) {
            loaded = true;
            break;
        }
    }
    // Last resort: the bytes are read as 16-bit text, and an odd trailing byte is dropped, so 7
    // bytes give 3 characters; data of 0 or 1 byte gets no such attempt.
    if (!loaded && length >= 2) {
        memcpy(text, data, length & ~1u);  // the bytes as 16-bit text
        loaded = LoadText(doc.p, text, length / 2);
    }
    HeapFree(GetProcessHeap(), 0, text);
    if (loaded) {
        *type = ClassifyDocument(doc.p);
    }
    return SLOT_OK;
}

// Refusal for size or declarations comes first, then the character set read from the token; only
// afterwards is COM initialised and the data parsed.
extern "C" uint32_t SlotParseSignData(uint32_t slot, uint32_t hash_alg_id, const uint8_t* data, uint32_t length,
                                      uint32_t* type) {
    if (BadSlot(slot) || data == nullptr || type == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (length > kSignDataMaxLen || SignDataHasDeclarations(data, length)) {
        SLOT_TRACE("SlotParseSignData: data refused before parsing (length %u)", length);
        return kSignBadData;
    }
    uint8_t charset = 0, language = 0;
    uint32_t rc = SlotGetCurrentCharset(slot, &charset, &language);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The card's signing type is read before parsing because the adjustment by hash depends on it.
    const bool old_card = Slot2GGetSignType(slot) == 1;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
        return kSignNoXmlDom;
    }
    uint32_t t = kSignDataPlain;
    rc = LoadSignXml(data, length, charset, &t);
    if (hr == S_OK || hr == S_FALSE) {
        CoUninitialize();  // only what this call initialised
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    *type = AdjustSignDataType(t, hash_alg_id, old_card);
    return SLOT_OK;
}

// Checks run in this order: arguments, container and pair, buffer length, classification, then the
// card and hash combination; only after all of them is the data copied to the heap and the worker
// started.
extern "C" uint32_t SlotSignHashEx(uint32_t slot, uint8_t container, uint32_t key_spec, uint32_t hash_alg_id,
                                   const uint8_t* data, uint32_t length, uint8_t* signature,
                                   uint32_t* signature_len) {
    if (BadSlot(slot) || data == nullptr || length == 0 || signature == nullptr || signature_len == nullptr ||
        (hash_alg_id != kCalgSignSha256 && hash_alg_id != kCalgSignSm3)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint8_t hid = CardHashIdFromAlgId(hash_alg_id);
    if (hid == 0xFF) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo rec;
    uint32_t rc = _GetContainerInfo(slot, container, &rec);
    if (rc != SLOT_OK) {
        return rc;
    }
    const bool sig_pair = key_spec == CONTAINER_SIGNATURE;
    const uint8_t index1 = sig_pair ? rec.sig_key_index : rec.exch_key_index;
    const uint8_t size = sig_pair ? rec.sig_size : rec.exch_size;
    if (index1 == 0) {
        return CONTAINER_E_ABSENT;
    }
    // Checked before anything is sent, so a caller can size its buffer without the user pressing
    // the key.
    const uint32_t need = SignConfirmSignatureLength(size);
    if (*signature_len < need) {
        *signature_len = need;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    uint32_t type = kSignDataPlain;
    rc = SlotParseSignData(slot, hash_alg_id, data, length, &type);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Faulty transaction data is refused on every card.
    if (type == kSignDataFaulty) {
        return kSignBadData;
    }
    const bool old_card = Slot2GGetSignType(slot) == 1;
    if (old_card && hash_alg_id != kCalgSignSha256) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Past the faulty case, type is 1 or 2. Old cards take only SHA-256 with type 2; newer cards
    // take SM3 with either type and SHA-256 only with type 2. Example: SM3 with plain text (type
    // 1) passes on a newer card, and on an old card it was refused just above.
    if (old_card ? type != kSignDataValid : (hash_alg_id != kCalgSignSm3 && type != kSignDataValid)) {
        return kSignBadData;
    }
    // Zeroed memory, so state, result and reply_len start at 0.
    ConfirmJob* job = static_cast<ConfirmJob*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ConfirmJob)));
    uint8_t* copy = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, length));
    if (job == nullptr || copy == nullptr) {
        if (job != nullptr) HeapFree(GetProcessHeap(), 0, job);
        if (copy != nullptr) HeapFree(GetProcessHeap(), 0, copy);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    memcpy(copy, data, length);
    job->refs = 1;
    job->slot = slot;
    job->hid = hid;
    // Example: key index 1 gives file 0x9000, index 3 gives 0x9002.
    job->fid = static_cast<uint16_t>(0x9000 + index1 - 1);
    job->sm2 = size == 0;
    job->data = copy;
    // rc is still SLOT_OK from the parse; only the old-card preparation can fail here, and newer
    // cards get the whole data.
    if (old_card) {
        rc = SignConfirmPrepare(&job->d, copy, length, hash_alg_id);
    } else {
        SignConfirmWhole(&job->d, copy, length);
    }
    if (rc == SLOT_OK) {
        SignConfirmStep steps[48];
        // The plan is computed here only for its length, which sets the wait bound and rejects
        // data that cannot be planned; the worker computes its own plan.
        const uint32_t count = SignConfirmPlan(job->d.sent_len, job->sm2, steps, 48);
        rc = count == 0 ? kSignBadData : WaitKeyConfirm(job, signature, signature_len, count);
    }
    // Drops the caller's reference; after a timeout the worker still holds one and frees the job
    // when it ends.
    Release(job);
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotSignHashEx: 0x%08x", rc);
    }
    return rc;
}
