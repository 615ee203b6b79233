// The PKCS#10 request builder of the enrolment plug-in (see the header for
// the request's layout). DER pieces come from the system encoder (strings,
// bit strings, PKCS attributes) and from ASN1Encode for every SEQUENCE,
// SET and context tag assembled here.
#include "plugins/enrollment/pkcs10_builder.h"

#include <string.h>

#include <memory>

#include "plugins/framework/asn1_engine.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"

namespace {

static const char kTraceSource[] = "PKCS10Request";

const char kOidCountry[] = "2.5.4.6";
const char kOidEmail[] = "1.2.840.113549.1.9.1";
const char kOidChallengePassword[] = "1.2.840.113549.1.9.7";
const char kOidExchangeKey[] = "1.2.840.113549.1.9.63";
const char kOidRsa[] = "1.2.840.113549.1.1.1";
// The challenge password used when the registry gives no acceptable value.
const char kDefaultChallengePassword[] = "408215";
// Data is hashed in pieces of this many bytes (16384).
const DWORD kHashPiece = 0x4000;
// A fixed buffer size for an SM2 signature, used whenever it exceeds the size the provider
// reports.
const DWORD kSm2SignatureBuffer = 0x4000;

// A new[] buffer and its length, freed on every path.
struct Buffer {
    uint8_t* data = nullptr;
    DWORD length = 0;
    Buffer() = default;
    // Not copyable, because two copies would delete the same array.
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { delete[] data; }
    // Moves ownership to the caller's pointers and empties this buffer, so the destructor then
    // frees nothing.
    void Hand(uint8_t** out, DWORD* outLength) {
        *out = data;
        *outLength = length;
        data = nullptr;
        length = 0;
    }
};

// Clears whichever out pointers are non-null. Public builders call it before their null checks, so
// a failed call never leaves stale output.
void ClearOut(uint8_t** out, DWORD* outLength) {
    if (out) *out = nullptr;
    if (outLength) *outLength = 0;
}

// A view of bytes to concatenate.
struct Piece {
    const uint8_t* data;
    DWORD length;
    Piece(const uint8_t* d, DWORD n) : data(d), length(n) {}
    // Implicit so that a Buffer can appear directly in Wrap's initializer list. The piece only
    // borrows the data, which must outlive the Wrap call.
    Piece(const Buffer& b) : data(b.data), length(b.length) {}  // NOLINT: a buffer is a piece
};

// tag { the concatenation of parts } into a new buffer.
HRESULT Wrap(uint8_t tag, std::initializer_list<Piece> parts, uint8_t** out, DWORD* outLength) {
    uint64_t total = 0;
    for (const Piece& p : parts) total += p.length;
    // Sizes are added in 64 bits and capped at 0x7FFFFFFF so the uint32_t cast below cannot
    // truncate. For example, pieces of 3, 20 and 100 bytes join into 123 content bytes.
    if (total > 0x7FFFFFFF) return E_OUTOFMEMORY;
    // One byte is allocated for empty content so the pointer is non-null; ASN1Encode still
    // receives length 0.
    std::unique_ptr<uint8_t[]> joined(new (std::nothrow) uint8_t[total ? total : 1]);
    if (!joined) return E_OUTOFMEMORY;
    size_t at = 0;
    for (const Piece& p : parts) {
        // Zero-length pieces, such as an empty attributes Buffer, are skipped without touching
        // their null data.
        if (p.length) memcpy(joined.get() + at, p.data, p.length);
        at += p.length;
    }
    uint32_t length = 0;
    // ASN1Encode puts the tag and length around the joined content; the output length is copied
    // out only on success.
    HRESULT hr = ASN1Encode(tag, joined.get(), static_cast<uint32_t>(total), out, &length);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ASN1Encode", "FAILED(hResult)", hr);
        return hr;
    }
    *outLength = length;
    return S_OK;
}

// One RDN: SET { SEQUENCE { OID, value string } }.
HRESULT ComposeSubjectChild(const SubjectPart& part, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    // An empty value fails this RDN, and with it the whole subject.
    if (part.value.empty()) {
        // ASN1Encode refuses a value of length 0.
        PLUGIN_TRACE_FAILURE("empty value", "length == 0", E_FAIL);
        return E_FAIL;
    }
    Buffer value;
    HRESULT hr;
    // Country and email get PrintableString and IA5String; every other attribute type becomes a
    // UTF8String below.
    if (part.oid == kOidCountry || part.oid == kOidEmail) {
        // PrintableString and IA5String: the encoder's Unicode form checks
        // that every character belongs to the string type (and refuses
        // the value with CRYPT_E_INVALID_PRINTABLE_STRING or
        // CRYPT_E_INVALID_IA5_STRING); the bytes it writes are the value's
        // UTF-8 bytes, which are ASCII in any value it accepts.
        CERT_NAME_VALUE nv = {};
        nv.dwValueType = part.oid == kOidCountry ? CERT_RDN_PRINTABLE_STRING : CERT_RDN_IA5_STRING;
        // The byte count of the wide text: a 2-character value is 2 wchar_t, which is 4 bytes on
        // Windows.
        nv.Value.cbData = static_cast<DWORD>(part.value.size() * sizeof(wchar_t));
        nv.Value.pbData = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(part.value.c_str()));
        hr = EncodeObject(&value.length, X509_UNICODE_ANY_STRING, &nv, &value.data);
        if (FAILED(hr)) PLUGIN_TRACE_FAILURE("EncodeObject(X509_UNICODE_ANY_STRING)", "FAILED(hResult)", hr);
    } else {
        // The wide text goes to X509_ANY_STRING as a UTF8String with its byte length; for example,
        // a 3-character value is passed as 6 bytes.
        hr = ComposeAnyString(static_cast<DWORD>(part.value.size() * sizeof(wchar_t)), CERT_RDN_UTF8_STRING,
                              part.value.c_str(), &value.data, &value.length);
    }
    if (FAILED(hr)) return hr;
    Buffer attribute;
    // Builds SEQUENCE { OID, value } through the attribute encoder's path that drops the SET.
    hr = ComposeSpecialAttribute(part.oid.c_str(), value.data, value.length, &attribute.data, &attribute.length);
    if (FAILED(hr)) return hr;
    // Each RDN holds exactly one attribute.
    return Wrap(0x31, {attribute}, out, outLength);
}

HRESULT ComposeSignAlgorithm(const char* signatureOID, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    // With no value, the attribute becomes SEQUENCE { OID, NULL }, the AlgorithmIdentifier of the
    // signature.
    return ComposeSpecialAttribute(signatureOID, nullptr, 0, out, outLength);
}

HRESULT ComposeSignature(const uint8_t* signature, DWORD length, bool isSM2, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    // An RSA signature goes into the bit string as it is. A raw SM2 signature is first DER-encoded
    // by SM2EncodeRawSignature, whose buffer is freed after wrapping.
    if (!isSM2) return ComposeBITString(length, signature, out, outLength);
    uint8_t* der = nullptr;
    uint32_t derLength = 0;
    HRESULT hr = SM2EncodeRawSignature(&derLength, signature, length, &der);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("SM2EncodeRawSignature", "FAILED(hResult)", hr);
        return hr;
    }
    hr = ComposeBITString(derLength, der, out, outLength);
    delete[] der;
    return hr;
}

}  // namespace

HRESULT ComposeAnyString(DWORD length, DWORD valueType, const void* value, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    // Outputs are cleared before the null check, so any non-null one is reset even when the call
    // fails.
    ClearOut(out, outLength);
    if (!out || !outLength) return E_POINTER;
    CERT_NAME_VALUE nv = {};
    nv.dwValueType = valueType;
    nv.Value.cbData = length;
    nv.Value.pbData = static_cast<BYTE*>(const_cast<void*>(value));
    // dwValueType picks the ASN.1 string type; length is in bytes of whatever form value has.
    HRESULT hr = EncodeObject(outLength, X509_ANY_STRING, &nv, out);
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("EncodeObject(X509_ANY_STRING)", "FAILED(hResult)", hr);
    return hr;
}

HRESULT ComposeBITString(DWORD length, const uint8_t* bytes, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    ClearOut(out, outLength);
    if (!out || !outLength) return E_POINTER;
    CRYPT_BIT_BLOB bits = {};
    bits.cbData = length;
    bits.pbData = const_cast<BYTE*>(bytes);
    // Whole bytes only, so the encoded bit string always declares 0 unused bits.
    bits.cUnusedBits = 0;
    HRESULT hr = EncodeObject(outLength, X509_BITS, &bits, out);
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("EncodeObject(X509_BITS)", "FAILED(hResult)", hr);
    return hr;
}

HRESULT ComposeSpecialAttribute(const char* oid, const uint8_t* value, DWORD valueLength, uint8_t** out,
                                DWORD* outLength) {
    TraceHelper trace(__func__);
    ClearOut(out, outLength);
    if (!out || !outLength || !oid) return E_POINTER;
    CRYPT_ATTR_BLOB blob = {valueLength, const_cast<BYTE*>(value)};
    CRYPT_ATTRIBUTE attribute = {};
    attribute.pszObjId = const_cast<LPSTR>(oid);
    // No value gives an attribute with an empty SET, which the branch below turns into NULL; a
    // value gives a SET with exactly one member.
    attribute.cValue = value ? 1 : 0;
    attribute.rgValue = value ? &blob : nullptr;
    Buffer encoded;
    HRESULT hr = EncodeObject(&encoded.length, PKCS_ATTRIBUTE, &attribute, &encoded.data);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("EncodeObject(PKCS_ATTRIBUTE)", "FAILED(hResult)", hr);
        return hr;
    }
    if (!value) {
        // 30 { 06 OID, 31 00 }: the empty SET becomes NULL.
        if (encoded.length < 4 || encoded.data[encoded.length - 2] != 0x31 || encoded.data[encoded.length - 1] != 0) {
            return E_FAIL;
        }
        encoded.data[encoded.length - 2] = 0x05;
        encoded.Hand(out, outLength);
        return S_OK;
    }
    std::unique_ptr<ASN1Node> tree;
    // With a value, the encoding SEQUENCE { OID, SET { value } } is decoded so that the SET can be
    // dropped.
    uint32_t rc = DecodeASN1Memory(encoded.length, &tree, encoded.data);
    // Requires exactly the OID and the SET, and a non-empty SET; only the SET's first member is
    // used.
    if (rc != kAsn1Ok || !tree || tree->children.size() != 2 || tree->children[1]->children.empty()) {
        PLUGIN_TRACE_FAILURE("DecodeASN1Memory", "rc != 0", E_FAIL);
        return rc == kAsn1OutOfMemory ? E_OUTOFMEMORY : E_FAIL;
    }
    const ASN1Node* oidNode = tree->children[0].get();
    const ASN1Node* valueNode = tree->children[1]->children[0].get();
    // Finds an element's start from its content start by stepping back over the length octets and
    // one tag byte. For example, content at offset 10 with one length octet means the element
    // begins at offset 8.
    auto start = [](const ASN1Node* n) { return static_cast<size_t>(n->valueStart) - n->lengthOctets - 1; };
    // The result is SEQUENCE { OID, value }, rebuilt from the original bytes of both elements.
    hr = Wrap(0x30, {Piece(encoded.data + start(oidNode), oidNode->totalSize),
                     Piece(encoded.data + start(valueNode), valueNode->totalSize)},
              out, outLength);
    return hr;
}

HRESULT ComposeSubject(const wchar_t* subjectDN, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    ClearOut(out, outLength);
    if (!out || !outLength) return E_POINTER;
    std::vector<SubjectPart> parts;
    HRESULT hr = ParseSubject(subjectDN, &parts);
    if (FAILED(hr)) return hr;
    std::vector<uint8_t> rdns;
    // Parts are composed from last to first, so the part ParseSubject returned last becomes the
    // first RDN in the encoding.
    for (size_t i = parts.size(); i-- > 0;) {
        Buffer rdn;
        hr = ComposeSubjectChild(parts[i], &rdn.data, &rdn.length);
        if (FAILED(hr)) return hr;
        rdns.insert(rdns.end(), rdn.data, rdn.data + rdn.length);
    }
    uint32_t length = 0;
    // The joined RDN SETs become the Name SEQUENCE.
    hr = ASN1Encode(0x30, rdns.data(), static_cast<uint32_t>(rdns.size()), out, &length);
    if (FAILED(hr)) PLUGIN_TRACE_FAILURE("ASN1Encode", "FAILED(hResult)", hr);
    else *outLength = length;
    return hr;
}

HRESULT ComposeSignPublicKeyData(const char* keyAlgorithmOID, const char* parametersOID, const uint8_t* publicKey,
                                 DWORD publicKeyLength, bool isSM2, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    ClearOut(out, outLength);
    if (!out || !outLength || !keyAlgorithmOID) return E_POINTER;
    Buffer algorithm;
    HRESULT hr;
    if (isSM2) {
        Buffer parameters;
        // For SM2 the curve OID is first encoded as SEQUENCE { OID, NULL } to obtain the OID
        // element's DER.
        hr = ComposeSpecialAttribute(parametersOID ? parametersOID : "", nullptr, 0, &parameters.data,
                                     &parameters.length);
        if (FAILED(hr)) return hr;
        // 30 L { 06 OID, 05 00 } less its first and last two bytes: the 06 element.
        if (parameters.length < 6 || parameters.data[1] >= 0x80) return E_FAIL;
        // An AlgorithmIdentifier SEQUENCE { key OID, curve OID }, with the curve as parameter.
        hr = ComposeSpecialAttribute(keyAlgorithmOID, parameters.data + 2, parameters.length - 4, &algorithm.data,
                                     &algorithm.length);
    } else {
        // RSA gets SEQUENCE { key OID, NULL }.
        hr = ComposeSpecialAttribute(keyAlgorithmOID, nullptr, 0, &algorithm.data, &algorithm.length);
    }
    if (FAILED(hr)) return hr;
    Buffer bits;
    hr = ComposeBITString(publicKeyLength, publicKey, &bits.data, &bits.length);
    if (FAILED(hr)) return hr;
    // SubjectPublicKeyInfo: SEQUENCE { algorithm, BIT STRING key }.
    return Wrap(0x30, {algorithm, bits}, out, outLength);
}

// The authority's short attribute form (no SET of values): kept here only.
HRESULT ComposeAttributes(const uint8_t* exchangeKey, DWORD exchangeKeyLength, uint8_t** out, DWORD* outLength) {
    TraceHelper trace(__func__);
    ClearOut(out, outLength);
    if (!out || !outLength) return E_POINTER;
    // An exchange key is required; ComposeCertRequestInfo calls this only when one is given.
    if (!exchangeKey || exchangeKeyLength == 0) return E_INVALIDARG;
    std::string password = RequestChallengePassword();
    Buffer passwordString, challenge;
    // The password is encoded as a PrintableString. RequestChallengePassword returns only text
    // that passes IsPrintableStringText, or the default.
    HRESULT hr = ComposeAnyString(static_cast<DWORD>(password.size()), CERT_RDN_PRINTABLE_STRING, password.data(),
                                  &passwordString.data, &passwordString.length);
    if (FAILED(hr)) return hr;
    hr = ComposeSpecialAttribute(kOidChallengePassword, passwordString.data, passwordString.length, &challenge.data,
                                 &challenge.length);
    if (FAILED(hr)) return hr;

    Buffer keyString, sequence, outer, keyAttribute;
    // The exchange public key becomes an OCTET STRING inside SEQUENCE { INTEGER 1, OCTET STRING }.
    // That whole sequence then becomes another OCTET STRING, which is the attribute's value.
    hr = ComposeAnyString(exchangeKeyLength, CERT_RDN_OCTET_STRING, exchangeKey, &keyString.data, &keyString.length);
    if (FAILED(hr)) return hr;
    static const uint8_t kVersionOne[] = {0x02, 0x01, 0x01};
    hr = Wrap(0x30, {Piece(kVersionOne, sizeof kVersionOne), keyString}, &sequence.data, &sequence.length);
    if (FAILED(hr)) return hr;
    hr = ComposeAnyString(sequence.length, CERT_RDN_OCTET_STRING, sequence.data, &outer.data, &outer.length);
    if (FAILED(hr)) return hr;
    hr = ComposeSpecialAttribute(kOidExchangeKey, outer.data, outer.length, &keyAttribute.data, &keyAttribute.length);
    if (FAILED(hr)) return hr;
    // The [0] constructed element holds both attributes in order: challenge password first, then
    // exchange key.
    return Wrap(0xA0, {challenge, keyAttribute}, out, outLength);
}

HRESULT ComposeCertRequestInfo(const wchar_t* subjectDN, const char* keyAlgorithmOID, const char* parametersOID,
                               const uint8_t* publicKey, DWORD publicKeyLength, const uint8_t* exchangeKey,
                               DWORD exchangeKeyLength, DWORD attributeForm, bool isSM2, uint8_t** out,
                               DWORD* outLength) {
    TraceHelper trace(__func__);
    (void)attributeForm;  // only the short form is written
    ClearOut(out, outLength);
    if (!out || !outLength) return E_POINTER;
    Buffer subject, keyInfo, attributes;
    // The request version, INTEGER 0.
    static const uint8_t kVersionZero[] = {0x02, 0x01, 0x00};
    HRESULT hr = ComposeSubject(subjectDN, &subject.data, &subject.length);
    if (FAILED(hr)) return hr;
    hr = ComposeSignPublicKeyData(keyAlgorithmOID, parametersOID, publicKey, publicKeyLength, isSM2, &keyInfo.data,
                                  &keyInfo.length);
    if (FAILED(hr)) return hr;
    // Without an exchange key, attributes stays empty and adds no bytes, so the [0] attribute set
    // is absent entirely.
    if (exchangeKey) {
        hr = ComposeAttributes(exchangeKey, exchangeKeyLength, &attributes.data, &attributes.length);
        if (FAILED(hr)) return hr;
    }
    // CertificationRequestInfo: SEQUENCE { version, subject, SubjectPublicKeyInfo, attributes }.
    // This DER is what gets signed.
    return Wrap(0x30, {Piece(kVersionZero, sizeof kVersionZero), subject, keyInfo, attributes}, out, outLength);
}

HRESULT PKCS10CalculateHashandSign(HCRYPTPROV provider, const char* keyAlgorithmOID, const uint8_t* data,
                                   DWORD dataLength, ALG_ID hashAlgorithm, DWORD keySpec, uint8_t** signature,
                                   DWORD* signatureLength) {
    TraceHelper trace(__func__);
    ClearOut(signature, signatureLength);
    // Null data is allowed only with length 0, which hashes nothing.
    if (!signature || !signatureLength || !keyAlgorithmOID || (!data && dataLength)) return E_POINTER;
    // The key OID decides the signature form: the RSA OID reverses the whole signature, and any
    // other OID takes the SM2 path.
    const bool isRSA = strcmp(keyAlgorithmOID, kOidRsa) == 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    Buffer sig;
    HRESULT hr = S_OK;
    DWORD length = 0;
    // The user key handle is only fetched and destroyed, so a missing key of keySpec fails here
    // before any hashing.
    if (!CryptGetUserKey(provider, keySpec, &key)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptGetUserKey", "FALSE", hr);
        goto done;
    }
    if (!CryptCreateHash(provider, hashAlgorithm, 0, 0, &hash)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptCreateHash", "FALSE", hr);
        goto done;
    }
    // Data is hashed in 16384-byte pieces: for example, 40000 bytes go in as 16384, 16384 and
    // 7232.
    for (DWORD at = 0; at < dataLength; at += kHashPiece) {
        DWORD piece = dataLength - at < kHashPiece ? dataLength - at : kHashPiece;
        if (!CryptHashData(hash, data + at, piece, 0)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptHashData", "FALSE", hr);
            goto done;
        }
    }
    // A size query with a null buffer.
    if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &length)) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptSignHashW(size)", "FALSE", hr);
        goto done;
    }
    {
        // SM2 gets at least 0x4000 bytes whatever the query said; RSA gets exactly the queried
        // size. In both cases the buffer is never smaller than the query.
        DWORD bufferLength = isRSA ? length : kSm2SignatureBuffer;
        if (bufferLength < length) bufferLength = length;
        sig.data = new (std::nothrow) uint8_t[bufferLength ? bufferLength : 1]();
        if (!sig.data) {
            hr = E_OUTOFMEMORY;
            goto done;
        }
        length = bufferLength;
        if (!CryptSignHashW(hash, keySpec, nullptr, 0, sig.data, &length)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CryptSignHashW", "FALSE", hr);
            goto done;
        }
        // A reported length above the buffer fails as NTE_BAD_LEN instead of being used as the
        // signature's length.
        if (length > bufferLength) {
            hr = NTE_BAD_LEN;
            PLUGIN_TRACE_FAILURE("CryptSignHashW", "more bytes than the buffer holds", hr);
            goto done;
        }
        sig.length = length;
    }
    if (isRSA) {
        // CryptSignHash writes the RSA signature little-endian; reversing it gives the big-endian
        // order that PKCS#1 uses.
        SwapByteOrder(sig.data, sig.length);
    } else {
        // An SM2 signature must be exactly kSm2RawSignatureLength bytes, which are split into two
        // 32-byte halves below.
        if (sig.length != kSm2RawSignatureLength) {
            // What the DER encoder of the signature would say, before any
            // byte is reversed.
            hr = PLUGIN_E_INVALID_DATA;
            PLUGIN_TRACE_FAILURE("SM2 signature", "length != 64", hr);
            goto done;
        }
        // Each 32-byte half is reversed on its own, so the halves keep their order while each
        // number becomes big-endian.
        SwapByteOrder(sig.data, 32);
        SwapByteOrder(sig.data + 32, 32);
    }
    // Ownership passes only here; earlier failures leave sig to be freed by its destructor.
    sig.Hand(signature, signatureLength);
done:
    if (hash) CryptDestroyHash(hash);
    if (key) CryptDestroyKey(key);
    TraceResult("PKCS10CalculateHashandSign", hr);
    return hr;
}

std::string RequestChallengePassword() {
    TraceHelper trace(__func__);
    // An 80-byte buffer with a size one less keeps a terminating zero even if the stored text
    // fills the room.
    char value[80] = {};
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    // Only REG_SZ values are read. A missing, wrong-typed or too-long value returns an error code,
    // and the default is used.
    LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\HalvoQEV", "CaChallengePassword", RRF_RT_REG_SZ, &type,
                              value, &size);
    if (rc == ERROR_SUCCESS) {
        std::string text(value);
        // Accepted only if it is 1 to 64 characters and a valid PrintableString; anything else
        // falls back to the default.
        if (!text.empty() && text.size() <= 64 && IsPrintableStringText(text)) return text;
    }
    return kDefaultChallengePassword;
}

HRESULT PKCS10RequestBase64(Pkcs10RequestParams* params, const uint8_t* exchangePublicKey) {
    TraceHelper trace(__func__);
    if (!params) return E_POINTER;
    // Outputs are cleared first, so any early return leaves no text.
    params->requestText = nullptr;
    params->requestTextLength = 0;
    if (!params->subjectDN) return E_INVALIDARG;
    if (!params->publicKey || !params->publicKeyOID || !params->signatureOID) return E_POINTER;
    const bool isSM2 = params->isSM2 != 0;
    const uint8_t* publicKey = params->publicKey;
    DWORD publicKeyLength = params->publicKeyLength;
    const uint8_t* exchangeKey = exchangePublicKey;
    // The exchange length counts only when an exchange key is given; without one, no attributes
    // are written.
    DWORD exchangeKeyLength = exchangePublicKey ? params->exchangeKeyLength : 0;
    // Stack space for the converted SM2 keys. They live until the request is built, which covers
    // every compose call that reads them.
    uint8_t point[kSm2PointLength];
    uint8_t caKey[kSm2CaPublicKeyLength];
    HRESULT hr;
    if (isSM2) {
        // The request key blob becomes kSm2PointLength point bytes for the public-key bit string;
        // the exchange blob becomes the CA form for the attribute.
        hr = Sm2BlobToPoint(publicKey, publicKeyLength, point);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("Sm2BlobToPoint", "blob", hr);
            return hr;
        }
        publicKey = point;
        publicKeyLength = kSm2PointLength;
        if (exchangeKey) {
            hr = Sm2BlobToCaPublicKey(exchangeKey, exchangeKeyLength, caKey);
            if (FAILED(hr)) {
                PLUGIN_TRACE_FAILURE("Sm2BlobToCaPublicKey", "blob", hr);
                return hr;
            }
            exchangeKey = caKey;
            exchangeKeyLength = kSm2CaPublicKeyLength;
        }
    }
    // Each intermediate is freed by its Buffer on every return path.
    Buffer info, algorithm, signature, bits, request;
    hr = ComposeCertRequestInfo(params->subjectDN, params->publicKeyOID, params->parametersOID, publicKey,
                                publicKeyLength, exchangeKey, exchangeKeyLength, params->attributeForm, isSM2,
                                &info.data, &info.length);
    if (FAILED(hr)) return hr;
    hr = ComposeSignAlgorithm(params->signatureOID, &algorithm.data, &algorithm.length);
    if (FAILED(hr)) return hr;
    // Signs the DER of the request info with the key of keySpec in params->provider; the key OID
    // picks the RSA or SM2 signature form.
    hr = PKCS10CalculateHashandSign(params->provider, params->publicKeyOID, info.data, info.length,
                                    params->hashAlgorithm, params->keySpec, &signature.data, &signature.length);
    if (FAILED(hr)) return hr;
    hr = ComposeSignature(signature.data, signature.length, isSM2, &bits.data, &bits.length);
    if (FAILED(hr)) return hr;
    // CertificationRequest: SEQUENCE { info, signature algorithm, signature bit string }.
    hr = Wrap(0x30, {info, algorithm, bits}, &request.data, &request.length);
    if (FAILED(hr)) return hr;
    TraceText(kTraceInfo, "PKCS10RequestBase64 - request of %lu bytes", static_cast<unsigned long>(request.length));
    char* base64 = nullptr;
    uint32_t base64Length = 0;
    // The request is first encoded as base64 on one line, then reshaped into requestText by
    // TransformBase64EncodedDatatoHoldCRLFPer64Chars; the one-line text is freed after that.
    hr = Base64EncodeEx(&base64, request.data, request.length, &base64Length, kBase64NoLineBreaks);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("Base64EncodeEx", "FAILED(hResult)", hr);
        return hr;
    }
    uint32_t textLength = 0;
    hr = TransformBase64EncodedDatatoHoldCRLFPer64Chars(base64, base64Length, &params->requestText, &textLength);
    delete[] base64;
    // requestTextLength is set whatever the result.
    params->requestTextLength = textLength;
    return hr;
}
