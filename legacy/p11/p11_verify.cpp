// Signing and verification through PKCS#11, with and without recovery:
// RSA with PKCS#1 v1.5 type 1 or raw blocks and MD5 or SHA-1 with RSA
// (private operations on the token by key handle, public ones in a
// software context), HMAC and the SSL 3.0 MAC in software. Every call
// after the initialisation looks the key up again by its handle, so a key
// destroyed meanwhile ends the operation.
#define QUESSAR_BUILD
#include <string.h>

#include <vector>

#include "libs/alg/alg_bytes.h"
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_module.h"
#include "legacy/p11/p11_sign_engine.h"
#include "legacy/pklib/pklib_objects.h"

namespace {

// This handle bit marks session objects. SignData refuses to sign RSA with such a key, because the
// token signs only with its own keys.
const CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;

enum class Kind { kSign, kVerify, kSignRecover, kVerifyRecover };

// kVerifyRecover leaves the switch, so every Kind value ends up at one of the four per-session
// states.
P11KeyOperation& StateOf(SessionRecord* s, Kind kind) {
    switch (kind) {
        case Kind::kSign:
            return s->sign;
        case Kind::kVerify:
            return s->verify;
        case Kind::kSignRecover:
            return s->signRecover;
        case Kind::kVerifyRecover:
            break;
    }
    return s->verifyRecover;
}

bool PrivateSide(Kind kind) {
    return kind == Kind::kSign || kind == Kind::kSignRecover;
}

// A key looked up for one call: secret values are wiped when it goes.
struct KeyCopy {
    P11Object o;
    KeyCopy() = default;
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    // The destructor wipes the copy, so every return path of a call scrubs the key's secret
    // values.
    ~KeyCopy() { WipeObject(&o); }
};

// A null result means the attribute is absent, which is not the same as present but empty.
const std::vector<uint8_t>* Value(const P11Object& o, CK_ATTRIBUTE_TYPE type) {
    const P11Attribute* a = o.Find(type);
    return a != nullptr ? &a->value : nullptr;
}

// Both the class and the key type must be readable and must match; a missing attribute counts as a
// mismatch.
bool IsKeyOf(const P11Object& key, uint32_t cls, uint32_t type) {
    uint32_t c = 0, t = 0;
    return key.Ulong(CKA_CLASS, &c) && c == cls && key.Ulong(CKA_KEY_TYPE, &t) && t == type;
}

// Ends the state unless the ending rules keep it. A slot reset under the
// call (the token gone) has already taken the session and its states.
CK_RV Conclude(const P11SessionFrame& f, P11KeyOperation& st, P11OperationCall call, CK_RV rv, bool sizeQuery) {
    // remaining is always passed as 1, so a final call's successful size query keeps the state.
    if (f.slot->context != nullptr && !P11StateStays(call, rv, sizeQuery, 1)) {
        st.End();
    }
    return rv;
}

// The software context of an RSA public key, for verification.
CK_RV PublicKeyContext(const P11Object& key, SoftCryptoContext** out) {
    *out = nullptr;
    const std::vector<uint8_t>* n = Value(key, CKA_MODULUS);
    const std::vector<uint8_t>* e = Value(key, CKA_PUBLIC_EXPONENT);
    std::vector<uint8_t> record;
    if (n != nullptr && e != nullptr) {
        // A missing modulus or exponent leaves the record empty, which the next check turns into
        // CKR_GENERAL_ERROR.
        record = RsaPublicKeyRecord(*e, *n);
    }
    SoftCryptoContext* ctx = nullptr;
    if (record.empty() || SoftCryptoCreate(&ctx) != kSoftOk) {
        return CKR_GENERAL_ERROR;
    }
    // Padding 8 (the block right-aligned in k bytes) makes the encryption
    // of a k-byte block the raw public operation.
    if (SoftCryptoInit(ctx, kSoftAlgRsa, 3, 0, 8) != kSoftOk) {
        SoftCryptoFree(ctx);
        return CKR_GENERAL_ERROR;
    }
    // The record built from the key's exponent and modulus is the key format the software RSA
    // context accepts.
    uint32_t rv = SoftCryptoSetKey(ctx, record.data(), static_cast<uint32_t>(record.size()));
    if (rv != kSoftOk) {
        SoftCryptoFree(ctx);
        return rv;
    }
    *out = ctx;
    return CKR_OK;
}

// Checks run in this order: arguments, session, P11KeyInitStart, the usage attribute, the
// mechanism, its parameter, the key's class and type, and then the contexts. The state's fields
// are written only after every step succeeds.
CK_RV InitOperation(Kind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    CK_RV rv = P11KeyInitArguments(hSession, pMechanism, hKey);
    if (rv != CKR_OK) {
        return rv;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    P11KeyOperation& st = StateOf(f.session, kind);
    KeyCopy key;
    rv = P11KeyInitStart(f, st, m, hKey, &key.o);
    if (rv != CKR_OK) {
        return rv;
    }
    // CKA_VERIFY stays the default for both the verify and verify-with-recovery kinds.
    CK_ATTRIBUTE_TYPE usage = CKA_VERIFY;
    if (kind == Kind::kSign) {
        usage = CKA_SIGN;
    } else if (kind == Kind::kSignRecover) {
        usage = CKA_SIGN_RECOVER;
    }
    if (!key.o.IsTrue(usage)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    P11SignMechanism s = ClassifySignMechanism(m);
    // A known key with an unsupported mechanism is reported only after the key's usage check has
    // passed.
    if (s.engine == P11SignEngine::kNone) {
        return CKR_MECHANISM_INVALID;
    }
    CK_ULONG macLength = 0;
    rv = CheckSignParameter(s, pMechanism->pParameter, pMechanism->ulParameterLen, &macLength);
    if (rv != CKR_OK) {
        return rv;
    }
    SoftCryptoContext* digest = nullptr;
    SoftCryptoContext* rsa = nullptr;
    if (s.engine == P11SignEngine::kRsa || s.engine == P11SignEngine::kDigestRsa) {
        // Stricter than a check at the operation: an RSA key of the wrong
        // class (a private key given to verify, a public key to sign) is
        // refused here, at init, not when the data comes.
        if (!IsKeyOf(key.o, PrivateSide(kind) ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, CKK_RSA)) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        if (s.engine == P11SignEngine::kDigestRsa) {
            // Digest with RSA starts an unkeyed running digest. Plain RSA makes none, so digest
            // stays null.
            rv = SignContextStart(s, nullptr, 0, &digest);
        }
        // Signing uses the token's private operation by key handle, so only the verifying side
        // needs a software RSA context.
        if (rv == CKR_OK && !PrivateSide(kind)) {
            rv = PublicKeyContext(key.o, &rsa);
        }
    } else {
        // MAC engines take only a generic secret key, and its CKA_VALUE becomes the HMAC or SSL
        // 3.0 MAC key.
        const std::vector<uint8_t>* value = Value(key.o, CKA_VALUE);
        if (!IsKeyOf(key.o, CKO_SECRET_KEY, CKK_GENERIC_SECRET) || value == nullptr) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        rv = SignContextStart(s, value->data(), value->size(), &digest);
    }
    if (rv != CKR_OK) {
        // When PublicKeyContext fails after the digest was made, the digest is released here. rsa
        // is still null on every failing path.
        if (digest != nullptr) {
            SoftCryptoFree(digest);
        }
        return rv;
    }
    // The state now holds both contexts. macLength is fixed here for every later sign or verify
    // call.
    st.active = true;
    st.updated = false;
    st.mechanism = m;
    st.key = hKey;
    st.digest = digest;
    st.rsa = rsa;
    st.macLength = macLength;
    return CKR_OK;
}

bool IsMac(const P11SignMechanism& s) {
    return s.engine == P11SignEngine::kHmac || s.engine == P11SignEngine::kSsl3Mac;
}

// The modulus length k of an RSA key; 0 when the key has no modulus.
CK_ULONG ModulusLength(const P11Object& key) {
    const std::vector<uint8_t>* n = Value(key, CKA_MODULUS);
    return n != nullptr ? static_cast<CK_ULONG>(n->size()) : 0;
}

// The block an RSA signature of the state carries over the last part:
// digest with RSA finishes the running digest first.
CK_RV RsaBlock(P11KeyOperation& st, const P11SignMechanism& s, const uint8_t* data, CK_ULONG length, CK_ULONG k,
               std::vector<uint8_t>* block) {
    // Example: SHA-1 with RSA and k = 128. The running digest is finished over the last part, and
    // its 20 bytes go into a DigestInfo inside a 128-byte type 1 block.
    if (s.engine == P11SignEngine::kDigestRsa) {
        uint8_t digest[20];
        CK_RV rv = SignContextDigest(st.digest, data, length, digest);
        if (rv == CKR_OK) {
            rv = RsaSignatureBlock(st.mechanism, digest, s.hashLength, k, block);
        }
        return rv;
    }
    return RsaSignatureBlock(st.mechanism, data, length, k, block);
}

// The signature or MAC over what the state holds and the last part, into
// `out` (null: the length, with *sizeQuery set). RSA signatures are the
// token's private operation with the key's handle; the token's codes are
// returned unchanged.
CK_RV SignData(P11SessionFrame& f, P11KeyOperation& st, const P11Object& key, const uint8_t* data, CK_ULONG length,
               CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool* sizeQuery) {
    *sizeQuery = false;
    P11SignMechanism s = ClassifySignMechanism(st.mechanism);
    // A MAC's length comes from init. An RSA signature's length is the modulus length, for example
    // 256 bytes for a 2048-bit key.
    CK_ULONG need = IsMac(s) ? st.macLength : ModulusLength(key);
    if (need == 0) {
        return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = CKR_OK;
    // P11OutputLength deals with a null or short output buffer before any digest is finished. On
    // those returns the running context is untouched, so the caller can retry.
    if (P11OutputLength(out, outLength, need, &rv)) {
        *sizeQuery = out == nullptr;
        return rv;
    }
    if (IsMac(s)) {
        const std::vector<uint8_t>* value = Value(key, CKA_VALUE);
        if (value == nullptr) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        uint8_t mac[20];
        // SignContextMac feeds the last part, truncates the MAC to need bytes, and restarts the
        // context.
        rv = SignContextMac(s, st.digest, value->data(), value->size(), data, length, need, mac);
        if (rv == CKR_OK) {
            memcpy(out, mac, need);
            *outLength = need;
        }
        ii_alg::Wipe(mac, sizeof mac);
        return rv;
    }
    std::vector<uint8_t> block;
    rv = RsaBlock(st, s, data, length, need, &block);
    // The check comes after the block is built, so for digest with RSA the running digest has
    // already been finished.
    if (rv == CKR_OK && (st.key & kSessionObjectBit) != 0) {
        rv = CKR_GENERAL_ERROR;  // the token signs only with its own keys
    }
    if (rv == CKR_OK) {
        // n carries the caller's buffer size in and is taken as the signature length when the
        // token succeeds.
        uint32_t n = static_cast<uint32_t>(*outLength);
        uint32_t trv = PKLib_RsaPrivate(f.slot->context, static_cast<uint32_t>(st.key), out, &n, block.data(),
                                        static_cast<uint32_t>(block.size()));
        if (trv != 0) {
            // A nonzero token code is translated by P11SlotResult; success leaves rv at CKR_OK.
            rv = P11SlotResult(f.slot, trv);
        } else {
            *outLength = n;
        }
    }
    if (!block.empty()) {
        ii_alg::Wipe(block.data(), block.size());
    }
    return rv;
}

// An RSA public operation of the state's software context on a k-byte
// signature; a value not below the modulus is no signature.
CK_RV PublicOperation(P11KeyOperation& st, const uint8_t* signature, CK_ULONG k, std::vector<uint8_t>* block) {
    // The output is k zero bytes, matching the context's padding 8. The result therefore fills the
    // whole k-byte block.
    block->assign(k, 0);
    uint32_t n = static_cast<uint32_t>(k);
    uint32_t rv = SoftCryptoEncrypt(st.rsa, block->data(), &n, signature, static_cast<uint32_t>(k), 0);
    if (rv == kSoftRsaOpFailed) {
        return CKR_SIGNATURE_INVALID;
    }
    return rv == kSoftOk ? CKR_OK : rv;
}

// Checks a signature or MAC over what the state holds and the last part.
CK_RV VerifyData(P11KeyOperation& st, const P11Object& key, const uint8_t* data, CK_ULONG length,
                 const uint8_t* signature, CK_ULONG signatureLength) {
    P11SignMechanism s = ClassifySignMechanism(st.mechanism);
    if (IsMac(s)) {
        // The MAC length must match exactly. For a general HMAC, only macLength bytes of the
        // computed MAC are compared.
        if (signatureLength != st.macLength) {
            return CKR_SIGNATURE_LEN_RANGE;
        }
        const std::vector<uint8_t>* value = Value(key, CKA_VALUE);
        if (value == nullptr) {
            return CKR_KEY_TYPE_INCONSISTENT;
        }
        uint8_t mac[20];
        CK_RV rv = SignContextMac(s, st.digest, value->data(), value->size(), data, length, st.macLength, mac);
        // SameBytes takes the same time wherever the bytes differ, so the comparison does not leak
        // how many leading bytes match.
        if (rv == CKR_OK && !SameBytes(mac, signature, st.macLength)) {
            rv = CKR_SIGNATURE_INVALID;
        }
        ii_alg::Wipe(mac, sizeof mac);
        return rv;
    }
    CK_ULONG k = ModulusLength(key);
    if (k == 0) {
        return CKR_FUNCTION_FAILED;
    }
    // An RSA signature must be exactly k bytes; a shorter one is not padded out.
    if (signatureLength != k) {
        return CKR_SIGNATURE_LEN_RANGE;
    }
    std::vector<uint8_t> expected;
    // This builds the block a valid signature must carry. SoftCryptoVerify compares it with the
    // public operation applied to the signature.
    CK_RV rv = RsaBlock(st, s, data, length, k, &expected);
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t v = SoftCryptoVerify(st.rsa, signature, static_cast<uint32_t>(k), expected.data(),
                                  static_cast<uint32_t>(k), 0);
    // Both a mismatch and a failed RSA operation, such as a value not below the modulus, count as
    // an invalid signature.
    if (v == kSoftSignatureMismatch || v == kSoftRsaOpFailed) {
        return CKR_SIGNATURE_INVALID;
    }
    return v == kSoftOk ? CKR_OK : v;
}

// The common start of a call on an active state: the frame, the phase
// check and the key looked up again (a failed lookup ends the state).
struct OperationCall {
    P11SessionFrame f;
    P11KeyOperation* st = nullptr;
    KeyCopy key;
    CK_RV rv = CKR_OK;

    // single tells P11OperationPhase whether this is a one-shot call rather than part of an update
    // sequence.
    OperationCall(CK_SESSION_HANDLE h, Kind kind, bool single) : f(h) {
        rv = f.rv();
        if (rv != CKR_OK) {
            return;
        }
        st = &StateOf(f.session, kind);
        rv = P11OperationPhase(*st, single);
        if (rv != CKR_OK) {
            return;
        }
        // The key is looked up again on every call. A failed lookup ends the state, because
        // kVerify is never kept.
        rv = P11LookupObject(f, st->key, &key.o);
        if (rv != CKR_OK) {
            Conclude(f, *st, P11OperationCall::kVerify, rv, false);
        }
    }
};

CK_RV UpdateOperation(CK_SESSION_HANDLE hSession, Kind kind, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // A null part is accepted only with length 0.
    if (pPart == nullptr && ulPartLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, kind, false);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    P11SignMechanism s = ClassifySignMechanism(c.st->mechanism);
    // Plain RSA has no running digest, so multi-part calls are refused, and that refusal also ends
    // the state.
    CK_RV rv = s.engine == P11SignEngine::kRsa ? CKR_MECHANISM_INVALID
                                                : SignContextUpdate(c.st->digest, pPart, ulPartLen);
    if (rv == CKR_OK) {
        // A successful update marks the state as having taken data.
        c.st->updated = true;
    }
    return Conclude(c.f, *c.st, P11OperationCall::kUpdate, rv, false);
}

}  // namespace

extern "C" {

CK_RV CK_CALL C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitOperation(Kind::kSign, hSession, pMechanism, hKey);
}

CK_RV CK_CALL C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if ((pData == nullptr && ulDataLen != 0) || pulSignatureLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    OperationCall c(hSession, Kind::kSign, true);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    bool sizeQuery = false;
    CK_RV rv = SignData(c.f, *c.st, c.key.o, pData, ulDataLen, pSignature, pulSignatureLen, &sizeQuery);
    // The state stays after a size query or CKR_BUFFER_TOO_SMALL, so the caller can call C_Sign
    // again with a buffer of the right size.
    return Conclude(c.f, *c.st, P11OperationCall::kSingle, rv, sizeQuery);
}

CK_RV CK_CALL C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return UpdateOperation(hSession, Kind::kSign, pPart, ulPartLen);
}

CK_RV CK_CALL C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pulSignatureLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, Kind::kSign, false);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    bool sizeQuery = false;
    // No last part is passed here, so the result covers only what C_SignUpdate fed. With no
    // updates at all, it signs empty data.
    CK_RV rv = SignData(c.f, *c.st, c.key.o, nullptr, 0, pSignature, pulSignatureLen, &sizeQuery);
    return Conclude(c.f, *c.st, P11OperationCall::kFinal, rv, sizeQuery);
}

CK_RV CK_CALL C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitOperation(Kind::kSignRecover, hSession, pMechanism, hKey);
}

CK_RV CK_CALL C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if ((pData == nullptr && ulDataLen != 0) || pulSignatureLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, Kind::kSignRecover, false);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    bool sizeQuery = false;
    CK_RV rv = CKR_MECHANISM_INVALID;
    // Only plain RSA signs with recovery. Any other mechanism returns CKR_MECHANISM_INVALID, which
    // ends the state.
    if (ClassifySignMechanism(c.st->mechanism).engine == P11SignEngine::kRsa) {
        rv = SignData(c.f, *c.st, c.key.o, pData, ulDataLen, pSignature, pulSignatureLen, &sizeQuery);
    }
    return Conclude(c.f, *c.st, P11OperationCall::kSingle, rv, sizeQuery);
}

CK_RV CK_CALL C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitOperation(Kind::kVerify, hSession, pMechanism, hKey);
}

CK_RV CK_CALL C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if ((pData == nullptr && ulDataLen != 0) || pSignature == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, Kind::kVerify, true);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    // Every outcome of a one-shot verification ends the state, whether the signature matches, does
    // not match, or an error occurs.
    CK_RV rv = VerifyData(*c.st, c.key.o, pData, ulDataLen, pSignature, ulSignatureLen);
    return Conclude(c.f, *c.st, P11OperationCall::kVerify, rv, false);
}

CK_RV CK_CALL C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return UpdateOperation(hSession, Kind::kVerify, pPart, ulPartLen);
}

CK_RV CK_CALL C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pSignature == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, Kind::kVerify, false);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    // No last part is passed, so VerifyData covers only the data fed through C_VerifyUpdate.
    CK_RV rv = VerifyData(*c.st, c.key.o, nullptr, 0, pSignature, ulSignatureLen);
    return Conclude(c.f, *c.st, P11OperationCall::kVerify, rv, false);
}

CK_RV CK_CALL C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return InitOperation(Kind::kVerifyRecover, hSession, pMechanism, hKey);
}

CK_RV CK_CALL C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (pSignature == nullptr || pulDataLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    OperationCall c(hSession, Kind::kVerifyRecover, false);
    if (c.rv != CKR_OK) {
        return c.rv;
    }
    P11KeyOperation& st = *c.st;
    CK_RV rv = CKR_OK;
    // The checks chain through rv: a mechanism other than plain RSA, a key with no modulus, and a
    // signature not exactly k bytes long are each reported before any RSA work.
    CK_ULONG k = ModulusLength(c.key.o);
    if (ClassifySignMechanism(st.mechanism).engine != P11SignEngine::kRsa) {
        rv = CKR_MECHANISM_INVALID;
    } else if (k == 0) {
        rv = CKR_FUNCTION_FAILED;
    } else if (ulSignatureLen != k) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    }
    std::vector<uint8_t> block, data;
    if (rv == CKR_OK) {
        // The raw public operation recovers the k-byte block the signer padded.
        rv = PublicOperation(st, pSignature, k, &block);
    }
    if (rv == CKR_OK) {
        // CKM_RSA_X_509 returns the whole block. CKM_RSA_PKCS returns only what follows a valid
        // type 1 padding.
        rv = RsaRecoveredData(st.mechanism, block.data(), k, &data);
    }
    bool sizeQuery = false;
    if (rv == CKR_OK) {
        CK_ULONG need = static_cast<CK_ULONG>(data.size());
        // A size query or a short buffer returns the needed length without copying, and data is
        // wiped below either way.
        if (P11OutputLength(pData, pulDataLen, need, &rv)) {
            sizeQuery = pData == nullptr;
        } else {
            if (need > 0) {
                memcpy(pData, data.data(), need);
            }
            *pulDataLen = need;
        }
    }
    if (!block.empty()) {
        ii_alg::Wipe(block.data(), block.size());
    }
    if (!data.empty()) {
        ii_alg::Wipe(data.data(), data.size());
    }
    // CKR_BUFFER_TOO_SMALL and size queries keep the state, so the recovery can be repeated with a
    // larger buffer.
    return Conclude(c.f, st, P11OperationCall::kSingle, rv, sizeQuery);
}

}  // extern "C"
