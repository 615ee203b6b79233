/*
 * Holds a PKCS#11 object as a flat list of attribute type and byte-string pairs, and converts it
 * to and from a little-endian record of type, length and value. Caller templates enter through
 * CopyTemplate, which checks attribute types and value sizes. BuildObject then lays down class and
 * key-type defaults and runs each template attribute through the AttributeRule chain: key or
 * certificate type first, then class, then the rule of every object. Completeness checks follow,
 * and the template is overlaid last. The same file builds the RSA key-pair objects of generation,
 * hides sensitive values, matches search templates and pads PKCS#1 type 1 blocks.
 */
#include "legacy/p11/p11_object_model.h"

#include <string.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace {

// Reads four bytes low byte first, the order SetUlong and PutLe32 write; for example, the bytes 00
// 08 00 00 give 2048.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Appends the low byte first, so Le32 on the four appended bytes gives back v.
void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

bool InRange(CK_ATTRIBUTE_TYPE t, CK_ATTRIBUTE_TYPE lo, CK_ATTRIBUTE_TYPE hi) {
    return t >= lo && t <= hi;
}

// An attribute type not matched by the vendor-defined bit or these ranges makes CopyTemplate stop
// with CKR_ATTRIBUTE_TYPE_INVALID.
bool Accepted(CK_ATTRIBUTE_TYPE t) {
    return (t & CKA_VENDOR_DEFINED) != 0 || t <= 0x3 || InRange(t, 0x10, 0x12) || InRange(t, 0x80, 0x82) ||
           InRange(t, 0x100, 0x10C) || t == 0x110 || t == 0x111 || InRange(t, 0x120, 0x128) ||
           InRange(t, 0x130, 0x132) || InRange(t, 0x160, 0x165) || t == 0x170 || t == 0x180 || t == 0x181;
}

// A template value of these types must be exactly one byte. The two ranges rely on the standard's
// numbering of the attributes between their ends.
bool IsBoolean(CK_ATTRIBUTE_TYPE t) {
    return t == CKA_TOKEN || t == CKA_PRIVATE || t == CKA_MODIFIABLE || t == CKA_TRUSTED ||
           InRange(t, CKA_SENSITIVE, CKA_DERIVE) || InRange(t, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE);
}

// A template value of these types must be exactly four bytes, the width Ulong and SetUlong use,
// whatever the width of CK_ULONG.
bool IsNumber(CK_ATTRIBUTE_TYPE t) {
    return t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE || t == CKA_MODULUS_BITS ||
           t == CKA_VALUE_BITS || t == CKA_VALUE_LEN;
}

// DigestInfoPrefix returns this table for CKM_MD5_RSA_PKCS, and sizeof gives its length.
const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Attribute rules of an RSA key in generate mode: 0 allowed, else the code.
CK_RV GenerateRule(bool publicKey, const P11Attribute& a) {
    CK_ATTRIBUTE_TYPE t = a.type;
    // A vendor-defined attribute passes in either template without further checks.
    if ((t & CKA_VENDOR_DEFINED) != 0) {
        return CKR_OK;
    }
    // Attributes both halves of the pair may carry.
    switch (t) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
        case CKA_LABEL:
        case CKA_VALUE:
        case CKA_KEY_TYPE:
        case CKA_ID:
        case CKA_DERIVE:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_SUBJECT:
            return CKR_OK;
        // The builder sets CKA_LOCAL itself, so a template may not give it.
        case CKA_LOCAL:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            break;
    }
    // Public template: usage flags and public parts are allowed, and anything else not named above
    // is inconsistent.
    if (publicKey) {
        switch (t) {
            case CKA_ENCRYPT:
            case CKA_WRAP:
            case CKA_VERIFY:
            case CKA_VERIFY_RECOVER:
            case CKA_MODULUS:
            case CKA_PUBLIC_EXPONENT:
                return CKR_OK;
            // A value that is not four bytes reads as 0 and fails. For example, 1024 passes, while
            // 1020 (not a multiple of 8) and 4096 (above 2048) give CKR_ATTRIBUTE_VALUE_INVALID.
            case CKA_MODULUS_BITS: {
                uint32_t bits = a.value.size() == 4 ? Le32(a.value.data()) : 0;
                return (bits >= 512 && bits <= 2048 && bits % 8 == 0) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
            }
            default:
                return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    // Private template: usage and secrecy flags are allowed. The two derived flags are read-only,
    // and the size belongs to the public half only.
    switch (t) {
        case CKA_DECRYPT:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_SENSITIVE:
        case CKA_EXTRACTABLE:
            return CKR_OK;
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
            return CKR_ATTRIBUTE_READ_ONLY;
        case CKA_MODULUS_BITS:
            return CKR_TEMPLATE_INCONSISTENT;
        default:
            break;
    }
    // The range also covers CKA_MODULUS_BITS, but that type has already returned in the switch
    // above.
    if (InRange(t, CKA_MODULUS, CKA_COEFFICIENT)) {
        return CKR_ATTRIBUTE_READ_ONLY;  // key parts only in create mode
    }
    return CKR_TEMPLATE_INCONSISTENT;
}

// Set replaces an entry of the same type, so the callers' later Set calls override these values.
// label must be NUL-terminated because strlen gives its length.
void CommonDefaults(P11Object* o, const char* label) {
    o->SetBool(CKA_TOKEN, false);
    o->SetBool(CKA_PRIVATE, false);
    o->SetBool(CKA_MODIFIABLE, true);
    o->Set(CKA_LABEL, label, strlen(label));
    o->Set(CKA_ID, nullptr, 0);
    o->Set(CKA_START_DATE, nullptr, 0);
    o->Set(CKA_END_DATE, nullptr, 0);
    o->SetBool(CKA_DERIVE, false);
    o->SetBool(CKA_LOCAL, false);
    o->Set(CKA_SUBJECT, nullptr, 0);
}

}  // namespace

// Linear search. Set keeps each type at most once, so the first match is the only one.
const P11Attribute* P11Object::Find(CK_ATTRIBUTE_TYPE type) const {
    for (const P11Attribute& a : entries_) {
        if (a.type == type) {
            return &a;
        }
    }
    return nullptr;
}

// A null value stores an empty byte string whatever length is given. An existing type is replaced
// in place with swap and keeps its position. A new type is appended, so entries stay in the order
// their types were first set, which is the order ObjectRecord writes.
void P11Object::Set(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(value);
    std::vector<uint8_t> bytes(p, p + (p != nullptr ? length : 0));
    for (P11Attribute& a : entries_) {
        if (a.type == type) {
            a.value.swap(bytes);
            return;
        }
    }
    entries_.push_back(P11Attribute{type, std::move(bytes)});
}

// Stored as one byte, 1 or 0. Bool reads any nonzero byte as true.
void P11Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value) {
    uint8_t b = value ? 1 : 0;
    Set(type, &b, 1);
}

// Always four bytes, low byte first, matching Le32.
void P11Object::SetUlong(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    Set(type, b, 4);
}

// Returns false and leaves *value unchanged when the attribute is absent or is not exactly one
// byte long.
bool P11Object::Bool(CK_ATTRIBUTE_TYPE type, bool* value) const {
    const P11Attribute* a = Find(type);
    if (a == nullptr || a->value.size() != 1) {
        return false;
    }
    *value = a->value[0] != 0;
    return true;
}

// Returns false and leaves *value unchanged unless the stored value is exactly four bytes.
bool P11Object::Ulong(CK_ATTRIBUTE_TYPE type, uint32_t* value) const {
    const P11Attribute* a = Find(type);
    if (a == nullptr || a->value.size() != 4) {
        return false;
    }
    *value = Le32(a->value.data());
    return true;
}

// Removes the single entry of the type, if any, and reports whether one was found.
bool P11Object::Remove(CK_ATTRIBUTE_TYPE type) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].type == type) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// Zeroes every value through a volatile pointer, so the stores are not dropped as dead writes. The
// entries and their lengths remain, so a wiped object still holds every type, but with zero bytes.
void WipeObject(P11Object* object) {
    for (P11Attribute& a : object->entries()) {
        volatile uint8_t* p = a.value.data();
        for (size_t i = 0; i < a.value.size(); ++i) {
            p[i] = 0;
        }
    }
}

// Counts 12 bytes for each attribute on top of its value. For example, a one-byte and a four-byte
// attribute give 1 + 12 + 4 + 12 = 29.
uint32_t P11Object::Size() const {
    uint32_t size = 0;
    for (const P11Attribute& a : entries_) {
        size += static_cast<uint32_t>(a.value.size()) + 12;
    }
    return size;
}

// Reads repeated records of a 4-byte type and a 4-byte length, both low byte first, followed by
// that many value bytes. An empty record gives an empty object and true. A repeated type keeps its
// last value, because Set replaces it. On false, *out holds the attributes read before the bad
// one.
bool ParseObjectRecord(const uint8_t* record, size_t length, P11Object* out) {
    *out = P11Object();
    size_t at = 0;
    while (at < length) {
        // A header must fit in what is left; for example, 5 trailing bytes give false.
        if (length - at < 8) {
            return false;
        }
        uint32_t type = Le32(record + at);
        uint32_t n = Le32(record + at + 4);
        at += 8;
        // Comparing with length - at rather than at + n cannot overflow, and it rejects a value
        // running past the end.
        if (n > length - at) {
            return false;
        }
        out->Set(type, record + at, n);
        at += n;
    }
    return true;
}

// Writes the inverse of ParseObjectRecord's format, in entry order. The attribute type is cut to
// 32 bits.
std::vector<uint8_t> ObjectRecord(const P11Object& object) {
    std::vector<uint8_t> out;
    for (const P11Attribute& a : object.entries()) {
        PutLe32(&out, static_cast<uint32_t>(a.type));
        PutLe32(&out, static_cast<uint32_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    return out;
}

// *out is reset first, so a failure leaves the attributes copied before the bad one. A null
// template with a count of 0 gives an empty object. A repeated type keeps its last value. Checks
// run per attribute in template order, and the first failure is returned.
CK_RV CopyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, P11Object* out) {
    *out = P11Object();
    if (tmpl == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = tmpl[i];
        if (!Accepted(a.type)) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        // A null pValue is accepted only with length 0, and it stores an empty value.
        if ((a.pValue == nullptr && a.ulValueLen != 0) || (IsBoolean(a.type) && a.ulValueLen != 1) ||
            (IsNumber(a.type) && a.ulValueLen != 4)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        out->Set(a.type, a.pValue, a.ulValueLen);
    }
    return CKR_OK;
}

// Each template attribute must exist on the object with the same bytes, so an empty template
// matches every object. CKA_SERIAL_NUMBER matches on a prefix: template bytes 01 02 match a stored
// 01 02 03, and an empty template value matches any stored serial. Any other empty template value
// matches only an empty stored value.
bool MatchesTemplate(const P11Object& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const P11Attribute* a = object.Find(tmpl[i].type);
        if (a == nullptr) {
            return false;
        }
        size_t n = tmpl[i].ulValueLen;
        if (tmpl[i].type == CKA_SERIAL_NUMBER ? n > a->value.size() : n != a->value.size()) {
            return false;
        }
        if (n != 0 && (tmpl[i].pValue == nullptr || memcmp(tmpl[i].pValue, a->value.data(), n) != 0)) {
            return false;
        }
    }
    return true;
}

// Only private and secret keys hide anything. If CKA_SENSITIVE is missing or not one byte, every
// attribute type is hidden. If it is false, nothing is.
bool AttributeHidden(const P11Object& object, CK_ATTRIBUTE_TYPE type) {
    uint32_t cls = 0;
    if (!object.Ulong(CKA_CLASS, &cls) || (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)) {
        return false;
    }
    bool sensitive = false;
    if (!object.Bool(CKA_SENSITIVE, &sensitive)) {
        return true;
    }
    if (!sensitive) {
        return false;
    }
    if (cls == CKO_SECRET_KEY) {
        return type == CKA_VALUE;
    }
    // An absent CKA_KEY_TYPE leaves 0, which is CKK_RSA, so such a private key hides the RSA
    // private parts.
    uint32_t keyType = 0;
    object.Ulong(CKA_KEY_TYPE, &keyType);
    if (keyType == CKK_RSA) {
        // Only the parts from the private exponent to the coefficient are hidden. The modulus and
        // public exponent stay readable.
        return InRange(type, CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT);
    }
    // 3 and 5 are the values of kKeyEcdsa and kKeyKea defined below. A private key of any type not
    // listed hides nothing.
    if (keyType == CKK_DSA || keyType == CKK_DH || keyType == 3 || keyType == 5) {
        return type == CKA_VALUE;
    }
    return false;
}

// Both templates must pass GenerateRule, and the public one must give the size and the exponent.
// Each object is built as defaults, then the template overlaid, then forced values. *publicKey and
// *privateKey are written only when every check has passed. The modulus stays empty here, to be
// filled in after generation.
CK_RV BuildRsaKeyPairObjects(const P11Object& pubT, const P11Object& priT, const char* label, P11Object* publicKey,
                             P11Object* privateKey) {
    for (const P11Attribute& a : pubT.entries()) {
        CK_RV rv = GenerateRule(true, a);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    for (const P11Attribute& a : priT.entries()) {
        CK_RV rv = GenerateRule(false, a);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // Checked after the rules, so a rule failure is reported before a missing attribute.
    if (pubT.Find(CKA_MODULUS_BITS) == nullptr || pubT.Find(CKA_PUBLIC_EXPONENT) == nullptr) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    P11Object pub;
    CommonDefaults(&pub, label);
    pub.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.SetBool(CKA_ENCRYPT, false);
    pub.SetBool(CKA_VERIFY, true);
    pub.SetBool(CKA_VERIFY_RECOVER, true);
    pub.SetBool(CKA_WRAP, true);
    pub.SetUlong(CKA_KEY_TYPE, CKK_RSA);
    // Empty placeholders, kept when the template does not give a value.
    pub.Set(CKA_MODULUS, nullptr, 0);
    pub.SetUlong(CKA_MODULUS_BITS, 0);
    pub.Set(CKA_PUBLIC_EXPONENT, nullptr, 0);
    for (const P11Attribute& a : pubT.entries()) {
        pub.Set(a.type, a.value.data(), a.value.size());
    }
    // Set after the overlay, so the template cannot change where the key was made or that it is
    // stored on the token.
    pub.SetBool(CKA_LOCAL, true);
    pub.SetBool(CKA_TOKEN, true);
    // Added only when the template leaves the attribute out; a template value is kept.
    if (pubT.Find(CKA_SENSITIVE) == nullptr) {
        pub.SetBool(CKA_SENSITIVE, true);
    }
    if (pubT.Find(CKA_EXTRACTABLE) == nullptr) {
        pub.SetBool(CKA_EXTRACTABLE, false);
    }

    P11Object pri;
    CommonDefaults(&pri, label);
    pri.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    pri.SetBool(CKA_SENSITIVE, false);
    pri.SetBool(CKA_DECRYPT, false);
    pri.SetBool(CKA_SIGN, true);
    pri.SetBool(CKA_SIGN_RECOVER, true);
    pri.SetBool(CKA_UNWRAP, true);
    pri.SetBool(CKA_EXTRACTABLE, true);
    pri.SetBool(CKA_NEVER_EXTRACTABLE, false);
    pri.SetBool(CKA_ALWAYS_SENSITIVE, false);
    pri.SetUlong(CKA_KEY_TYPE, CKK_RSA);
    pri.SetBool(CKA_PRIVATE, true);
    for (const P11Attribute& a : priT.entries()) {
        pri.Set(a.type, a.value.data(), a.value.size());
    }
    // These come after the template overlay, so the private key is always a private token object,
    // sensitive and not extractable. A template asking for CKA_SENSITIVE false or CKA_EXTRACTABLE
    // true passes GenerateRule, but its value is overwritten here.
    pri.SetBool(CKA_LOCAL, true);
    pri.SetBool(CKA_TOKEN, true);
    pri.SetBool(CKA_PRIVATE, true);
    pri.SetBool(CKA_SENSITIVE, true);
    pri.SetBool(CKA_EXTRACTABLE, false);
    *publicKey = pub;
    *privateKey = pri;
    return CKR_OK;
}

// Only the MD5 and SHA-1 RSA mechanisms have a prefix. Any other mechanism returns false and
// leaves both outputs unchanged.
bool DigestInfoPrefix(CK_MECHANISM_TYPE mechanism, const uint8_t** prefix, size_t* length) {
    if (mechanism == CKM_MD5_RSA_PKCS) {
        *prefix = kMd5Prefix;
        *length = sizeof(kMd5Prefix);
        return true;
    }
    if (mechanism == CKM_SHA1_RSA_PKCS) {
        *prefix = kSha1Prefix;
        *length = sizeof(kSha1Prefix);
        return true;
    }
    return false;
}

// Builds 00 01, a run of FF bytes, 00, then the data, k bytes in all. At least eight FF bytes are
// required. For example, with k 128 and 35 data bytes, block[92] is the zero separator, the data
// starts at 93, and bytes 2 to 91 are FF. Empty data puts the separator at k - 1.
bool PadPkcs1Type1(const uint8_t* data, size_t length, size_t k, std::vector<uint8_t>* block) {
    if (k < 11 || length > k - 11) {
        return false;
    }
    block->assign(k, 0xFF);
    (*block)[0] = 0x00;
    (*block)[1] = 0x01;
    (*block)[k - length - 1] = 0x00;
    if (length != 0) {
        memcpy(block->data() + k - length, data, length);
    }
    return true;
}

// ---- Building objects from templates ----

namespace {

// Means that a rule does not name the attribute and the next rule in the chain decides. ClassRule
// never returns it, so it never leaves AttributeRule.
const CK_RV kNotNamed = ~static_cast<CK_RV>(0);
const uint32_t kVendorKeyA = 0x80000001u;
const uint32_t kVendorKeyB = 0x80000002u;
// Used as an upper bound, it lets Within accept any length.
const uint32_t kAny = 0xFFFFFFFFu;

// Key types of the templates that have no mechanism in the module.
enum : uint32_t {
    kKeyEcdsa = 0x3,
    kKeyKea = 0x5,
    kKeyRc2 = 0x11,
    kKeyRc4 = 0x12,
    kKeyCast = 0x16,
    kKeyCast3 = 0x17,
    kKeyCast128 = 0x18,
    kKeyRc5 = 0x19,
    kKeyIdea = 0x1A,
    kKeySkipjack = 0x1B,
    kKeyBaton = 0x1C,
    kKeyJuniper = 0x1D,
    kKeyAes = 0x1F,
};
const CK_ATTRIBUTE_TYPE kAttrEcdsaParams = 0x180;
const CK_ATTRIBUTE_TYPE kAttrEcPoint = 0x181;

// An attribute allowed only in other modes is read-only in this one. Modes are bit flags, so a set
// of modes is their OR.
CK_RV InModes(int mode, int allowed) {
    return (mode & allowed) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
}

// A secret key type: the lengths its value may have, the modes and values
// of CKA_VALUE_LEN.
struct SecretRow {
    uint32_t keyType;
    uint32_t minLength, maxLength;  // of CKA_VALUE
    int valueLenModes;              // 0: CKA_VALUE_LEN in no mode (CKR_TEMPLATE_INCONSISTENT)
    uint32_t minValueLen, maxValueLen;
    bool aes;                       // 16, 24 or 32 only; a wrong CKA_VALUE_LEN is inconsistent
    bool valueLenDefault;           // CKA_VALUE_LEN 0 among the defaults
};

// The modes in which a key can be created, generated or unwrapped.
const int kCGU = kModeCreate | kModeGenerate | kModeUnwrap;
// Each row bounds CKA_VALUE and CKA_VALUE_LEN inclusively. For example, CKK_DES2 needs a 16-byte
// value, and CKA_VALUE_LEN may only be 16. Rows with valueLenModes 0 reject CKA_VALUE_LEN in every
// mode. A key type not listed makes AttributeRule and Defaults answer CKR_ATTRIBUTE_VALUE_INVALID.
const SecretRow kSecretRows[] = {
    {CKK_GENERIC_SECRET, 0, kAny, kModeGenerate | kModeUnwrap, 0, kAny, false, true},
    {kKeyRc2, 0, 128, kModeGenerate, 0, 128, false, true},
    {kKeyRc4, 0, 256, kModeGenerate, 0, 255, false, true},
    {kKeyRc5, 0, 255, kModeGenerate, 0, 255, false, true},
    {kKeyCast, 1, 8, kModeGenerate, 1, 8, false, true},
    {kKeyCast3, 1, 8, kModeGenerate, 1, 8, false, true},
    {kKeyCast128, 1, 16, kModeGenerate, 1, 16, false, true},
    {CKK_DES, 8, 8, kCGU, 8, 8, false, false},
    {CKK_DES2, 16, 16, kCGU, 16, 16, false, false},
    {CKK_DES3, 24, 24, kCGU, 0, kAny, false, false},
    {CKK_CDMF, 8, 8, kModeCreate | kModeGenerate, 8, 8, false, false},
    {kKeyIdea, 16, 16, 0, 0, 0, false, false},
    {kKeySkipjack, 20, 20, 0, 0, 0, false, false},
    {kKeyBaton, 40, 40, 0, 0, 0, false, false},
    {kKeyJuniper, 40, 40, 0, 0, 0, false, false},
    {kKeyAes, 16, 32, kCGU, 16, 32, true, false},
    {kVendorKeyA, 16, 16, kCGU, 16, 16, false, false},
    {kVendorKeyB, 32, 32, kCGU, 32, 32, false, false},
};

// Linear search; returns null for a key type with no row.
const SecretRow* FindSecretRow(uint32_t keyType) {
    for (const SecretRow& r : kSecretRows) {
        if (r.keyType == keyType) {
            return &r;
        }
    }
    return nullptr;
}

// Inclusive bounds. For AES the length must also be a multiple of 8, so 20 bytes fail and 24 pass.
bool Within(const SecretRow& r, uint32_t n, uint32_t lo, uint32_t hi) {
    return n >= lo && n <= hi && (!r.aes || n % 8 == 0);
}

// CKA_VALUE may appear only in create mode, with a length inside the row's bounds. An RC4 value
// may be 256 bytes, yet a CKA_VALUE_LEN of 256 is invalid because that row's maximum is 255. For
// AES, every CKA_VALUE_LEN failure is reported as CKR_TEMPLATE_INCONSISTENT. Other attributes go
// on to ClassRule.
CK_RV SecretTypeRule(const SecretRow& r, const P11Attribute& a, int mode) {
    if (a.type == CKA_VALUE) {
        if (mode != kModeCreate) {
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        return Within(r, static_cast<uint32_t>(a.value.size()), r.minLength, r.maxLength)
                   ? CKR_OK
                   : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (a.type == CKA_VALUE_LEN) {
        if (r.valueLenModes == 0) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        if ((mode & r.valueLenModes) == 0) {
            return r.aes ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_READ_ONLY;
        }
        // A value that is not four bytes reads as kAny. The size test that follows rejects it
        // anyway.
        uint32_t v = a.value.size() == 4 ? Le32(a.value.data()) : kAny;
        if (a.value.size() == 4 && Within(r, v, r.minValueLen, r.maxValueLen)) {
            return CKR_OK;
        }
        return r.aes ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return kNotNamed;
}

// The attribute rules of DSA, DH, ECDSA and KEA keys.
CK_RV AsymmetricTypeRule(uint32_t keyType, bool publicKey, const P11Attribute& a, int mode) {
    CK_ATTRIBUTE_TYPE t = a.type;
    size_t n = a.value.size();
    switch (keyType) {
        case CKK_DSA:
        case kKeyKea:
            if (t == CKA_PRIME || t == CKA_SUBPRIME || t == CKA_BASE || t == CKA_VALUE) {
                // Public domain parameters are allowed in create or generate mode. The private
                // parts and the public CKA_VALUE are allowed in create mode only.
                int modes = (publicKey && t != CKA_VALUE) ? kModeCreate | kModeGenerate : kModeCreate;
                CK_RV rv = InModes(mode, modes);
                // KEA stops after the mode check, so it has no length limits.
                if (rv != CKR_OK || keyType == kKeyKea) {
                    return rv;
                }
                // A DSA prime must be 64 to 128 bytes and a multiple of 8: 96 passes, 100 fails.
                // The subprime must be exactly 20 bytes. The base and value may have any length.
                if (t == CKA_PRIME && (n < 64 || n > 128 || n % 8 != 0)) {
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                }
                if (t == CKA_SUBPRIME && n != 20) {
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                }
                return CKR_OK;
            }
            break;
        case CKK_DH:
            if (t == CKA_PRIME || t == CKA_BASE) {
                return InModes(mode, kModeCreate | kModeGenerate);
            }
            if (t == CKA_VALUE) {
                return InModes(mode, publicKey ? kModeCreate : kModeCreate | kModeGenerate);
            }
            // A DH private key's CKA_VALUE_BITS is read-only in every mode; Defaults sets it to 0.
            if (t == CKA_VALUE_BITS && !publicKey) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
            break;
        case kKeyEcdsa:
            if (t == kAttrEcdsaParams) {
                return InModes(mode, publicKey ? kModeCreate | kModeGenerate : kModeCreate);
            }
            if (t == kAttrEcPoint) {
                // An EC point belongs only to a public key, which may give it only in create mode.
                return publicKey ? InModes(mode, kModeCreate) : CKR_TEMPLATE_INCONSISTENT;
            }
            if (t == CKA_VALUE && !publicKey) {
                return InModes(mode, kModeCreate);
            }
            break;
        default:
            break;
    }
    return kNotNamed;
}

bool AsymmetricType(uint32_t keyType) {
    return keyType == CKK_DSA || keyType == CKK_DH || keyType == kKeyEcdsa || keyType == kKeyKea;
}

// A public key's modulus and exponent are allowed in create or generate mode. Its size is allowed
// only in generate mode, and only as 512 to 2048 bits in steps of 8. A private key may give any
// RSA part except the size, in create mode only, and giving the size is inconsistent.
CK_RV RsaTypeRule(bool publicKey, const P11Attribute& a, int mode) {
    if (publicKey) {
        if (a.type == CKA_MODULUS || a.type == CKA_PUBLIC_EXPONENT) {
            return InModes(mode, kModeCreate | kModeGenerate);
        }
        if (a.type == CKA_MODULUS_BITS) {
            if (mode != kModeGenerate) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
            uint32_t bits = a.value.size() == 4 ? Le32(a.value.data()) : 0;
            return (bits >= 512 && bits <= 2048 && bits % 8 == 0) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        }
        return kNotNamed;
    }
    if (InRange(a.type, CKA_MODULUS, CKA_COEFFICIENT) && a.type != CKA_MODULUS_BITS) {
        return InModes(mode, kModeCreate);
    }
    if (a.type == CKA_MODULUS_BITS) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return kNotNamed;
}

// CKA_SENSITIVE and the extractability attributes of private and secret
// keys.
CK_RV KeySecrecyRule(const P11Attribute& a, int mode) {
    // A value counts as true only when it is exactly one nonzero byte.
    bool v = a.value.size() == 1 && a.value[0] != 0;
    // Outside create and generate, for example in kModeSet or kModeUnwrap, CKA_SENSITIVE may only
    // be set true and CKA_EXTRACTABLE only false. Setting CKA_SENSITIVE false there is read-only.
    bool free = mode == kModeCreate || mode == kModeGenerate;
    switch (a.type) {
        case CKA_SENSITIVE:
            return (free || v) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_EXTRACTABLE:
            return (free || !v) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            return kNotNamed;
    }
}

// The class's own attributes are checked first, and anything the class rule does not decide falls
// to the rule of every object below. An unknown class is CKR_ATTRIBUTE_VALUE_INVALID without that
// common rule.
CK_RV ClassRule(uint32_t cls, const P11Attribute& a, int mode) {
    CK_ATTRIBUTE_TYPE t = a.type;
    switch (cls) {
        case CKO_DATA:
            if (t == CKA_APPLICATION || t == CKA_VALUE || t == CKA_OBJECT_ID) {
                return CKR_OK;
            }
            break;
        case CKO_CERTIFICATE:
            if (t == CKA_VALUE || t == CKA_SUBJECT) {
                return InModes(mode, kModeCreate);
            }
            if (t == CKA_ISSUER || t == CKA_SERIAL_NUMBER || t == CKA_ID) {
                return CKR_OK;
            }
            // The certificate type is fixed at creation. It must be 0 (CKC_X_509) or have the
            // vendor-defined bit set, and a value that is not four bytes reads as 1 and is
            // invalid.
            if (t == CKA_CERTIFICATE_TYPE) {
                if (mode != kModeCreate) {
                    return CKR_ATTRIBUTE_READ_ONLY;
                }
                uint32_t v = a.value.size() == 4 ? Le32(a.value.data()) : 1;
                return (v == 0 || (v & 0x80000000u) != 0) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
            }
            break;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY: {
            if (cls == CKO_PUBLIC_KEY && (t == CKA_ENCRYPT || t == CKA_WRAP || t == CKA_VERIFY ||
                                          t == CKA_VERIFY_RECOVER || t == CKA_SUBJECT)) {
                return CKR_OK;
            }
            if (cls == CKO_PRIVATE_KEY && (t == CKA_SUBJECT || t == CKA_DECRYPT || t == CKA_UNWRAP || t == CKA_SIGN ||
                                           t == CKA_SIGN_RECOVER)) {
                return CKR_OK;
            }
            if (cls == CKO_SECRET_KEY && (t == CKA_ENCRYPT || t == CKA_DECRYPT || t == CKA_WRAP || t == CKA_UNWRAP ||
                                          t == CKA_SIGN || t == CKA_VERIFY)) {
                return CKR_OK;
            }
            // Public keys skip the secrecy rule, so CKA_SENSITIVE on a public key ends as
            // CKR_TEMPLATE_INCONSISTENT in the common rule.
            if (cls != CKO_PUBLIC_KEY) {
                CK_RV rv = KeySecrecyRule(a, mode);
                if (rv != kNotNamed) {
                    return rv;
                }
            }
            if (t == CKA_KEY_TYPE) {
                return InModes(mode, kModeCreate | kModeGenerate | kModeUnwrap);
            }
            if (t == CKA_LOCAL) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
            if (t == CKA_ID || t == CKA_DERIVE || t == CKA_START_DATE || t == CKA_END_DATE) {
                return CKR_OK;
            }
            break;
        }
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The rule of every object.
    if ((t & CKA_VENDOR_DEFINED) != 0) {
        return CKR_OK;
    }
    // The class cannot change after an object is created, generated or unwrapped, so it is
    // read-only in kModeSet.
    if (t == CKA_CLASS) {
        return InModes(mode, kModeCreate | kModeGenerate | kModeUnwrap);
    }
    if (t == CKA_TOKEN || t == CKA_PRIVATE || t == CKA_MODIFIABLE) {
        return mode == kModeSet ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    }
    // These are allowed for any class in any mode. An attribute that no earlier rule names is
    // inconsistent.
    if (t == CKA_LABEL || t == CKA_VALUE) {
        return CKR_OK;
    }
    return CKR_TEMPLATE_INCONSISTENT;
}

// The whole rule chain: key or certificate type, then key or certificate,
// then class and every object.
CK_RV AttributeRule(uint32_t cls, uint32_t type, const P11Attribute& a, int mode) {
    // Public and private keys must be RSA or one of the four other asymmetric types, and secret
    // keys must have a row; otherwise the answer is CKR_ATTRIBUTE_VALUE_INVALID. Data objects and
    // certificates go straight to ClassRule. For example, a CKA_LABEL on an AES key gets kNotNamed
    // from SecretTypeRule, and then CKR_OK from the common rule.
    CK_RV rv = kNotNamed;
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        if (type == CKK_RSA) {
            rv = RsaTypeRule(cls == CKO_PUBLIC_KEY, a, mode);
        } else if (AsymmetricType(type)) {
            rv = AsymmetricTypeRule(type, cls == CKO_PUBLIC_KEY, a, mode);
        } else {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    } else if (cls == CKO_SECRET_KEY) {
        const SecretRow* r = FindSecretRow(type);
        if (r == nullptr) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        rv = SecretTypeRule(*r, a, mode);
    }
    return rv != kNotNamed ? rv : ClassRule(cls, a, mode);
}

// The attributes of a rule that the template must hold in the mode:
// each needed in the modes given with it.
struct Needed {
    CK_ATTRIBUTE_TYPE type;
    int modes;
};

// Only presence is checked, not value. The first attribute that is needed in this mode and missing
// makes the result CKR_TEMPLATE_INCOMPLETE.
CK_RV RequireIn(const P11Object& t, int mode, std::initializer_list<Needed> needed) {
    for (const Needed& n : needed) {
        if ((mode & n.modes) != 0 && t.Find(n.type) == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
    }
    return CKR_OK;
}

// Completeness of the key type's rule.
CK_RV KeyTypeCompleteness(uint32_t cls, uint32_t type, const P11Object& t, int mode) {
    // For an RSA public key, the modulus is needed in create mode, the size in generate mode, and
    // the exponent in both. A private RSA key needs all eight parts in create mode. Other modes
    // may leave any part out.
    const int c = kModeCreate, cg = kModeCreate | kModeGenerate;
    bool pub = cls == CKO_PUBLIC_KEY;
    switch (type) {
        case CKK_RSA:
            if (pub) {
                return RequireIn(t, mode, {{CKA_MODULUS, c}, {CKA_MODULUS_BITS, kModeGenerate},
                                           {CKA_PUBLIC_EXPONENT, cg}});
            }
            return RequireIn(t, mode, {{CKA_MODULUS, c}, {CKA_PUBLIC_EXPONENT, c}, {CKA_PRIVATE_EXPONENT, c},
                                       {CKA_PRIME_1, c}, {CKA_PRIME_2, c}, {CKA_EXPONENT_1, c},
                                       {CKA_EXPONENT_2, c}, {CKA_COEFFICIENT, c}});
        case CKK_DSA:
        case kKeyKea: {
            int parts = pub ? cg : c;
            return RequireIn(t, mode, {{CKA_PRIME, parts}, {CKA_SUBPRIME, parts}, {CKA_BASE, parts}, {CKA_VALUE, c}});
        }
        case CKK_DH: {
            int parts = pub ? cg : c;
            CK_RV rv = RequireIn(t, mode, {{CKA_PRIME, parts}, {CKA_BASE, parts}, {CKA_VALUE, c}});
            // A DH private key created or unwrapped with CKA_VALUE_BITS is refused as read-only,
            // even in unwrap mode, where the attribute rules are skipped.
            if (rv == CKR_OK && !pub && (mode & (kModeCreate | kModeUnwrap)) != 0 &&
                t.Find(CKA_VALUE_BITS) != nullptr) {
                rv = CKR_ATTRIBUTE_READ_ONLY;
            }
            return rv;
        }
        case kKeyEcdsa:
            if (pub) {
                return RequireIn(t, mode, {{kAttrEcdsaParams, cg}, {kAttrEcPoint, c}});
            }
            return RequireIn(t, mode, {{kAttrEcdsaParams, c}, {CKA_VALUE, c}});
        default:
            break;
    }
    // Secret keys.
    const SecretRow* r = FindSecretRow(type);
    CK_RV rv = RequireIn(t, mode, {{CKA_VALUE, c}});
    if (rv != CKR_OK) {
        return rv;
    }
    // A generic secret never needs CKA_VALUE_LEN, and giving it in create mode is read-only.
    if (type == CKK_GENERIC_SECRET) {
        return (mode == kModeCreate && t.Find(CKA_VALUE_LEN) != nullptr) ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
    }
    // Key types whose defaults include CKA_VALUE_LEN must give it in generate mode; for example,
    // generating an RC4 key without it is incomplete.
    if (r != nullptr && r->valueLenDefault) {
        return RequireIn(t, mode, {{CKA_VALUE_LEN, kModeGenerate}});
    }
    return CKR_OK;
}

// Completeness of a template in the mode: the type's rule, then the key or
// certificate rule, then the class rule.
CK_RV Completeness(uint32_t cls, uint32_t type, const P11Object& t, int mode) {
    // When several attributes are missing, the first failing rule decides the result: the type's
    // rule, then CKA_KEY_TYPE or CKA_CERTIFICATE_TYPE, then CKA_CLASS.
    CK_RV rv = CKR_OK;
    switch (cls) {
        case CKO_CERTIFICATE:
            // An absent CKA_CERTIFICATE_TYPE leaves type 0, which is CKC_X_509. Such a certificate
            // still needs the subject and value, and then fails for lacking the certificate type.
            if (type == CKC_X_509) {
                rv = RequireIn(t, mode, {{CKA_SUBJECT, kModeCreate}, {CKA_VALUE, kModeCreate}});
            }
            if (rv == CKR_OK) {
                rv = RequireIn(t, mode, {{CKA_CERTIFICATE_TYPE, kModeCreate}});
            }
            break;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            rv = KeyTypeCompleteness(cls, type, t, mode);
            if (rv == CKR_OK) {
                rv = RequireIn(t, mode, {{CKA_KEY_TYPE, kModeCreate}});
            }
            break;
        default:
            break;
    }
    return rv == CKR_OK ? RequireIn(t, mode, {{CKA_CLASS, kModeCreate}}) : rv;
}

// Defaults of every object, of the class and of the key or certificate
// type.
CK_RV Defaults(uint32_t cls, uint32_t type, const char* label, P11Object* o, int mode = kModeCreate) {
    // The attributes of every class come first, so the class branches below can overwrite them;
    // for example, an RSA private key sets CKA_PRIVATE true. On an error, *o holds partial
    // defaults, which BuildObject and BuildKeyObject discard.
    o->SetBool(CKA_TOKEN, false);
    o->SetBool(CKA_PRIVATE, false);
    o->SetBool(CKA_MODIFIABLE, true);
    o->Set(CKA_LABEL, label, strlen(label));
    switch (cls) {
        case CKO_DATA:
            o->SetUlong(CKA_CLASS, CKO_DATA);
            o->Set(CKA_APPLICATION, nullptr, 0);
            o->Set(CKA_VALUE, nullptr, 0);
            return CKR_OK;
        // Certificates get no CKA_CLASS here; the template supplies it when BuildObject overlays
        // it.
        case CKO_CERTIFICATE:
            if (type == CKC_X_509) {
                o->Set(CKA_ID, nullptr, 0);
                o->Set(CKA_ISSUER, nullptr, 0);
                o->Set(CKA_SERIAL_NUMBER, nullptr, 0);
            }
            return CKR_OK;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            break;
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    o->Set(CKA_ID, nullptr, 0);
    o->Set(CKA_START_DATE, nullptr, 0);
    o->Set(CKA_END_DATE, nullptr, 0);
    o->SetBool(CKA_DERIVE, false);
    o->SetBool(CKA_LOCAL, false);
    if (cls == CKO_PUBLIC_KEY) {
        o->SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
        o->Set(CKA_SUBJECT, nullptr, 0);
        o->SetBool(CKA_ENCRYPT, false);
        o->SetBool(CKA_VERIFY, true);
        o->SetBool(CKA_VERIFY_RECOVER, true);
        o->SetBool(CKA_WRAP, true);
    } else if (cls == CKO_PRIVATE_KEY) {
        o->SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        o->Set(CKA_SUBJECT, nullptr, 0);
        o->SetBool(CKA_SENSITIVE, false);
        o->SetBool(CKA_DECRYPT, false);
        o->SetBool(CKA_SIGN, true);
        o->SetBool(CKA_SIGN_RECOVER, true);
        o->SetBool(CKA_UNWRAP, true);
        o->SetBool(CKA_EXTRACTABLE, true);
        o->SetBool(CKA_NEVER_EXTRACTABLE, false);
        o->SetBool(CKA_ALWAYS_SENSITIVE, false);
    } else {
        // Secret keys default to every usage flag true and to extractable.
        o->SetUlong(CKA_CLASS, CKO_SECRET_KEY);
        o->SetBool(CKA_SENSITIVE, false);
        for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
                                    CKA_EXTRACTABLE}) {
            o->SetBool(t, true);
        }
        o->SetBool(CKA_NEVER_EXTRACTABLE, false);
        o->SetBool(CKA_ALWAYS_SENSITIVE, false);
    }
    if (cls == CKO_SECRET_KEY) {
        const SecretRow* r = FindSecretRow(type);
        if (r == nullptr) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        o->SetUlong(CKA_KEY_TYPE, type);
        o->Set(CKA_VALUE, nullptr, 0);
        // Only rows marked valueLenDefault get a CKA_VALUE_LEN of 0, the rows KeyTypeCompleteness
        // requires it for in generate mode.
        if (r->valueLenDefault) {
            o->SetUlong(CKA_VALUE_LEN, 0);
        }
        return CKR_OK;
    }
    bool pub = cls == CKO_PUBLIC_KEY;
    // The key parts, empty until the template gives them.
    static const CK_ATTRIBUTE_TYPE kDsaParts[] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
    static const CK_ATTRIBUTE_TYPE kDhParts[] = {CKA_PRIME, CKA_BASE, CKA_VALUE};
    static const CK_ATTRIBUTE_TYPE kEcPublicParts[] = {kAttrEcdsaParams, kAttrEcPoint};
    static const CK_ATTRIBUTE_TYPE kEcPrivateParts[] = {kAttrEcdsaParams, CKA_VALUE};
    const CK_ATTRIBUTE_TYPE* parts = nullptr;
    size_t count = 0;
    switch (type) {
        case CKK_RSA:
            o->SetUlong(CKA_KEY_TYPE, CKK_RSA);
            o->Set(CKA_MODULUS, nullptr, 0);
            // The size placeholder exists only on a public key being generated, the only case
            // where RsaTypeRule allows it.
            if (pub && mode == kModeGenerate) {
                o->SetUlong(CKA_MODULUS_BITS, 0);
            }
            o->Set(CKA_PUBLIC_EXPONENT, nullptr, 0);
            if (!pub) {
                o->Set(CKA_PRIVATE_EXPONENT, nullptr, 0);
                o->SetBool(CKA_PRIVATE, true);
            }
            return CKR_OK;
        case CKK_DSA:
        case kKeyKea:
            parts = kDsaParts;
            count = 4;
            break;
        case CKK_DH:
            parts = kDhParts;
            count = 3;
            break;
        case kKeyEcdsa:
            parts = pub ? kEcPublicParts : kEcPrivateParts;
            count = 2;
            break;
        default:
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    o->SetUlong(CKA_KEY_TYPE, type);
    for (size_t i = 0; i < count; ++i) {
        o->Set(parts[i], nullptr, 0);
    }
    if (type == CKK_DH && !pub) {
        o->SetUlong(CKA_VALUE_BITS, 0);
    }
    return CKR_OK;
}

// Big integers are kept without leading zero bytes: the RSA parts, the
// domain parameters and the value of the other asymmetric keys.
bool IsBigInteger(uint32_t cls, CK_ATTRIBUTE_TYPE t) {
    // The CKA_PRIME to CKA_BASE range includes CKA_SUBPRIME. CKA_VALUE counts only for public and
    // private keys, so secret key values and data values keep their leading zeros.
    return (InRange(t, CKA_MODULUS, CKA_COEFFICIENT) && t != CKA_MODULUS_BITS) || InRange(t, CKA_PRIME, CKA_BASE) ||
           (t == CKA_VALUE && (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY));
}

}  // namespace

// Requires a four-byte CKA_CLASS. The type comes from CKA_CERTIFICATE_TYPE for certificates and
// from CKA_KEY_TYPE otherwise, and is 0 when absent. The steps run in order: defaults,
// per-attribute rules, completeness, then the template overlaid on the defaults. *out is written
// only when every step returns CKR_OK.
CK_RV BuildObject(const P11Object& tmpl, const char* label, P11Object* out, int mode) {
    uint32_t cls = 0, type = 0;
    if (!tmpl.Ulong(CKA_CLASS, &cls)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (cls == CKO_CERTIFICATE) {
        tmpl.Ulong(CKA_CERTIFICATE_TYPE, &type);
    } else {
        tmpl.Ulong(CKA_KEY_TYPE, &type);
    }
    P11Object o;
    CK_RV rv = Defaults(cls, type, label, &o, mode);
    if (rv != CKR_OK) {
        return rv;
    }
    for (const P11Attribute& a : tmpl.entries()) {
        // Unwrap mode skips the per-attribute rules but still runs the completeness check.
        rv = mode == kModeUnwrap ? CKR_OK : AttributeRule(cls, type, a, mode);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    rv = Completeness(cls, type, tmpl, mode);
    if (rv != CKR_OK) {
        return rv;
    }
    for (const P11Attribute& a : tmpl.entries()) {
        size_t skip = 0;
        if (IsBigInteger(cls, a.type)) {
            // Leading zeros are dropped, keeping at least one byte. For example, 00 00 C3 01 is
            // stored as C3 01, 00 00 00 as 00, and an empty value stays empty.
            while (skip + 1 < a.value.size() && a.value[skip] == 0) {
                ++skip;
            }
        }
        o.Set(a.type, a.value.data() + skip, a.value.size() - skip);
    }
    *out = std::move(o);
    return CKR_OK;
}

// Works like BuildObject without the completeness check and without removing leading zeros.
// CKA_KEY_TYPE is read whatever the class, and *out is written only on success.
CK_RV BuildKeyObject(const P11Object& tmpl, const char* label, int mode, P11Object* out) {
    uint32_t cls = 0, type = 0;
    if (!tmpl.Ulong(CKA_CLASS, &cls)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    tmpl.Ulong(CKA_KEY_TYPE, &type);
    P11Object o;
    CK_RV rv = Defaults(cls, type, label, &o, mode);
    if (rv != CKR_OK) {
        return rv;
    }
    for (const P11Attribute& a : tmpl.entries()) {
        rv = mode == kModeUnwrap ? CKR_OK : AttributeRule(cls, type, a, mode);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    for (const P11Attribute& a : tmpl.entries()) {
        o.Set(a.type, a.value.data(), a.value.size());
    }
    *out = std::move(o);
    return CKR_OK;
}

// Judges a single attribute against an existing object, using its stored class and its key or
// certificate type. An object without a four-byte CKA_CLASS gives CKR_TEMPLATE_INCONSISTENT.
CK_RV CheckAttribute(const P11Object& object, const P11Attribute& a, int mode) {
    uint32_t cls = 0, type = 0;
    if (!object.Ulong(CKA_CLASS, &cls)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (cls == CKO_CERTIFICATE) {
        object.Ulong(CKA_CERTIFICATE_TYPE, &type);
    } else {
        object.Ulong(CKA_KEY_TYPE, &type);
    }
    return AttributeRule(cls, type, a, mode);
}
