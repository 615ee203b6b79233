// Token objects of the older tokens: a directory of 18-byte entries in file
// 0x4E02 of the PKCS application, an attribute file per object and a key
// record file per RSA key, and the operations on them. Every change is
// written ahead in the entry's state (2 being created, 3 being deleted, 4
// being replaced) so an interrupted change is undone or completed by the
// repair after the next first login. Object handles are index + 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "legacy/pklib/pklib.h"

enum : uint32_t {
    kPklibNoFileId = 0x80600D15u,
    kPklibBadObjectType = 0x80600D16u,
    kPklibNotRsa = 0x80600D18u,
    kPklibNoAttribute = 0x80600D19u,
    kPklibBadObject = 0x80600D1Au,
    kPklibNoPin = 0x80600D1Cu,
    kPklibKeyTypesDiffer = 0x80600D1Du,
    kPklibBadModulusSize = 0x80600D1Eu,
    kPklibBadClassFilter = 0x80600D10u,
    kPklibBadSearchType = 0x80600D11u,
    kPklibDirectoryFull = 49,  // CKR_DEVICE_MEMORY
};

enum : uint8_t {
    kObjTypeData = 0,
    kObjTypeCert = 1,
    kObjTypePublicKey = 2,
    kObjTypePrivateKey = 3,
    kObjTypeSecretKey = 4,
};
enum : uint8_t { kEntryInUse = 1, kEntryCreating = 2, kEntryDeleting = 3, kEntryReplacing = 4 };

enum : uint32_t {
    kAttrKeyType = 0x100,
    kAttrModulus = 0x120,
    kAttrModulusBits = 0x121,
    kAttrPublicExponent = 0x122,
    kAttrPrivateExponent = 0x123,
    kAttrPrime1 = 0x124,
    kAttrCoefficient = 0x128,
};

struct PklibObject {
    uint8_t type;
    const uint8_t* value;
    uint16_t length;
    uint8_t a, b, c, d;  // access bytes; a: 0 public, 1 SO, other user
};

uint32_t PKLib_CreateObject(TokenDeviceContext* context, uint32_t* handle, const PklibObject* object);
// *length in: the room of buffer (null: none); out: the value's length.
// kPklibTooSmall when the room is short.
uint32_t PKLib_ReadObject(TokenDeviceContext* context, uint32_t handle, uint8_t* buffer, uint32_t* length);
uint32_t PKLib_WriteObject(TokenDeviceContext* context, uint32_t handle, const uint8_t* value, uint32_t length);
uint32_t PKLib_DestroyObject(TokenDeviceContext* context, uint32_t handle);
// filter: -1 any type, else 0..4; search 0 every object, 1 or 2 public ones.
uint32_t PKLib_FindObjects(TokenDeviceContext* context, uint32_t* handles, uint32_t* count, int32_t filter,
                           uint32_t search);
uint32_t PKLib_GenerateKeyPair(TokenDeviceContext* context, const PklibObject* publicTemplate,
                               const PklibObject* privateTemplate, uint32_t* publicHandle, uint32_t* privateHandle);
uint32_t PKLib_RsaPrivate(TokenDeviceContext* context, uint32_t handle, uint8_t* out, uint32_t* outLength,
                          const uint8_t* in, uint32_t inLength);
uint32_t PKLib_ResetCacheState(TokenDeviceContext* context);

// ---- Record formats (pure) ----

struct BlobRecord {
    uint32_t type;
    const uint8_t* value;
    uint32_t length;
};
// Parses {u32 type, u32 length, value} records; false when a record runs
// beyond the blob.
bool ParseAttributeBlob(const uint8_t* blob, size_t length, std::vector<BlobRecord>* records);
// The blob without the records of the given types.
std::vector<uint8_t> StripAttributes(const std::vector<BlobRecord>& records, const uint32_t* types, size_t count);
uint32_t BuildPublicKeyRecord(const std::vector<BlobRecord>& records, std::vector<uint8_t>* record);
uint32_t BuildPrivateKeyRecord(const std::vector<BlobRecord>& records, std::vector<uint8_t>* record);
bool PublicKeyRecordValid(const uint8_t* record, size_t length);
bool PrivateKeyRecordValid(const uint8_t* record, size_t length);
// {0x120, n, modulus} {0x122, e, exponent} from a public-key record.
bool PublicKeyRecordToBlob(const uint8_t* record, size_t length, std::vector<uint8_t>* blob);
