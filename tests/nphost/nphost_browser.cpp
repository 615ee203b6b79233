// The test host's browser side: the browser table (every entry set) and the
// bookkeeping behind it (allocations, identifiers, objects, leak reports).
// HOST.md lists what each entry does.
#include "tests/nphost/nphost_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace nphost {

// The browser entries take no host argument, so each one reaches the active state through this
// pointer. While it is null, every entry returns its failure value (null, 0, false or an error)
// and records nothing.
HostState* g_host = nullptr;

// ---- the browser's entries ----

namespace {

// Counts the call by name and fails the current script line unless the script allowed that name.
// With no active host it does nothing, and the entry still returns its failure value.
#define NPH_UNEXPECTED(name)         \
    if (g_host != nullptr) {         \
        g_host->Unexpected(name);    \
    }

// Like every entry below that uses NPH_UNEXPECTED, this one is not implemented. It returns
// NPERR_GENERIC_ERROR even when the script allowed the call; allowing only keeps the line from
// failing.
NPError NP_LOADDS B_GetURL(NPP, const char*, const char*) {
    NPH_UNEXPECTED("NPN_GetURL");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
    NPH_UNEXPECTED("NPN_PostURL");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_RequestRead(NPStream*, NPByteRange*) {
    NPH_UNEXPECTED("NPN_RequestRead");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_NewStream(NPP, NPMIMEType, const char*, NPStream**) {
    NPH_UNEXPECTED("NPN_NewStream");
    return NPERR_GENERIC_ERROR;
}
int32_t NP_LOADDS B_Write(NPP, NPStream*, int32_t, void*) {
    NPH_UNEXPECTED("NPN_Write");
    return -1;
}
NPError NP_LOADDS B_DestroyStream(NPP, NPStream*, NPReason) {
    NPH_UNEXPECTED("NPN_DestroyStream");
    return NPERR_GENERIC_ERROR;
}
void NP_LOADDS B_Status(NPP, const char*) {
    NPH_UNEXPECTED("NPN_Status");
}
const char* NP_LOADDS B_UserAgent(NPP) {
    NPH_UNEXPECTED("NPN_UserAgent");
    return nullptr;
}
// failNextAlloc is one-shot: the first NPN_MemAlloc after it is set returns null and clears it.
// The host's internal Alloc calls (identifier strings, default object storage) never look at it.
void* NP_LOADDS B_MemAlloc(uint32_t size) {
    if (g_host != nullptr && g_host->failNextAlloc) {
        g_host->failNextAlloc = false;
        return nullptr;
    }
    return g_host != nullptr ? g_host->Alloc(size) : nullptr;
}
// Goes through Free, so a pointer the host did not hand out fails the line and is not passed to
// free().
void NP_LOADDS B_MemFree(void* p) {
    if (g_host != nullptr) {
        g_host->Free(p, "NPN_MemFree");
    }
}
// Nothing is cached, so there is never anything to release. The call is neither counted nor
// reported.
uint32_t NP_LOADDS B_MemFlush(uint32_t) {
    return 0;
}
void NP_LOADDS B_ReloadPlugins(NPBool) {
    NPH_UNEXPECTED("NPN_ReloadPlugins");
}
void* NP_LOADDS B_GetJavaEnv() {
    NPH_UNEXPECTED("NPN_GetJavaEnv");
    return nullptr;
}
void* NP_LOADDS B_GetJavaPeer(NPP) {
    NPH_UNEXPECTED("NPN_GetJavaPeer");
    return nullptr;
}
NPError NP_LOADDS B_GetURLNotify(NPP, const char*, const char*, void*) {
    NPH_UNEXPECTED("NPN_GetURLNotify");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
    NPH_UNEXPECTED("NPN_PostURLNotify");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_GetValue(NPP, NPNVariable, void*) {
    NPH_UNEXPECTED("NPN_GetValue");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_SetValue(NPP, NPPVariable, void*) {
    NPH_UNEXPECTED("NPN_SetValue");
    return NPERR_GENERIC_ERROR;
}
void NP_LOADDS B_InvalidateRect(NPP, NPRect*) {
    NPH_UNEXPECTED("NPN_InvalidateRect");
}
void NP_LOADDS B_InvalidateRegion(NPP, NPRegion) {
    NPH_UNEXPECTED("NPN_InvalidateRegion");
}
void NP_LOADDS B_ForceRedraw(NPP) {
    NPH_UNEXPECTED("NPN_ForceRedraw");
}
// The returned NPIdentifier is the host's Ident pointer. Asking twice for the same name gives the
// same pointer, because StringId interns names.
NPIdentifier NP_LOADDS B_GetStringIdentifier(const NPUTF8* name) {
    return g_host != nullptr ? g_host->StringId(name) : nullptr;
}
// A null names or ids array returns with no failure and leaves ids unwritten. A null name inside
// the array fails the line and stores null in that slot; a count of 0 or less writes nothing.
void NP_LOADDS B_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    if (g_host == nullptr || names == nullptr || ids == nullptr) {
        return;
    }
    for (int32_t k = 0; k < count; ++k) {
        ids[k] = g_host->StringId(names[k]);
    }
}
NPIdentifier NP_LOADDS B_GetIntIdentifier(int32_t v) {
    return g_host != nullptr ? g_host->IntId(v) : nullptr;
}
// An id the host never issued fails the line and answers false, the same answer as for an integer
// identifier.
bool NP_LOADDS B_IdentifierIsString(NPIdentifier id) {
    HostState::Ident* i = g_host != nullptr ? g_host->CheckId(id, "NPN_IdentifierIsString") : nullptr;
    return i != nullptr && i->isString;
}
// The copy is a host block, so the plug-in must free it with NPN_MemFree, or Finish reports it as
// a leak. An integer identifier returns null without a failure.
NPUTF8* NP_LOADDS B_UTF8FromIdentifier(NPIdentifier id) {
    HostState::Ident* i = g_host != nullptr ? g_host->CheckId(id, "NPN_UTF8FromIdentifier") : nullptr;
    if (i == nullptr || !i->isString) {
        return nullptr;
    }
    char* out = static_cast<char*>(g_host->Alloc(static_cast<uint32_t>(i->name.size() + 1)));
    if (out != nullptr) {
        memcpy(out, i->name.c_str(), i->name.size() + 1);
    }
    return out;
}
// A string identifier yields 0 with no failure. A foreign id also yields 0, but fails the line
// inside CheckId.
int32_t NP_LOADDS B_IntFromIdentifier(NPIdentifier id) {
    HostState::Ident* i = g_host != nullptr ? g_host->CheckId(id, "NPN_IntFromIdentifier") : nullptr;
    return (i != nullptr && !i->isString) ? i->value : 0;
}
NPObject* NP_LOADDS B_CreateObject(NPP npp, NPClass* cls) {
    return g_host != nullptr ? g_host->Create(npp, cls) : nullptr;
}
// A pointer that is not a live object fails the line and is returned unchanged, with no count
// touched.
NPObject* NP_LOADDS B_RetainObject(NPObject* obj) {
    if (g_host != nullptr && g_host->CheckObject(obj, "NPN_RetainObject")) {
        ++obj->referenceCount;
    }
    return obj;
}
void NP_LOADDS B_ReleaseObject(NPObject* obj) {
    if (g_host != nullptr && g_host->CheckObject(obj, "NPN_ReleaseObject")) {
        g_host->Release(obj);
    }
}
bool NP_LOADDS B_Invoke(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*) {
    NPH_UNEXPECTED("NPN_Invoke");
    return false;
}
bool NP_LOADDS B_InvokeDefault(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    NPH_UNEXPECTED("NPN_InvokeDefault");
    return false;
}
bool NP_LOADDS B_Evaluate(NPP, NPObject*, NPString*, NPVariant*) {
    NPH_UNEXPECTED("NPN_Evaluate");
    return false;
}
bool NP_LOADDS B_GetProperty(NPP, NPObject*, NPIdentifier, NPVariant*) {
    NPH_UNEXPECTED("NPN_GetProperty");
    return false;
}
bool NP_LOADDS B_SetProperty(NPP, NPObject*, NPIdentifier, const NPVariant*) {
    NPH_UNEXPECTED("NPN_SetProperty");
    return false;
}
bool NP_LOADDS B_RemoveProperty(NPP, NPObject*, NPIdentifier) {
    NPH_UNEXPECTED("NPN_RemoveProperty");
    return false;
}
bool NP_LOADDS B_HasProperty(NPP, NPObject*, NPIdentifier) {
    NPH_UNEXPECTED("NPN_HasProperty");
    return false;
}
bool NP_LOADDS B_HasMethod(NPP, NPObject*, NPIdentifier) {
    NPH_UNEXPECTED("NPN_HasMethod");
    return false;
}
// Frees a string's characters or releases the object, then leaves the variant void.
void NP_LOADDS B_ReleaseVariantValue(NPVariant* v) {
    if (g_host != nullptr) {
        g_host->ReleaseVariant(v, "NPN_ReleaseVariantValue");
    }
}
// A null object is accepted unchecked, and a null message is stored as an empty string. Each call
// appends one entry, so repeated exceptions all stay in order.
void NP_LOADDS B_SetException(NPObject* obj, const NPUTF8* message) {
    if (g_host == nullptr) {
        return;
    }
    if (obj != nullptr) {
        g_host->CheckObject(obj, "NPN_SetException");
    }
    g_host->exceptions.push_back(message != nullptr ? message : "");
}
void NP_LOADDS B_PushPopupsEnabledState(NPP, NPBool) {
    NPH_UNEXPECTED("NPN_PushPopupsEnabledState");
}
void NP_LOADDS B_PopPopupsEnabledState(NPP) {
    NPH_UNEXPECTED("NPN_PopPopupsEnabledState");
}
bool NP_LOADDS B_Enumerate(NPP, NPObject*, NPIdentifier**, uint32_t*) {
    NPH_UNEXPECTED("NPN_Enumerate");
    return false;
}
void NP_LOADDS B_PluginThreadAsyncCall(NPP, void (*)(void*), void*) {
    NPH_UNEXPECTED("NPN_PluginThreadAsyncCall");
}
bool NP_LOADDS B_Construct(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) {
    NPH_UNEXPECTED("NPN_Construct");
    return false;
}
NPError NP_LOADDS B_GetValueForURL(NPP, NPNURLVariable, const char*, char**, uint32_t*) {
    NPH_UNEXPECTED("NPN_GetValueForURL");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_SetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) {
    NPH_UNEXPECTED("NPN_SetValueForURL");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_GetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*,
                                          char**, uint32_t*, char**, uint32_t*) {
    NPH_UNEXPECTED("NPN_GetAuthenticationInfo");
    return NPERR_GENERIC_ERROR;
}
uint32_t NP_LOADDS B_ScheduleTimer(NPP, uint32_t, NPBool, void (*)(NPP, uint32_t)) {
    NPH_UNEXPECTED("NPN_ScheduleTimer");
    return 0;
}
void NP_LOADDS B_UnscheduleTimer(NPP, uint32_t) {
    NPH_UNEXPECTED("NPN_UnscheduleTimer");
}
NPError NP_LOADDS B_PopUpContextMenu(NPP, NPMenu*) {
    NPH_UNEXPECTED("NPN_PopUpContextMenu");
    return NPERR_GENERIC_ERROR;
}
NPBool NP_LOADDS B_ConvertPoint(NPP, double, double, NPCoordinateSpace, double*, double*, NPCoordinateSpace) {
    NPH_UNEXPECTED("NPN_ConvertPoint");
    return 0;
}
NPBool NP_LOADDS B_HandleEvent(NPP, void*, NPBool) {
    NPH_UNEXPECTED("NPN_HandleEvent");
    return 0;
}
NPBool NP_LOADDS B_UnfocusInstance(NPP, NPFocusDirection) {
    NPH_UNEXPECTED("NPN_UnfocusInstance");
    return 0;
}
void NP_LOADDS B_URLRedirectResponse(NPP, void*, NPBool) {
    NPH_UNEXPECTED("NPN_URLRedirectResponse");
}
NPError NP_LOADDS B_InitAsyncSurface(NPP, NPSize*, NPImageFormat, void*, NPAsyncSurface*) {
    NPH_UNEXPECTED("NPN_InitAsyncSurface");
    return NPERR_GENERIC_ERROR;
}
NPError NP_LOADDS B_FinalizeAsyncSurface(NPP, NPAsyncSurface*) {
    NPH_UNEXPECTED("NPN_FinalizeAsyncSurface");
    return NPERR_GENERIC_ERROR;
}
void NP_LOADDS B_SetCurrentAsyncSurface(NPP, NPAsyncSurface*, NPRect*) {
    NPH_UNEXPECTED("NPN_SetCurrentAsyncSurface");
}

}  // namespace

// Zeroing first keeps any member not assigned below null. version packs major into the high byte
// and minor into the low byte; a major of 1 and minor of 2 give 0x0102.
void FillBrowserTable(NPNetscapeFuncs* t) {
    memset(t, 0, sizeof *t);
    t->size = sizeof *t;
    t->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    t->geturl = B_GetURL;
    t->posturl = B_PostURL;
    t->requestread = B_RequestRead;
    t->newstream = B_NewStream;
    t->write = B_Write;
    t->destroystream = B_DestroyStream;
    t->status = B_Status;
    t->uagent = B_UserAgent;
    t->memalloc = B_MemAlloc;
    t->memfree = B_MemFree;
    t->memflush = B_MemFlush;
    t->reloadplugins = B_ReloadPlugins;
    t->getJavaEnv = B_GetJavaEnv;
    t->getJavaPeer = B_GetJavaPeer;
    t->geturlnotify = B_GetURLNotify;
    t->posturlnotify = B_PostURLNotify;
    t->getvalue = B_GetValue;
    t->setvalue = B_SetValue;
    t->invalidaterect = B_InvalidateRect;
    t->invalidateregion = B_InvalidateRegion;
    t->forceredraw = B_ForceRedraw;
    t->getstringidentifier = B_GetStringIdentifier;
    t->getstringidentifiers = B_GetStringIdentifiers;
    t->getintidentifier = B_GetIntIdentifier;
    t->identifierisstring = B_IdentifierIsString;
    t->utf8fromidentifier = B_UTF8FromIdentifier;
    t->intfromidentifier = B_IntFromIdentifier;
    t->createobject = B_CreateObject;
    t->retainobject = B_RetainObject;
    t->releaseobject = B_ReleaseObject;
    t->invoke = B_Invoke;
    t->invokeDefault = B_InvokeDefault;
    t->evaluate = B_Evaluate;
    t->getproperty = B_GetProperty;
    t->setproperty = B_SetProperty;
    t->removeproperty = B_RemoveProperty;
    t->hasproperty = B_HasProperty;
    t->hasmethod = B_HasMethod;
    t->releasevariantvalue = B_ReleaseVariantValue;
    t->setexception = B_SetException;
    t->pushpopupsenabledstate = B_PushPopupsEnabledState;
    t->poppopupsenabledstate = B_PopPopupsEnabledState;
    t->enumerate = B_Enumerate;
    t->pluginthreadasynccall = B_PluginThreadAsyncCall;
    t->construct = B_Construct;
    t->getvalueforurl = B_GetValueForURL;
    t->setvalueforurl = B_SetValueForURL;
    t->getauthenticationinfo = B_GetAuthenticationInfo;
    t->scheduletimer = B_ScheduleTimer;
    t->unscheduletimer = B_UnscheduleTimer;
    t->popupcontextmenu = B_PopUpContextMenu;
    t->convertpoint = B_ConvertPoint;
    t->handleevent = B_HandleEvent;
    t->unfocusinstance = B_UnfocusInstance;
    t->urlredirectresponse = B_URLRedirectResponse;
    t->initasyncsurface = B_InitAsyncSurface;
    t->finalizeasyncsurface = B_FinalizeAsyncSurface;
    t->setcurrentasyncsurface = B_SetCurrentAsyncSurface;
}


// ---- bookkeeping ----

HostState::HostState() {
    // The plug-in table starts all zero, so Entry reports every slot as missing until a plug-in
    // fills it.
    memset(&ptable, 0, sizeof ptable);
    FillBrowserTable(&btable);
    memset(&npp, 0, sizeof npp);
    memset(&stream, 0, sizeof stream);
}

// failures and failureSources grow together, so index i of each describes the same failure. The
// line number recorded is whatever line is current, 0 during end-of-script clean-up. lineFailed
// tells the line runner this line did not pass.
void HostState::Fail(const std::string& text) {
    failures.push_back(Failure{line, text});
    failureSources.push_back(source);
    lineFailed = true;
}

// Every call is counted, allowed or not; only calls whose name is absent from allowed fail the
// line.
void HostState::Unexpected(const char* name) {
    ++callCounts[name];
    if (allowed.count(name) == 0) {
        Fail(std::string(name) + " called; the script did not allow it");
    }
}

// A request of 0 bytes still gets a distinct 1-byte block so it can be tracked and freed, though
// its recorded size stays 0. allocSeq numbers blocks from 1 in allocation order, which is the
// number the leak report shows.
void* HostState::Alloc(uint32_t size) {
    void* p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        allocs[p] = Block{size, ++allocSeq};
    }
    return p;
}

// Null is ignored. A second free of the same block fails, because the first erased it from allocs,
// and the pointer is then not passed to free().
void HostState::Free(void* p, const char* who) {
    if (p == nullptr) {
        return;
    }
    auto it = allocs.find(p);
    if (it == allocs.end()) {
        Fail(std::string(who) + ": pointer not allocated by NPN_MemAlloc (not freed)");
        return;
    }
    allocs.erase(it);
    free(p);
}

// Matches only the exact start of a block, not an interior pointer. For an 8-byte block, len 8
// passes and len 9 fails.
bool HostState::IsHostBlock(const void* p, uint32_t len) const {
    auto it = allocs.find(const_cast<void*>(p));
    return it != allocs.end() && len <= it->second.size;
}

// idents owns every Ident for the host's lifetime, stringIds finds it by name, and identSet lets
// CheckId recognise it. A null name fails and returns null without creating an identifier.
HostState::Ident* HostState::StringId(const char* name) {
    if (name == nullptr) {
        Fail("NPN_GetStringIdentifier with a null name");
        return nullptr;
    }
    auto it = stringIds.find(name);
    if (it != stringIds.end()) {
        return it->second;
    }
    idents.push_back(std::unique_ptr<Ident>(new Ident{true, name, 0}));
    Ident* id = idents.back().get();
    stringIds[name] = id;
    identSet.insert(id);
    return id;
}

// Integer and string ids live in separate maps, so the integer 5 and the name "5" get different
// identifiers.
HostState::Ident* HostState::IntId(int32_t v) {
    auto it = intIds.find(v);
    if (it != intIds.end()) {
        return it->second;
    }
    idents.push_back(std::unique_ptr<Ident>(new Ident{false, "", v}));
    Ident* id = idents.back().get();
    intIds[v] = id;
    identSet.insert(id);
    return id;
}

// Membership is checked before the cast, so a foreign pointer is reported rather than
// dereferenced.
HostState::Ident* HostState::CheckId(NPIdentifier id, const char* who) {
    if (identSet.count(id) == 0) {
        Fail(std::string(who) + ": not an identifier of this host");
        return nullptr;
    }
    return static_cast<Ident*>(id);
}

// A null class fails before failNextCreate is looked at, so such a call does not use up the
// one-shot. A failNextCreate null is returned without a failure.
NPObject* HostState::Create(NPP instance, NPClass* cls) {
    if (cls == nullptr) {
        Fail("NPN_CreateObject with a null class");
        return nullptr;
    }
    if (failNextCreate) {
        failNextCreate = false;
        return nullptr;
    }
    NPObject* obj = nullptr;
    // Without allocate, the storage is a host block, which is why Release's default path frees it
    // through Free.
    if (cls->allocate != nullptr) {
        obj = cls->allocate(instance, cls);
    } else {
        obj = static_cast<NPObject*>(Alloc(sizeof(NPObject)));
    }
    // A null from the class's allocate is passed back silently and never tracked.
    if (obj == nullptr) {
        return nullptr;
    }
    // These are set after allocate, so whatever allocate put in _class or the count is
    // overwritten. objectSeq gives each object the number ObjectName prints.
    obj->_class = cls;
    obj->referenceCount = 1;
    objects[obj] = ++objectSeq;
    return obj;
}

bool HostState::CheckObject(NPObject* obj, const char* who) {
    if (obj == nullptr || objects.count(obj) == 0) {
        Fail(std::string(who) + ": not a live object of this host");
        return false;
    }
    return true;
}

// A count already at 0 fails and changes nothing. When the last reference goes, the object leaves
// objects before deallocate runs, so a further release from inside deallocate fails CheckObject
// instead of freeing twice.
void HostState::Release(NPObject* obj) {
    if (obj->referenceCount == 0) {
        Fail("NPN_ReleaseObject of an object whose count is already 0");
        return;
    }
    if (--obj->referenceCount != 0) {
        return;
    }
    objects.erase(obj);
    if (obj->_class != nullptr && obj->_class->deallocate != nullptr) {
        obj->_class->deallocate(obj);
    } else {
        Free(obj, "object deallocation");
    }
}

// Null is ignored. For a string, only a host block is freed, and a null character pointer is
// skipped. For an object, one reference is dropped if it is live. Every other type is simply set
// void, so releasing the same variant twice does nothing the second time.
void HostState::ReleaseVariant(NPVariant* v, const char* who) {
    if (v == nullptr) {
        return;
    }
    if (v->type == NPVariantType_String) {
        void* chars = const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters);
        if (chars != nullptr) {
            Free(chars, who);
        }
    } else if (v->type == NPVariantType_Object) {
        if (CheckObject(v->value.objectValue, who)) {
            Release(v->value.objectValue);
        }
    }
    VOID_TO_NPVARIANT(*v);
}

// objects.at throws for an object that is not live, so callers pass only tracked objects. A named
// class held in variable x prints as "object #3 (Name, variable x)", with one ", variable" part
// for each variable holding it.
std::string HostState::ObjectName(NPObject* obj) const {
    char buf[64];
    std::string cls;
    auto it = classNames.find(obj->_class);
    if (it != classNames.end()) {
        cls = it->second;
    } else {
        snprintf(buf, sizeof buf, "class %p", static_cast<void*>(obj->_class));
        cls = buf;
    }
    snprintf(buf, sizeof buf, "object #%llu (", static_cast<unsigned long long>(objects.at(obj)));
    std::string out = buf + cls;
    for (const auto& v : vars) {
        if (v.second.type == NPVariantType_Object && v.second.obj == obj) {
            out += ", variable " + v.first;
        }
    }
    return out + ")";
}

// Each live object and each unfreed block fails the line. Blocks are released with free()
// directly, but objects are only forgotten: neither deallocate nor Release runs. Object variables
// are then cleared so that ReleaseVariables later finds nothing to release.
void HostState::ReportLeaks(const char* when) {
    for (const auto& o : objects) {
        Fail(std::string(when) + ": " + ObjectName(o.first) + " still referenced, count " +
             std::to_string(o.first->referenceCount));
    }
    for (const auto& a : allocs) {
        Fail(std::string(when) + ": host allocation #" + std::to_string(a.second.seq) + " of " +
             std::to_string(a.second.size) + " bytes not freed");
        free(a.first);
    }
    objects.clear();
    allocs.clear();
    for (auto& v : vars) {
        if (v.second.type == NPVariantType_Object) {
            v.second = Value();
        }
    }
}

// Each object variable drops one reference. It is cleared before Release, so ObjectName during a
// deallocation no longer lists it. The objects check skips an object that an earlier release
// already destroyed.
void HostState::ReleaseVariables() {
    for (auto& v : vars) {
        if (v.second.type == NPVariantType_Object) {
            NPObject* obj = v.second.obj;
            v.second = Value();
            if (objects.count(obj) != 0) {
                Release(obj);
            }
        }
    }
}

// Reads the plug-in table as pointer-sized slots counted from newp, so index 0 is newp. A slot
// counts as present only when it is neither zero nor the kSentinel value.
bool HostState::Entry(size_t index, const char* name) const {
    uintptr_t v = reinterpret_cast<const uintptr_t*>(&ptable.t.newp)[index];
    (void)name;
    return v != 0 && v != kSentinel;
}


}  // namespace nphost
