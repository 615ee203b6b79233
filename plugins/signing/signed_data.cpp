// PKCS#7 signed data of the signing plug-in: the certificate's provider
// hashes and signs, the signature goes into a SignedData with one signer,
// its certificate and no attributes, and the ContentInfo leaves as base64
// text without line breaks. RSA through the certificate's own private key;
// SM2 through a token provider's key container, under the SM2 object
// identifiers.
//
// Every piece is built in a byte vector; the framework's ASN1Encode writes
// each tag and length. Nothing partial leaves a function: the outputs are
// set only once everything has been built.
#include "plugins/signing/signed_data.h"

#include <string.h>

#include <new>
#include <vector>

#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/signing/cert_discovery.h"

namespace {

const char kTraceSource[] = "SignedData";

typedef std::vector<uint8_t> Bytes;

// The provider's hash is fed at most this many bytes per call.
const DWORD kSm2HashPiece = 16384;
// The raw SM2 signature: r and s, 32 bytes each, as the halves are split after signing.
const DWORD kSm2SignatureLength = 64;

// One hash id with the digest and signature object identifiers the signer info names for it.
struct AlgorithmIdentifierRow {
    ALG_ID hashAlg;
    const char* digestOid;
    const char* signatureOid;
};

// For SHA-1 the signer info names rsaEncryption; for the other hashes the
// combined signature algorithm.
const AlgorithmIdentifierRow AlgorithmIdentifierTable[] = {
    {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
    {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
    {kCalgSm3, SIGNED_DATA_OID_SM3, SIGNED_DATA_OID_SM2_SIGN},
};

// tag, length and value appended to *out. An empty value is written as the
// two bytes tag 00 (ASN1Encode writes only non-empty values).
HRESULT AppendTlv(uint8_t tag, const uint8_t* value, size_t length, Bytes* out) {
    if (length == 0) {
        out->push_back(tag);
        out->push_back(0);
        return S_OK;
    }
    // ASN1Encode takes a 32-bit length, so a longer value is refused as a memory shortage before
    // the cast could cut it.
    if (length > UINT32_MAX) {
        return E_OUTOFMEMORY;
    }
    uint8_t* tlv = nullptr;
    uint32_t tlvLength = 0;
    HRESULT hr = ASN1Encode(tag, value, static_cast<uint32_t>(length), &tlv, &tlvLength);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ASN1Encode", "FAILED(hResult)", hr);
        return hr;
    }
    // The framework's encoding is copied to the end of *out and then freed, so *out alone holds
    // the result.
    out->insert(out->end(), tlv, tlv + tlvLength);
    delete[] tlv;
    return S_OK;
}

// An empty vector goes through the two-byte branch above, whatever data() returns.
HRESULT AppendTlv(uint8_t tag, const Bytes& value, Bytes* out) {
    return AppendTlv(tag, value.data(), value.size(), out);
}

// The content octets of an OBJECT IDENTIFIER from its dotted text: at
// least two arcs, the first 0 to 2, the second below 40 unless the first
// is 2, every arc a decimal number of at most 32 bits.
HRESULT OidContent(const char* oid, Bytes* out) {
    // A null or empty text is refused before any parsing.
    if (oid == nullptr || *oid == 0) {
        return E_INVALIDARG;
    }
    std::vector<uint64_t> arcs;
    const char* p = oid;
    for (;;) {
        // Every arc must start with a digit, so a leading dot, a doubled dot ("1..2") and a
        // trailing dot ("1.2.") are all refused here.
        if (*p < '0' || *p > '9') {
            return E_INVALIDARG;
        }
        uint64_t arc = 0;
        while (*p >= '0' && *p <= '9') {
            arc = arc * 10 + static_cast<uint64_t>(*p - '0');
            // The check is made after each digit, so an arc never gets near the 64-bit limit.
            // "4294967296" is refused at its last digit.
            if (arc > UINT32_MAX) {
                return E_INVALIDARG;
            }
            ++p;
        }
        arcs.push_back(arc);
        if (*p == 0) {
            break;
        }
        if (*p != '.') {
            return E_INVALIDARG;
        }
        ++p;
    }
    // Example: "1.40" is refused because the second arc is 40 under a first arc of 1, while
    // "2.999" is allowed.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return E_INVALIDARG;
    }
    out->clear();
    for (size_t i = 1; i < arcs.size(); ++i) {
        // The first two arcs share one number, arcs[0] * 40 + arcs[1]. For "1.2.840.113549.2.5"
        // that is 1 * 40 + 2 = 42, the byte 2A.
        uint64_t value = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        uint8_t groups[10];
        size_t n = 0;
        // Base-128 groups are collected least significant first and written in reverse, with the
        // high bit on every group but the last. For example 840 = 6 * 128 + 72 gives 86 48, and
        // 113549 gives 86 F7 0D, so "1.2.840.113549.2.5" encodes as 2A 86 48 86 F7 0D 02 05.
        do {
            groups[n++] = static_cast<uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        while (n > 1) {
            out->push_back(static_cast<uint8_t>(groups[--n] | 0x80));
        }
        out->push_back(groups[0]);
    }
    return S_OK;
}

HRESULT AppendOid(const char* oid, Bytes* out) {
    Bytes content;
    HRESULT hr = OidContent(oid, &content);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("OidContent", "not a dotted object identifier", hr);
        return hr;
    }
    // The OBJECT IDENTIFIER tag around the encoded content.
    return AppendTlv(0x06, content, out);
}

// SEQUENCE { OBJECT IDENTIFIER oid, NULL } appended to *out.
HRESULT AppendAlgorithmIdentifier(const char* oid, Bytes* out) {
    Bytes inner;
    HRESULT hr = AppendOid(oid, &inner);
    if (FAILED(hr)) {
        return hr;
    }
    // The NULL parameters (05 00) follow every object identifier here, the SM2 ones included.
    inner.push_back(0x05);
    inner.push_back(0x00);
    return AppendTlv(0x30, inner, out);
}

// The SignerInfo of one signer without attributes: version 1,
// issuerAndSerialNumber (the serial given least significant byte first,
// as CryptoAPI keeps it), the two algorithm identifiers and the encrypted
// digest TLV as given.
HRESULT BuildSignerInfo(const uint8_t* issuer, size_t issuerLength, const uint8_t* serial, size_t serialLength,
                        const char* digestOid, const char* signatureOid, const uint8_t* encryptedDigest,
                        size_t encryptedDigestLength, Bytes* out) {
    // Each empty input is refused before anything is encoded.
    if (issuer == nullptr || issuerLength == 0 || serial == nullptr || serialLength == 0 ||
        encryptedDigest == nullptr || encryptedDigestLength == 0) {
        PLUGIN_TRACE_FAILURE("SignerInfo", "an empty issuer, serial or encrypted digest", E_INVALIDARG);
        return E_INVALIDARG;
    }
    Bytes serialContent(serial, serial + serialLength);
    // CERT_INFO's serial bytes 34 12 become the INTEGER content 12 34 for serial 0x1234.
    SwapByteOrder(serialContent.data(), static_cast<uint32_t>(serialContent.size()));
    // The issuer blob is copied as it is, already an encoded Name. The serial INTEGER follows it,
    // and both are then wrapped in a SEQUENCE.
    Bytes issuerAndSerial(issuer, issuer + issuerLength);
    HRESULT hr = AppendTlv(0x02, serialContent, &issuerAndSerial);
    // INTEGER 1, the SignerInfo version.
    Bytes body = {0x02, 0x01, 0x01};
    if (SUCCEEDED(hr)) hr = AppendTlv(0x30, issuerAndSerial, &body);
    if (SUCCEEDED(hr)) hr = AppendAlgorithmIdentifier(digestOid, &body);
    if (SUCCEEDED(hr)) hr = AppendAlgorithmIdentifier(signatureOid, &body);
    if (FAILED(hr)) {
        return hr;
    }
    // Appended without any change, so the caller must pass a complete TLV, not bare signature
    // bytes.
    body.insert(body.end(), encryptedDigest, encryptedDigest + encryptedDigestLength);
    return AppendTlv(0x30, body, out);
}

// The ContentInfo of a SignedData for cert, base64 as flags say, into a
// new BSTR. dataOid and signedOid are the content types (PKCS#7 or SM2);
// encryptedDigest is the whole encryptedDigest TLV.
HRESULT Encapsulate(PCCERT_CONTEXT cert, const char* signedOid, const char* dataOid, const char* digestOid,
                    const char* signatureOid, const uint8_t* data, DWORD dataLength, const uint8_t* encryptedDigest,
                    size_t encryptedDigestLength, bool withContent, uint32_t base64Flags, BSTR* text, DWORD* chars) {
    if (text == nullptr || chars == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    *chars = 0;
    // The certificate must have its encoding and its parsed fields; data may be null only with a
    // zero length.
    if (cert == nullptr || cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0 || cert->pCertInfo == nullptr ||
        (data == nullptr && dataLength != 0)) {
        PLUGIN_TRACE_FAILURE("Arguments", "no certificate, or no data for a length", E_INVALIDARG);
        return E_INVALIDARG;
    }
    try {
        // 1. digestAlgorithms.
        Bytes digestAlgorithm;
        // digestAlgorithms is a SET holding this one identifier.
        HRESULT hr = AppendAlgorithmIdentifier(digestOid, &digestAlgorithm);
        Bytes digestAlgorithms;
        if (SUCCEEDED(hr)) hr = AppendTlv(0x31, digestAlgorithm, &digestAlgorithms);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("digestAlgorithms", "FAILED(hResult)", hr);
            return hr;
        }
        // 2. The inner contentInfo, with the data only when asked for.
        Bytes contentBody;
        hr = AppendOid(dataOid, &contentBody);
        // Without the content, the inner contentInfo holds only its type, and the signature stays
        // detached from the data.
        if (SUCCEEDED(hr) && withContent) {
            Bytes octets;
            hr = AppendTlv(0x04, data, dataLength, &octets);
            if (SUCCEEDED(hr)) hr = AppendTlv(0xA0, octets, &contentBody);
        }
        Bytes contentInfo;
        if (SUCCEEDED(hr)) hr = AppendTlv(0x30, contentBody, &contentInfo);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("contentInfo", "FAILED(hResult)", hr);
            return hr;
        }
        // 3. certificates [0] IMPLICIT: the signer's certificate as stored.
        Bytes certificates;
        // The certificate's whole encoding becomes the content of the [0] tag.
        hr = AppendTlv(0xA0, cert->pbCertEncoded, cert->cbCertEncoded, &certificates);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("certificates", "FAILED(hResult)", hr);
            return hr;
        }
        // 4. signerInfos.
        const CERT_INFO* info = cert->pCertInfo;
        Bytes signerInfo;
        // The signer is identified by the certificate's own issuer and serial.
        hr = BuildSignerInfo(info->Issuer.pbData, info->Issuer.cbData, info->SerialNumber.pbData,
                             info->SerialNumber.cbData, digestOid, signatureOid, encryptedDigest,
                             encryptedDigestLength, &signerInfo);
        Bytes signerInfos;
        if (SUCCEEDED(hr)) hr = AppendTlv(0x31, signerInfo, &signerInfos);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("signerInfos", "FAILED(hResult)", hr);
            return hr;
        }
        // 5. SignedData.
        Bytes signedBody = {0x02, 0x01, 0x01};
        // SignedData order: version, digestAlgorithms, contentInfo, certificates, signerInfos. No
        // CRLs are written.
        for (const Bytes* piece : {&digestAlgorithms, &contentInfo, &certificates, &signerInfos}) {
            signedBody.insert(signedBody.end(), piece->begin(), piece->end());
        }
        Bytes signedData;
        hr = AppendTlv(0x30, signedBody, &signedData);
        // 6. The outer ContentInfo.
        Bytes outerBody;
        if (SUCCEEDED(hr)) hr = AppendOid(signedOid, &outerBody);
        if (SUCCEEDED(hr)) hr = AppendTlv(0xA0, signedData, &outerBody);
        Bytes outer;
        if (SUCCEEDED(hr)) hr = AppendTlv(0x30, outerBody, &outer);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("ContentInfo", "FAILED(hResult)", hr);
            return hr;
        }
        // Base64 grows data by about a third, so capping the input at half of 32 bits keeps the
        // encoded length within a uint32_t.
        if (outer.size() > UINT32_MAX / 2) {
            PLUGIN_TRACE_FAILURE("Base64EncodeEx", "signed data too long", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        // 7. base64.
        char* base64 = nullptr;
        uint32_t base64Length = 0;
        hr = Base64EncodeEx(&base64, outer.data(), static_cast<uint32_t>(outer.size()), &base64Length, base64Flags);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("Base64EncodeEx", "FAILED(hResult)", hr);
            return hr;
        }
        // SysAllocStringLen with no source gives base64Length characters plus a terminator, filled
        // below.
        BSTR result = SysAllocStringLen(nullptr, base64Length);
        if (result == nullptr) {
            delete[] base64;
            PLUGIN_TRACE_FAILURE("SysAllocStringLen", "result == NULL", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < base64Length; ++i) {
            // The unsigned char cast keeps each byte from being sign-extended when it is widened.
            result[i] = static_cast<unsigned char>(base64[i]);
        }
        delete[] base64;
        *text = result;
        *chars = base64Length;
        return S_OK;
    } catch (const std::bad_alloc&) {
        PLUGIN_TRACE_FAILURE("Encapsulate", "no memory", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
}

// The provider's signature of hash into a new buffer: first the length,
// then the bytes.
HRESULT SignHash(HCRYPTHASH hash, DWORD keySpec, uint8_t** signature, DWORD* signatureLength) {
    DWORD length = 0;
    // The first call only asks for the signature's length; nothing is written.
    if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptSignHashW", "length", hr);
        return hr;
    }
    if (length == 0) {
        PLUGIN_TRACE_FAILURE("CryptSignHashW", "length == 0", E_FAIL);
        return E_FAIL;
    }
    // Zero-filled, so bytes the provider does not write are defined.
    uint8_t* buffer = new (std::nothrow) uint8_t[length]();
    if (buffer == nullptr) {
        PLUGIN_TRACE_FAILURE("new", "buffer == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    const DWORD room = length;
    if (!CryptSignHashW(hash, keySpec, nullptr, 0, buffer, &length)) {
        HRESULT hr = PluginLastErrorResult();
        delete[] buffer;
        PLUGIN_TRACE_FAILURE("CryptSignHashW", "signature", hr);
        return hr;
    }
    // The bytes are swapped in place afterwards: a length beyond the
    // buffer would have them read and written past it.
    if (length > room) {
        delete[] buffer;
        PLUGIN_TRACE_FAILURE("CryptSignHashW", "more bytes than the buffer holds", NTE_BAD_LEN);
        return NTE_BAD_LEN;
    }
    *signature = buffer;
    *signatureLength = length;
    return S_OK;
}

// An encoding handed to the caller: a new[] copy in *der (the caller frees
// it with delete[]) and its length; E_OUTOFMEMORY, outputs untouched, when
// memory is short.
HRESULT HandOutEncoding(const Bytes& out, uint8_t** der, DWORD* length) {
    // The caller's buffer is separate from the vector, which dies on return.
    uint8_t* buffer = new (std::nothrow) uint8_t[out.size()];
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    memcpy(buffer, out.data(), out.size());
    *der = buffer;
    *length = static_cast<DWORD>(out.size());
    return S_OK;
}

}  // namespace

// Linear search of the table; the first matching hash id wins. Either output may be null. Example:
// CALG_SHA_256 gives "2.16.840.1.101.3.4.2.1" and "1.2.840.113549.1.1.11".
bool GetAlgorithmIdentifiers(ALG_ID hashAlg, const char** digestOid, const char** signatureOid) {
    for (const AlgorithmIdentifierRow& row : AlgorithmIdentifierTable) {
        if (row.hashAlg == hashAlg) {
            if (digestOid != nullptr) *digestOid = row.digestOid;
            if (signatureOid != nullptr) *signatureOid = row.signatureOid;
            return true;
        }
    }
    return false;
}

// ---- RSA ----

HRESULT CalculateHashandSign(PCCERT_CONTEXT cert, const uint8_t* data, DWORD length, ALG_ID hashAlg,
                             uint8_t** signature, DWORD* signatureLength) {
    TraceHelper trace(__func__);
    // Missing outputs are reported before anything is written to them.
    if (signature == nullptr || signatureLength == nullptr) {
        return E_POINTER;
    }
    *signature = nullptr;
    *signatureLength = 0;
    if (cert == nullptr || (data == nullptr && length != 0)) {
        PLUGIN_TRACE_FAILURE("Arguments", "no certificate, or no data for a length", E_INVALIDARG);
        return E_INVALIDARG;
    }
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    BOOL callerFree = FALSE;
    // The certificate's own private key; its provider creates the hash and signs.
    if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &prov, &keySpec, &callerFree)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptAcquireCertificatePrivateKey", "FALSE", hr);
        return hr;
    }
    HCRYPTHASH hash = 0;
    HRESULT hr = S_OK;
    uint8_t* buffer = nullptr;
    DWORD bufferLength = 0;
    // Each step runs only after the previous one succeeded, and the first failure's error is the
    // result.
    if (!CryptCreateHash(prov, hashAlg, 0, 0, &hash)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptCreateHash", "FALSE", hr);
    } else if (!CryptHashData(hash, data, length, 0)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptHashData", "FALSE", hr);
    } else {
        hr = SignHash(hash, keySpec, &buffer, &bufferLength);
    }
    // The hash is destroyed before its provider is released, and the provider is released only
    // when the caller must free it.
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    if (callerFree) {
        CryptReleaseContext(prov, 0);
    }
    // buffer is set only when SignHash succeeded, so a failure leaves nothing to free.
    if (FAILED(hr)) {
        return hr;
    }
    // CryptoAPI gives the signature least significant byte first.
    SwapByteOrder(buffer, bufferLength);
    *signature = buffer;
    *signatureLength = bufferLength;
    // The signature bytes are now most significant first, the order PKCS#7 carries.
    TraceStep(__func__, "signed");
    return S_OK;
}

HRESULT EncapsulatePKCS7(PCCERT_CONTEXT cert, const char* digestOid, const char* signatureOid, const uint8_t* data,
                         DWORD dataLength, const uint8_t* signature, DWORD signatureLength, bool withContent,
                         uint32_t base64Flags, BSTR* text, DWORD* chars) {
    TraceHelper trace(__func__);
    // The outputs are cleared even when the arguments are refused.
    if (text != nullptr) *text = nullptr;
    if (chars != nullptr) *chars = 0;
    if (signature == nullptr || signatureLength == 0) {
        PLUGIN_TRACE_FAILURE("Arguments", "no signature", E_INVALIDARG);
        return E_INVALIDARG;
    }
    try {
        Bytes encryptedDigest;
        // The raw signature becomes the OCTET STRING TLV that Encapsulate appends as the encrypted
        // digest.
        HRESULT hr = AppendTlv(0x04, signature, signatureLength, &encryptedDigest);
        if (FAILED(hr)) {
            return hr;
        }
        // The PKCS#7 content types; Encapsulate makes every other check.
        return Encapsulate(cert, SIGNED_DATA_OID_PKCS7_SIGNED, SIGNED_DATA_OID_PKCS7_DATA, digestOid, signatureOid,
                           data, dataLength, encryptedDigest.data(), encryptedDigest.size(), withContent, base64Flags,
                           text, chars);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SignBinaryData(const uint8_t* data, DWORD length, PCCERT_CONTEXT cert, ALG_ID hashAlg, bool withContent,
                       BSTR* text) {
    TraceHelper trace(__func__);
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    const char* digestOid = nullptr;
    const char* signatureOid = nullptr;
    // An ALG_ID with no row in the table is refused before the key is touched.
    if (!GetAlgorithmIdentifiers(hashAlg, &digestOid, &signatureOid)) {
        PLUGIN_TRACE_FAILURE("GetAlgorithmIdentifiers", "no entry for the hash id", NTE_BAD_ALGID);
        return NTE_BAD_ALGID;
    }
    uint8_t* signature = nullptr;
    DWORD signatureLength = 0;
    HRESULT hr = CalculateHashandSign(cert, data, length, hashAlg, &signature, &signatureLength);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CalculateHashandSign", "FAILED(hResult)", hr);
        return hr;
    }
    DWORD chars = 0;
    // The character count is not used; only the BSTR leaves, base64 without line breaks.
    hr = EncapsulatePKCS7(cert, digestOid, signatureOid, data, length, signature, signatureLength, withContent,
                          kBase64NoLineBreaks, text, &chars);
    // The signature buffer is freed whatever the encapsulation gave.
    delete[] signature;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("EncapsulatePKCS7", "FAILED(hResult)", hr);
    }
    return hr;
}

// ---- SM2 ----

HRESULT SM2CalculateHashandSignbyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT record, const uint8_t* data,
                                                  DWORD length, uint8_t** signature, DWORD* signatureLength) {
    TraceHelper trace(__func__);
    if (signature == nullptr || signatureLength == nullptr) {
        return E_POINTER;
    }
    *signature = nullptr;
    *signatureLength = 0;
    // Both names must be terminated within kUnregisteredNameUnits units before they are handed to
    // CryptAcquireContextW.
    if (record == nullptr || (data == nullptr && length != 0) ||
        wcsnlen(record->wszContainerName, kUnregisteredNameUnits) >= kUnregisteredNameUnits ||
        wcsnlen(record->wszCSPName, kUnregisteredNameUnits) >= kUnregisteredNameUnits) {
        PLUGIN_TRACE_FAILURE("Arguments", "no record, an unterminated name, or no data for a length", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // When the container cannot be opened, creating the hash fails next
    // and that step's error is the result.
    HCRYPTPROV prov = 0;
    // The record's container is opened through its named provider, as type PROV_RSA_FULL, with
    // flags 0, so no new container is created.
    if (!CryptAcquireContextW(&prov, record->wszContainerName, record->wszCSPName, PROV_RSA_FULL, 0)) {
        PLUGIN_TRACE_FAILURE("CryptAcquireContextW", "FALSE", PluginLastErrorResult());
        prov = 0;
    }
    HCRYPTHASH hash = 0;
    HRESULT hr = S_OK;
    uint8_t* buffer = nullptr;
    DWORD bufferLength = 0;
    if (!CryptCreateHash(prov, kCalgSm3, 0, 0, &hash)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptCreateHash", "FALSE", hr);
        // A zero handle keeps the cleanup below from destroying a hash that was never made.
        hash = 0;
    }
    // The data goes in slices of at most kSm2HashPiece bytes: 40000 bytes go as 16384, 16384 and
    // 7232. A zero length makes no CryptHashData call and signs the hash of nothing.
    for (DWORD done = 0; SUCCEEDED(hr) && done < length;) {
        const DWORD piece = length - done < kSm2HashPiece ? length - done : kSm2HashPiece;
        if (!CryptHashData(hash, data + done, piece, 0)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptHashData", "FALSE", hr);
            break;
        }
        if (TraceOn(kTraceInfo)) {
            TraceText(kTraceInfo, "%s - CryptHashData: %lu bytes", __func__, static_cast<unsigned long>(piece));
        }
        done += piece;
    }
    // The value is read even when tracing is off, and any failure in reading it stops the
    // signature.
    if (SUCCEEDED(hr)) {
        DWORD hashLength = 0;
        if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &hashLength, 0)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptGetHashParam", "HP_HASHVAL length", hr);
        } else if (hashLength == 0) {
            hr = E_FAIL;
            PLUGIN_TRACE_FAILURE("CryptGetHashParam", "HP_HASHVAL length == 0", hr);
        } else {
            // The value is only traced, as hexadecimal text.
            const DWORD room = hashLength;
            uint8_t* value = new (std::nothrow) uint8_t[room];
            if (value == nullptr) {
                hr = E_OUTOFMEMORY;
                PLUGIN_TRACE_FAILURE("new", "value == NULL", hr);
            } else if (!CryptGetHashParam(hash, HP_HASHVAL, value, &hashLength, 0)) {
                hr = PluginLastErrorResult();
                PLUGIN_TRACE_FAILURE("CryptGetHashParam", "HP_HASHVAL", hr);
            } else if (hashLength > room) {
                hr = NTE_BAD_LEN;
                PLUGIN_TRACE_FAILURE("CryptGetHashParam", "more bytes than the buffer holds", hr);
            } else if (TraceOn(kTraceInfo)) {
                // In the order the provider gives it (a digest has no
                // least significant byte first).
                wchar_t* hex = nullptr;
                if (SUCCEEDED(ConvertBinaryDataToString(hashLength, value, 0, &hex))) {
                    // Each wide character is cast to one byte, and the text stops at
                    // kTraceRecordMax characters, so the buffer is always terminated.
                    char narrow[kTraceRecordMax + 1];
                    size_t n = 0;
                    for (const wchar_t* p = hex; *p != 0 && n < kTraceRecordMax; ++p) {
                        narrow[n++] = static_cast<char>(*p);
                    }
                    narrow[n] = 0;
                    TraceText(kTraceInfo, "%s - HP_HASHVAL: %s", __func__, narrow);
                    delete[] hex;
                }
            }
            delete[] value;
        }
    }
    if (SUCCEEDED(hr)) {
        // The key spec stored in the record chooses the container's key.
        hr = SignHash(hash, record->dwKeySpec, &buffer, &bufferLength);
    }
    // Only exactly 64 bytes are accepted; any other length is freed and reported as invalid data.
    if (SUCCEEDED(hr) && bufferLength != kSm2SignatureLength) {
        hr = PLUGIN_E_INVALID_DATA;
        PLUGIN_TRACE_FAILURE("CryptSignHashW", "signature length != 64", hr);
        delete[] buffer;
        buffer = nullptr;
    }
    // Hash before provider, the same order as in the RSA path.
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    if (prov != 0) {
        CryptReleaseContext(prov, 0);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // r and s each come least significant byte first.
    SwapByteOrder(buffer, kSm2SignatureLength / 2);
    SwapByteOrder(buffer + kSm2SignatureLength / 2, kSm2SignatureLength / 2);
    *signature = buffer;
    *signatureLength = kSm2SignatureLength;
    TraceStep(__func__, "signed");
    return S_OK;
}

HRESULT SM2EncodeOID(const char* oid, uint8_t** der, DWORD* length) {
    TraceHelper trace(__func__);
    if (der == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *der = nullptr;
    *length = 0;
    try {
        Bytes out;
        // An AlgorithmIdentifier with NULL parameters, the same form the signed data uses.
        HRESULT hr = AppendAlgorithmIdentifier(oid, &out);
        if (FAILED(hr)) {
            return hr;
        }
        // The encoding leaves as a new[] copy; a failed parse leaves both outputs null.
        return HandOutEncoding(out, der, length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SM2EncodeSignerInfo(const uint8_t* issuer, DWORD issuerLength, const uint8_t* serial, DWORD serialLength,
                            const char* digestOid, const char* signatureOid, const uint8_t* encryptedDigest,
                            DWORD encryptedDigestLength, uint8_t** der, DWORD* length) {
    TraceHelper trace(__func__);
    if (der == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *der = nullptr;
    *length = 0;
    try {
        Bytes out;
        // The same SignerInfo that Encapsulate builds, but handed out on its own; the serial is
        // again given least significant byte first.
        HRESULT hr = BuildSignerInfo(issuer, issuerLength, serial, serialLength, digestOid, signatureOid,
                                     encryptedDigest, encryptedDigestLength, &out);
        if (FAILED(hr)) {
            return hr;
        }
        return HandOutEncoding(out, der, length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT SM2EncapsulatePKCS7(PCCERT_CONTEXT cert, const char* digestOid, const char* signatureOid,
                            const uint8_t* data, DWORD dataLength, const uint8_t* encryptedDigest,
                            DWORD encryptedDigestLength, bool withContent, uint32_t base64Flags, BSTR* text,
                            DWORD* chars) {
    TraceHelper trace(__func__);
    // Unlike EncapsulatePKCS7, this takes the encrypted digest as a complete TLV and wraps nothing
    // itself.
    return Encapsulate(cert, SIGNED_DATA_OID_SM2_SIGNED, SIGNED_DATA_OID_SM2_DATA, digestOid, signatureOid, data,
                       dataLength, encryptedDigest, encryptedDigestLength, withContent, base64Flags, text, chars);
}

HRESULT SM2SignBinaryDatabyUnregisteredCert(PCUNREGISTERED_CERT_CONTEXT record, const uint8_t* data, DWORD length,
                                            bool withContent, const char* signatureOid, BSTR* text) {
    TraceHelper trace(__func__);
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    // The record must carry a certificate, which goes into the signed data.
    if (record == nullptr || record->pCertContext == nullptr) {
        PLUGIN_TRACE_FAILURE("Arguments", "no record or no certificate", E_INVALIDARG);
        return E_INVALIDARG;
    }
    uint8_t* raw = nullptr;
    DWORD rawLength = 0;
    HRESULT hr = SM2CalculateHashandSignbyUnregisteredCert(record, data, length, &raw, &rawLength);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("SM2CalculateHashandSignbyUnregisteredCert", "FAILED(hResult)", hr);
        return hr;
    }
    uint8_t* sequence = nullptr;
    uint32_t sequenceLength = 0;
    // The 64 raw bytes become the encoded SEQUENCE of r and s.
    hr = SM2EncodeRawSignature(&sequenceLength, raw, rawLength, &sequence);
    // Each intermediate buffer is freed as soon as the next one has been made from it.
    delete[] raw;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("SM2EncodeRawSignature", "FAILED(hResult)", hr);
        return hr;
    }
    // The encrypted digest is the OCTET STRING holding SEQUENCE { r, s }.
    uint8_t* encryptedDigest = nullptr;
    uint32_t encryptedDigestLength = 0;
    hr = ASN1Encode(0x04, sequence, sequenceLength, &encryptedDigest, &encryptedDigestLength);
    delete[] sequence;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ASN1Encode", "encryptedDigest", hr);
        return hr;
    }
    DWORD chars = 0;
    // The digest identifier is always SM3, and the signature identifier is the caller's.
    hr = SM2EncapsulatePKCS7(record->pCertContext, SIGNED_DATA_OID_SM3, signatureOid, data, length, encryptedDigest,
                             encryptedDigestLength, withContent, kBase64NoLineBreaks, text, &chars);
    delete[] encryptedDigest;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("SM2EncapsulatePKCS7", "FAILED(hResult)", hr);
    }
    return hr;
}
