// The XC API's RSA key pairs: generation and import into a container,
// the public key read back, and signing, verifying, encrypting and
// decrypting with the pair through the module.
#include "legacy/xc/xc_rsa.h"

#include <string.h>

#include <vector>

#include "legacy/xc/xc_container.h"
#include "legacy/xc/xc_rsa_blob.h"

namespace {

// Type ranges of XC_GenRSAKey: a type from kTypeLongKeyFirst to kTypeLongKeyLast asks for a
// 2048-bit pair, and any other type must stay at or below kTypeShortKeyLast and gives 1024 bits;
// the key spec is the low byte in both cases.
const uint32_t kTypeLongKeyFirst = 0x8000000, kTypeLongKeyLast = 0x8FFFFFF, kTypeShortKeyLast = 0xFFFFFF;
// Output room of signing and decrypting: 256 bytes hold the output of a 2048-bit key, the largest
// size XC_GenRSAKey makes.
const uint32_t kScratch = 256;

// The CK_TRUE that every template below points to; one object serves all of them, since the
// templates only take its address.
CK_BBOOL gTrue = CK_TRUE;

// CKA_ID of a container's objects: the name and the key spec's digit.
struct ObjectId {
    // Not zero-terminated: the name's nameLength bytes plus one digit, so nameLength must not
    // exceed kXcContainerNameSize.
    char bytes[kXcContainerNameSize + 1];
    size_t length;
    ObjectId(const XcContainerRef& ref, uint32_t keySpec) {
        memcpy(bytes, ref.entry->name, ref.nameLength);
        // The key spec becomes one character: name "c1" with key spec 2 gives the 3-byte id "c12";
        // it is a digit only while the key spec stays below 10.
        bytes[ref.nameLength] = static_cast<char>('0' + keySpec);
        length = ref.nameLength + 1;
    }
};

// Wiped on every way out.
struct Scratch {
    uint8_t bytes[kScratch];
    Scratch() { memset(bytes, 0, sizeof(bytes)); }
    // SecureZeroMemory, unlike memset, is not removed as a dead store, so a signature or a
    // decrypted text does not outlive the call on the stack.
    ~Scratch() { SecureZeroMemory(bytes, sizeof(bytes)); }
};

// An RSA call resolved under the mutex: the container, the key spec of
// the flags' low byte and the key's size.
struct RsaCall {
    XcContainerRef ref;
    // The flags' low byte; bits is the size that every length rule of the calls is derived from
    // (bits / 8 bytes).
    uint32_t keySpec = 0;
    uint32_t bits = 0;
};

// The size of a key object from its modulus; 0 when it cannot be read.
uint32_t KeyBits(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    // A zero handle is what FindKeyPair leaves when the key was not found, so no attribute read is
    // attempted.
    if (key == 0) {
        return 0;
    }
    uint8_t modulus[kXcRsaPartMax];
    // Read straight into a buffer of the largest part size; a length above it is refused below
    // rather than used.
    CK_ATTRIBUTE a = XcAttr(CKA_MODULUS, modulus, sizeof(modulus));
    if (Xc().p11->C_GetAttributeValue(session, key, &a, 1) != CKR_OK || a.ulValueLen > sizeof(modulus)) {
        return 0;
    }
    return XcRsaBitsOfModulusLength(static_cast<uint32_t>(a.ulValueLen));
}

uint32_t Resolve(const XcContainerCall& entry, uint32_t flags, RsaCall* call) {
    // A failed handle lookup passes its own code unchanged, before anything in the flags is looked
    // at.
    if (entry.rv() != kXcOk) {
        return entry.rv();
    }
    call->ref = entry.ref;
    call->keySpec = flags & 0xFF;
    // The size is first taken from GetRsaKeyBits by container name; only when that fails is the
    // pair searched and its modulus measured, the public key preferred.
    if (GetRsaKeyBits(call->ref.position, call->ref.entry->name, call->keySpec, &call->bits) != kXcOk) {
        // A pair found through the certificate's modulus has another label.
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        FindKeyPair(&pubKey, &priKey, call->ref.session, call->ref.entry->name, call->keySpec);
        call->bits = KeyBits(call->ref.session, pubKey != 0 ? pubKey : priKey);
    }
    // Any size below 96 bits, including the 0 of an unreadable or absent key, counts as no key.
    return call->bits >= 96 ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(kXcRsaKeyMissing);
}

// The login of signing and decrypting: VERIFY_WHEN_RSASIGN forces a new
// verification unless the key's verify-once flag spares this one.
uint32_t SignLogin(const XcContainerRef& ref) {
    XcKeyState& key = Xc().keys[ref.position];
    uint32_t force = Xc().settings.verifyWhenRsaSign != 0 ? 1 : 0;
    // The verify-once flag spares exactly one call: it is cleared here, so the next signing with
    // VERIFY_WHEN_RSASIGN on forces the verification again.
    if (key.verifyOnce != 0) {
        force = 0;
        key.verifyOnce = 0;
    }
    return EnsureUserLogin(ref.position, ref.session, force);
}

// The key of the call's pair an operation uses: 0 and *key, or 40 when
// the container has none.
uint32_t PairKey(const RsaCall& call, bool privateKey, CK_OBJECT_HANDLE* key) {
    CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
    // FindKeyPair's own result is not used: only the handle matters, and a zero handle gives
    // kXcRsaKeyMissing.
    FindKeyPair(&pubKey, &priKey, call.ref.session, call.ref.entry->name, call.keySpec);
    *key = privateKey ? priKey : pubKey;
    return *key != 0 ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(kXcRsaKeyMissing);
}

// Signing or decrypting: the login (SignLogin), the private key, and the
// module's Init and single-part call into the scratch buffer (*n bytes).
// 0, the login's or PairKey's result, or the module's (*failed).
uint32_t RunPrivate(const RsaCall& call, bool sign, CK_MECHANISM_TYPE mechanism, const uint8_t* data,
                    uint32_t length, Scratch* out, CK_ULONG* n, CK_RV* failed) {
    *failed = CKR_OK;
    CK_OBJECT_HANDLE key = 0;
    // *failed stays CKR_OK when the login or the key lookup fails, so callers can tell such a
    // result from a module failure.
    uint32_t rv = SignLogin(call.ref);
    if (rv == kXcOk) {
        rv = PairKey(call, true, &key);
    }
    if (rv != kXcOk) {
        return rv;
    }
    CK_FUNCTION_LIST* f = Xc().p11;
    CK_MECHANISM m = {mechanism, nullptr, 0};
    *n = kScratch;
    // The single-part call is made only after a successful Init; a failed Init goes out in *failed
    // and as the result.
    CK_RV p = sign ? f->C_SignInit(call.ref.session, &m, key) : f->C_DecryptInit(call.ref.session, &m, key);
    if (p == CKR_OK) {
        p = sign ? f->C_Sign(call.ref.session, const_cast<uint8_t*>(data), length, out->bytes, n)
                 : f->C_Decrypt(call.ref.session, const_cast<uint8_t*>(data), length, out->bytes, n);
    }
    *failed = p;
    // A module failure is returned as the module's own code, which can coincide with an XC code;
    // callers look at *failed to tell them apart.
    return p == CKR_OK ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(p);
}

uint32_t ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, uint32_t max,
                   std::vector<uint8_t>* out) {
    // The first call, with no buffer, asks only for the value's length.
    CK_ATTRIBUTE a = XcAttr(type, nullptr, 0);
    CK_RV rv = Xc().p11->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) {
        return static_cast<uint32_t>(rv);
    }
    // An unavailable length or one above max gives kXcFailed without a second read; max bounds the
    // allocation, such as kXcCertMax for a certificate.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > max) {
        return kXcFailed;
    }
    out->assign(a.ulValueLen, 0);
    // An empty value is a valid result: the vector stays empty and the second read is skipped.
    a.pValue = out->empty() ? nullptr : out->data();
    rv = out->empty() ? CKR_OK : Xc().p11->C_GetAttributeValue(session, object, &a, 1);
    if (rv != CKR_OK) {
        return static_cast<uint32_t>(rv);
    }
    // The second read may report fewer bytes than the first; the vector is cut to that length.
    out->resize(a.ulValueLen);
    return kXcOk;
}

// The output-buffer rule: null asks the length, a short buffer gives 14;
// *length holds the length needed either way.
uint32_t PutBytes(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t* length) {
    // The caller's room is saved before *length is overwritten with the size needed: room 100 for
    // a 128-byte value sets *length to 128 and gives kXcBufferTooSmall, with nothing copied.
    uint32_t room = *length;
    *length = size;
    if (out == nullptr) {
        return kXcOk;
    }
    if (room < size) {
        return kXcBufferTooSmall;
    }
    if (size > 0) {
        memcpy(out, data, size);
    }
    return kXcOk;
}

uint32_t DestroyKeySpecObjects(const XcContainerRef& ref, uint32_t keySpec) {
    uint8_t spec = static_cast<uint8_t>(keySpec);
    // Every token object with the container's label and this key spec, whatever its class.
    CK_ATTRIBUTE search[] = {XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength), XcAttr(CKA_TOKEN, &gTrue, 1),
                             XcAttr(kXcKeySpecAttribute, &spec, 1)};
    CK_OBJECT_HANDLE found[kXcSearchMax];
    CK_ULONG count = 0;
    // At most kXcSearchMax objects are found and removed in one call.
    if (XcFindObjects(ref.session, search, 3, found, kXcSearchMax, &count) != CKR_OK) {
        return kXcFailed;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        // The first failed destroy ends the loop; objects destroyed before it stay gone.
        if (Xc().p11->C_DestroyObject(ref.session, found[i]) != CKR_OK) {
            return kXcFailed;
        }
    }
    return kXcOk;
}

uint32_t Generate(const XcContainerRef& ref, uint32_t keySpec, uint32_t bits) {
    ObjectId id(ref, keySpec);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_ULONG modulusBits = bits;
    // Public exponent 3, big-endian in three bytes.
    const uint8_t exponent[] = {0, 0, 3};
    uint8_t spec = static_cast<uint8_t>(keySpec);
    bool exchange = keySpec == kXcKeySpecExchange;
    // The last entry of each template, CKA_ENCRYPT and CKA_DECRYPT, is passed only for an exchange
    // pair: the counts below cut it off for a signature pair, so new entries must go before it.
    CK_ATTRIBUTE pub[] = {
        XcAttr(CKA_CLASS, &pubClass, sizeof(pubClass)),
        XcAttr(CKA_KEY_TYPE, &type, sizeof(type)),
        XcAttr(CKA_ID, id.bytes, id.length),
        XcAttr(CKA_TOKEN, &gTrue, 1),
        XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength),
        XcAttr(CKA_WRAP, &gTrue, 1),
        XcAttr(CKA_VERIFY, &gTrue, 1),
        XcAttr(CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)),
        XcAttr(CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)),
        XcAttr(kXcKeySpecAttribute, &spec, 1),
        XcAttr(CKA_ENCRYPT, &gTrue, 1),
    };
    CK_ATTRIBUTE pri[] = {
        XcAttr(CKA_CLASS, &priClass, sizeof(priClass)),
        XcAttr(CKA_PRIVATE, &gTrue, 1),
        XcAttr(CKA_KEY_TYPE, &type, sizeof(type)),
        XcAttr(CKA_TOKEN, &gTrue, 1),
        XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength),
        XcAttr(CKA_ID, id.bytes, id.length),
        XcAttr(CKA_SENSITIVE, &gTrue, 1),
        XcAttr(CKA_SIGN, &gTrue, 1),
        XcAttr(kXcKeySpecAttribute, &spec, 1),
        XcAttr(CKA_DECRYPT, &gTrue, 1),
    };
    // No CKA_MODULUS in the template: the modulus is what the generation
    // makes, read back from the key object when it is needed.
    CK_ULONG pubCount = exchange ? 11 : 10, priCount = exchange ? 10 : 9;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
    // The new handles are not kept; later calls find the pair again by its label or by the
    // certificate's modulus.
    CK_RV rv = Xc().p11->C_GenerateKeyPair(ref.session, &mechanism, pub, pubCount, pri, priCount, &pubKey, &priKey);
    // Any module failure is logged with its code and answered as kXcFailed.
    if (rv != CKR_OK) {
        XcLog(1, "XC_GenRSAKey: C_GenerateKeyPair 0x%lx", static_cast<unsigned long>(rv));
        return kXcFailed;
    }
    return kXcOk;
}

// The decoded blobs of an import, checked before anything on the token
// changes. Holds key material: wiped when it goes.
struct Import {
    XcRsaPublicKey pub;
    // pub is only reset, not wiped, since it holds public values; pri and the aligned CRT parts
    // are wiped in the destructor.
    XcRsaPrivateKey pri;
    bool hasPublic = false, hasPrivate = false;
    // The five CRT parts in the order of the private template, each right-aligned to half the
    // modulus length.
    uint8_t crt[5][kXcRsaPartMax / 2];
    uint32_t half = 0;
    Import() { memset(crt, 0, sizeof(crt)); }
    ~Import() {
        XcWipeRsaPrivateKey(&pri);
        SecureZeroMemory(crt, sizeof(crt));
    }
};

uint32_t DecodeImport(const uint8_t* publicBlob, uint32_t publicLength, const uint8_t* privateBlob,
                      uint32_t privateLength, Import* im) {
    // Both parts are reset first, so an Import decoded a second time keeps nothing of the first
    // decode.
    memset(&im->pub, 0, sizeof(im->pub));
    XcWipeRsaPrivateKey(&im->pri);
    // Each blob is optional: a null pointer or a zero length skips it. With neither, the import
    // holds nothing, and XC_WriteRSAKey then only removes the old pair.
    if (publicBlob != nullptr && publicLength != 0) {
        if (XcDecodeRsaPublicBlob(publicBlob, publicLength, &im->pub) == 0) {
            return kXcBadPublicBlob;
        }
        // XcRsaImportRule decides from modulus and exponent whether the key may be imported; its
        // refusal code goes back unchanged.
        uint32_t rv = XcRsaImportRule(im->pub.modulus, im->pub.exponent);
        if (rv != kXcOk) {
            return rv;
        }
        im->hasPublic = true;
    }
    if (privateBlob != nullptr && privateLength != 0) {
        if (XcDecodeRsaPrivateBlob(privateBlob, privateLength, &im->pri) == 0) {
            return kXcBadPrivateBlob;
        }
        uint32_t rv = XcRsaImportRule(im->pri.modulus, im->pri.publicExponent);
        if (rv != kXcOk) {
            return rv;
        }
        // When both blobs are given they must share one modulus, byte for byte, or the private
        // blob is refused.
        if (im->hasPublic && (im->pub.modulus.length != im->pri.modulus.length ||
                              memcmp(im->pub.modulus.bytes, im->pri.modulus.bytes, im->pri.modulus.length) != 0)) {
            return kXcBadPrivateBlob;
        }
        // A 1024-bit key's 128-byte modulus gives half = 64: each prime, each exponent and the
        // coefficient is placed into 64 bytes.
        im->half = im->pri.modulus.length / 2;
        const XcRsaInteger* parts[] = {&im->pri.prime1, &im->pri.prime2, &im->pri.exponent1, &im->pri.exponent2,
                                       &im->pri.coefficient};
        for (int i = 0; i < 5; ++i) {
            // A part XcRightAlign cannot place into half bytes refuses the whole private blob.
            if (XcRightAlign(*parts[i], im->crt[i], im->half) == 0) {
                return kXcBadPrivateBlob;
            }
        }
        im->hasPrivate = true;
    }
    return kXcOk;
}

uint32_t WriteImport(const XcContainerRef& ref, uint32_t keySpec, const Import& im) {
    ObjectId id(ref, keySpec);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    uint8_t spec = static_cast<uint8_t>(keySpec);
    bool exchange = keySpec == kXcKeySpecExchange;
    CK_OBJECT_HANDLE pubKey = 0;
    // The public key is created first, so its handle is known if the private key then fails.
    if (im.hasPublic) {
        CK_ATTRIBUTE pub[] = {
            XcAttr(CKA_CLASS, &pubClass, sizeof(pubClass)),
            XcAttr(CKA_KEY_TYPE, &type, sizeof(type)),
            XcAttr(CKA_ID, id.bytes, id.length),
            XcAttr(CKA_TOKEN, &gTrue, 1),
            XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength),
            XcAttr(CKA_WRAP, &gTrue, 1),
            XcAttr(CKA_MODULUS, im.pub.modulus.bytes, im.pub.modulus.length),
            XcAttr(CKA_PUBLIC_EXPONENT, im.pub.exponent.bytes, im.pub.exponent.length),
            XcAttr(CKA_VERIFY, &gTrue, 1),
            XcAttr(kXcKeySpecAttribute, &spec, 1),
            XcAttr(CKA_ENCRYPT, &gTrue, 1),
        };
        // 11 entries with CKA_ENCRYPT for an exchange pair, 10 without it for a signature pair.
        CK_RV rv = Xc().p11->C_CreateObject(ref.session, pub, exchange ? 11 : 10, &pubKey);
        if (rv != CKR_OK) {
            XcLog(1, "XC_WriteRSAKey: public key 0x%lx", static_cast<unsigned long>(rv));
            // The module code is translated through XcMapCreateResult; nothing was created yet, so
            // nothing is undone.
            return XcMapCreateResult(rv);
        }
    }
    if (im.hasPrivate) {
        CK_ATTRIBUTE pri[] = {
            XcAttr(CKA_CLASS, &priClass, sizeof(priClass)),
            XcAttr(CKA_PRIVATE, &gTrue, 1),
            XcAttr(CKA_KEY_TYPE, &type, sizeof(type)),
            XcAttr(CKA_TOKEN, &gTrue, 1),
            XcAttr(CKA_LABEL, ref.entry->name, ref.nameLength),
            XcAttr(CKA_ID, id.bytes, id.length),
            XcAttr(CKA_SENSITIVE, &gTrue, 1),
            XcAttr(CKA_SIGN, &gTrue, 1),
            XcAttr(CKA_PRIME_1, im.crt[0], im.half),
            XcAttr(CKA_PRIME_2, im.crt[1], im.half),
            XcAttr(CKA_EXPONENT_1, im.crt[2], im.half),
            XcAttr(CKA_EXPONENT_2, im.crt[3], im.half),
            XcAttr(CKA_COEFFICIENT, im.crt[4], im.half),
            XcAttr(CKA_MODULUS, im.pri.modulus.bytes, im.pri.modulus.length),
            XcAttr(CKA_PRIVATE_EXPONENT, nullptr, 0),
            XcAttr(CKA_PUBLIC_EXPONENT, im.pri.publicExponent.bytes, im.pri.publicExponent.length),
            XcAttr(kXcKeySpecAttribute, &spec, 1),
            XcAttr(CKA_DECRYPT, &gTrue, 1),
        };
        CK_OBJECT_HANDLE priKey = 0;
        // 18 entries with the trailing CKA_DECRYPT for an exchange pair, 17 without it.
        CK_RV rv = Xc().p11->C_CreateObject(ref.session, pri, exchange ? 18 : 17, &priKey);
        if (rv != CKR_OK) {
            XcLog(1, "XC_WriteRSAKey: private key 0x%lx", static_cast<unsigned long>(rv));
            // No half pair stays behind.
            if (pubKey != 0) {
                // Only a public key created by this call is removed; with no public blob pubKey is
                // 0 and nothing is destroyed.
                Xc().p11->C_DestroyObject(ref.session, pubKey);
            }
            return XcMapCreateResult(rv);
        }
    }
    return kXcOk;
}

}  // namespace

// Both handles start at 0 and a key that is not found keeps 0, so callers judge each key by its
// handle.
uint32_t FindKeyPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, CK_SESSION_HANDLE session,
                     const char* name, uint32_t keySpec) {
    *publicKey = 0;
    *privateKey = 0;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE record = 0;
    CK_OBJECT_HANDLE cert = 0;
    // A pair made here has no certificate until one is written, and the
    // request for that certificate is signed with the pair itself: without
    // a certificate the pair is the one labelled name, as with the setting
    // off.
    if (Xc().settings.findRsaKeyByModulus == 0 ||
        FindContainerObject(&record, &count, session, name, kXcObjectNamedData, 0) == kXcContainerExists ||
        FindContainerObject(&cert, &count, session, name, kXcObjectCertificate, keySpec) != kXcOk) {
        // The label path always answers kXcOk, found or not; callers check the handles.
        FindContainerObject(publicKey, &count, session, name, kXcObjectPublicKey, keySpec);
        FindContainerObject(privateKey, &count, session, name, kXcObjectPrivateKey, keySpec);
        return kXcOk;
    }
    std::vector<uint8_t> der;
    XcCertInfo info;
    // The certificate must read, parse and carry a modulus; otherwise kXcFailed with both handles
    // still 0.
    if (ReadValue(session, cert, CKA_VALUE, kXcCertMax, &der) != kXcOk ||
        XcParseCertificate(der.data(), static_cast<uint32_t>(der.size()), &info) == 0 || info.modulus.length == 0) {
        return kXcFailed;
    }
    CK_OBJECT_HANDLE* outs[] = {publicKey, privateKey};
    CK_OBJECT_CLASS classes[] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};
    for (int i = 0; i < 2; ++i) {
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE search[] = {XcAttr(CKA_CLASS, &classes[i], sizeof(classes[i])),
                                 XcAttr(CKA_KEY_TYPE, &type, sizeof(type)), XcAttr(CKA_TOKEN, &gTrue, 1),
                                 XcAttr(CKA_MODULUS, info.modulus.bytes, info.modulus.length)};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        // The search returns at most one handle, so the first match is taken; a failed search
        // leaves that handle 0.
        if (XcFindObjects(session, search, 4, &found, 1, &n) == CKR_OK && n == 1) {
            *outs[i] = found;
        }
    }
    // kXcOk when at least one of the two keys matched the modulus.
    return *publicKey != 0 || *privateKey != 0 ? kXcOk : kXcFailed;
}

extern "C" {

XcError XC_API XC_GenRSAKey(XcContainerHandle container, uint32_t type) {
    uint32_t keySpec = type & 0xFF;
    bool longKey = type >= kTypeLongKeyFirst && type <= kTypeLongKeyLast;
    // A type in 0x8000000..0x8FFFFFF passes as a long key; one between 0x1000000 and 0x7FFFFFF, or
    // 0x9000000 and above, is refused, as is any low byte other than the two key specs.
    if ((keySpec != kXcKeySpecExchange && keySpec != kXcKeySpecSignature) || (type > kTypeShortKeyLast && !longKey)) {
        return kXcBadArgument;
    }
    XcContainerCall call(container);
    // The login takes no PIN prompt; its failure is returned before the token is touched.
    uint32_t rv = call.LogInNoPrompt();
    if (rv != kXcOk) {
        return rv;
    }
    const XcContainerRef& ref = call.ref;
    CK_OBJECT_HANDLE existing = 0;
    CK_ULONG count = 0;
    // An existing public key of this key spec counts as an existing pair.
    if (FindContainerObject(&existing, &count, ref.session, ref.entry->name, kXcObjectPublicKey, keySpec) == kXcOk) {
        if (Xc().settings.overwriteKeypair == 0) {
            return kXcKeyPairExists;
        }
        // With overwriteKeypair on, every object of this key spec in the container is removed
        // first.
        if (DestroyKeySpecObjects(ref, keySpec) != kXcOk) {
            return kXcFailed;
        }
    }
    rv = Generate(ref, keySpec, longKey ? 2048 : 1024);
    // The verify-once flag is cleared whatever Generate answered, so no later signing is spared
    // its verification by an earlier one.
    Xc().keys[ref.position].verifyOnce = 0;
    return rv;
}

XcError XC_API XC_WriteRSAKey(XcContainerHandle container, const uint8_t* publicBlob, uint32_t publicLength,
                              const uint8_t* privateBlob, uint32_t privateLength, uint32_t keySpec) {
    if (keySpec != kXcKeySpecExchange && keySpec != kXcKeySpecSignature) {
        return kXcBadArgument;
    }
    // The handle is checked first and fails as kXcNotConnected before any blob is decoded.
    if (XcSplitContainerHandle(container, nullptr, nullptr) != kXcOk) {
        return kXcNotConnected;
    }
    // Both blobs are decoded before the old pair goes: a bad blob loses
    // nothing.
    Import im;
    uint32_t rv = DecodeImport(publicBlob, publicLength, privateBlob, privateLength, &im);
    if (rv != kXcOk) {
        XcLog(1, "XC_WriteRSAKey: blobs of %u and %u bytes refused (%u)", publicLength, privateLength, rv);
        return rv;
    }
    XcContainerCall call(container);
    rv = call.LogInNoPrompt();
    if (rv != kXcOk) {
        return rv;
    }
    const XcContainerRef& ref = call.ref;
    CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
    // The old pair is found as signing would find it, by label or by the certificate's modulus.
    FindKeyPair(&pubKey, &priKey, ref.session, ref.entry->name, keySpec);
    // The private key goes first; a failed destroy stops here with its own code, and the public
    // key is left as it was.
    if (priKey != 0 && Xc().p11->C_DestroyObject(ref.session, priKey) != CKR_OK) {
        return kXcDeletePrivateFailed;
    }
    if (pubKey != 0 && Xc().p11->C_DestroyObject(ref.session, pubKey) != CKR_OK) {
        return kXcDeletePublicFailed;
    }
    return WriteImport(ref, keySpec, im);
}

XcError XC_API XC_ReadRSAPubKey(XcContainerHandle container, uint8_t* out, uint32_t* length, uint32_t keySpec) {
    if ((keySpec != kXcKeySpecExchange && keySpec != kXcKeySpecSignature) || length == nullptr) {
        return kXcBadArgument;
    }
    XcContainerCall call(container);
    // No login is made for reading a public key: the handle lookup's result is the only check.
    if (call.rv() != kXcOk) {
        return call.rv();
    }
    const XcContainerRef& ref = call.ref;
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    uint32_t rv = FindContainerObject(&key, &count, ref.session, ref.entry->name, kXcObjectPublicKey, keySpec);
    if (rv != kXcOk && rv != kXcLockFailed) {
        // Public keys of the container, none of this key spec (1), or a
        // failed read: the certificate is only asked when there is none.
        return rv;
    }
    if (rv == kXcOk) {
        std::vector<uint8_t> modulus, exponent;
        // Each part is bounded by kXcRsaPartMax before it is read.
        rv = ReadValue(ref.session, key, CKA_MODULUS, kXcRsaPartMax, &modulus);
        if (rv == kXcOk) {
            rv = ReadValue(ref.session, key, CKA_PUBLIC_EXPONENT, kXcRsaPartMax, &exponent);
        }
        if (rv != kXcOk) {
            return rv;
        }
        return XcEncodeRsaPublicBlob(modulus.data(), static_cast<uint32_t>(modulus.size()), exponent.data(),
                                     static_cast<uint32_t>(exponent.size()), out, length);
    }
    CK_OBJECT_HANDLE cert = 0;
    rv = FindContainerObject(&cert, &count, ref.session, ref.entry->name, kXcObjectCertificate, keySpec);
    if (rv != kXcOk) {
        return rv;
    }
    std::vector<uint8_t> der;
    rv = ReadValue(ref.session, cert, CKA_VALUE, kXcCertMax, &der);
    if (rv != kXcOk) {
        return rv;
    }
    XcCertInfo info;
    if (XcParseCertificate(der.data(), static_cast<uint32_t>(der.size()), &info) == 0 || info.modulus.length == 0) {
        return kXcFailed;
    }
    // From the certificate, the public key bytes the parser gives go out through the PutBytes
    // rule, unlike the key object path, which builds a blob with XcEncodeRsaPublicBlob.
    return PutBytes(info.publicKey, info.publicKeyLength, out, length);
}

XcError XC_API XC_RSASign(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                          uint32_t* outLength, uint32_t flags) {
    CK_MECHANISM_TYPE mechanism = 0;
    // data may be null only with length 0; unknown flags fail as kXcBadArgument here, while the
    // other calls answer kXcUnsupportedOption.
    if (outLength == nullptr || (data == nullptr && length != 0) || XcRsaMechanismOfFlags(flags, &mechanism) == 0) {
        return kXcBadArgument;
    }
    XcContainerCall entry(container);
    RsaCall call;
    uint32_t rv = Resolve(entry, flags, &call);
    if (rv != kXcOk) {
        return rv;
    }
    // Every size rule before the login, so bad input never brings up the
    // PIN dialog; a null buffer asks only for the length (bits / 8, what
    // the signature will be) and so neither logs in nor signs.
    uint32_t size = call.bits / 8;
    // A 1024-bit key needs 128 bytes: a 100-byte buffer gets *outLength 128 and kXcBufferTooSmall.
    if (out != nullptr && *outLength < size) {
        *outLength = size;
        return kXcBufferTooSmall;
    }
    rv = XcRsaDataRule(call.bits, mechanism, length);
    if (rv != kXcOk) {
        return rv;
    }
    if (out == nullptr) {
        *outLength = size;
        return kXcOk;
    }
    Scratch signature;
    CK_ULONG n = 0;
    CK_RV p = CKR_OK;
    rv = RunPrivate(call, true, mechanism, data, length, &signature, &n, &p);
    // A login or missing-key failure leaves p at CKR_OK and passes its own code; a module failure
    // becomes kXcRsaSignFailed below.
    if (rv != kXcOk && p == CKR_OK) {
        return rv;
    }
    // An n above the scratch room would overrun the copy, so it counts as a signing failure.
    if (p != CKR_OK || n > kScratch) {
        XcLog(1, "XC_RSASign: 0x%lx", static_cast<unsigned long>(p));
        return kXcRsaSignFailed;
    }
    return PutBytes(signature.bytes, static_cast<uint32_t>(n), out, outLength);
}

XcError XC_API XC_RSAVerify(XcContainerHandle container, const uint8_t* data, uint32_t length, const uint8_t* signature,
                            uint32_t signatureLength, uint32_t flags) {
    // Verifying uses only the public key, so there is no login and no PIN dialog.
    if (signature == nullptr || (data == nullptr && length != 0)) {
        return kXcBadArgument;
    }
    CK_MECHANISM_TYPE mechanism = 0;
    if (XcRsaMechanismOfFlags(flags, &mechanism) == 0) {
        return kXcUnsupportedOption;
    }
    XcContainerCall entry(container);
    RsaCall call;
    uint32_t rv = Resolve(entry, flags, &call);
    if (rv != kXcOk) {
        return rv;
    }
    // The signature must be exactly the key's size: 128 bytes for a 1024-bit key, 256 for 2048.
    if (signatureLength != call.bits / 8) {
        return kXcBadDataLength;
    }
    rv = XcRsaDataRule(call.bits, mechanism, length);
    if (rv != kXcOk) {
        return rv;
    }
    CK_OBJECT_HANDLE pubKey = 0;
    rv = PairKey(call, false, &pubKey);
    if (rv != kXcOk) {
        return rv;
    }
    CK_MECHANISM m = {mechanism, nullptr, 0};
    CK_RV p = Xc().p11->C_VerifyInit(call.ref.session, &m, pubKey);
    if (p == CKR_OK) {
        p = Xc().p11->C_Verify(call.ref.session, const_cast<uint8_t*>(data), length, const_cast<uint8_t*>(signature),
                               signatureLength);
    }
    // A failed Init and a refused signature both give kXcRsaVerifyFailed; the module's code is not
    // returned.
    return p == CKR_OK ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(kXcRsaVerifyFailed);
}

XcError XC_API XC_RSAEncrypt(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* outLength, uint32_t flags) {
    // Unlike signing, a null data pointer is refused even with length 0.
    if (data == nullptr || outLength == nullptr) {
        return kXcBadArgument;
    }
    CK_MECHANISM_TYPE mechanism = 0;
    if (XcRsaMechanismOfFlags(flags, &mechanism) == 0) {
        return kXcUnsupportedOption;
    }
    XcContainerCall entry(container);
    RsaCall call;
    uint32_t rv = Resolve(entry, flags, &call);
    if (rv != kXcOk) {
        return rv;
    }
    uint32_t size = call.bits / 8;
    // The data rule is checked before the buffer rule, so an oversized input gives its rule code
    // even on a length query.
    rv = XcRsaDataRule(call.bits, mechanism, length);
    if (rv != kXcOk) {
        return rv;
    }
    // The room for the cipher text is a size rule like the data's (9),
    // with or without a buffer; a null buffer then asks for the length.
    if (*outLength < size || out == nullptr) {
        uint32_t room = *outLength;
        *outLength = size;
        return room < size ? kXcBadDataLength : kXcOk;
    }
    CK_OBJECT_HANDLE pubKey = 0;
    rv = PairKey(call, false, &pubKey);
    if (rv != kXcOk) {
        return rv;
    }
    CK_MECHANISM m = {mechanism, nullptr, 0};
    // The caller's room goes to the module; by the check above it is at least size bytes.
    CK_ULONG n = *outLength;
    CK_RV p = Xc().p11->C_EncryptInit(call.ref.session, &m, pubKey);
    if (p == CKR_OK) {
        p = Xc().p11->C_Encrypt(call.ref.session, const_cast<uint8_t*>(data), length, out, &n);
    }
    if (p == CKR_OK) {
        *outLength = static_cast<uint32_t>(n);
    }
    // The module's code is returned as it is; *outLength is updated only on success.
    return static_cast<uint32_t>(p);
}

XcError XC_API XC_RSADecrypt(XcContainerHandle container, const uint8_t* data, uint32_t length, uint8_t* out,
                             uint32_t* outLength, uint32_t flags) {
    if (outLength == nullptr || data == nullptr) {
        return kXcBadArgument;
    }
    CK_MECHANISM_TYPE mechanism = 0;
    if (XcRsaMechanismOfFlags(flags, &mechanism) == 0) {
        return kXcUnsupportedOption;
    }
    XcContainerCall entry(container);
    RsaCall call;
    uint32_t rv = Resolve(entry, flags, &call);
    if (rv != kXcOk) {
        return rv;
    }
    // The cipher text must be exactly one modulus long, such as 256 bytes for a 2048-bit key.
    if (length != call.bits / 8) {
        return kXcBadDataLength;
    }
    Scratch plain;
    CK_ULONG n = 0;
    CK_RV p = CKR_OK;
    // Login and decryption run before the output buffer is looked at, so a null out still asks for
    // the PIN and decrypts, then reports only the plain length.
    rv = RunPrivate(call, false, mechanism, data, length, &plain, &n, &p);
    // Unlike signing, a module failure is returned as the module's own code.
    if (rv != kXcOk) {
        return rv;
    }
    if (n > kScratch) {
        return kXcFailed;
    }
    return PutBytes(plain.bytes, static_cast<uint32_t>(n), out, outLength);
}

}  // extern "C"
