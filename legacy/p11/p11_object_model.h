// Objects of the PKCS#11 module as attribute lists: the token object record
// they travel in, template copying with its value checks, template
// matching, the readability of sensitive attributes and the templates of
// an RSA key pair in generate mode. Pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/p11/pkcs11.h"

struct P11Attribute {
    CK_ATTRIBUTE_TYPE type;
    std::vector<uint8_t> value;
};

// At most one entry per type.
class P11Object {
public:
    const P11Attribute* Find(CK_ATTRIBUTE_TYPE type) const;
    // Replaces an entry of the same type.
    void Set(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
    void SetBool(CK_ATTRIBUTE_TYPE type, bool value);
    void SetUlong(CK_ATTRIBUTE_TYPE type, uint32_t value);
    // A 1-byte boolean or 4-byte little-endian number; false when absent or
    // of another length.
    bool Bool(CK_ATTRIBUTE_TYPE type, bool* value) const;
    bool Ulong(CK_ATTRIBUTE_TYPE type, uint32_t* value) const;
    bool IsTrue(CK_ATTRIBUTE_TYPE type) const {
        bool v = false;
        return Bool(type, &v) && v;
    }
    // The object size callers are told: each value's length plus 12.
    uint32_t Size() const;
    const std::vector<P11Attribute>& entries() const { return entries_; }
    std::vector<P11Attribute>& entries() { return entries_; }
    // Removes the entry of the type; false when there was none.
    bool Remove(CK_ATTRIBUTE_TYPE type);

private:
    std::vector<P11Attribute> entries_;
};

// Overwrites every value of the object (key parts of session objects)
// before it is freed.
void WipeObject(P11Object* object);

// Token object record: {u32 type, u32 length, value} little-endian, back to
// back. Parsing fails on an entry that runs past the end.
bool ParseObjectRecord(const uint8_t* record, size_t length, P11Object* out);
std::vector<uint8_t> ObjectRecord(const P11Object& object);

// A caller's template into a list: an unknown type gives
// CKR_ATTRIBUTE_TYPE_INVALID; a null value with a length, a boolean not of 1
// byte or a number (class, key and certificate type, bits and lengths) not
// of 4 bytes gives CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV CopyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, P11Object* out);

// Whether the object has every attribute of the template with the same
// bytes; CKA_SERIAL_NUMBER matches by prefix (within the object's value).
bool MatchesTemplate(const P11Object& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// Whether an attribute of the object is hidden from C_GetAttributeValue:
// private and secret keys hide everything without CKA_SENSITIVE, nothing
// with it false, and their secret parts with it true.
bool AttributeHidden(const P11Object& object, CK_ATTRIBUTE_TYPE type);

// Modes of the template checks.
enum : int { kModeCopy = 1, kModeCreate = 2, kModeGenerate = 4, kModeSet = 8, kModeUnwrap = 32 };

// Builds a new object from a caller's template in a mode (create by
// default, generate or unwrap): defaults of every object and of the class
// and key or certificate type, the attribute rules (not in unwrap mode),
// completeness, then the template's entries over the defaults. Data
// objects, certificates, RSA, DSA, DH, ECDSA and KEA keys and the secret
// key types of the templates; other classes and types give
// CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV BuildObject(const P11Object& tmpl, const char* label, P11Object* out, int mode = kModeCreate);
// The same in generate or unwrap mode (keys of the engines): defaults, the
// attribute rules except in unwrap mode, then the template's entries; the
// key material is the caller's to add.
CK_RV BuildKeyObject(const P11Object& tmpl, const char* label, int mode, P11Object* out);
// The attribute rule of one entry for an existing object's class and type
// in the given mode (copy or set): 0 allowed, else the code.
CK_RV CheckAttribute(const P11Object& object, const P11Attribute& a, int mode);

// Builds the public and private key objects of an RSA key pair from the
// callers' templates (generate mode: defaults, attribute rules,
// completeness, then the attributes the token's key pair always has). The
// label default is `label`.
CK_RV BuildRsaKeyPairObjects(const P11Object& publicTemplate, const P11Object& privateTemplate, const char* label,
                             P11Object* publicKey, P11Object* privateKey);

// The PKCS#1 v1.5 DigestInfo prefix of MD5 or SHA-1, and the type 1 block of
// k bytes around data (false when data does not fit with 11 bytes of
// padding).
bool DigestInfoPrefix(CK_MECHANISM_TYPE mechanism, const uint8_t** prefix, size_t* length);
bool PadPkcs1Type1(const uint8_t* data, size_t length, size_t k, std::vector<uint8_t>* block);
