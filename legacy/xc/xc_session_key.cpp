// The XC token API's session keys: DES, two-key 3DES and the module's two
// vendor block ciphers as non-token secret-key objects of the key's
// session, in ECB or CBC, over the module's multi-part cipher calls. Each
// XC_Encrypt or XC_Decrypt call runs one Init/Update/Final of its own;
// CBC chains across calls through the IV kept in the record, so kind-1
// calls followed by a kind-2 call give the bytes of one call over all the
// data. Everything here runs under the XC mutex.
#include <stdlib.h>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "legacy/xc/xc_session_key_table.h"
#include "legacy/xc/xc_state.h"

namespace {

enum : uint32_t {
    kXcCreateKeyFailed = 43,
    kXcEncryptInitFailed = 45,
    kXcDecryptInitFailed = 47,
    kStateUsable = 1,
    kKindMore = 1,
    kKindLast = 2,
    kParamMode = 1,
    kParamPadding = 2,
    kParamIv = 3,
    kFinalScratch = 32,
};

struct XcSessionKey {
    uint32_t algorithm;
    uint32_t mode;        // 0 or 1 ECB, 2 CBC
    uint32_t padding;     // set by parameter 2; the ciphers never pad
    uint8_t key[kXcSessionKeyMax];
    uint32_t keyLength;
    uint8_t iv[kXcSessionIvMax];
    uint32_t ivLength;
    uint32_t state;
    uint32_t position;
    XcSessionKeyHandle handle;
    CK_OBJECT_HANDLE object;
};

void FreeRecord(XcSessionKey* r) {
    ii_alg::Wipe(r, sizeof(*r));
    free(r);
}

bool LowInUse(uint32_t low, void*) {
    for (const XcKeyState& k : Xc().keys) {
        for (ListNode* n = k.sessionKeys; n != nullptr; n = n->next) {
            const XcSessionKey* r = static_cast<const XcSessionKey*>(n->item);
            if ((r->handle & 0xFFFF) == low) {
                return true;
            }
        }
    }
    return false;
}

ListNode* FindNode(XcSessionKeyHandle handle) {
    uint32_t position = 0, low = 0;
    if (DecodeSessionKeyHandle(handle, &position, &low) != kXcOk) {
        return nullptr;
    }
    for (ListNode* n = Xc().keys[position].sessionKeys; n != nullptr; n = n->next) {
        if (static_cast<XcSessionKey*>(n->item)->handle == handle) {
            return n;
        }
    }
    return nullptr;
}

// The record of a handle, under the mutex: 0 and *node; 5 when there is
// none; 22 (with *node) when it is not usable.
uint32_t FindRecord(XcSessionKeyHandle handle, ListNode** node) {
    *node = FindNode(handle);
    if (*node == nullptr) {
        return kXcNotConnected;
    }
    return static_cast<XcSessionKey*>((*node)->item)->state == kStateUsable ? static_cast<uint32_t>(kXcOk)
                                                                            : static_cast<uint32_t>(kXcKeyState);
}

// Destroys the record's object, unlinks and frees it.
void DropRecord(ListNode* node) {
    XcSessionKey* r = static_cast<XcSessionKey*>(node->item);
    XcKeyState& k = Xc().keys[r->position];
    XcReleaseSessionKey(&k, r);
    k.sessionKeys = ListRemove(k.sessionKeys, node);
}

// The token's feature word (XC_GetEkeyParam id 15) has the cipher's bit.
bool FeatureOffered(XcKeyHandle key, uint32_t bit) {
    if (bit == 0) {
        return true;
    }
    uint32_t word = 0;
    uint32_t length = sizeof(word);
    if (XC_GetEkeyParam(key, 15, &word, &length, 0) != kXcOk || length != sizeof(word)) {
        return false;
    }
    return (word & bit) != 0;
}

uint32_t CreateKeyLocked(XcKeyHandle key, uint32_t algorithm, const uint8_t* keyBytes, uint32_t length,
                         XcSessionKeyHandle* out) {
    const XcSessionAlgorithm* alg = FindSessionAlgorithm(algorithm);
    if (!FeatureOffered(key, alg->featureBit)) {
        return kXcBadAlgorithm;
    }
    const uint32_t position = XcPosition(key);
    XcKeyState& k = Xc().keys[position];
    if (k.session == 0) {
        return kXcNotConnected;
    }
    XcSessionKey* r = static_cast<XcSessionKey*>(calloc(1, sizeof(XcSessionKey)));
    if (r == nullptr) {
        return kXcNoMemory;
    }
    r->algorithm = algorithm;
    memcpy(r->key, keyBytes, length);
    r->keyLength = length;
    r->state = kStateUsable;
    r->position = position;
    const uint32_t low = NextSessionKeyLow(&Xc().sessionKeyCounter, LowInUse, nullptr);
    if (low == 0) {
        FreeRecord(r);
        return kXcNoMemory;
    }
    r->handle = MakeSessionKeyHandle(position, low);
    // A failed login shows in the object's creation (a private object).
    const uint32_t login = EnsureUserLogin(position, k.session, 0);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = alg->keyType;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},     {CKA_KEY_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &no, sizeof(no)},       {CKA_VALUE, r->key, length},
        {CKA_ENCRYPT, &yes, sizeof(yes)},   {CKA_DECRYPT, &yes, sizeof(yes)},
        {CKA_PRIVATE, &yes, sizeof(yes)},
    };
    CK_RV rv = Xc().p11->C_CreateObject(k.session, tmpl, sizeof(tmpl) / sizeof(tmpl[0]), &r->object);
    if (rv != CKR_OK) {
        XcLog(1, "XC_CreateKey: algorithm %u, login %u, C_CreateObject 0x%lx", algorithm, login,
              static_cast<unsigned long>(rv));
        FreeRecord(r);
        return kXcCreateKeyFailed;
    }
    k.sessionKeys = ListAppend(k.sessionKeys, r);
    ListNode* last = ListLast(k.sessionKeys);
    if (last == nullptr || last->item != r) {
        Xc().p11->C_DestroyObject(k.session, r->object);
        FreeRecord(r);
        return kXcNoMemory;
    }
    *out = r->handle;
    return kXcOk;
}

// Reads the u32 value of a parameter: 6 when fewer than 4 bytes are given.
uint32_t ReadWord(const uint8_t* value, uint32_t length, uint32_t* word) {
    if (length < sizeof(uint32_t)) {
        return kXcBadArgument;
    }
    *word = static_cast<uint32_t>(value[0]) | static_cast<uint32_t>(value[1]) << 8 |
            static_cast<uint32_t>(value[2]) << 16 | static_cast<uint32_t>(value[3]) << 24;
    return kXcOk;
}

uint32_t SetParamLocked(XcSessionKey* r, uint32_t parameter, const uint8_t* value, uint32_t length) {
    const XcSessionAlgorithm* alg = FindSessionAlgorithm(r->algorithm);
    uint32_t word = 0;
    uint32_t rc = kXcOk;
    switch (parameter) {
        case kParamMode:
            rc = ReadWord(value, length, &word);
            if (rc == kXcOk && ((word != kXcSessionModeEcb && word != kXcSessionModeCbc) ||
                                (r->mode == kXcSessionModeEcb && r->ivLength != 0))) {
                rc = kXcBadArgument;
            }
            if (rc == kXcOk) {
                r->mode = word;
            }
            return rc;
        case kParamPadding:
            rc = ReadWord(value, length, &word);
            if (rc == kXcOk && word != 1) {
                rc = kXcBadArgument;
            }
            if (rc == kXcOk) {
                r->padding = 1;
            }
            return rc;
        case kParamIv:
            if (r->mode == kXcSessionModeEcb) {
                return kXcBadArgument;
            }
            if (length != alg->blockSize) {
                return kXcBadIvLength;
            }
            memcpy(r->iv, value, length);
            r->ivLength = length;
            return kXcOk;
        default:
            return kXcBadArgument;
    }
}

// One Init/Update/Final over the data. *outLength is the room of out on
// entry (at least length) and the bytes written on return.
uint32_t RunCipher(XcSessionKey* r, bool encrypt, const uint8_t* data, uint32_t length, uint8_t* out,
                   uint32_t* outLength) {
    const XcSessionAlgorithm* alg = FindSessionAlgorithm(r->algorithm);
    CK_FUNCTION_LIST* p11 = Xc().p11;
    const CK_SESSION_HANDLE session = Xc().keys[r->position].session;
    const bool cbc = r->mode == kXcSessionModeCbc;
    CK_MECHANISM mech = {cbc ? alg->cbcMechanism : alg->ecbMechanism, nullptr, 0};
    if (cbc) {
        // The IV as given, or zeros when none was set; one block long for
        // every cipher, two-key 3DES included (its CBC takes an 8-byte IV).
        mech.pParameter = r->iv;
        mech.ulParameterLen = alg->blockSize;
    }
    CK_RV rv = encrypt ? p11->C_EncryptInit(session, &mech, r->object) : p11->C_DecryptInit(session, &mech, r->object);
    if (rv != CKR_OK) {
        XcLog(1, "session key cipher: init 0x%lx", static_cast<unsigned long>(rv));
        return encrypt ? kXcEncryptInitFailed : kXcDecryptInitFailed;
    }
    // The next IV of a decryption is the input's last block, kept before
    // the call: a caller may decrypt in place.
    uint8_t lastIn[kXcSessionIvMax];
    if (cbc) {
        memcpy(lastIn, data + length - alg->blockSize, alg->blockSize);
    }
    CK_ULONG n = *outLength;
    rv = encrypt ? p11->C_EncryptUpdate(session, const_cast<CK_BYTE*>(data), length, out, &n)
                 : p11->C_DecryptUpdate(session, const_cast<CK_BYTE*>(data), length, out, &n);
    uint8_t scratch[kFinalScratch];
    CK_ULONG rest = sizeof(scratch);
    if (encrypt) {
        p11->C_EncryptFinal(session, scratch, &rest);
    } else {
        p11->C_DecryptFinal(session, scratch, &rest);
    }
    ii_alg::Wipe(scratch, sizeof(scratch));
    if (rv != CKR_OK || n != length) {
        XcLog(1, "session key cipher: update 0x%lx", static_cast<unsigned long>(rv));
        return kXcFailed;
    }
    *outLength = static_cast<uint32_t>(n);
    if (cbc) {
        memcpy(r->iv, encrypt ? out + length - alg->blockSize : lastIn, alg->blockSize);
        r->ivLength = alg->blockSize;
    }
    return kXcOk;
}

uint32_t Crypt(bool encrypt, XcSessionKeyHandle handle, uint32_t kind, const uint8_t* data, uint32_t length,
               uint8_t* out, uint32_t* outLength) {
    if (kind != kKindMore && kind != kKindLast) {
        return kXcUnsupportedOption;
    }
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    ListNode* node = nullptr;
    const uint32_t found = FindRecord(handle, &node);
    if (found != kXcOk) {
        if (node != nullptr) {
            DropRecord(node);
        }
        return found;
    }
    XcSessionKey* r = static_cast<XcSessionKey*>(node->item);
    if (data == nullptr || length == 0 || outLength == nullptr) {
        DropRecord(node);
        return kXcBadArgument;
    }
    if (length % FindSessionAlgorithm(r->algorithm)->blockSize != 0) {
        DropRecord(node);
        return kXcBadDataLength;
    }
    // The output is as long as the input: a null buffer asks for it and a
    // short one is refused, both before any data is ciphered, and neither
    // ends the key.
    if (out == nullptr) {
        *outLength = length;
        return kXcOk;
    }
    if (*outLength < length) {
        *outLength = length;
        return kXcBufferTooSmall;
    }
    uint32_t written = *outLength;
    const uint32_t rc = RunCipher(r, encrypt, data, length, out, &written);
    if (rc == kXcOk) {
        *outLength = written;
    }
    if (rc != kXcOk || kind == kKindLast) {
        DropRecord(node);
    }
    return rc;
}

}  // namespace

void XcReleaseSessionKey(XcKeyState* state, void* record) {
    XcSessionKey* r = static_cast<XcSessionKey*>(record);
    if (r == nullptr) {
        return;
    }
    if (r->object != 0 && state != nullptr && state->session != 0 && Xc().p11 != nullptr) {
        Xc().p11->C_DestroyObject(state->session, r->object);
    }
    FreeRecord(r);
}

extern "C" {

XcError XC_API XC_CreateKey(XcKeyHandle key, uint32_t algorithm, const uint8_t* keyBytes, uint32_t length,
                            uint32_t flag, XcSessionKeyHandle* sessionKey) {
    uint32_t rc = XcCheckKeyHandle(key);
    if (rc != kXcOk) {
        return rc;
    }
    rc = CheckCreateKeyArgs(algorithm, keyBytes != nullptr, length, flag, sessionKey != nullptr);
    if (rc != kXcOk) {
        return rc;
    }
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    return CreateKeyLocked(key, algorithm, keyBytes, length, sessionKey);
}

XcError XC_API XC_SetKeyParam(XcSessionKeyHandle sessionKey, uint32_t parameter, const uint8_t* value,
                              uint32_t* length, uint32_t flag) {
    if (sessionKey == 0) {
        return kXcNotConnected;
    }
    if (value == nullptr || length == nullptr) {
        return kXcBadArgument;
    }
    if (flag != 0) {
        return kXcUnsupportedOption;
    }
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    ListNode* node = nullptr;
    const uint32_t found = FindRecord(sessionKey, &node);
    if (found != kXcOk) {
        return found;
    }
    return SetParamLocked(static_cast<XcSessionKey*>(node->item), parameter, value, *length);
}

XcError XC_API XC_Encrypt(XcSessionKeyHandle sessionKey, uint32_t kind, const uint8_t* data, uint32_t length,
                          uint8_t* out, uint32_t* outLength) {
    return Crypt(true, sessionKey, kind, data, length, out, outLength);
}

XcError XC_API XC_Decrypt(XcSessionKeyHandle sessionKey, uint32_t kind, const uint8_t* data, uint32_t length,
                          uint8_t* out, uint32_t* outLength) {
    return Crypt(false, sessionKey, kind, data, length, out, outLength);
}

}  // extern "C"
