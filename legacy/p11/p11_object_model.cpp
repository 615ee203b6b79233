#include "legacy/p11/p11_object_model.h"

#include <string.h>

namespace {

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

bool InRange(CK_ATTRIBUTE_TYPE t, CK_ATTRIBUTE_TYPE lo, CK_ATTRIBUTE_TYPE hi) {
    return t >= lo && t <= hi;
}

bool Accepted(CK_ATTRIBUTE_TYPE t) {
    return (t & CKA_VENDOR_DEFINED) != 0 || t <= 0x3 || InRange(t, 0x10, 0x12) || InRange(t, 0x80, 0x82) ||
           InRange(t, 0x100, 0x10C) || t == 0x110 || t == 0x111 || InRange(t, 0x120, 0x128) ||
           InRange(t, 0x130, 0x132) || InRange(t, 0x160, 0x165) || t == 0x170 || t == 0x180 || t == 0x181;
}

bool IsBoolean(CK_ATTRIBUTE_TYPE t) {
    return t == CKA_TOKEN || t == CKA_PRIVATE || t == CKA_MODIFIABLE || t == CKA_TRUSTED ||
           InRange(t, CKA_SENSITIVE, CKA_DERIVE) || InRange(t, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE);
}

bool IsNumber(CK_ATTRIBUTE_TYPE t) {
    return t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_CERTIFICATE_TYPE || t == CKA_MODULUS_BITS ||
           t == CKA_VALUE_BITS || t == CKA_VALUE_LEN;
}

const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Attribute rules of an RSA key in generate mode: 0 allowed, else the code.
CK_RV GenerateRule(bool publicKey, const P11Attribute& a) {
    CK_ATTRIBUTE_TYPE t = a.type;
    if ((t & CKA_VENDOR_DEFINED) != 0) {
        return CKR_OK;
    }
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
        case CKA_LOCAL:
            return CKR_ATTRIBUTE_READ_ONLY;
        default:
            break;
    }
    if (publicKey) {
        switch (t) {
            case CKA_ENCRYPT:
            case CKA_WRAP:
            case CKA_VERIFY:
            case CKA_VERIFY_RECOVER:
            case CKA_MODULUS:
            case CKA_PUBLIC_EXPONENT:
                return CKR_OK;
            case CKA_MODULUS_BITS: {
                uint32_t bits = a.value.size() == 4 ? Le32(a.value.data()) : 0;
                return (bits >= 512 && bits <= 2048 && bits % 8 == 0) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
            }
            default:
                return CKR_TEMPLATE_INCONSISTENT;
        }
    }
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
    if (InRange(t, CKA_MODULUS, CKA_COEFFICIENT)) {
        return CKR_ATTRIBUTE_READ_ONLY;  // key parts only in create mode
    }
    return CKR_TEMPLATE_INCONSISTENT;
}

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

const P11Attribute* P11Object::Find(CK_ATTRIBUTE_TYPE type) const {
    for (const P11Attribute& a : entries_) {
        if (a.type == type) {
            return &a;
        }
    }
    return nullptr;
}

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

void P11Object::SetBool(CK_ATTRIBUTE_TYPE type, bool value) {
    uint8_t b = value ? 1 : 0;
    Set(type, &b, 1);
}

void P11Object::SetUlong(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    Set(type, b, 4);
}

bool P11Object::Bool(CK_ATTRIBUTE_TYPE type, bool* value) const {
    const P11Attribute* a = Find(type);
    if (a == nullptr || a->value.size() != 1) {
        return false;
    }
    *value = a->value[0] != 0;
    return true;
}

bool P11Object::Ulong(CK_ATTRIBUTE_TYPE type, uint32_t* value) const {
    const P11Attribute* a = Find(type);
    if (a == nullptr || a->value.size() != 4) {
        return false;
    }
    *value = Le32(a->value.data());
    return true;
}

uint32_t P11Object::Size() const {
    uint32_t size = 0;
    for (const P11Attribute& a : entries_) {
        size += static_cast<uint32_t>(a.value.size()) + 12;
    }
    return size;
}

bool ParseObjectRecord(const uint8_t* record, size_t length, P11Object* out) {
    *out = P11Object();
    size_t at = 0;
    while (at < length) {
        if (length - at < 8) {
            return false;
        }
        uint32_t type = Le32(record + at);
        uint32_t n = Le32(record + at + 4);
        at += 8;
        if (n > length - at) {
            return false;
        }
        out->Set(type, record + at, n);
        at += n;
    }
    return true;
}

std::vector<uint8_t> ObjectRecord(const P11Object& object) {
    std::vector<uint8_t> out;
    for (const P11Attribute& a : object.entries()) {
        PutLe32(&out, static_cast<uint32_t>(a.type));
        PutLe32(&out, static_cast<uint32_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    return out;
}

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
        if ((a.pValue == nullptr && a.ulValueLen != 0) || (IsBoolean(a.type) && a.ulValueLen != 1) ||
            (IsNumber(a.type) && a.ulValueLen != 4)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        out->Set(a.type, a.pValue, a.ulValueLen);
    }
    return CKR_OK;
}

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
    uint32_t keyType = 0;
    object.Ulong(CKA_KEY_TYPE, &keyType);
    if (keyType == CKK_RSA) {
        return InRange(type, CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT);
    }
    if (keyType == CKK_DSA || keyType == CKK_DH || keyType == 3 || keyType == 5) {
        return type == CKA_VALUE;
    }
    return false;
}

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
    pub.Set(CKA_MODULUS, nullptr, 0);
    pub.SetUlong(CKA_MODULUS_BITS, 0);
    pub.Set(CKA_PUBLIC_EXPONENT, nullptr, 0);
    for (const P11Attribute& a : pubT.entries()) {
        pub.Set(a.type, a.value.data(), a.value.size());
    }
    pub.SetBool(CKA_LOCAL, true);
    pub.SetBool(CKA_TOKEN, true);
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
    pri.SetBool(CKA_LOCAL, true);
    pri.SetBool(CKA_TOKEN, true);
    pri.SetBool(CKA_PRIVATE, true);
    pri.SetBool(CKA_SENSITIVE, true);
    pri.SetBool(CKA_EXTRACTABLE, false);
    *publicKey = pub;
    *privateKey = pri;
    return CKR_OK;
}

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
