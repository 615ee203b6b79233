// The plug-in's key forms that need no provider (key_blob.h).
#include "plugins/enrollment/key_blob.h"

#include <string.h>

#include "libs/base/bytes.h"
#include "plugins/framework/asn1_engine.h"
#include "plugins/framework/plugin_trace.h"

static const char kTraceSource[] = "ImportEncryptCert";

namespace {

// The CryptoAPI key blob values of a PRIVATEKEYBLOB.
enum : uint32_t {
    kPrivateKeyBlob = 7,     // PRIVATEKEYBLOB
    kBlobVersion = 2,        // CUR_BLOB_VERSION
    kCalgRsaKeyx = 0xA400,   // CALG_RSA_KEYX
};

}  // namespace

void PutBlobHeader(uint8_t* p, uint8_t type, uint16_t reserved, uint32_t algorithm) {
    p[0] = type;
    p[1] = kBlobVersion;
    p[2] = static_cast<uint8_t>(reserved);
    p[3] = static_cast<uint8_t>(reserved >> 8);
    ii_base::StoreLe32(p + 4, algorithm);
}

HRESULT getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(const uint8_t* der, size_t length, long keyLength,
                                                KeyBytes* blob) {
    TraceHelper trace(__func__);
    if (!blob) return E_POINTER;
    blob->Clear();
    if (!der || length == 0 || length > 0xFFFFFFFFu) return E_INVALIDARG;
    PrivateKeyFields fields;
    const uint32_t rc = DecodePrivateKey(der, static_cast<uint32_t>(length), &fields);
    if (rc != kAsn1Ok) {
        PLUGIN_TRACE_FAILURE("DecodePrivateKey", "rc != 0", static_cast<HRESULT>(rc));
        return static_cast<HRESULT>(rc);
    }
    if (keyLength <= 0 || keyLength % 16 != 0 || keyLength > 16384) {
        PLUGIN_TRACE_FAILURE("keyLength", "not a key length", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    const uint32_t half = static_cast<uint32_t>(keyLength) / 16;
    typedef PrivateKeyFields F;
    const uint32_t* len = fields.length;
    // The modulus sets the key length. The other numbers are as long as
    // their values: a private exponent, an exponent or the coefficient
    // whose top byte is zero (about one key in 64 has one) is one byte or
    // more shorter and is zero-extended at its high end.
    const F::Index order[] = {F::kModulus, F::kPrime1, F::kPrime2, F::kExponent1, F::kExponent2, F::kCoefficient,
                              F::kPrivateExponent};
    const uint32_t room[] = {2 * half, half, half, half, half, half, 2 * half};
    bool fits = len[F::kModulus] == 2 * half;
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i) {
        fits = fits && len[order[i]] > 0 && len[order[i]] <= room[i];
    }
    if (!fits) {
        PLUGIN_TRACE_FAILURE("DecodePrivateKey", "field lengths differ from the key length", kEnvelopeFormatError);
        return kEnvelopeFormatError;
    }
    if (!blob->Resize(20 + 9 * static_cast<size_t>(half))) return E_OUTOFMEMORY;
    uint8_t* const p = blob->data();
    PutBlobHeader(p, kPrivateKeyBlob, 0, kCalgRsaKeyx);
    ii_base::StoreLe32(p + 8, 0x32415352);  // "RSA2"
    ii_base::StoreLe32(p + 12, static_cast<uint32_t>(keyLength));
    ii_base::StoreLe32(p + 16, 65537);
    // Each field is little-endian already; a short one keeps its zero
    // high bytes from the allocation.
    uint8_t* out = p + 20;
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
        memcpy(out, fields.field[order[i]], len[order[i]]);
        out += room[i];
    }
    return S_OK;
}

namespace {

// C1 (64 bytes), then the rest after C1 with its first `first` bytes moved
// to the end: both reorderings swap two blocks behind C1.
HRESULT SwapAfterC1(const uint8_t* cipher, size_t n, size_t first, std::vector<uint8_t>* out) {
    if (!out) return E_POINTER;
    out->clear();
    if (!cipher || n < kSm2CipherMinimum) return E_INVALIDARG;
    out->reserve(n);
    out->insert(out->end(), cipher, cipher + 64);
    out->insert(out->end(), cipher + 64 + first, cipher + n);
    out->insert(out->end(), cipher + 64, cipher + 64 + first);
    return S_OK;
}

}  // namespace

HRESULT ConvertC1C3C2ToC1C2C3(const uint8_t* cipher, size_t n, std::vector<uint8_t>* out) {
    return SwapAfterC1(cipher, n, 32, out);  // C3 goes behind C2
}

HRESULT ConvertC1C2C3ToC1C3C2(const uint8_t* cipher, size_t n, std::vector<uint8_t>* out) {
    return SwapAfterC1(cipher, n, n >= kSm2CipherMinimum ? n - 96 : 0, out);  // C2 goes behind C3
}
