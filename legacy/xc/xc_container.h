// The containers of a connected key, as the RSA and certificate calls of
// the XC API share them (Windows). A container is the "CONTAINER" data
// record (its CKA_VALUE is the name) and the key and certificate objects
// whose label is the name, whose CKA_ID is the name followed by the key
// spec's digit and whose vendor attribute kXcKeySpecAttribute holds the key
// spec (1 exchange, 2 signature; an object without it matches any spec).
// Every call here runs under the XC mutex.
#pragma once

#include <stdint.h>

#include "legacy/xc/xc_state.h"

enum : uint32_t {
    kXcKeySpecAttribute = 0x86380001,
    kXcKeySpecExchange = 1,
    kXcKeySpecSignature = 2,
    kXcKeySpecAny = 3,
    // FindContainerObject's object kinds.
    kXcObjectPublicKey = 1,
    kXcObjectPrivateKey = 2,
    kXcObjectCertificate = 3,
    kXcObjectNamedData = 4,
    kXcSearchMax = 80,  // objects taken by one search of a container's objects
};

// A container handle resolved under the XC mutex.
struct XcContainerRef {
    uint32_t position;
    uint32_t slot;
    CK_SESSION_HANDLE session;
    XcContainerEntry* entry;
    uint32_t nameLength;
};

// Checks handle (key part 1 to 8, slot part 1 to 32), that its key is
// connected and that its entry is used. 0 and *out; kXcNotConnected (5).
uint32_t XcResolveContainer(XcContainerHandle handle, XcContainerRef* out);

// Takes the XC mutex for an export: kXcNotConnected (5) when the library
// has not started (no key can be connected), else XcLock's result.
uint32_t XcEnterConnected();

// The entry of an export that takes a container handle, for the length of
// a scope: the handle's parts checked before any table is read (5), the
// XC mutex taken (XcEnterConnected), the container resolved (5). rv() is
// 0 or the first of these that failed; locked() says whether the mutex
// is held, that is whether only the resolving failed.
class XcContainerCall {
public:
    explicit XcContainerCall(XcContainerHandle handle);
    ~XcContainerCall() {
        if (locked_) {
            XcUnlock();
        }
    }
    XcContainerCall(const XcContainerCall&) = delete;
    XcContainerCall& operator=(const XcContainerCall&) = delete;
    uint32_t rv() const { return rv_; }
    bool locked() const { return locked_; }
    // rv(), or when it is 0 the login step with XcNoPromptMode raised
    // (force 0), as the calls that write a container's objects make it.
    uint32_t LogInNoPrompt() const;

    XcContainerRef ref = {};

private:
    uint32_t rv_ = kXcNotConnected;
    bool locked_ = false;
};

// A template entry over a value the caller keeps alive.
inline CK_ATTRIBUTE XcAttr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// The login step with XcNoPromptMode raised around it: no dialog and no
// PIN, so it relies on a login made earlier.
uint32_t XcLoginNoPrompt(uint32_t position, CK_SESSION_HANDLE session, uint32_t force);

// Up to max objects matching the template into found (*count of them).
CK_RV XcFindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG attrCount, CK_OBJECT_HANDLE* found,
                    CK_ULONG max, CK_ULONG* count);

// The X.509 certificate objects of the token (up to kXcSearchMax).
CK_RV XcCountCertificates(CK_SESSION_HANDLE session, CK_ULONG* count);

// The container's object of a kind for a key spec (1 or 2 must match the
// vendor attribute or find it missing; 3 takes any; 0 only with kind 4).
// Kinds 1 to 3 are the keys and certificates labelled name; kind 4 is a
// data object whose label and value are both the name (not the record
// this library writes, labelled "CONTAINER").
// 0 and *handle; 10 (handle 0) when nothing is found; 13 with *count when
// kind 4 finds such an object; 1 when no object matches the key spec; 7 for a
// key spec the kind does not take; another read error as it came.
uint32_t FindContainerObject(CK_OBJECT_HANDLE* handle, CK_ULONG* count, CK_SESSION_HANDLE session, const char* name,
                             uint32_t kind, uint32_t keySpec);

// The container's kinds of keys and certificates: 1 exchange key pair, 2
// signature key pair, 4 exchange certificate, 8 signature certificate (a
// certificate's flag sets its key pair's too). 0 or the search's error.
uint32_t GetContainerKeyFlags(CK_SESSION_HANDLE session, const char* name, uint32_t* flags);

// The size in bits of the container's public key of a key spec:
// CKA_MODULUS_BITS, else from the modulus's length. FindContainerObject's
// error when there is no key.
uint32_t GetRsaKeyBits(uint32_t position, const char* name, uint32_t keySpec, uint32_t* bits);

// Destroys every object labelled name except data objects whose value is
// not name (other containers' records, when name is "CONTAINER"), then the
// container's record.
// 0; kXcDeleteObjectsFailed (28) on any failure.
uint32_t DeleteContainerObjects(CK_SESSION_HANDLE session, const char* name);
