// Quessar's edges as a client meets them: initialisation arguments, the
// memory figures of a token, the locks a caller may hold across calls, slot
// events seen while other threads wait, and the object templates of every
// key type through C_CreateObject.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/legacy/quessar_test_util.h"

namespace {

using qtest::kPinLength;
using qtest::kUserPin;
using qtest::Pin;
using qtest::Tmpl;
using qtest::U32;

// Drives the module loaded once per suite through its function list and checks how it answers edge
// cases. It covers which sets of mutex callbacks C_Initialize accepts, and how the free memory
// figure is split into public and private halves. It checks that a C_LockToken or C_LockPKCS held
// by one thread blocks other threads until released, and what threads waiting in
// C_WaitForSlotEvent see on removal, insertion and C_Finalize. It also covers how C_CreateObject,
// C_GetAttributeValue and C_FindObjects treat templates. Each test calls C_Initialize itself
// through Start; TearDown finalises whatever is left and ignores the result, so a test may
// finalise early. Worker threads report through volatile LONG fields that start at -1 and are set
// with InterlockedExchange, so a call still in progress can be told from a finished one.
qtest::Module g_m;
// The module's function list, copied from g_m in SetUpTestSuite and null until then; SetUp asserts
// it is set, so a failed load stops every test at its start instead of crashing on a null call.
CK_FUNCTION_LIST* f = nullptr;

class QuessarEdges : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The module is loaded once for the whole suite, so state kept inside the library between
        // tests is only reset by the C_Finalize in TearDown.
        g_m.Load("edgestore");
        f = g_m.f;
    }
    static void TearDownTestSuite() { g_m.Unload(); }
    void SetUp() override {
        ASSERT_NE(nullptr, f);
        // Runs before every test; the tests address these three tokens as slots 0x700, 0x701 and
        // 0x702, and one test adds a fourth as 0x703.
        g_m.Tokens(3);
    }
    // The result is ignored because several tests have already finalised, or never initialised, by
    // the time this runs.
    void TearDown() override { f->C_Finalize(nullptr); }
    void Start() { ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr)); }
    // Uses EXPECT rather than ASSERT so it can return a value; on failure the test goes on with
    // handle 0, which later calls refuse.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 0x700, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_OpenSession(slot, flags, nullptr, nullptr, &h));
        return h;
    }
};

// Neither callback does anything; the initialisation rows need only whether each pointer is null
// or not, not what it does.
CK_RV CK_CALL CreateMutexCb(CK_VOID_PTR_PTR) {
    return CKR_OK;
}
CK_RV CK_CALL MutexCb(CK_VOID_PTR) {
    return CKR_OK;
}

// Each row sets a mask of callbacks, where bit 1 is CreateMutex, 2 DestroyMutex, 4 LockMutex and 8
// UnlockMutex. For example, 14 is 2|4|8, so every callback but CreateMutex is set and the call
// must fail with CKR_ARGUMENTS_BAD. Only 0 and 15 are accepted, with or without CKF_OS_LOCKING_OK.
// CKF_LIBRARY_CANT_CREATE_OS_THREADS yields CKR_NEED_TO_CREATE_THREADS only once the callbacks
// pass.
TEST_F(QuessarEdges, InitializeTakesAllFourMutexCallbacksOrNone) {
    struct Row {
        const char* what;
        int callbacks;  // bits: create, destroy, lock, unlock
        CK_FLAGS flags;
        CK_RV want;
    } rows[] = {
        {"create only", 1, 0, CKR_ARGUMENTS_BAD},
        {"create and destroy", 3, 0, CKR_ARGUMENTS_BAD},
        {"all but unlock", 7, CKF_OS_LOCKING_OK, CKR_ARGUMENTS_BAD},
        {"unlock only", 8, 0, CKR_ARGUMENTS_BAD},
        {"all but create", 14, 0, CKR_ARGUMENTS_BAD},
        {"all four", 15, 0, CKR_OK},
        {"all four, OS locking", 15, CKF_OS_LOCKING_OK, CKR_OK},
        {"none, OS locking", 0, CKF_OS_LOCKING_OK, CKR_OK},
        {"none", 0, 0, CKR_OK},
        {"all four, no threads", 15, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKR_NEED_TO_CREATE_THREADS},
        // The callbacks are checked before the thread flag.
        {"lock only, no threads", 4, CKF_LIBRARY_CANT_CREATE_OS_THREADS, CKR_ARGUMENTS_BAD},
    };
    for (const Row& r : rows) {
        // Zeroed so pReserved is null and any unset callback stays null for each row.
        CK_C_INITIALIZE_ARGS a = {};
        a.CreateMutex = (r.callbacks & 1) ? CreateMutexCb : nullptr;
        a.DestroyMutex = (r.callbacks & 2) ? MutexCb : nullptr;
        a.LockMutex = (r.callbacks & 4) ? MutexCb : nullptr;
        a.UnlockMutex = (r.callbacks & 8) ? MutexCb : nullptr;
        a.flags = r.flags;
        EXPECT_EQ(r.want, f->C_Initialize(&a)) << r.what;
        // Only an accepted call leaves the library initialised; every refused row must leave it
        // uninitialised, or the next row would get CKR_CRYPTOKI_ALREADY_INITIALIZED.
        if (r.want == CKR_OK) {
            // Initialised: any second call is refused first, whatever it
            // holds.
            CK_C_INITIALIZE_ARGS bad = {};
            bad.CreateMutex = CreateMutexCb;
            // This template alone would be refused as bad arguments, so getting
            // CKR_CRYPTOKI_ALREADY_INITIALIZED shows the initialised check comes first.
            EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(&bad)) << r.what;
            EXPECT_EQ(CKR_CRYPTOKI_ALREADY_INITIALIZED, f->C_Initialize(nullptr)) << r.what;
            // Finalising here returns the library to the uninitialised state that the next row's
            // C_Initialize needs.
            EXPECT_EQ(CKR_OK, f->C_Finalize(nullptr)) << r.what;
        }
    }
}

// The free figure is split with the smaller half public: with 32001 bytes free, public gets
// 32001/2 = 16000 and private the other 16001. An even 32000 gives 16000 each, and a single free
// byte gives 0 and 1. The total figures repeat the same halves.
TEST_F(QuessarEdges, SplitsTheTokensMemoryIntoPublicAndPrivateHalves) {
    // The stand-in's free space is its capacity less what its files take:
    // a capacity chosen to leave 32,001 bytes free.
    const CK_ULONG kDefaultCapacity = 64000;
    Start();
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x700, &ti));
    // The bytes the token's files take, found from the default capacity less the two free halves;
    // capacity must still be 64000 here for this to hold.
    CK_ULONG used = kDefaultCapacity - (ti.ulFreePublicMemory + ti.ulFreePrivateMemory);
    // The library is finalised before each capacity change and started again after it, so each
    // row's C_GetTokenInfo reads the new capacity.
    ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
    struct Row {
        CK_ULONG free, publicPart, privatePart;
    } rows[] = {{32001, 16000, 16001}, {32000, 16000, 16000}, {1, 0, 1}};
    for (const Row& r : rows) {
        // Setting the capacity to used plus r.free leaves exactly r.free bytes free on card 0, for
        // example used + 32001 for the first row.
        ASSERT_TRUE(dvsim::SetCapacity(g_m.store, 0, static_cast<uint32_t>(used + r.free)));
        Start();
        ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x700, &ti));
        EXPECT_EQ(r.publicPart, ti.ulFreePublicMemory) << r.free;
        EXPECT_EQ(r.privatePart, ti.ulFreePrivateMemory) << r.free;
        // The token library knows one figure, which stands for the total.
        EXPECT_EQ(r.publicPart, ti.ulTotalPublicMemory) << r.free;
        EXPECT_EQ(r.privatePart, ti.ulTotalPrivateMemory) << r.free;
        ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
    }
}

// ---- Locks held across calls ----

struct Waiter {
    // Selects which call the helper thread makes; the first and last never name a session, so they
    // show the token lock blocks calls that do not touch the locked session.
    enum Kind { kSlotInfo, kSessionInfo, kSlotList } kind;
    // A session on slot 0x701, used only by the session-info call, so a token lock taken through a
    // 0x700 session is seen to block another slot's session too.
    CK_SESSION_HANDLE session;
    // Starts at -1 and is written once, with InterlockedExchange, after the call returns; -1
    // therefore means the call is still blocked.
    volatile LONG rv;
};

// Thread body: makes one library call chosen by the Waiter and stores its result, so a call held
// back by a lock leaves rv at -1.
DWORD WINAPI CallFromAnotherThread(void* p) {
    Waiter* w = static_cast<Waiter*>(p);
    CK_RV rv = CKR_GENERAL_ERROR;
    switch (w->kind) {
        case Waiter::kSlotInfo: {
            CK_SLOT_INFO si;
            // Slot 0x701 is not the slot of the session that holds a token lock, so this shows a
            // lock that reaches past its own slot.
            rv = f->C_GetSlotInfo(0x701, &si);
            break;
        }
        case Waiter::kSessionInfo: {
            CK_SESSION_INFO si;
            rv = f->C_GetSessionInfo(w->session, &si);
            break;
        }
        case Waiter::kSlotList: {
            CK_ULONG count = 0;
            rv = f->C_GetSlotList(0, nullptr, &count);
            break;
        }
    }
    InterlockedExchange(&w->rv, static_cast<LONG>(rv));
    return 0;
}

// For each row, the owner takes a lock and still calls through it, then a second thread starts a
// call. That call must still be pending after 300 ms and must complete with CKR_OK once the owner
// unlocks. Each row unlocks before the next, so no lock carries over.
TEST_F(QuessarEdges, ALockHeldByOneThreadHoldsBackTheOthers) {
    Start();
    CK_SESSION_HANDLE h = Open(0x700);
    CK_SESSION_HANDLE other = Open(0x701);
    // These lock functions are not in the function list, so they are looked up by exported name;
    // the casts give them no-argument or session-handle signatures.
    auto lockToken = g_m.Proc<CK_RV(CK_CALL*)(CK_SESSION_HANDLE)>("C_LockToken");
    auto unlockToken = g_m.Proc<CK_RV(CK_CALL*)(CK_SESSION_HANDLE)>("C_UnLockToken");
    auto lockPkcs = g_m.Proc<CK_RV(CK_CALL*)()>("C_LockPKCS");
    auto unlockPkcs = g_m.Proc<CK_RV(CK_CALL*)()>("C_UnLockPKCS");
    ASSERT_NE(nullptr, lockToken);
    ASSERT_NE(nullptr, unlockPkcs);
    struct Row {
        const char* what;
        bool token;  // C_LockToken, else C_LockPKCS
        Waiter::Kind kind;
    } rows[] = {
        {"token lock, slot function", true, Waiter::kSlotInfo},
        {"token lock, session of another slot", true, Waiter::kSessionInfo},
        {"token lock, slot list", true, Waiter::kSlotList},
        {"module lock, session function", false, Waiter::kSessionInfo},
        {"module lock, slot function", false, Waiter::kSlotInfo},
    };
    for (const Row& r : rows) {
        // The same session h on slot 0x700 takes the token lock in every token row; the module
        // lock takes no session.
        ASSERT_EQ(CKR_OK, r.token ? lockToken(h) : lockPkcs()) << r.what;
        // The owner passes its own locks.
        CK_SESSION_INFO info;
        EXPECT_EQ(CKR_OK, f->C_GetSessionInfo(h, &info)) << r.what;
        // Brace order is kind, session, rv, so rv starts at -1.
        Waiter w = {r.kind, other, -1};
        HANDLE t = CreateThread(nullptr, 0, CallFromAnotherThread, &w, 0, nullptr);
        ASSERT_NE(nullptr, t);
        // Still waiting a while later (a bounded look, not a wait for it).
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 300)) << r.what;
        // Read after the bounded wait: still -1 means the thread's call has not returned.
        EXPECT_EQ(-1, w.rv) << r.what;
        EXPECT_EQ(CKR_OK, r.token ? unlockToken(h) : unlockPkcs()) << r.what;
        // Up to 10 seconds for the released thread to finish; its result must then be CKR_OK,
        // since the lock only delayed the call.
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, 10000)) << r.what;
        EXPECT_EQ(static_cast<LONG>(CKR_OK), w.rv) << r.what;
        // Closes only the thread handle; the thread has already ended.
        CloseHandle(t);
    }
    // Releasing what is not held is refused and changes nothing.
    EXPECT_EQ(CKR_MUTEX_BAD, unlockToken(h));
    EXPECT_EQ(CKR_MUTEX_BAD, unlockPkcs());
    // A lock refused for a bad handle holds nothing.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, lockToken(0x00080001));
    // Neither of these handles is an open session of this test.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, lockToken(0x00010000));
    // With no lock held after the refused calls, a call from another thread must finish instead of
    // blocking.
    Waiter w = {Waiter::kSlotInfo, other, -1};
    HANDLE t = CreateThread(nullptr, 0, CallFromAnotherThread, &w, 0, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, 10000));
    EXPECT_EQ(static_cast<LONG>(CKR_OK), w.rv);
    CloseHandle(t);
}

// ---- Slot events ----

struct EventWait {
    // Written last, with InterlockedExchange, so -1 means the wait has not returned yet; slot is
    // stored just before it.
    volatile LONG rv;
    CK_SLOT_ID slot;
};

// Thread body: blocks in C_WaitForSlotEvent with flags 0 and stores the slot and result, so the
// test can see both who woke it and why.
DWORD WINAPI WaitForEvent(void* p) {
    EventWait* e = static_cast<EventWait*>(p);
    CK_SLOT_ID slot = 0;
    CK_RV rv = f->C_WaitForSlotEvent(0, &slot, nullptr);
    e->slot = slot;
    InterlockedExchange(&e->rv, static_cast<LONG>(rv));
    return 0;
}

// The slot list, sorted as the module gives it.
std::vector<CK_SLOT_ID> Slots() {
    // A fixed room for 8 slots; count goes in as that capacity and comes back as the number
    // filled.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    EXPECT_EQ(CKR_OK, f->C_GetSlotList(0, slots, &count));
    return std::vector<CK_SLOT_ID>(slots, slots + count);
}

// A blocked waiter is woken by removing the token in port 2, seen as slot 0x702. That removal
// drops the slot from the list, voids its session and refuses new ones. Plugging ports 2 and 3
// back adds 0x702 and 0x703, each reported once. C_Finalize then releases a thread still waiting.
TEST_F(QuessarEdges, WaitingThreadsSeeRemovalsInsertionsAndTheEnd) {
    // A fourth token, laid out but not plugged in.
    ASSERT_TRUE(dvsim::InitToken(g_m.store, 3, "pkcs", ""));
    ASSERT_TRUE(dvsim::Unplug(g_m.store, 3));
    Start();
    CK_SLOT_ID slot = 0;
    // A null slot pointer is refused even with CKF_DONT_BLOCK, before any event is looked for.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
    // Nothing has happened since initialisation, so a non-blocking poll finds no event.
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // An open session on 0x702, which the removal below must invalidate.
    CK_SESSION_HANDLE h = Open(0x702);

    // A thread blocked before the removal gets the removed slot, once.
    EventWait e = {-1, 0};
    HANDLE t = CreateThread(nullptr, 0, WaitForEvent, &e, 0, nullptr);
    ASSERT_NE(nullptr, t);
    // The waiter is already running when the unplug is issued, so the event reaches a thread
    // blocked in the call.
    ASSERT_TRUE(g_m.Ctl("unplug 2"));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, 20000));
    CloseHandle(t);
    EXPECT_EQ(static_cast<LONG>(CKR_OK), e.rv);
    EXPECT_EQ(0x702u, e.slot);
    // The removal is handed out once: the blocked thread took it, so a second poll finds nothing.
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0x700, 0x701}), Slots());
    CK_SESSION_INFO info;
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(h, &info));
    CK_SESSION_HANDLE none = 0;
    // The removed slot is no longer valid at all, not merely empty.
    EXPECT_EQ(CKR_SLOT_ID_INVALID, f->C_OpenSession(0x702, CKF_SERIAL_SESSION, nullptr, nullptr, &none));

    // Two tokens plugged in: the slot list waits for the device changes in
    // flight and has both at once; one event each, then none.
    ASSERT_TRUE(g_m.Ctl("plug 2"));
    ASSERT_TRUE(g_m.Ctl("plug 3"));
    // Read straight after both plug commands; the slot list must already show both new slots, in
    // ascending order.
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0x700, 0x701, 0x702, 0x703}), Slots());
    std::vector<CK_SLOT_ID> seen;
    // Two blocking waits, one per plugged token; neither may block, because both events are
    // already pending.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CKR_OK, f->C_WaitForSlotEvent(0, &slot, nullptr));
        seen.push_back(slot);
    }
    // Sorted because the order in which the two insertions are reported is not fixed here.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<CK_SLOT_ID>{0x702, 0x703}), seen);
    EXPECT_EQ(CKR_NO_EVENT, f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    // The newly plugged slot 0x703 takes sessions like the others.
    h = Open(0x703);
    EXPECT_NE(0u, h);

    // A thread still waiting when the library is finalised is let go.
    e = {-1, 0};
    t = CreateThread(nullptr, 0, WaitForEvent, &e, 0, nullptr);
    ASSERT_NE(nullptr, t);
    // A 200 ms look confirms the thread is blocked with no event pending before the library is
    // finalised.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 200));
    ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(t, 10000));
    CloseHandle(t);
    // The released waiter gets CKR_CRYPTOKI_NOT_INITIALIZED, not CKR_OK, so a caller can tell
    // shutdown from an event.
    EXPECT_EQ(static_cast<LONG>(CKR_CRYPTOKI_NOT_INITIALIZED), e.rv);
}

// ---- Object templates through C_CreateObject ----

const CK_KEY_TYPE kEcdsa = 3, kKea = 5, kRc2 = 0x11, kCast = 0x16, kCast128 = 0x18, kIdea = 0x1A, kAes = 0x1F;
const CK_ATTRIBUTE_TYPE kEcdsaParams = 0x180, kEcPoint = 0x181;
// One-byte CK_BBOOL values for true and false in the templates below.
const std::vector<uint8_t> kYes = {1}, kNo = {0};

// n copies of v; the filler only supplies lengths, since no value is checked for its content.
std::vector<uint8_t> Bytes(size_t n, uint8_t v = 0x5A) {
    return std::vector<uint8_t>(n, v);
}

// Each row is one template sent to C_CreateObject in a logged-in read-write session. Required
// attributes that are absent give CKR_TEMPLATE_INCOMPLETE, and attributes the module derives
// itself give CKR_ATTRIBUTE_READ_ONLY. Attributes that clash with the key type give
// CKR_TEMPLATE_INCONSISTENT, and a value of the wrong size gives CKR_ATTRIBUTE_VALUE_INVALID.
// Sizes depend on the key type: a 100-byte prime is refused for DSA but accepted for KEA, and CAST
// takes 8 bytes while CAST128 takes 16.
TEST_F(QuessarEdges, CreatesEveryKeyTypeByItsTemplateRules) {
    Start();
    CK_SESSION_HANDLE h = Open();
    // The user login is needed because several rows create private keys marked CKA_PRIVATE.
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, Pin(kUserPin), kPinLength));
    const std::vector<uint8_t> p64 = Bytes(64), q20 = Bytes(20), g = {2}, y = Bytes(64), x = Bytes(20);
    // The same parameter bytes are passed unchanged in every ECDSA row.
    const std::vector<uint8_t> params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const std::vector<uint8_t> pub = U32(CKO_PUBLIC_KEY), pri = U32(CKO_PRIVATE_KEY), sec = U32(CKO_SECRET_KEY);
    struct Row {
        const char* what;
        Tmpl t;
        CK_RV want;
    } rows[] = {
        {"DSA public", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIME, p64}, {CKA_SUBPRIME, q20},
                        {CKA_BASE, g}, {CKA_VALUE, y}}, CKR_OK},
        {"DSA public, prime of 100 bytes", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIME, Bytes(100)},
                                            {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, y}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"DSA public without base", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIME, p64},
                                     {CKA_SUBPRIME, q20}, {CKA_VALUE, y}}, CKR_TEMPLATE_INCOMPLETE},
        {"DSA private", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIVATE, kYes}, {CKA_PRIME, p64},
                         {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}}, CKR_OK},
        // Only RSA private keys are private by default; a private key that
        // is not private is refused.
        {"DSA private, not private", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIME, p64},
                                      {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}},
         CKR_TEMPLATE_INCONSISTENT},
        {"DH private with value bits", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DH)}, {CKA_PRIVATE, kYes},
                                        {CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x},
                                        {CKA_VALUE_BITS, U32(160)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"DH private", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DH)}, {CKA_PRIVATE, kYes}, {CKA_PRIME, p64},
                        {CKA_BASE, g}, {CKA_VALUE, x}}, CKR_OK},
        {"DH public", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(CKK_DH)}, {CKA_PRIME, p64}, {CKA_BASE, g},
                       {CKA_VALUE, y}}, CKR_OK},
        {"ECDSA private", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(kEcdsa)}, {CKA_PRIVATE, kYes},
                           {kEcdsaParams, params}, {CKA_VALUE, x}}, CKR_OK},
        {"ECDSA private with a point", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(kEcdsa)}, {CKA_PRIVATE, kYes},
                                        {kEcdsaParams, params}, {CKA_VALUE, x}, {kEcPoint, y}},
         CKR_TEMPLATE_INCONSISTENT},
        {"ECDSA public", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(kEcdsa)}, {kEcdsaParams, params}, {kEcPoint, y}},
         CKR_OK},
        {"ECDSA public without point", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(kEcdsa)}, {kEcdsaParams, params}},
         CKR_TEMPLATE_INCOMPLETE},
        {"KEA public, prime of 100 bytes", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(kKea)}, {CKA_PRIME, Bytes(100)},
                                            {CKA_SUBPRIME, Bytes(3)}, {CKA_BASE, g}, {CKA_VALUE, y}}, CKR_OK},
        {"KEA private, local", {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(kKea)}, {CKA_PRIVATE, kYes},
                                {CKA_LOCAL, kYes}}, CKR_ATTRIBUTE_READ_ONLY},
        {"key type 4", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(4)}, {CKA_VALUE, y}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"RC2 value length", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kRc2)}, {CKA_VALUE, Bytes(16)},
                              {CKA_VALUE_LEN, U32(16)}}, CKR_ATTRIBUTE_READ_ONLY},
        {"CAST value of 8 bytes", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kCast)}, {CKA_VALUE, Bytes(8)}}, CKR_OK},
        {"CAST value of 9 bytes", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kCast)}, {CKA_VALUE, Bytes(9)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST value of 0 bytes", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kCast)}, {CKA_VALUE, {}}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"CAST128 value of 16 bytes", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kCast128)}, {CKA_VALUE, Bytes(16)}},
         CKR_OK},
        {"CAST128 value of 17 bytes", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kCast128)}, {CKA_VALUE, Bytes(17)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA public with its size", {{CKA_CLASS, pub}, {CKA_KEY_TYPE, U32(CKK_RSA)}, {CKA_MODULUS, Bytes(64)},
                                      {CKA_PUBLIC_EXPONENT, {1, 0, 1}}, {CKA_MODULUS_BITS, U32(512)}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"IDEA value length", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kIdea)}, {CKA_VALUE, Bytes(16)},
                               {CKA_VALUE_LEN, U32(16)}}, CKR_TEMPLATE_INCONSISTENT},
        {"AES value length 20", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(kAes)}, {CKA_VALUE, Bytes(16)},
                                 {CKA_VALUE_LEN, U32(20)}}, CKR_TEMPLATE_INCONSISTENT},
        {"DES3 value length 5", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(CKK_DES3)}, {CKA_VALUE, Bytes(24)},
                                 {CKA_VALUE_LEN, U32(5)}}, CKR_OK},
        {"DES2 value length 8", {{CKA_CLASS, sec}, {CKA_KEY_TYPE, U32(CKK_DES2)}, {CKA_VALUE, Bytes(16)},
                                 {CKA_VALUE_LEN, U32(8)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"attribute certificate", {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(1)},
                                   {CKA_VALUE, Bytes(4)}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor certificate", {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(0x80000001u)},
                                {CKA_VALUE, Bytes(4)}}, CKR_OK},
        {"domain parameters", {{CKA_CLASS, U32(CKO_DOMAIN_PARAMETERS)}, {CKA_KEY_TYPE, U32(CKK_DSA)}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"key without key type", {{CKA_CLASS, pub}, {CKA_PRIME, p64}}, CKR_TEMPLATE_INCOMPLETE},
    };
    // Rows run one after another in the same session; only accepted objects are created, and each
    // is destroyed at once, so no row sees another's object.
    for (Row& r : rows) {
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(r.want, f->C_CreateObject(h, r.t.data(), r.t.count(), &o)) << r.what;
        if (r.want == CKR_OK) {
            // None of these templates sets CKA_TOKEN, so each is a session object, and the test
            // requires the top bit of its handle to be set.
            EXPECT_NE(0u, o & 0x80000000u) << r.what;
            EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, o)) << r.what;
        }
    }
}

// One read of several entries: the value length and result of each.
struct Entry {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG capacity;  // CK_UNAVAILABLE_INFORMATION: a null buffer
    // The ulValueLen expected back for this entry: a length, or CK_UNAVAILABLE_INFORMATION for an
    // entry the module withholds.
    CK_ULONG wantLength;
};

// Builds one C_GetAttributeValue template from the entries, sends it in a single call and returns
// each entry's ulValueLen in order, with the call's result. An entry whose capacity is
// CK_UNAVAILABLE_INFORMATION gets a null buffer, making it a length query. Otherwise the module is
// told capacity bytes, for example 64 for a 64-byte prime.
CK_RV Read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, const std::vector<Entry>& entries, std::vector<CK_ULONG>* got) {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<CK_ATTRIBUTE> t;
    for (const Entry& e : entries) {
        // Every buffer is made before any pointer is taken, so growing the buffers vector cannot
        // move storage already put in the template; each is one byte longer than the length
        // announced.
        buffers.emplace_back(e.capacity == CK_UNAVAILABLE_INFORMATION ? 0 : e.capacity + 1);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        bool null = entries[i].capacity == CK_UNAVAILABLE_INFORMATION;
        t.push_back({entries[i].type, null ? nullptr : buffers[i].data(), null ? 0 : entries[i].capacity});
    }
    // One call for all entries, so the rows can check how one withheld or short entry affects the
    // rest and which result the call returns.
    CK_RV rv = f->C_GetAttributeValue(h, o, t.data(), static_cast<CK_ULONG>(t.size()));
    got->clear();
    for (const CK_ATTRIBUTE& a : t) {
        // Lengths are read from the template after the call, whatever its result, since the module
        // reports each entry separately.
        got->push_back(a.ulValueLen);
    }
    return rv;
}

// Four private keys are created, all but hOpen with CKA_SENSITIVE true; each row then reads
// several attributes of one of them at once. The "DSA value" row traces it: the sensitive value
// comes back unavailable, the prime fills its 64 bytes, and the base's length query gives 1, the
// size of g. The call returns CKR_ATTRIBUTE_SENSITIVE. When several entries fail, the last one
// decides the result.
TEST_F(QuessarEdges, NeverGivesOutTheSecretPartsOfAnyKeyType) {
    Start();
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, Pin(kUserPin), kPinLength));
    const std::vector<uint8_t> p64 = Bytes(64), q20 = Bytes(20), g = {2}, x = Bytes(20);
    const std::vector<uint8_t> pri = U32(CKO_PRIVATE_KEY);
    Tmpl dsa = {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIVATE, kYes}, {CKA_SENSITIVE, kYes},
                {CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}};
    Tmpl dsaOpen = {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DSA)}, {CKA_PRIVATE, kYes}, {CKA_SENSITIVE, kNo},
                    {CKA_PRIME, p64}, {CKA_SUBPRIME, q20}, {CKA_BASE, g}, {CKA_VALUE, x}};
    Tmpl dhKey = {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(CKK_DH)}, {CKA_PRIVATE, kYes}, {CKA_SENSITIVE, kYes},
                  {CKA_PRIME, p64}, {CKA_BASE, g}, {CKA_VALUE, x}};
    Tmpl ec = {{CKA_CLASS, pri}, {CKA_KEY_TYPE, U32(kEcdsa)}, {CKA_PRIVATE, kYes}, {CKA_SENSITIVE, kYes},
               {kEcdsaParams, Bytes(10)}, {CKA_VALUE, Bytes(32)}};
    CK_OBJECT_HANDLE hDsa = 0, hOpen = 0, hDh = 0, hEc = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dsa.data(), dsa.count(), &hDsa));
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dsaOpen.data(), dsaOpen.count(), &hOpen));
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, dhKey.data(), dhKey.count(), &hDh));
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, ec.data(), ec.count(), &hEc));
    // Two names for one value: as a capacity it asks for a null buffer, and as a wanted length it
    // means the module reports the entry unavailable.
    const CK_ULONG kNull = CK_UNAVAILABLE_INFORMATION, kNone = CK_UNAVAILABLE_INFORMATION;
    struct Row {
        const char* what;
        CK_OBJECT_HANDLE object;
        std::vector<Entry> entries;
        CK_RV want;
    } rows[] = {
        // A hidden entry is answered as unavailable; the others are filled.
        {"DSA value", hDsa, {{CKA_VALUE, 64, kNone}, {CKA_PRIME, 64, 64}, {CKA_BASE, kNull, 1}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"DSA value, length query", hDsa, {{CKA_VALUE, kNull, kNone}}, CKR_ATTRIBUTE_SENSITIVE},
        {"DSA without value", hDsa, {{CKA_PRIME, 64, 64}, {CKA_SUBPRIME, 20, 20}}, CKR_OK},
        // The last failing entry gives the result.
        {"sensitive, then too small", hDsa, {{CKA_VALUE, 64, kNone}, {CKA_PRIME, 4, kNone}}, CKR_BUFFER_TOO_SMALL},
        {"too small, then sensitive", hDsa, {{CKA_PRIME, 4, kNone}, {CKA_VALUE, 64, kNone}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"sensitive, then missing", hDsa, {{CKA_VALUE, 64, kNone}, {CKA_MODULUS, 64, kNone}},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"not sensitive", hOpen, {{CKA_VALUE, 64, 20}, {CKA_SENSITIVE, 1, 1}}, CKR_OK},
        {"DH value", hDh, {{CKA_VALUE, 64, kNone}, {CKA_VALUE_BITS, 4, 4}, {CKA_TOKEN, 1, 1}},
         CKR_ATTRIBUTE_SENSITIVE},
        {"ECDSA value", hEc, {{CKA_VALUE, 64, kNone}, {kEcdsaParams, 10, 10}}, CKR_ATTRIBUTE_SENSITIVE},
    };
    for (const Row& r : rows) {
        std::vector<CK_ULONG> got;
        EXPECT_EQ(r.want, Read(h, r.object, r.entries, &got)) << r.what;
        ASSERT_EQ(r.entries.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Every entry's length is checked, not only the result, so a withheld entry must not
            // stop the module from filling the ones after it.
            EXPECT_EQ(r.entries[i].wantLength, got[i]) << r.what << " entry " << i;
        }
    }
    // The key is found by its key type; after logout it is gone.
    CK_KEY_TYPE dh = CKK_DH;
    // Only hDh has key type DH among this session's objects, so exactly one handle must come back.
    CK_ATTRIBUTE byType[] = {{CKA_KEY_TYPE, &dh, sizeof dh}};
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, byType, 1));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(hDh, found[0]);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    // All four keys are private session objects, so logging out makes them unreachable and their
    // handles invalid.
    ASSERT_EQ(CKR_OK, f->C_Logout(h));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(h, hDh, &size));
}

// Data objects created without CKA_LABEL get a label of 36 characters: hex digits with dashes at
// 8, 13, 18 and 23, different for each object. A certificate is then found through any leading
// part of its serial number. For example {1, 2} matches the stored {1, 2, 3}, but {2, 3} and the
// longer {1, 2, 3, 4} do not.
TEST_F(QuessarEdges, LabelsObjectsWithFreshUuidsAndFindsSerialNumbersByPrefix) {
    Start();
    // A read-only session is enough, since every object here is a session object.
    CK_SESSION_HANDLE h = Open(0x700, CKF_SERIAL_SESSION);
    // Data objects without a label: two different UUIDs in text form.
    Tmpl data = {{CKA_CLASS, U32(CKO_DATA)}, {CKA_VALUE, {1, 2, 3}}};
    std::vector<std::string> labels;
    for (int i = 0; i < 2; ++i) {
        CK_OBJECT_HANDLE o = 0;
        ASSERT_EQ(CKR_OK, f->C_CreateObject(h, data.data(), data.count(), &o));
        char label[64] = {};
        // One byte less than the buffer is announced, so the zero left at the end makes the label
        // a C string for push_back and the failure messages.
        CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label - 1};
        ASSERT_EQ(CKR_OK, f->C_GetAttributeValue(h, o, &a, 1));
        // The label must come back with exactly 36 bytes, the length of a UUID in text form.
        ASSERT_EQ(36u, a.ulValueLen);
        for (size_t k = 0; k < 36; ++k) {
            bool dash = k == 8 || k == 13 || k == 18 || k == 23;
            EXPECT_EQ(dash, label[k] == '-') << label;
            EXPECT_TRUE(dash || isxdigit(static_cast<unsigned char>(label[k]))) << label;
        }
        labels.push_back(label);
    }
    // Two objects created in a row must not share a label.
    EXPECT_NE(labels[0], labels[1]);

    // A certificate's serial number matches a template that begins it.
    Tmpl cert = {{CKA_CLASS, U32(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, U32(CKC_X_509)},
                 {CKA_SUBJECT, Bytes(8)},           {CKA_VALUE, Bytes(40)},
                 {CKA_SERIAL_NUMBER, {1, 2, 3}}};
    CK_OBJECT_HANDLE c = 0;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(h, cert.data(), cert.count(), &c));
    struct Row {
        std::vector<uint8_t> serial;
        CK_ULONG want;
    } rows[] = {{{1, 2}, 1}, {{1, 2, 3}, 1}, {{1}, 1}, {{1, 2, 3, 4}, 0}, {{2, 3}, 0}, {{1, 3}, 0}};
    for (Row& r : rows) {
        CK_ATTRIBUTE t = {CKA_SERIAL_NUMBER, r.serial.data(), static_cast<CK_ULONG>(r.serial.size())};
        ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, &t, 1));
        CK_OBJECT_HANDLE found[4];
        // Starts at a count no search could give, so the check cannot pass on an untouched value.
        CK_ULONG count = 9;
        ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
        EXPECT_EQ(r.want, count) << r.serial.size();
        if (count == 1) {
            EXPECT_EQ(c, found[0]);
        }
        EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
    }
}

// The card is left 600 bytes free, found the same way as in the memory-split test, and then three
// token data objects are tried. A 65,600-byte value cannot fit a 16-bit length, and 2000 bytes
// exceed the room left; both give CKR_DEVICE_MEMORY. A 10-byte value succeeds. The search
// afterwards must find only the small object, so a refused creation leaves nothing on the token.
TEST_F(QuessarEdges, TokenObjectsThatDoNotFitAreRefusedAndLeaveNothing) {
    Start();
    CK_TOKEN_INFO ti;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(0x700, &ti));
    const CK_ULONG kDefaultCapacity = 64000;
    // Read before the capacity change, while the default 64000 still holds.
    CK_ULONG used = kDefaultCapacity - (ti.ulFreePublicMemory + ti.ulFreePrivateMemory);
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(CKR_OK, f->C_Login(h, CKU_USER, Pin(kUserPin), kPinLength));
    // 600 bytes left on the card.
    ASSERT_TRUE(dvsim::SetCapacity(g_m.store, 0, static_cast<uint32_t>(used + 600)));
    struct Row {
        const char* what;
        size_t valueLength;
        CK_RV want;
    } rows[] = {
        {"a record beyond a token file's 16-bit length", 65600, CKR_DEVICE_MEMORY},
        {"more than the card has room for", 2000, CKR_DEVICE_MEMORY},
        {"a small one", 10, CKR_OK},
    };
    for (const Row& r : rows) {
        Tmpl t = {{CKA_CLASS, U32(CKO_DATA)}, {CKA_TOKEN, kYes}, {CKA_VALUE, Bytes(r.valueLength)}};
        CK_OBJECT_HANDLE o = 0;
        // Every row runs even after a failure, so any partial write left by a refused row would
        // show in the search below.
        EXPECT_EQ(r.want, f->C_CreateObject(h, t.data(), t.count(), &o)) << r.what;
    }
    // Only the small one is on the token.
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, 1}};
    ASSERT_EQ(CKR_OK, f->C_FindObjectsInit(h, onToken, 1));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f->C_FindObjects(h, found, 4, &count));
    // Exactly one token object remains, so the token holds none but the small one.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(h));
}

}  // namespace
