// Token objects through PKCS#11: lookup, find, attribute values, size and
// destruction; RSA key-pair generation on the token. Session objects
// (handle 0x80000000 | number) live in the session that made them and go
// with it; any session of the slot sees them.
#define QUESSAR_BUILD
#include <rpc.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "libs/alg/alg_bytes.h"
#include "legacy/p11/p11_mechanisms.h"
#include "legacy/p11/p11_module.h"
#include "legacy/p11/p11_object_model.h"
#include "legacy/pklib/pklib_objects.h"

namespace {

// Marks session-object handles: the low bits carry the session-object number and token handles
// from the token library have this bit clear, so number 5 becomes handle 0x80000005.
const CK_OBJECT_HANDLE kSessionObjectBit = 0x80000000ul;

// Only the two user states count as logged in; public and SO sessions see no private objects.
bool UserState(const SessionRecord* s) {
    return s->state == CKS_RO_USER_FUNCTIONS || s->state == CKS_RW_USER_FUNCTIONS;
}

// The session object with the handle among the sessions of the slot.
P11SessionObject* FindSessionObject(SlotBlock* b, CK_OBJECT_HANDLE handle, SessionRecord** owner) {
    // The bit is stripped to get the number, which is then looked for in every session of the
    // slot; that is why numbers must be unique across the slot and not just within one session.
    // The first match wins, and `owner` is filled only when the caller asks for it.
    uint32_t number = static_cast<uint32_t>(handle & ~kSessionObjectBit);
    for (SessionRecord* s : b->sessions) {
        for (P11SessionObject& o : s->objects) {
            if (o.number == number) {
                if (owner != nullptr) {
                    *owner = s;
                }
                return &o;
            }
        }
    }
    return nullptr;
}

// Reads an object into a list: a session object is copied; a token record
// is read with its size (the token library tells it) and parsed with
// bounds, a malformed record being CKR_FUNCTION_FAILED. A private object
// needs the user's login.
CK_RV LookupObject(P11SessionFrame& f, CK_OBJECT_HANDLE handle, P11Object* out) {
    // Handle 0 is neither a session object nor a token object, so it is refused before either
    // lookup.
    if (handle == 0) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if ((handle & kSessionObjectBit) != 0) {
        // The object is copied out, so a change to `*out` reaches the stored object only when it
        // is written back, as C_SetAttributeValue does. The handle is found before the login
        // check, so a missing object gives CKR_OBJECT_HANDLE_INVALID even in a public session.
        P11SessionObject* so = FindSessionObject(f.slot, handle, nullptr);
        if (so == nullptr) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        if (so->object.IsTrue(CKA_PRIVATE) && !UserState(f.session)) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        *out = so->object;
        return CKR_OK;
    }
    uint32_t h = static_cast<uint32_t>(handle);
    std::vector<uint8_t> record;
    uint32_t length = 0;
    // The first read has no buffer and only asks for the record's length. The loop then reads at
    // most three times. Whenever the token library answers kPklibTooSmall, `room` holds the size
    // it needs and the buffer grows to it; a read that succeeds trims `record` to the bytes
    // written.
    uint32_t rv = PKLib_ReadObject(f.slot->context, h, nullptr, &length);
    for (int attempt = 0; rv == 0 && attempt < 3; ++attempt) {
        record.resize(length);
        uint32_t room = length;
        rv = PKLib_ReadObject(f.slot->context, h, record.data(), &room);
        if (rv == kPklibTooSmall) {
            length = room;
            rv = 0;
            continue;
        }
        record.resize(room);
        break;
    }
    // Token library codes for an unknown or bad handle become CKR_OBJECT_HANDLE_INVALID, a missing
    // PIN becomes CKR_USER_NOT_LOGGED_IN, and any other failure goes through the slot's mapping.
    if (rv == kPklibBadObject || rv == kPklibBadArgument) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (rv == kPklibNoPin) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (rv != 0) {
        return P11SlotResult(f.slot, rv);
    }
    if (!ParseObjectRecord(record.data(), record.size(), out)) {
        return CKR_FUNCTION_FAILED;
    }
    // For a token object the privacy flag is known only once the record has been parsed, so the
    // login check comes after the read.
    if (out->IsTrue(CKA_PRIVATE) && !UserState(f.session)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

// Clears the search results and cursor so that a later C_FindObjectsInit starts fresh.
void EndFind(SessionRecord* s) {
    s->findActive = false;
    s->found.clear();
    s->findCursor = 0;
}

// The default label is the text form of a new UUID (36 characters), cut to 39 characters plus the
// terminator; if either RPC call fails the label is left empty.
void NewLabel(char label[40]) {
    UUID id = {};
    RPC_CSTR text = nullptr;
    label[0] = 0;
    if (UuidCreate(&id) == RPC_S_OK && UuidToStringA(&id, &text) == RPC_S_OK) {
        strncpy(label, reinterpret_cast<const char*>(text), 39);
        label[39] = 0;
        RpcStringFreeA(&text);
    }
}

// The access bytes of a token object: private objects and the files of
// every key need the user's PIN to change or use.
PklibObject TokenObject(uint8_t type, const std::vector<uint8_t>& record, const P11Object& o) {
    // The returned struct points into `record` without owning it, so `record` must stay alive
    // until the token library call is done. The length is cut to 16 bits, which is why every
    // caller refuses records over 0xFFFF first.
    bool isPrivate = o.IsTrue(CKA_PRIVATE);
    PklibObject out = {};
    out.type = type;
    out.value = record.data();
    out.length = static_cast<uint16_t>(record.size());
    out.a = isPrivate ? 0xFF : 0;
    out.b = o.IsTrue(CKA_SENSITIVE) ? 0xFF : 0;
    out.c = 0xFF;
    out.d = isPrivate ? 0xFF : 0;
    return out;
}

uint8_t TokenObjectType(const P11Object& o) {
    // A missing CKA_CLASS leaves `cls` at 0, which is CKO_DATA, so such an object is stored as
    // data. Every class not listed, secret keys included, is stored with the secret-key type.
    uint32_t cls = 0;
    o.Ulong(CKA_CLASS, &cls);
    switch (cls) {
        case CKO_DATA:
            return kObjTypeData;
        case CKO_CERTIFICATE:
            return kObjTypeCert;
        case CKO_PUBLIC_KEY:
            return kObjTypePublicKey;
        case CKO_PRIVATE_KEY:
            return kObjTypePrivateKey;
        default:
            return kObjTypeSecretKey;
    }
}

// The next session-object number. Numbers are unique within the slot (the
// lookup searches every session of the slot by number, so two sessions
// must never both hold a number): one more than the slot's highest, or
// once that is 0xFFFE the first free one.
bool NextObjectNumber(const SlotBlock* b, uint32_t* number) {
    // Example: numbers {1, 2, 5} held across the slot's sessions give 6. Once the highest equals
    // kP11MaxSessionNumber, a list {1, 2, 4, ...} gives the first gap, 3. When every number from 1
    // up is taken, the result is false, which StoreObject reports as CKR_SESSION_COUNT.
    std::vector<uint32_t> used;
    for (const SessionRecord* s : b->sessions) {
        for (const P11SessionObject& o : s->objects) {
            used.push_back(o.number);
        }
    }
    if (used.empty()) {
        *number = 1;
        return true;
    }
    // The gap scan relies on ascending order starting at 1; sorting is what makes the first
    // mismatch the lowest free number.
    std::sort(used.begin(), used.end());
    if (used.back() < kP11MaxSessionNumber) {
        *number = used.back() + 1;
        return true;
    }
    uint32_t expected = 1;
    for (uint32_t n : used) {
        if (n != expected) {
            *number = expected;
            return true;
        }
        ++expected;
    }
    return false;
}

// Writes a new token object; the token library gives its handle.
CK_RV WriteTokenObject(P11SessionFrame& f, const P11Object& o, CK_OBJECT_HANDLE_PTR handle) {
    std::vector<uint8_t> record = ObjectRecord(o);
    // The record holds the object's key parts, so it is wiped on the oversize path and again after
    // the create call, whether that call succeeds or fails.
    if (record.size() > 0xFFFF) {
        ii_alg::Wipe(record.data(), record.size());
        return CKR_DEVICE_MEMORY;
    }
    PklibObject object = TokenObject(TokenObjectType(o), record, o);
    uint32_t h = 0;
    uint32_t rv = PKLib_CreateObject(f.slot->context, &h, &object);
    ii_alg::Wipe(record.data(), record.size());
    if (rv != 0) {
        return MapDeviceErrorToCkr(P11SlotResult(f.slot, rv));
    }
    *handle = h;
    return CKR_OK;
}

// Stores a new object by the session's state: session objects are kept in
// the session, token objects need a read-write session, private ones the
// user's login.
CK_RV StoreObject(P11SessionFrame& f, P11Object& o, CK_OBJECT_HANDLE_PTR handle) {
    // The login check comes before the read-only check, so a private token object in a read-only
    // public session gives CKR_USER_NOT_LOGGED_IN. An SO session may not create private objects,
    // and a read-only session may not create token objects.
    bool token = o.IsTrue(CKA_TOKEN);
    bool isPrivate = o.IsTrue(CKA_PRIVATE);
    CK_STATE state = f.session->state;
    if (isPrivate && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION ||
                      state == CKS_RW_SO_FUNCTIONS)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (token && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)) {
        return CKR_SESSION_READ_ONLY;
    }
    if (token) {
        return WriteTokenObject(f, o, handle);
    }
    uint32_t number = 0;
    // Session objects get a slot-wide number and are inserted so that each session's list stays in
    // ascending number order.
    if (!NextObjectNumber(f.slot, &number)) {
        return CKR_SESSION_COUNT;
    }
    std::vector<P11SessionObject>& list = f.session->objects;
    auto at = list.begin();
    while (at != list.end() && at->number < number) {
        ++at;
    }
    // `o` is moved into the list, so the caller's later WipeObject on `o` does not touch the
    // stored object.
    list.insert(at, P11SessionObject{number, std::move(o)});
    *handle = kSessionObjectBit | number;
    return CKR_OK;
}

}  // namespace

CK_RV P11LookupObject(P11SessionFrame& f, CK_OBJECT_HANDLE handle, P11Object* out) {
    return LookupObject(f, handle, out);
}

CK_RV P11StoreObject(P11SessionFrame& f, P11Object& o, CK_OBJECT_HANDLE_PTR handle) {
    return StoreObject(f, o, handle);
}

void P11NewLabel(char label[40]) {
    NewLabel(label);
}

// Argument checks shared by the key-operation init functions. They run in this order and do not
// look up the session.
CK_RV P11KeyInitArguments(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (pMechanism == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (hKey == 0) {
        return CKR_KEY_HANDLE_INVALID;
    }
    return CKR_OK;
}

// The mechanism is checked before the active-operation check, and the key is loaded last, with the
// same login rules as any other lookup.
CK_RV P11KeyInitStart(P11SessionFrame& f, const P11KeyOperation& st, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE hKey,
                      P11Object* key) {
    if (FindP11Mechanism(static_cast<uint32_t>(m)) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    if (st.active) {
        return CKR_OPERATION_ACTIVE;
    }
    return LookupObject(f, hKey, key);
}

// A single-part call after an update of the same operation is refused as CKR_OPERATION_ACTIVE.
CK_RV P11OperationPhase(const P11KeyOperation& st, bool single) {
    if (!st.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (single && st.updated) {
        return CKR_OPERATION_ACTIVE;
    }
    return CKR_OK;
}

// True means the caller must return `*rv` at once: either a size query (null `out`) or a buffer
// that is too small. Example: `needed` 128 and `*outLength` 64 set `*outLength` to 128 with
// CKR_BUFFER_TOO_SMALL. False means the output fits and the caller goes on.
bool P11OutputLength(CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_ULONG needed, CK_RV* rv) {
    if (out == nullptr) {
        *outLength = needed;
        *rv = CKR_OK;
        return true;
    }
    if (*outLength < needed) {
        *outLength = needed;
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

extern "C" {

CK_RV CK_CALL C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0 || pTemplate == nullptr || ulCount == 0 || phObject == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object t;
    CK_RV rv = CopyTemplate(pTemplate, ulCount, &t);
    if (rv != CKR_OK) {
        return rv;
    }
    // A class is required, and every class but data also needs a key or certificate type in the
    // template; otherwise the result is CKR_TEMPLATE_INCOMPLETE.
    uint32_t cls = 0;
    if (!t.Ulong(CKA_CLASS, &cls) ||
        (cls != CKO_DATA && t.Find(CKA_KEY_TYPE) == nullptr && t.Find(CKA_CERTIFICATE_TYPE) == nullptr)) {
        WipeObject(&t);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    char label[40];
    // A fresh UUID label is made on every call; a CKA_LABEL in the template is laid over it by
    // BuildObject.
    NewLabel(label);
    P11Object o;
    rv = BuildObject(t, label, &o);
    // The copied template may hold key parts, so it is wiped as soon as the object is built,
    // whatever the result.
    WipeObject(&t);
    // A private key must end up with CKA_PRIVATE true, whether from the template or from the
    // defaults.
    if (rv == CKR_OK && cls == CKO_PRIVATE_KEY && !o.IsTrue(CKA_PRIVATE)) {
        rv = CKR_TEMPLATE_INCONSISTENT;
    }
    if (rv == CKR_OK) {
        rv = StoreObject(f, o, phObject);
    }
    WipeObject(&o);
    return rv;
}

CK_RV CK_CALL C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (phNewObject == nullptr || pTemplate == nullptr || ulCount == 0 || hSession == 0 || hObject == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object copy;
    // Reading the source applies the same login rules as a read, so a private source needs the
    // user's login.
    CK_RV rv = LookupObject(f, hObject, &copy);
    if (rv != CKR_OK) {
        return rv;
    }
    P11Object t;
    rv = CopyTemplate(pTemplate, ulCount, &t);
    uint32_t cls = 0, type = 0;
    // The source must carry a class, and every class but data also needs a key or certificate
    // type; this lets CheckAttribute pick the rules of its class and type.
    if (rv == CKR_OK && (!copy.Ulong(CKA_CLASS, &cls) ||
                         (cls != CKO_DATA && !copy.Ulong(CKA_KEY_TYPE, &type) &&
                          !copy.Ulong(CKA_CERTIFICATE_TYPE, &type)))) {
        rv = CKR_TEMPLATE_INCONSISTENT;
    }
    if (rv == CKR_OK) {
        for (const P11Attribute& a : t.entries()) {
            // An entry that repeats the source's own attribute (type and
            // value) is no change.
            const P11Attribute* same = copy.Find(a.type);
            if (same != nullptr && same->value == a.value) {
                continue;
            }
            // Entries are checked and applied one at a time, so a later entry is checked against
            // the object with the earlier entries already in it. The first refusal stops the copy
            // and nothing is stored.
            rv = CheckAttribute(copy, a, kModeCopy);
            if (rv != CKR_OK) {
                break;
            }
            copy.Set(a.type, a.value.data(), a.value.size());
        }
    }
    if (rv == CKR_OK) {
        // The copy gets a new handle. A CKA_TOKEN entry in the template decides whether the copy
        // is a session or token object, whatever the source was.
        rv = StoreObject(f, copy, phNewObject);
    }
    WipeObject(&t);
    WipeObject(&copy);
    return rv;
}

CK_RV CK_CALL C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0 || hObject == 0 || pTemplate == nullptr || ulCount == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object o;
    CK_RV rv = LookupObject(f, hObject, &o);
    if (rv != CKR_OK) {
        return rv;
    }
    bool modifiable = true;
    // An object without CKA_MODIFIABLE counts as modifiable; only an explicit false refuses the
    // change.
    if (o.Bool(CKA_MODIFIABLE, &modifiable) && !modifiable) {
        WipeObject(&o);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Whether the object is on the token is read from the handle's bit and not from its CKA_TOKEN
    // attribute.
    bool token = (hObject & kSessionObjectBit) == 0;
    CK_STATE state = f.session->state;
    if (token && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS)) {
        WipeObject(&o);
        return CKR_SESSION_READ_ONLY;
    }
    if (o.IsTrue(CKA_PRIVATE) && state != CKS_RO_USER_FUNCTIONS && state != CKS_RW_USER_FUNCTIONS) {
        WipeObject(&o);
        return CKR_USER_NOT_LOGGED_IN;
    }
    P11Object t;
    rv = CopyTemplate(pTemplate, ulCount, &t);
    if (rv == CKR_OK) {
        // Every entry is checked before any is applied, so a refused entry leaves the object
        // unchanged.
        for (const P11Attribute& a : t.entries()) {
            rv = CheckAttribute(o, a, kModeSet);
            if (rv != CKR_OK) {
                break;
            }
        }
    }
    if (rv == CKR_OK) {
        for (const P11Attribute& a : t.entries()) {
            o.Set(a.type, a.value.data(), a.value.size());
            // When the template sets CKA_EXTRACTABLE to false, the object's CKA_NEVER_EXTRACTABLE
            // is set to false as well.
            if (a.type == CKA_EXTRACTABLE && a.value.size() == 1 && a.value[0] == 0) {
                o.SetBool(CKA_NEVER_EXTRACTABLE, false);
            }
        }
        if (token) {
            // A token object is rewritten as a whole record under the same handle, with the same
            // 0xFFFF limit as when it was created.
            std::vector<uint8_t> record = ObjectRecord(o);
            if (record.size() > 0xFFFF) {
                rv = CKR_DEVICE_MEMORY;
            } else {
                uint32_t trv = PKLib_WriteObject(f.slot->context, static_cast<uint32_t>(hObject), record.data(),
                                                 static_cast<uint32_t>(record.size()));
                rv = trv == 0 ? CKR_OK : MapDeviceErrorToCkr(P11SlotResult(f.slot, trv));
            }
            ii_alg::Wipe(record.data(), record.size());
        } else {
            // A session object is looked up again, because `o` is a copy; the stored object is
            // wiped before the updated copy replaces it.
            P11SessionObject* so = FindSessionObject(f.slot, hObject, nullptr);
            if (so == nullptr) {
                rv = CKR_OBJECT_HANDLE_INVALID;
            } else {
                WipeObject(&so->object);
                so->object = o;
            }
        }
    }
    WipeObject(&t);
    WipeObject(&o);
    return rv;
}

CK_RV CK_CALL C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    // Arguments are checked here before initialization, the reverse of the order in
    // C_CreateObject.
    if (hSession == 0 || hObject == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object o;
    // The lookup gives the handle and login checks; its copy is kept only long enough to read
    // CKA_PRIVATE.
    CK_RV rv = LookupObject(f, hObject, &o);
    if (rv != CKR_OK) {
        return rv;
    }
    bool isPrivate = o.IsTrue(CKA_PRIVATE);
    WipeObject(&o);
    if ((hObject & kSessionObjectBit) != 0) {
        // Any session of the slot may destroy it, the one that owns it or
        // another.
        SessionRecord* owner = nullptr;
        P11SessionObject* so = FindSessionObject(f.slot, hObject, &owner);
        if (so == nullptr) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
        WipeObject(&so->object);
        // The index in the owner's vector is the pointer distance from its data; erasing keeps the
        // remaining objects in number order.
        owner->objects.erase(owner->objects.begin() + (so - owner->objects.data()));
        return CKR_OK;
    }
    CK_STATE state = f.session->state;
    // Uses the standard state order, where values from CKS_RW_PUBLIC_SESSION up are read-write. A
    // private token object needs a read-write user session; a public one needs any read-write
    // session, including the SO's.
    if (isPrivate ? state != CKS_RW_USER_FUNCTIONS : state < CKS_RW_PUBLIC_SESSION) {
        return isPrivate ? CKR_USER_NOT_LOGGED_IN : CKR_SESSION_READ_ONLY;
    }
    return MapDeviceErrorToCkr(
        P11SlotResult(f.slot, PKLib_DestroyObject(f.slot->context, static_cast<uint32_t>(hObject))));
}

CK_RV CK_CALL C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    if (hSession == 0 || hObject == 0 || pulSize == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object o;
    CK_RV rv = LookupObject(f, hObject, &o);
    if (rv == CKR_OK) {
        *pulSize = o.Size();
    }
    return rv;
}

CK_RV CK_CALL C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (hSession == 0 || hObject == 0 || pTemplate == nullptr || ulCount == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    P11Object o;
    CK_RV rv = LookupObject(f, hObject, &o);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_RV result = CKR_OK;
    // Every entry is processed even after a failure, and each failing entry gets
    // CK_UNAVAILABLE_INFORMATION. The result is the code of the last failing entry, or CKR_OK.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& t = pTemplate[i];
        // A secret part is never given out, not even its length.
        if (AttributeHidden(o, t.type)) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        const P11Attribute* a = o.Find(t.type);
        if (a == nullptr) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null buffer is a length query for this entry and does not count as an error.
        if (t.pValue == nullptr) {
            t.ulValueLen = static_cast<CK_ULONG>(a->value.size());
            continue;
        }
        if (t.ulValueLen < a->value.size()) {
            t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
            continue;
        }
        // An empty value copies nothing and reports length 0.
        if (!a->value.empty()) {
            memcpy(t.pValue, a->value.data(), a->value.size());
        }
        t.ulValueLen = static_cast<CK_ULONG>(a->value.size());
    }
    return result;
}

CK_RV CK_CALL C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (hSession == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (f.session->findActive) {
        return CKR_OPERATION_ACTIVE;
    }
    // A null template is allowed only with count 0, which matches every object the session may
    // see.
    if (pTemplate == nullptr && ulCount != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    uint32_t handles[kPklibMaxEntries];
    uint32_t count = kPklibMaxEntries;
    // Asks the token library for at most kPklibMaxEntries handles; its last argument depends on
    // whether the session is logged in as user.
    uint32_t rv = PKLib_FindObjects(f.slot->context, handles, &count, -1, UserState(f.session) ? 0u : 1u);
    if (rv != 0) {
        return P11SlotResult(f.slot, rv);
    }
    std::vector<CK_OBJECT_HANDLE> found;
    // Session objects of every session of the slot come first, private ones only for a user
    // session; token objects follow in the token library's order.
    for (SessionRecord* owner : f.slot->sessions) {
        for (const P11SessionObject& so : owner->objects) {
            if ((!so.object.IsTrue(CKA_PRIVATE) || UserState(f.session)) &&
                MatchesTemplate(so.object, pTemplate, ulCount)) {
                found.push_back(kSessionObjectBit | so.number);
            }
        }
    }
    for (uint32_t i = 0; i < count && i < kPklibMaxEntries; ++i) {
        P11Object o;
        // Each token object is read in full in order to match it, and the read applies the login
        // rules; an object that cannot be read or parsed is left out of the results without an
        // error.
        if (LookupObject(f, handles[i], &o) == CKR_OK && MatchesTemplate(o, pTemplate, ulCount)) {
            found.push_back(handles[i]);
        }
    }
    // The results are fixed at init time: objects created or destroyed later do not change what
    // C_FindObjects hands out.
    f.session->found.swap(found);
    f.session->findCursor = 0;
    f.session->findActive = true;
    return CKR_OK;
}

CK_RV CK_CALL C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount) {
    if (hSession == 0 || phObject == nullptr || pulObjectCount == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    SessionRecord* s = f.session;
    if (!s->findActive) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG n = 0;
    // Hands out at most `ulMaxObjectCount` handles from the cursor. Once the list is used up it
    // reports 0 and keeps the search active until C_FindObjectsFinal.
    while (n < ulMaxObjectCount && s->findCursor < s->found.size()) {
        phObject[n++] = s->found[s->findCursor++];
    }
    *pulObjectCount = n;
    return CKR_OK;
}

CK_RV CK_CALL C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    if (hSession == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (!f.session->findActive) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    EndFind(f.session);
    return CKR_OK;
}

CK_RV CK_CALL C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (!P11Initialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    P11SessionFrame f(hSession);
    if (f.rv() != CKR_OK) {
        return f.rv();
    }
    if (FindP11Mechanism(pMechanism->mechanism) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    P11Object pubT, priT;
    CK_RV rv = CopyTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, &pubT);
    if (rv == CKR_OK) {
        rv = CopyTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &priT);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // A class in either template must match its side, but may be left out. The key type defaults
    // to RSA when absent, so templates without one pass.
    uint32_t cls = 0, pubType = CKK_RSA, priType = CKK_RSA;
    if ((pubT.Ulong(CKA_CLASS, &cls) && cls != CKO_PUBLIC_KEY) ||
        (priT.Ulong(CKA_CLASS, &cls) && cls != CKO_PRIVATE_KEY)) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    pubT.Ulong(CKA_KEY_TYPE, &pubType);
    priT.Ulong(CKA_KEY_TYPE, &priType);
    if (pubType != priType || pubType != CKK_RSA) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // The mechanism is checked after the templates, so a non-RSA template with an unsupported
    // mechanism gives CKR_TEMPLATE_INCONSISTENT.
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        return CKR_MECHANISM_INVALID;
    }
    char label[40];
    NewLabel(label);
    P11Object pub, pri;
    rv = BuildRsaKeyPairObjects(pubT, priT, label, &pub, &pri);
    if (rv != CKR_OK) {
        return rv;
    }
    uint32_t bits = 0;
    pub.Ulong(CKA_MODULUS_BITS, &bits);
    // Only 1024- and 2048-bit moduli are generated; any other CKA_MODULUS_BITS, or none, gives
    // CKR_FUNCTION_FAILED.
    if (bits != 1024 && bits != 2048) {
        return CKR_FUNCTION_FAILED;
    }
    // Both keys are token objects; the private one needs the user's
    // read-write session.
    CK_STATE state = f.session->state;
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_SO_FUNCTIONS) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (state == CKS_RO_USER_FUNCTIONS) {
        return CKR_SESSION_READ_ONLY;
    }
    // The records hold only the attributes; the token library generates the key material into the
    // two objects it creates.
    std::vector<uint8_t> pubRecord = ObjectRecord(pub);
    std::vector<uint8_t> priRecord = ObjectRecord(pri);
    if (pubRecord.size() > 0xFFFF || priRecord.size() > 0xFFFF) {
        return CKR_DEVICE_MEMORY;
    }
    PklibObject pubObject = TokenObject(kObjTypePublicKey, pubRecord, pub);
    PklibObject priObject = TokenObject(kObjTypePrivateKey, priRecord, pri);
    uint32_t hPub = 0, hPri = 0;
    *phPublicKey = 0;
    *phPrivateKey = 0;
    // Both handles are set to 0 before the call, so a failed generation leaves them at 0.
    uint32_t trv = PKLib_GenerateKeyPair(f.slot->context, &pubObject, &priObject, &hPub, &hPri);
    if (trv != 0) {
        return P11SlotResult(f.slot, trv);
    }
    *phPublicKey = hPub;
    *phPrivateKey = hPri;
    return CKR_OK;
}

}  // extern "C"
