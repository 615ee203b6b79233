/*
 * Provides the default behaviour shared by every plug-in's script object and the one NPClass the
 * browser is given for it. The browser calls the class's slots with an NPObject pointer. Each
 * static thunk refuses a null pointer, casts it down to the C++ object and forwards to the
 * matching virtual, whose base version only traces and refuses. Objects are created by the
 * plug-in's AllocateCScriptableObject and destroyed only through _Deallocate, which the browser
 * calls, so no C++ owner deletes them.
 */
#include "plugins/framework/scriptable_object_base.h"

#include "plugins/framework/plugin_trace.h"

namespace {

// The browser hands back the NPObject part; the object starts with its
// virtual table, so the part is not at the object's own address.
CScriptablePluginObjectBase* ObjectOf(NPObject* object) {
    // Valid only for objects this class allocated. The static_cast adjusts the address with no
    // run-time check, so any other NPObject passed in would be misread.
    return static_cast<CScriptablePluginObjectBase*>(object);
}

// Initialised by position, so the entries must follow NPClass's field order; a slot in the wrong
// place makes the browser call the wrong operation.
NPClass g_class = {
    NP_CLASS_STRUCT_VERSION,
    AllocateCScriptableObject,
    CScriptablePluginObjectBase::_Deallocate,
    CScriptablePluginObjectBase::_Invalidate,
    CScriptablePluginObjectBase::_HasMethod,
    CScriptablePluginObjectBase::_Invoke,
    CScriptablePluginObjectBase::_InvokeDefault,
    CScriptablePluginObjectBase::_HasProperty,
    CScriptablePluginObjectBase::_GetProperty,
    CScriptablePluginObjectBase::_SetProperty,
    CScriptablePluginObjectBase::_RemoveProperty,
    CScriptablePluginObjectBase::_Enumerate,
    CScriptablePluginObjectBase::_Construct,
};

}  // namespace

// Every script object shares this one table; the browser reads it both to allocate and for every
// later callback.
NPClass* ScriptableObjectClass() { return &g_class; }

// NPObject() value-initialises the base part, so its class pointer and reference count start
// zeroed; m_npp records the instance the object serves.
CScriptablePluginObjectBase::CScriptablePluginObjectBase(NPP instance) : NPObject(), m_npp(instance) {}

CScriptablePluginObjectBase::~CScriptablePluginObjectBase() {}

// The base holds no resources, so invalidation only traces.
void CScriptablePluginObjectBase::Invalidate() { TraceHelper trace("CScriptablePluginObjectBase::Invalidate"); }

bool CScriptablePluginObjectBase::HasMethod(NPIdentifier) {
    TraceHelper trace("CScriptablePluginObjectBase::HasMethod");
    // Each default operation answers false, which the browser takes as no such member or a failed
    // call; a derived class overrides only what it supports.
    return false;
}

bool CScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) {
    TraceHelper trace("CScriptablePluginObjectBase::Invoke");
    return false;
}

bool CScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*) {
    TraceHelper trace("CScriptablePluginObjectBase::InvokeDefault");
    return false;
}

bool CScriptablePluginObjectBase::HasProperty(NPIdentifier) {
    TraceHelper trace("CScriptablePluginObjectBase::HasProperty");
    return false;
}

bool CScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant*) {
    TraceHelper trace("CScriptablePluginObjectBase::GetProperty");
    return false;
}

bool CScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*) {
    TraceHelper trace("CScriptablePluginObjectBase::SetProperty");
    return false;
}

bool CScriptablePluginObjectBase::RemoveProperty(NPIdentifier) {
    TraceHelper trace("CScriptablePluginObjectBase::RemoveProperty");
    return false;
}

bool CScriptablePluginObjectBase::Enumerate(NPIdentifier**, uint32_t*) {
    TraceHelper trace("CScriptablePluginObjectBase::Enumerate");
    return false;
}

bool CScriptablePluginObjectBase::Construct(const NPVariant*, uint32_t, NPVariant*) {
    TraceHelper trace("CScriptablePluginObjectBase::Construct");
    return false;
}

void CScriptablePluginObjectBase::_Deallocate(NPObject* object) {
    TraceHelper trace("CScriptablePluginObjectBase::_Deallocate");
    if (object != nullptr) {
        // The destructor is virtual, so deleting through the base pointer also runs the derived
        // class's destructor.
        delete ObjectOf(object);
    }
}

void CScriptablePluginObjectBase::_Invalidate(NPObject* object) {
    TraceHelper trace("CScriptablePluginObjectBase::_Invalidate");
    if (object != nullptr) {
        // Null is ignored by both void entries; invalidation does not free the object, which stays
        // allocated until _Deallocate.
        ObjectOf(object)->Invalidate();
    }
}

bool CScriptablePluginObjectBase::_HasMethod(NPObject* object, NPIdentifier name) {
    TraceHelper trace("CScriptablePluginObjectBase::_HasMethod");
    // The && short-circuits, so a null object gives false without reaching any virtual; every bool
    // entry below follows the same pattern.
    return object != nullptr && ObjectOf(object)->HasMethod(name);
}

bool CScriptablePluginObjectBase::_Invoke(NPObject* object, NPIdentifier name, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result) {
    TraceHelper trace("CScriptablePluginObjectBase::_Invoke");
    return object != nullptr && ObjectOf(object)->Invoke(name, args, argCount, result);
}

bool CScriptablePluginObjectBase::_InvokeDefault(NPObject* object, const NPVariant* args, uint32_t argCount,
                                                 NPVariant* result) {
    TraceHelper trace("CScriptablePluginObjectBase::_InvokeDefault");
    return object != nullptr && ObjectOf(object)->InvokeDefault(args, argCount, result);
}

bool CScriptablePluginObjectBase::_HasProperty(NPObject* object, NPIdentifier name) {
    TraceHelper trace("CScriptablePluginObjectBase::_HasProperty");
    return object != nullptr && ObjectOf(object)->HasProperty(name);
}

bool CScriptablePluginObjectBase::_GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    TraceHelper trace("CScriptablePluginObjectBase::_GetProperty");
    return object != nullptr && ObjectOf(object)->GetProperty(name, result);
}

bool CScriptablePluginObjectBase::_SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    TraceHelper trace("CScriptablePluginObjectBase::_SetProperty");
    return object != nullptr && ObjectOf(object)->SetProperty(name, value);
}

bool CScriptablePluginObjectBase::_RemoveProperty(NPObject* object, NPIdentifier name) {
    TraceHelper trace("CScriptablePluginObjectBase::_RemoveProperty");
    return object != nullptr && ObjectOf(object)->RemoveProperty(name);
}

bool CScriptablePluginObjectBase::_Enumerate(NPObject* object, NPIdentifier** identifiers, uint32_t* count) {
    TraceHelper trace("CScriptablePluginObjectBase::_Enumerate");
    return object != nullptr && ObjectOf(object)->Enumerate(identifiers, count);
}

bool CScriptablePluginObjectBase::_Construct(NPObject* object, const NPVariant* args, uint32_t argCount,
                                             NPVariant* result) {
    TraceHelper trace("CScriptablePluginObjectBase::_Construct");
    return object != nullptr && ObjectOf(object)->Construct(args, argCount, result);
}
