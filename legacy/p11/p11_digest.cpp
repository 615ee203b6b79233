// Message digests through PKCS#11: MD5 and SHA-1 in software, single-part
// and multi-part. MD2 is listed in the mechanism table but the software
// contexts refuse it.
#define QUESSAR_BUILD
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_module.h"

namespace {

// The ending rules: a single-part call ends the state except after a size
// query or a short buffer; an update on any error but a short buffer; a
// final like a single-part call.
CK_RV EndUnless(SessionRecord* s, CK_RV rv, bool keep) {
    // Whether the state survives depends only on keep; the result code is returned unchanged
    // either way.
    if (!keep) {
        s->digest.End();
    }
    return rv;
}

// Soft crypto codes other than the three listed all become CKR_FUNCTION_FAILED.
CK_RV SoftResult(uint32_t rv) {
    switch (rv) {
        case kSoftOk:
            return CKR_OK;
        case kSoftOutputTooSmall:
            return CKR_BUFFER_TOO_SMALL;
        case kSoftNoMemory:
            return CKR_HOST_MEMORY;
        default:
            return CKR_FUNCTION_FAILED;
    }
}

// The digest of the state's context over the last part (null output: the
// length).
CK_RV Finish(SessionRecord* s, const uint8_t* data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    // The caller's capacity is narrowed to 32 bits, and the soft layer writes back either the
    // length it wrote or the length it needs.
    uint32_t n = static_cast<uint32_t>(*outLength);
    uint32_t rv = SoftCryptoDigest(s->digest.digest, out, &n, data, static_cast<uint32_t>(length), 0);
    // On other errors the caller's length is left as it was.
    if (rv == kSoftOk || rv == kSoftOutputTooSmall) {
        *outLength = n;
    }
    CK_RV result = SoftResult(rv);
    // With a null output a successful length query keeps the state so that the real call can
    // follow. With an output, only CKR_BUFFER_TOO_SMALL keeps it, so the caller can retry with a
    // larger buffer; success and every other error end the operation.
    return EndUnless(s, result, out == nullptr ? result == CKR_OK : result == CKR_BUFFER_TOO_SMALL);
}

}  // namespace

extern "C" {

CK_RV CK_CALL C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pMechanism == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    // A mechanism missing from the table is refused before the active check, so an unknown type
    // reports CKR_MECHANISM_INVALID even while a digest is running.
    if (FindP11Mechanism(m) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    P11KeyOperation& st = f.session->digest;
    if (st.active) {
        return CKR_OPERATION_ACTIVE;
    }
    // Table mechanisms that are not digests, such as the ciphers and HMACs, are refused here; MD2
    // falls through with algorithm 0.
    uint32_t algorithm = 0;
    if (m == CKM_MD5) {
        algorithm = kSoftAlgMd5;
    } else if (m == CKM_SHA_1) {
        algorithm = kSoftAlgSha1;
    } else if (m != CKM_MD2) {
        return CKR_MECHANISM_INVALID;
    }
    // The digests take no parameter.
    if (pMechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (m == CKM_MD2) {
        return CKR_GENERAL_ERROR;  // the software contexts refuse MD2
    }
    SoftCryptoContext* ctx = nullptr;
    if (SoftCryptoCreate(&ctx) != kSoftOk) {
        return CKR_HOST_MEMORY;
    }
    // A context that fails to initialise is freed here; after success it belongs to the session
    // state.
    if (SoftCryptoInit(ctx, algorithm, 0, 0, 0) != kSoftOk) {
        SoftCryptoFree(ctx);
        return CKR_GENERAL_ERROR;
    }
    st.digest = ctx;
    st.mechanism = m;
    st.updated = false;
    // active is set last, so an early return leaves no half-made operation behind.
    st.active = true;
    return CKR_OK;
}

CK_RV CK_CALL C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pData == nullptr || pulDigestLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SessionRecord* s = f.session;
    // The phase check's error goes back to the caller without ending the state.
    CK_RV rv = P11OperationPhase(s->digest, true);
    if (rv != CKR_OK) {
        return rv;
    }
    return Finish(s, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV CK_CALL C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // A null part is accepted only with a zero length.
    if (pPart == nullptr && ulPartLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SessionRecord* s = f.session;
    if (!s->digest.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    uint32_t unused = 0;
    CK_RV rv = SoftResult(
        SoftCryptoDigest(s->digest.digest, nullptr, &unused, pPart, static_cast<uint32_t>(ulPartLen), kSoftMoreData));
    if (rv != CKR_OK) {
        // Any failed update ends the operation, so the caller must initialise it again.
        return EndUnless(s, rv, false);
    }
    // updated records that a multi-part digest has begun.
    s->digest.updated = true;
    return CKR_OK;
}

CK_RV CK_CALL C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pulDigestLen == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SessionRecord* s = f.session;
    CK_RV rv = P11OperationPhase(s->digest, false);
    if (rv != CKR_OK) {
        return rv;
    }
    // The final hashes no further data; a null pDigest is the length query, as described in
    // Finish.
    return Finish(s, nullptr, 0, pDigest, pulDigestLen);
}

}  // extern "C"
