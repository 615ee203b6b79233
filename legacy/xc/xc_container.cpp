// The XC API's containers: create, open, delete, walk and describe, and
// the object searches the RSA and certificate calls share.
#include "legacy/xc/xc_container.h"

#include <string.h>

#include "legacy/xc/xc_rsa_blob.h"

namespace {

// kRecordLabel is the CKA_LABEL of every container record this library writes; kDefaultContainer
// is the name OpenDefault tries first; the kKind values are the accepted values of
// XC_CreateContainer's last argument.
const char kRecordLabel[] = "CONTAINER";
const char kDefaultContainer[] = "DefaultKeys";
const uint32_t kKindCreate = 1, kKindOpen = 2, kKindDefault = 258;

// CKA_TOKEN templates point at this CK_TRUE with length 1, so searches and creations touch token
// objects only, never session objects.
CK_BBOOL gTrue = CK_TRUE;

// An entry is in use exactly when its name's first byte is nonzero, so zeroing an entry with
// memset frees its slot.
bool EntryUsed(const XcContainerEntry& e) {
    return e.name[0] != 0;
}

// The entry whose name equals name; -1 when none.
int FindEntry(const XcKeyState& key, const char* name) {
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (EntryUsed(key.containers[i]) && strcmp(key.containers[i].name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Each hand-out builds a fresh handle from position and slot and stores it in the entry, replacing
// any handle given out before for that slot.
XcContainerHandle HandOut(uint32_t position, uint32_t slot) {
    XcContainerHandle h = XcMakeContainerHandle(position, slot);
    Xc().keys[position].containers[slot].handle = h;
    return h;
}

// The key's table against the token's names: entries whose name is gone
// are cleared, new names take the first free entries, so the others keep
// their slots and handles. The token without names clears the table and
// the containers-loaded flag.
CK_RV RefreshContainerTable(uint32_t position, CK_SESSION_HANDLE session) {
    XcContainerEntry loaded[kXcContainerCount];
    uint32_t count = 0;
    CK_RV rv = LoadContainerNames(session, loaded, &count);
    if (rv != CKR_OK) {
        return rv;
    }
    XcKeyState& key = Xc().keys[position];
    if (count == 0) {
        memset(key.containers, 0, sizeof(key.containers));
        key.containersLoaded = 0;
        return CKR_OK;
    }
    MergeContainerTable(key.containers, loaded);
    key.containersLoaded = 1;
    return CKR_OK;
}

// Steps in order: log in without a prompt (forced when settings.verifyWhenCreateContainer is set),
// refresh the table from the token, refuse when the token holds certificates, refuse a known name,
// take the lowest free slot, then write the record as a token data object labelled "CONTAINER"
// whose value is the name. The entry is filled only after C_CreateObject succeeds, so a failed
// creation leaves the table unchanged.
uint32_t CreateNew(uint32_t position, CK_SESSION_HANDLE session, const char* name, XcContainerHandle* out) {
    uint32_t rv = XcLoginNoPrompt(position, session, Xc().settings.verifyWhenCreateContainer != 0 ? 1 : 0);
    if (rv != kXcOk) {
        return rv;
    }
    // A failed refresh is only logged, and creation goes on against the table as it stood.
    if (RefreshContainerTable(position, session) != CKR_OK) {
        XcLog(1, "XC_CreateContainer: the container names could not be read");
    }
    CK_ULONG certificates = 0;
    // A failed count also gives kXcTokenHasCertificate, so creation goes ahead only when the count
    // is known to be zero.
    if (XcCountCertificates(session, &certificates) != CKR_OK || certificates != 0) {
        return kXcTokenHasCertificate;
    }
    CK_OBJECT_HANDLE record = 0;
    CK_ULONG found = 0;
    XcKeyState& key = Xc().keys[position];
    // Only a kXcContainerExists answer from the marker search blocks creation; "not found" and
    // read errors from that search let it continue.
    if (FindEntry(key, name) >= 0 ||
        FindContainerObject(&record, &found, session, name, kXcObjectNamedData, 0) == kXcContainerExists) {
        return kXcContainerExists;
    }
    int slot = -1;
    for (uint32_t i = 0; i < kXcContainerCount && slot < 0; ++i) {
        if (!EntryUsed(key.containers[i])) {
            slot = static_cast<int>(i);
        }
    }
    // With every entry used, a full table gives kXcLockFailed, the same code Open gives for an
    // unknown name.
    if (slot < 0) {
        return kXcLockFailed;
    }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE attrs[] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)), XcAttr(CKA_LABEL, kRecordLabel, strlen(kRecordLabel)),
                            XcAttr(CKA_VALUE, name, strlen(name)), XcAttr(CKA_TOKEN, &gTrue, 1)};
    CK_OBJECT_HANDLE object = 0;
    CK_RV created = Xc().p11->C_CreateObject(session, attrs, 4, &object);
    if (created != CKR_OK) {
        XcLog(1, "XC_CreateContainer: C_CreateObject 0x%lx", static_cast<unsigned long>(created));
        return XcMapCreateResult(created);
    }
    XcContainerEntry& e = key.containers[slot];
    memset(&e, 0, sizeof(e));
    // The zeroed entry supplies the terminating zero, and XC_CreateContainer has already capped
    // the name at kXcContainerNameMax.
    memcpy(e.name, name, strlen(name));
    key.containersLoaded = 1;
    *out = HandOut(position, static_cast<uint32_t>(slot));
    return kXcOk;
}

// Open consults the table only and reads nothing from the token, so a name must already be in the
// table (by creation or refresh) to open.
uint32_t Open(uint32_t position, const char* name, XcContainerHandle* out) {
    XcKeyState& key = Xc().keys[position];
    int slot = FindEntry(key, name);
    if (slot < 0) {
        return kXcLockFailed;
    }
    *out = HandOut(position, static_cast<uint32_t>(slot));
    return kXcOk;
}

// "DefaultKeys" wins when present; otherwise the lowest used slot is opened. For example, with
// used slots 2 and 5 and no "DefaultKeys", slot 2 is opened.
uint32_t OpenDefault(uint32_t position, XcContainerHandle* out) {
    if (Open(position, kDefaultContainer, out) == kXcOk) {
        return kXcOk;
    }
    const XcKeyState& key = Xc().keys[position];
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (EntryUsed(key.containers[i])) {
            *out = HandOut(position, i);
            return kXcOk;
        }
    }
    return kXcLockFailed;
}

// The u32 answers of XC_GetContainerParam.
uint32_t PutU32(uint32_t value, void* out, uint32_t* length) {
    uint32_t room = *length;
    *length = 4;
    if (out == nullptr) {
        return kXcOk;
    }
    if (room < 4) {
        return kXcBufferTooSmall;
    }
    memcpy(out, &value, 4);
    return kXcOk;
}

// The entry of an export on a key handle whose own check gave rule: the
// XC mutex for the length of a scope and the key's session. rv() is rule
// when it is not 0, else the mutex's result, else 5 when the key is not
// connected.
class KeyCall {
public:
    // A nonzero rule skips locking entirely, so the destructor has nothing to release.
    KeyCall(XcKeyHandle key, uint32_t rule) : rv_(rule) {
        if (rv_ != kXcOk) {
            return;
        }
        rv_ = XcEnterConnected();
        // locked_ records whether this object took the mutex, so the destructor releases it
        // exactly once, and only when it was taken.
        locked_ = rv_ == kXcOk;
        if (locked_) {
            position = XcPosition(key);
            // The session is read only once the mutex is held, so that position's table and
            // session cannot change during the call.
            session = GetKeySession(position);
            rv_ = session != 0 ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(kXcNotConnected);
        }
    }
    ~KeyCall() {
        if (locked_) {
            XcUnlock();
        }
    }
    KeyCall(const KeyCall&) = delete;
    KeyCall& operator=(const KeyCall&) = delete;
    uint32_t rv() const { return rv_; }

    uint32_t position = 0;
    CK_SESSION_HANDLE session = 0;

private:
    uint32_t rv_;
    bool locked_ = false;
};

}  // namespace

uint32_t XcEnterConnected() {
    if (Xc().initialized == 0) {
        return kXcNotConnected;
    }
    return XcLock();
}

uint32_t XcResolveContainer(XcContainerHandle handle, XcContainerRef* out) {
    uint32_t position = 0, slot = 0;
    if (XcSplitContainerHandle(handle, &position, &slot) != kXcOk) {
        return kXcNotConnected;
    }
    CK_SESSION_HANDLE session = GetKeySession(position);
    XcContainerEntry* entry = &Xc().keys[position].containers[slot];
    if (session == 0 || !EntryUsed(*entry)) {
        return kXcNotConnected;
    }
    out->position = position;
    out->slot = slot;
    out->session = session;
    out->entry = entry;
    // The name length is bounded by kXcContainerNameSize - 1, so strnlen never reads past the
    // entry's name array.
    out->nameLength = static_cast<uint32_t>(strnlen(entry->name, kXcContainerNameSize - 1));
    return kXcOk;
}

// When the handle's parts do not split, rv_ keeps its initial kXcNotConnected and no mutex is
// taken.
XcContainerCall::XcContainerCall(XcContainerHandle handle) {
    if (XcSplitContainerHandle(handle, nullptr, nullptr) != kXcOk) {
        return;
    }
    rv_ = XcEnterConnected();
    locked_ = rv_ == kXcOk;
    if (locked_) {
        rv_ = XcResolveContainer(handle, &ref);
    }
}

uint32_t XcContainerCall::LogInNoPrompt() const {
    return rv_ != kXcOk ? rv_ : XcLoginNoPrompt(ref.position, ref.session, 0);
}

// The previous noPrompt value is restored afterwards, so a caller that had already set it keeps
// its setting.
uint32_t XcLoginNoPrompt(uint32_t position, CK_SESSION_HANDLE session, uint32_t force) {
    uint32_t kept = Xc().noPrompt;
    Xc().noPrompt = 1;
    uint32_t rv = EnsureUserLogin(position, session, force);
    Xc().noPrompt = kept;
    return rv;
}

// C_FindObjectsFinal runs after every successful Init, even when C_FindObjects failed, so no
// search is left active on the session. The result is the search's error if there is one,
// otherwise Final's result; the count is zeroed on a search error.
CK_RV XcFindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attrs, CK_ULONG attrCount, CK_OBJECT_HANDLE* found,
                    CK_ULONG max, CK_ULONG* count) {
    *count = 0;
    CK_FUNCTION_LIST* f = Xc().p11;
    CK_RV rv = f->C_FindObjectsInit(session, attrs, attrCount);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = f->C_FindObjects(session, found, max, count);
    CK_RV end = f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        *count = 0;
        return rv;
    }
    // The count is clamped to max so callers can index found[0..*count) without leaving their
    // buffer.
    if (*count > max) {
        *count = max;
    }
    return end;
}

CK_RV XcCountCertificates(CK_SESSION_HANDLE session, CK_ULONG* count) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE attrs[] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)), XcAttr(CKA_CERTIFICATE_TYPE, &type, sizeof(type)),
                            XcAttr(CKA_TOKEN, &gTrue, 1)};
    // The handles are discarded; only the count, at most kXcSearchMax, matters to the caller.
    CK_OBJECT_HANDLE found[kXcSearchMax];
    return XcFindObjects(session, attrs, 3, found, kXcSearchMax, count);
}

uint32_t FindContainerObject(CK_OBJECT_HANDLE* handle, CK_ULONG* count, CK_SESSION_HANDLE session, const char* name,
                             uint32_t kind, uint32_t keySpec) {
    *handle = 0;
    *count = 0;
    // Example: kind 1 with keySpec 0 is refused, while kind 4 with keySpec 0 or 3 passes this
    // check.
    if (keySpec > kXcKeySpecAny || (keySpec == 0 && kind != kXcObjectNamedData) || kind < kXcObjectPublicKey ||
        kind > kXcObjectNamedData) {
        return kXcUnsupportedOption;
    }
    size_t nameLength = strnlen(name, kXcContainerNameSize - 1);
    CK_OBJECT_CLASS cls = kind == kXcObjectPublicKey     ? CKO_PUBLIC_KEY
                          : kind == kXcObjectPrivateKey  ? CKO_PRIVATE_KEY
                          : kind == kXcObjectCertificate ? CKO_CERTIFICATE
                                                         : CKO_DATA;
    CK_ULONG subtype = CKK_RSA;  // CKC_X_509 for certificates: both 0
    CK_ATTRIBUTE attrs[5] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)), XcAttr(CKA_LABEL, name, nameLength),
                             XcAttr(CKA_TOKEN, &gTrue, 1)};
    CK_ULONG n = 3;
    // Kinds 1 to 3 examine at most two candidates, which covers an exchange and a signature object
    // sharing one label.
    CK_ULONG max = 2;
    if (kind == kXcObjectNamedData) {
        // A data object labelled with the name whose value is the name
        // too. It is not the record this library writes (labelled
        // "CONTAINER"): a container that has one keeps its key pair under
        // its name even where the pair is searched by the certificate's
        // modulus. Creation refuses a known name by the table, which holds
        // every record's name.
        attrs[n++] = XcAttr(CKA_VALUE, name, nameLength);
        max = 8;
    } else {
        attrs[n++] =
            XcAttr(kind == kXcObjectCertificate ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE, &subtype, sizeof(subtype));
    }
    CK_OBJECT_HANDLE found[8] = {};
    CK_RV rv = XcFindObjects(session, attrs, n, found, max, count);
    if (rv != CKR_OK) {
        return static_cast<uint32_t>(rv);
    }
    if (*count == 0) {
        return kXcLockFailed;
    }
    // Kind 4 reports existence with the first match's handle; *count carries how many matched, at
    // most 8.
    if (kind == kXcObjectNamedData) {
        *handle = found[0];
        return kXcContainerExists;
    }
    // Key spec Any takes the first match. Otherwise, an object lacking the vendor attribute
    // matches, as does one whose one-byte value equals keySpec; any other read error ends the
    // search with that error. Example: candidates with spec 1 then 2 and keySpec 2 skip the first
    // and return the second.
    for (CK_ULONG i = 0; i < *count; ++i) {
        if (keySpec == kXcKeySpecAny) {
            *handle = found[i];
            return kXcOk;
        }
        uint8_t spec = 0;
        CK_ATTRIBUTE a = XcAttr(kXcKeySpecAttribute, &spec, 1);
        rv = Xc().p11->C_GetAttributeValue(session, found[i], &a, 1);
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID || (rv == CKR_OK && a.ulValueLen == 1 && spec == keySpec)) {
            *handle = found[i];
            return kXcOk;
        }
        if (rv != CKR_OK) {
            return static_cast<uint32_t>(rv);
        }
    }
    return kXcFailed;
}

// All token objects labelled name are read (at most 10). Objects whose attributes cannot be read
// are skipped, and an absent or wrongly sized key spec counts as 0, which adds no flag.
uint32_t GetContainerKeyFlags(CK_SESSION_HANDLE session, const char* name, uint32_t* flags) {
    *flags = 0;
    CK_ATTRIBUTE search[] = {XcAttr(CKA_TOKEN, &gTrue, 1),
                             XcAttr(CKA_LABEL, name, strnlen(name, kXcContainerNameSize - 1))};
    CK_OBJECT_HANDLE found[10];
    CK_ULONG count = 0;
    CK_RV rv = XcFindObjects(session, search, 2, found, 10, &count);
    if (rv != CKR_OK) {
        return static_cast<uint32_t>(rv);
    }
    uint32_t result = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        uint8_t spec = 0;
        CK_ATTRIBUTE read[] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)), XcAttr(kXcKeySpecAttribute, &spec, 1)};
        rv = Xc().p11->C_GetAttributeValue(session, found[i], read, 2);
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
            continue;
        }
        if (read[1].ulValueLen != 1) {
            spec = 0;
        }
        if (cls == CKO_CERTIFICATE) {
            result |= spec == kXcKeySpecSignature ? 8 : (spec == kXcKeySpecExchange ? 4 : 0);
        } else if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
            result |= spec == kXcKeySpecExchange ? 1 : (spec == kXcKeySpecSignature ? 2 : 0);
        }
    }
    // A certificate implies its key pair. Example: a lone signature certificate gives 8, then 8 |
    // 2 = 10.
    if ((result & 4) != 0) {
        result |= 1;
    }
    if ((result & 8) != 0) {
        result |= 2;
    }
    *flags = result;
    return kXcOk;
}

uint32_t GetRsaKeyBits(uint32_t position, const char* name, uint32_t keySpec, uint32_t* bits) {
    *bits = 0;
    // The session is taken from GetKeySession(position) rather than passed in.
    CK_SESSION_HANDLE session = GetKeySession(position);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    uint32_t rv = FindContainerObject(&key, &count, session, name, kXcObjectPublicKey, keySpec);
    if (rv != kXcOk) {
        return rv;
    }
    CK_ULONG modulusBits = 0;
    CK_ATTRIBUTE a = XcAttr(CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits));
    // CKA_MODULUS_BITS is trusted only when it reads fully and is nonzero; otherwise the size is
    // derived from the modulus's byte length.
    if (Xc().p11->C_GetAttributeValue(session, key, &a, 1) == CKR_OK && a.ulValueLen == sizeof(modulusBits) &&
        modulusBits != 0) {
        *bits = static_cast<uint32_t>(modulusBits);
        return kXcOk;
    }
    // The modulus is read into a 256-byte buffer, and its returned length is turned into bits by
    // XcRsaBitsOfModulusLength.
    uint8_t modulus[256];
    CK_ATTRIBUTE m = XcAttr(CKA_MODULUS, modulus, sizeof(modulus));
    CK_RV read = Xc().p11->C_GetAttributeValue(session, key, &m, 1);
    if (read != CKR_OK) {
        return static_cast<uint32_t>(read);
    }
    *bits = XcRsaBitsOfModulusLength(static_cast<uint32_t>(m.ulValueLen));
    return kXcOk;
}

namespace {

// The object's CKA_VALUE is the name; an unreadable value is not.
bool ValueIsName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const char* name, size_t nameLength) {
    // A value longer than kXcContainerNameSize does not fit the buffer, the read fails, and the
    // object counts as not holding the name.
    char value[kXcContainerNameSize];
    CK_ATTRIBUTE a = XcAttr(CKA_VALUE, value, sizeof(value));
    return Xc().p11->C_GetAttributeValue(session, object, &a, 1) == CKR_OK && a.ulValueLen == nameLength &&
           memcmp(value, name, nameLength) == 0;
}

}  // namespace

// First this container's own record is found (label "CONTAINER", value name), then every token
// object labelled name. Because the record is destroyed last, a failure partway through leaves the
// record on the token.
uint32_t DeleteContainerObjects(CK_SESSION_HANDLE session, const char* name) {
    size_t nameLength = strnlen(name, kXcContainerNameSize - 1);
    CK_FUNCTION_LIST* f = Xc().p11;
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE record[] = {XcAttr(CKA_CLASS, &cls, sizeof(cls)),
                             XcAttr(CKA_LABEL, kRecordLabel, strlen(kRecordLabel)), XcAttr(CKA_VALUE, name, nameLength),
                             XcAttr(CKA_TOKEN, &gTrue, 1)};
    CK_OBJECT_HANDLE found[kXcSearchMax];
    CK_ULONG records = 0;
    if (XcFindObjects(session, record, 4, found, kXcSearchMax, &records) != CKR_OK) {
        return kXcDeleteObjectsFailed;
    }
    // Only the first matching record is kept aside; zero means the container has none.
    CK_OBJECT_HANDLE recordHandle = records > 0 ? found[0] : 0;
    CK_ATTRIBUTE objects[] = {XcAttr(CKA_LABEL, name, nameLength), XcAttr(CKA_TOKEN, &gTrue, 1)};
    CK_ULONG count = 0;
    if (XcFindObjects(session, objects, 2, found, kXcSearchMax, &count) != CKR_OK) {
        return kXcDeleteObjectsFailed;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        // The records of all containers carry the label "CONTAINER", so a
        // container of that name (made by other software) finds them all
        // here: a data object goes only when its value is this container's
        // name (the marker other software writes, label and value the
        // name), and this container's own record goes last.
        if (found[i] == recordHandle) {
            continue;
        }
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        CK_ATTRIBUTE classRead = XcAttr(CKA_CLASS, &objectClass, sizeof(objectClass));
        if (f->C_GetAttributeValue(session, found[i], &classRead, 1) != CKR_OK) {
            return kXcDeleteObjectsFailed;
        }
        // Non-data objects (keys and certificates) are always destroyed; a data object is
        // destroyed only when its value equals the name.
        if (objectClass == CKO_DATA && !ValueIsName(session, found[i], name, nameLength)) {
            continue;
        }
        CK_RV rv = f->C_DestroyObject(session, found[i]);
        if (rv != CKR_OK) {
            XcLog(1, "DeleteContainerObjects: C_DestroyObject 0x%lx", static_cast<unsigned long>(rv));
            return kXcDeleteObjectsFailed;
        }
    }
    // A container named by a certificate's label alone has no record: its
    // objects gone, it is deleted.
    if (recordHandle != 0 && f->C_DestroyObject(session, recordHandle) != CKR_OK) {
        return kXcDeleteObjectsFailed;
    }
    return kXcOk;
}

extern "C" {

// Only kXcBadHandle returns before the argument checks; any other nonzero rule is returned by
// KeyCall after them.
XcError XC_API XC_CreateContainer(XcKeyHandle key, const char* name, XcContainerHandle* container, uint32_t kind) {
    uint32_t rule = XcCheckKeyHandle(key, kXcNotConnected);
    if (rule == kXcBadHandle) {
        return rule;
    }
    // Bounding strnlen at kXcContainerNameMax + 1 detects an overlong name without scanning it
    // fully. Example: a name of kXcContainerNameMax + 5 characters yields kXcContainerNameMax + 1
    // and is refused.
    size_t nameLength = name != nullptr ? strnlen(name, kXcContainerNameMax + 1) : 0;
    // Only kKindDefault accepts a null or empty name. An unknown kind with a usable name gets past
    // this check and reaches kXcUnsupportedOption after the mutex is taken.
    if (container == nullptr || nameLength > kXcContainerNameMax || (name == nullptr && kind != kKindDefault) ||
        (name != nullptr && nameLength == 0 && kind != kKindDefault)) {
        return kXcBadArgument;
    }
    KeyCall call(key, rule);
    if (call.rv() != kXcOk) {
        return call.rv();
    }
    if (kind == kKindCreate) {
        // Every record carries the label "CONTAINER", and a container's
        // objects are the ones labelled with its name: a container of that
        // name would own every record of the token.
        if (strcmp(name, kRecordLabel) == 0) {
            return kXcContainerExists;
        }
        return CreateNew(call.position, call.session, name, container);
    }
    if (kind == kKindOpen) {
        return Open(call.position, name, container);
    }
    if (kind == kKindDefault) {
        return name != nullptr && nameLength > 0 ? Open(call.position, name, container)
                                                 : OpenDefault(call.position, container);
    }
    return kXcUnsupportedOption;
}

// This path calls EnsureUserLogin directly with force 0 rather than the no-prompt wrapper used by
// creation.
XcError XC_API XC_DeleteContainer(XcContainerHandle container) {
    XcContainerCall call(container);
    if (call.rv() != kXcOk) {
        return call.rv();
    }
    const XcContainerRef& ref = call.ref;
    uint32_t rv = EnsureUserLogin(ref.position, ref.session, 0);
    if (rv != kXcOk) {
        return rv;
    }
    rv = DeleteContainerObjects(ref.session, ref.entry->name);
    if (rv != kXcOk) {
        return rv;
    }
    // Zeroing the entry frees the slot, so any handle still held for it fails in
    // XcResolveContainer because the entry is unused.
    memset(ref.entry, 0, sizeof(*ref.entry));
    return kXcOk;
}

// index counts used entries only, skipping free ones. Example: used slots 0, 3 and 5 with index 1
// hand out slot 3; index 3 gives kXcLockFailed.
XcError XC_API XC_SetCurContainer(XcKeyHandle key, uint32_t index, XcContainerHandle* container) {
    uint32_t rule = XcCheckKeyHandle(key, kXcNotConnected);
    if (rule == kXcBadHandle) {
        return rule;
    }
    if (container == nullptr) {
        return kXcBadArgument;
    }
    KeyCall call(key, rule);
    if (call.rv() != kXcOk) {
        return call.rv();
    }
    // An index at or beyond kXcContainerCount cannot match a used entry, so it is refused without
    // scanning.
    if (index >= kXcContainerCount) {
        return kXcLockFailed;
    }
    const uint32_t position = call.position;
    const XcKeyState& state = Xc().keys[position];
    uint32_t seen = 0;
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (!EntryUsed(state.containers[i])) {
            continue;
        }
        if (seen == index) {
            *container = HandOut(position, i);
            return kXcOk;
        }
        ++seen;
    }
    return kXcLockFailed;
}

// Id 1 is the name with its terminating zero, id 2 the key flags from GetContainerKeyFlags, id 3
// the exchange key's bits and id 4 the signature key's bits. A null length or a nonzero flag is
// refused before the mutex is taken.
XcError XC_API XC_GetContainerParam(XcContainerHandle container, uint32_t id, void* out, uint32_t* length,
                                    uint32_t flag) {
    if (length == nullptr) {
        return kXcBufferTooSmall;
    }
    if (flag != 0) {
        return kXcBadArgument;
    }
    XcContainerCall call(container);
    if (call.rv() != kXcOk) {
        return call.rv();
    }
    const XcContainerRef& ref = call.ref;
    uint32_t rv = kXcOk;
    switch (id) {
        case 1: {
            uint32_t room = *length;
            *length = ref.nameLength + 1;
            if (out == nullptr) {
                return kXcOk;
            }
            if (room < ref.nameLength + 1) {
                return kXcBufferTooSmall;
            }
            memcpy(out, ref.entry->name, ref.nameLength + 1);
            return kXcOk;
        }
        case 2: {
            uint32_t flags = 0;
            rv = GetContainerKeyFlags(ref.session, ref.entry->name, &flags);
            return rv != kXcOk ? rv : PutU32(flags, out, length);
        }
        case 3:
        case 4: {
            uint32_t bits = 0;
            rv =
                GetRsaKeyBits(ref.position, ref.entry->name, id == 3 ? kXcKeySpecExchange : kXcKeySpecSignature, &bits);
            return rv != kXcOk ? rv : PutU32(bits, out, length);
        }
        default:
            return kXcBadArgument;
    }
}

}  // extern "C"
