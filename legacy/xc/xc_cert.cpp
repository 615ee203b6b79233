// The XC API's certificates of a container: written with the attributes
// that PKCS#11 clients search by, read back whole.
#include <string.h>

#include <vector>

#include "legacy/services/csp_services.h"
#include "legacy/xc/xc_container.h"
#include "legacy/xc/xc_rsa.h"
#include "legacy/xc/xc_rsa_blob.h"

namespace {

CK_BBOOL gTrue = CK_TRUE;
CK_BBOOL gFalse = CK_FALSE;

// Set when this process wrote a certificate onto a token that held none:
// the next write may add a second one (on Vista and later), once; any
// other write clears it. Only a write that succeeded sets or uses it, so
// the second certificate is the one directly after this process's first.
// Read and written under the XC mutex.
uint32_t gSecondCertificateAllowed = 0;

// The certificate count rule: the first certificate of a token, or the
// one directly after this process's first on Vista and later. *first says
// which, for the allowance once the write succeeded.
uint32_t CertificateCountRule(CK_SESSION_HANDLE session, bool* first) {
    CK_ULONG count = 0;
    if (XcCountCertificates(session, &count) != CKR_OK) {
        return kXcTokenHasCertificate;
    }
    *first = count == 0;
    if (count == 0 || (gSecondCertificateAllowed != 0 && IsVistaOrLater() != 0)) {
        return kXcOk;
    }
    return kXcTokenHasCertificate;
}

uint32_t Write(const XcContainerRef& ref, const uint8_t* der, uint32_t length, uint32_t keySpec,
               const XcCertInfo& info) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    uint8_t spec = static_cast<uint8_t>(keySpec);
    CK_ATTRIBUTE search[] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)), XcAttr(CKA_CERTIFICATE_TYPE, &type, sizeof(type)),
                             XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength), XcAttr(kXcKeySpecAttribute, &spec, 1)};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    if (XcFindObjects(ref.session, search, 4, found, 2, &count) != CKR_OK) {
        return kXcWriteCertFailed;
    }
    if (count == 1 && Xc().p11->C_DestroyObject(ref.session, found[0]) != CKR_OK) {
        return kXcWriteCertFailed;
    }
    char id[kXcContainerNameSize + 1];
    memcpy(id, ref.entry->name, ref.nameLength);
    id[ref.nameLength] = static_cast<char>('0' + keySpec);
    CK_ATTRIBUTE attrs[] = {
        XcAttr(CKA_CLASS, &cls, sizeof(cls)),
        XcAttr(CKA_CERTIFICATE_TYPE, &type, sizeof(type)),
        XcAttr(CKA_ID, id, ref.nameLength + 1),
        XcAttr(CKA_SERIAL_NUMBER, info.serial, info.serialLength),
        XcAttr(CKA_SUBJECT, info.subject, info.subjectLength),
        XcAttr(CKA_ISSUER, info.issuer, info.issuerLength),
        XcAttr(CKA_TOKEN, &gTrue, 1),
        XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength),
        XcAttr(CKA_VALUE, der, length),
        XcAttr(kXcKeySpecAttribute, &spec, 1),
        XcAttr(CKA_PRIVATE, &gFalse, 1),
    };
    CK_OBJECT_HANDLE object = 0;
    CK_RV rv = Xc().p11->C_CreateObject(ref.session, attrs, sizeof(attrs) / sizeof(attrs[0]), &object);
    if (rv != CKR_OK) {
        XcLog(1, "XC_WriteCert: C_CreateObject 0x%lx", static_cast<unsigned long>(rv));
        return kXcWriteCertFailed;
    }
    return kXcOk;
}

}  // namespace

extern "C" {

XcError XC_API XC_WriteCert(XcContainerHandle container, const uint8_t* der, uint32_t length, uint32_t keySpec) {
    if ((keySpec != kXcKeySpecExchange && keySpec != kXcKeySpecSignature) || der == nullptr) {
        return kXcBadArgument;
    }
    if (length == 0 || length > kXcCertMax) {
        return kXcBadDataLength;
    }
    XcContainerCall call(container);
    uint32_t rv = call.LogInNoPrompt();
    if (rv != kXcOk) {
        return rv;
    }
    const XcContainerRef& ref = call.ref;
    bool first = false;
    rv = CertificateCountRule(ref.session, &first);
    if (rv != kXcOk) {
        return rv;
    }
    XcCertInfo info;
    if (XcParseCertificate(der, length, &info) == 0) {
        return kXcBadCertificate;
    }
    if (info.selfNamed != 0) {
        XcLog(1, "XC_WriteCert: a self-signed certificate is refused");
        return kXcWriteCertFailed;
    }
    rv = Write(ref, der, length, keySpec, info);
    if (rv == kXcOk) {
        gSecondCertificateAllowed = first ? 1 : 0;
    }
    return rv;
}

XcError XC_API XC_ReadCert(XcContainerHandle container, uint8_t* out, uint32_t* length, uint32_t kind) {
    if (length == nullptr || kind < 1 || kind > 3) {
        return kXcBadArgument;
    }
    XcContainerCall call(container);
    if (call.rv() != kXcOk) {
        // A container or key missing once the mutex is held: 26.
        return call.locked() ? static_cast<uint32_t>(kXcBadHandle) : call.rv();
    }
    const XcContainerRef& ref = call.ref;
    CK_OBJECT_HANDLE cert = 0;
    CK_ULONG count = 0;
    if (FindContainerObject(&cert, &count, ref.session, ref.entry->name, kXcObjectCertificate, kind) != kXcOk) {
        return kXcNoCertificate;
    }
    CK_ATTRIBUTE a = XcAttr(CKA_VALUE, nullptr, 0);
    CK_RV rv = Xc().p11->C_GetAttributeValue(ref.session, cert, &a, 1);
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kXcCertMax) {
        return kXcFailed;
    }
    uint32_t size = static_cast<uint32_t>(a.ulValueLen);
    uint32_t room = *length;
    *length = size;
    if (out == nullptr) {
        return size == 0 ? kXcFailed : kXcOk;
    }
    if (room < size) {
        return kXcBufferTooSmall;
    }
    std::vector<uint8_t> value(size);
    a.pValue = value.data();
    if (size > 0 && Xc().p11->C_GetAttributeValue(ref.session, cert, &a, 1) != CKR_OK) {
        return kXcFailed;
    }
    if (a.ulValueLen != size) {
        return kXcFailed;
    }
    memcpy(out, value.data(), size);
    return kXcOk;
}

}  // extern "C"
