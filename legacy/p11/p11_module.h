// Quessar's PKCS#11 module inside the library: module state, slots,
// sessions and the two-level lock. Shared by the module's own files only;
// other parts of Quessar use quessar_services.h.
#pragma once

#include <stdint.h>

#include <vector>

#include "libs/alg/alg_bytes.h"
#include "legacy/p11/p11_object_model.h"
#include "legacy/p11/pkcs11.h"
#include "legacy/pklib/pklib.h"
#include "legacy/p11/soft_crypto.h"

enum : uint32_t {
    kP11SlotCount = 8,
    kP11MaxPinLength = 32,
    kP11MaxSessionNumber = 0xFFFE,
    kP11HandleLimit = 0x80000,
};

// A PIN of a wrong length (empty, missing, too long) answers 0xA1, the value
// the module's callers know for it.
#define CKR_P11_PIN_LENGTH CKR_PIN_INVALID

enum : uint32_t { kSlotEventNone = 0, kSlotEventRemoved = 1, kSlotEventInserted = 2 };

struct SlotBlock;

// A signing or deciphering operation: the key by handle (looked up again on
// every call); for the digest-with-RSA mechanisms the running digest, for
// the MACs the running HMAC or inner digest; for RSA verification the
// public key's software context; the MAC's output length.
struct P11KeyOperation {
    bool active = false;
    bool updated = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    SoftCryptoContext* digest = nullptr;
    SoftCryptoContext* rsa = nullptr;
    CK_ULONG macLength = 0;
    // Block ciphers: the chaining value (CBC) and the bytes of an
    // unfinished block.
    std::vector<uint8_t> chain;
    std::vector<uint8_t> partial;
    void End() {
        if (digest != nullptr) {
            SoftCryptoFree(digest);
        }
        ii_alg::Wipe(chain.data(), chain.size());
        ii_alg::Wipe(partial.data(), partial.size());
        if (rsa != nullptr) {
            SoftCryptoFree(rsa);
        }
        *this = P11KeyOperation();
    }
};

// An object of a session (CKA_TOKEN false): gone with its session.
struct P11SessionObject {
    uint32_t number;  // handle = 0x80000000 | number
    P11Object object;
};

struct SessionRecord {
    ~SessionRecord() {
        sign.End();
        encrypt.End();
        decrypt.End();
        digest.End();
        verify.End();
        signRecover.End();
        verifyRecover.End();
        for (P11SessionObject& o : objects) {
            WipeObject(&o.object);
        }
    }
    CK_SESSION_HANDLE handle = 0;
    CK_FLAGS flags = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_ULONG deviceError = 0;
    CK_VOID_PTR application = nullptr;
    CK_NOTIFY notify = nullptr;
    SlotBlock* slot = nullptr;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t findCursor = 0;
    P11KeyOperation sign;
    P11KeyOperation encrypt;
    P11KeyOperation decrypt;
    P11KeyOperation digest;  // key unused
    P11KeyOperation verify;
    P11KeyOperation signRecover;
    P11KeyOperation verifyRecover;
    std::vector<P11SessionObject> objects;  // ascending numbers
};

struct SlotBlock {
    uint32_t slotId = 0;  // 0: free
    TokenDeviceContext* context = nullptr;
    CK_USER_TYPE userType = 0;
    uint8_t* pin = nullptr;
    uint8_t pinLength = 0;
    std::vector<SessionRecord*> sessions;  // ascending handles
    uint32_t pendingEvent = kSlotEventNone;
};

// Whether C_Initialize has succeeded and C_Finalize not yet run.
bool P11Initialized();

// The frame of a function that works on a session: the module mutex and
// the slot's device lock around the body, released on every path. rv() is
// 0 when the session was found and both locks are held.
class P11SessionFrame {
public:
    explicit P11SessionFrame(CK_SESSION_HANDLE h);
    ~P11SessionFrame();
    P11SessionFrame(const P11SessionFrame&) = delete;
    P11SessionFrame& operator=(const P11SessionFrame&) = delete;
    CK_RV rv() const { return rv_; }
    SlotBlock* slot = nullptr;
    SessionRecord* session = nullptr;

private:
    bool mutex_ = false;
    bool device_ = false;
    uint32_t slotId_ = 0;
    CK_RV rv_;
};

// 0x80600D29 (the slot's device context is gone) resets the slot; the code
// itself is returned.
CK_RV P11SlotResult(SlotBlock* b, uint32_t rv);
// Codes of the token that have a PKCS#11 name: no memory on the card
// (CKR_DEVICE_MEMORY) and an unsupported key size (CKR_KEY_SIZE_RANGE).
CK_RV MapDeviceErrorToCkr(uint32_t rv);

// The object with the handle, as a copy: a session object of any session
// of the slot, or a token object read from the token and parsed. A private
// object needs the user's login (CKR_USER_NOT_LOGGED_IN); an unknown handle
// is CKR_OBJECT_HANDLE_INVALID, a malformed record CKR_FUNCTION_FAILED.
CK_RV P11LookupObject(P11SessionFrame& f, CK_OBJECT_HANDLE handle, P11Object* out);
// The storing rule of a new object, a new default label.
CK_RV P11StoreObject(P11SessionFrame& f, P11Object& o, CK_OBJECT_HANDLE_PTR handle);
void P11NewLabel(char label[40]);

// The arguments of an initialisation with a key, in their order: the
// module initialised, a session handle, a mechanism, a key handle.
CK_RV P11KeyInitArguments(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// The checks of an initialisation with a key after the frame, in their
// order: a mechanism the module lists, no operation of the kind active,
// the key looked up (into *key, which the caller wipes).
CK_RV P11KeyInitStart(P11SessionFrame& f, const P11KeyOperation& st, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE hKey,
                      P11Object* key);
// The phase of a call on a state: initialised, and for a single-part call
// not yet updated.
CK_RV P11OperationPhase(const P11KeyOperation& st, bool single);
// Answers a size query (null buffer: the length, CKR_OK) or a short buffer
// (the length, CKR_BUFFER_TOO_SMALL): true when the call stops with *rv.
bool P11OutputLength(CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_ULONG needed, CK_RV* rv);
