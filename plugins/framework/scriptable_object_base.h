// Base of a plug-in's scriptable object. The browser sees the address of
// the NPObject part (class pointer and reference count, kept by the
// browser); the static thunks of the class turn it back into the object and
// call the virtual operation of the same name. Each operation of the base
// traces itself and answers false; a plug-in's CScriptablePluginObject
// overrides HasMethod, Invoke, InvokeDefault, HasProperty, GetProperty and
// SetProperty.
#ifndef PLUGINS_FRAMEWORK_SCRIPTABLE_OBJECT_BASE_H
#define PLUGINS_FRAMEWORK_SCRIPTABLE_OBJECT_BASE_H

#include <new>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_trace.h"

class CScriptablePluginObjectBase : public NPObject {
public:
    explicit CScriptablePluginObjectBase(NPP instance);
    virtual ~CScriptablePluginObjectBase();
    CScriptablePluginObjectBase(const CScriptablePluginObjectBase&) = delete;
    CScriptablePluginObjectBase& operator=(const CScriptablePluginObjectBase&) = delete;

    virtual void Invalidate();
    virtual bool HasMethod(NPIdentifier name);
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool HasProperty(NPIdentifier name);
    virtual bool GetProperty(NPIdentifier name, NPVariant* result);
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value);
    virtual bool RemoveProperty(NPIdentifier name);
    virtual bool Enumerate(NPIdentifier** identifiers, uint32_t* count);
    virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result);

    // The NPClass entries.
    static void _Deallocate(NPObject* object);
    static void _Invalidate(NPObject* object);
    static bool _HasMethod(NPObject* object, NPIdentifier name);
    static bool _Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                        NPVariant* result);
    static bool _InvokeDefault(NPObject* object, const NPVariant* args, uint32_t argCount, NPVariant* result);
    static bool _HasProperty(NPObject* object, NPIdentifier name);
    static bool _GetProperty(NPObject* object, NPIdentifier name, NPVariant* result);
    static bool _SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value);
    static bool _RemoveProperty(NPObject* object, NPIdentifier name);
    static bool _Enumerate(NPObject* object, NPIdentifier** identifiers, uint32_t* count);
    static bool _Construct(NPObject* object, const NPVariant* args, uint32_t argCount, NPVariant* result);

protected:
    NPP m_npp;
};

// The plug-in's allocate callback: a new CScriptablePluginObject for the
// instance, as the address of its NPObject part; null when memory is
// short. Each plug-in defines it.
NPObject* AllocateCScriptableObject(NPP npp, NPClass* aClass);

// What both plug-ins' AllocateCScriptableObject do: a new script object of
// type T over the instance, traced under the callback's name; null when
// memory is short.
template <typename T>
NPObject* NewScriptObject(NPP npp) {
    TraceHelper trace("AllocateCScriptableObject");
    return new (std::nothrow) T(npp);
}

// The module's static class: structure version 3, allocate =
// AllocateCScriptableObject, every other entry a thunk above.
NPClass* ScriptableObjectClass();

#endif
