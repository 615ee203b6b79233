/*
 * Wraps the library's RSA and SM2 operations behind a start/stop lifecycle and one library-wide
 * lock. AlgLibInit sets up the big-number system, the platform lock and the platform services, and
 * AlgLibFinal takes them down again; both are serialised by their own mutex. Each wrapper holds a
 * LibLock for the length of its call and returns -1 when the lock is not held, so every wrapper
 * fails until AlgLibInit has succeeded. A call that was waiting while AlgLibFinal ran finds the
 * arithmetic gone through held() and also returns -1.
 */
#include "libs/alg/alg_lib.h"

#include <atomic>
#include <new>
#include <mutex>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/alg_platform.h"
#include "libs/alg/big_number.h"
#include "libs/alg/rsa.h"
#include "libs/alg/sm2.h"

const char kSm2DefaultId[] = "1234567812345678";

namespace {

// Serialises start and stop themselves; the library lock is one of the
// things they create.
std::mutex g_lifeMutex;
std::atomic<int> g_initialised{0};

// Holds the library lock for one wrapper call.
class LibLock {
public:
    // The lock is tried only while initialised, so the destructor unlocks only what this object
    // actually took.
    LibLock() : held_(g_initialised.load() != 0 && AlgPlatformLock() == kHvOk) {}
    ~LibLock() {
        if (held_) {
            AlgPlatformUnlock();
        }
    }
    LibLock(const LibLock&) = delete;
    LibLock& operator=(const LibLock&) = delete;
    // Also false when AlgLibFinal ran while this call waited.
    bool held() const { return held_ && BigSystemActive(); }

private:
    bool held_;
};

}  // namespace

HvErrorCode AlgLibInit(void) {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    if (g_initialised.load() != 0) {
        return kHvOk;
    }
    if (BigSystemInit(512, 256) != kBigOk) {
        return kHvOutOfMemory;
    }
    HvErrorCode rc = AlgPlatformLockCreate();
    // Undoes BigSystemInit, so a failed start leaves nothing behind and a later AlgLibInit begins
    // from scratch.
    if (rc != kHvOk) {
        BigSystemExit();
        return rc;
    }
    AlgPlatformServicesStart();
    g_initialised.store(1);
    return kHvOk;
}

HvErrorCode AlgLibFinal(void) {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    if (g_initialised.load() == 0) {
        return kHvOk;
    }
    // Wait for a call in progress, then tear down under the lock so that
    // nobody finds the arithmetic half gone.
    bool held = AlgPlatformLock() == kHvOk;
    // Cleared while holding the lock, so a wrapper that gets the lock after this teardown sees
    // BigSystemActive false and returns -1.
    g_initialised.store(0);
    Sm2FreeCurve();
    AlgPlatformServicesStop();
    BigSystemExit();
    if (held) {
        AlgPlatformUnlock();
    }
    // Destroyed only after it has been released.
    AlgPlatformLockDestroy();
    return kHvOk;
}

int AlgLibIsInitialised(void) {
    return g_initialised.load();
}

int AlgLibLock(void) {
    // Returns 0 only with the lock taken; callers should call AlgLibUnlock only after a 0.
    if (g_initialised.load() == 0 || AlgPlatformLock() != kHvOk) {
        return -1;
    }
    return 0;
}

void AlgLibUnlock(void) {
    AlgPlatformUnlock();
}

int RsaGenerateKeyPair(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p, uint8_t* q, uint8_t* dP,
                       uint8_t* dQ, uint8_t* qInv) {
    if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr || dP == nullptr ||
        dQ == nullptr || qInv == nullptr || bits % 16 != 0 || bits < kRsaMinBits || bits > kRsaMaxBits) {
        return -1;
    }
    uint32_t size = RsaBlobBytes(bits);
    uint8_t* blob = new (std::nothrow) uint8_t[size];
    if (blob == nullptr) {
        return -1;
    }
    int rc = -1;
    {
        LibLock lock;
        // RsaGenerateKey reports success with 1; the lock is released before the blob is split
        // into its components.
        if (lock.held() && RsaGenerateKey(bits, blob, size) == 1) {
            rc = 0;
        }
    }
    uint32_t modulusBytes = 0;
    if (rc == 0 && RsaBlobToComponents(blob, size, &modulusBytes, n, d, p, q, dP, dQ, qInv) != 0) {
        rc = -1;
    }
    // The public exponent is always written as four big-endian bytes, giving 65537.
    if (rc == 0) {
        const uint8_t kE[4] = {0x00, 0x01, 0x00, 0x01};
        memcpy(e, kE, 4);
    }
    // The blob holds private components and is wiped on every path before it is freed.
    ii_alg::Wipe(blob, size);
    delete[] blob;
    return rc;
}

int RsaPublicOp(uint16_t modulusBytes, const uint8_t* n, const uint8_t* e, uint32_t eLen, const uint8_t* in,
                uint8_t* out) {
    if (e == nullptr || eLen == 0) {
        return -1;
    }
    uint32_t ev = 0;
    for (uint32_t i = 0; i < eLen; i++) {
        // Only the last four bytes may be non-zero. With eLen 5 and e = 00 00 01 00 01, ev becomes
        // 0x00010001. With e = 01 00 00 00 01, the call returns -1.
        if (i + 4 < eLen && e[i] != 0) {
            return -1;  // more than 32 bits: refused rather than truncated
        }
        ev = ev << 8 | e[i];
    }
    LibLock lock;
    if (!lock.held()) {
        return -1;
    }
    return RsaPublicCore(ev, n, modulusBytes, in, out);
}

int RsaPrivateOp(uint16_t modulusBytes, const uint8_t* p, const uint8_t* q, const uint8_t* dP, const uint8_t* dQ,
                 const uint8_t* qInv, const uint8_t* in, uint8_t* out) {
    LibLock lock;
    if (!lock.held()) {
        return -1;
    }
    return RsaPrivateCore(modulusBytes, p, q, dP, dQ, qInv, in, out);
}

int Sm2GenerateKey(uint8_t* d, uint8_t* Px, uint8_t* Py) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    return Sm2GenerateKeyCore(d, Px, Py);
}

int Sm2Verify(const uint8_t* Px, const uint8_t* Py, const uint8_t* e, const uint8_t* r, const uint8_t* s) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    return Sm2VerifyCore(Px, Py, e, r, s);
}

int Sm2Decrypt(const uint8_t* d, const uint8_t* ciphertext, uint32_t len, uint8_t* out, uint32_t* outLen) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    return Sm2DecryptCore(out, outLen, d, ciphertext, len);
}

int Sm2ComputeZ(const char* id, const uint8_t* Px, const uint8_t* Py, uint8_t* z) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    return Sm2ComputeZCore(z, id, Px, Py);
}

int Sm2Encrypt(const uint8_t* Px, const uint8_t* Py, const uint8_t* msg, uint32_t len, uint8_t* out,
               uint32_t* outLen) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    return Sm2EncryptCore(out, outLen, Px, Py, msg, len);
}

int Sm2CheckPublicKey(const uint8_t* Px, const uint8_t* Py) {
    LibLock lock;
    if (!lock.held() || Sm2EnsureCurve(0) != 0) {
        return -1;
    }
    // An invalid point gives -2, kept apart from the -1 used for lock or curve failures.
    return Sm2CheckPoint(Px, Py) == 0 ? 0 : -2;
}
