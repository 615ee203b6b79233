// The shell of a 32-bit NPAPI plug-in: the module's state, the browser's
// function table and its gates, the plug-in callbacks and one CPlugin per
// instance. A plug-in built on it supplies the allocate callback of its
// scriptable object (AllocateCScriptableObject, declared in
// scriptable_object_base.h) and exports the entry points through its .def:
//   NP_GetEntryPoints = NP_GetEntryPoints@4
//   NP_Initialize = NP_Initialize@4
//   NP_Shutdown = NP_Shutdown@0
//   NP_GetMIMEDescription
// Everything runs on the browser's plug-in thread; there are no locks.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_SHELL_H
#define PLUGINS_FRAMEWORK_PLUGIN_SHELL_H

#include <windows.h>

#include "plugins/framework/npapi.h"

// The plug-in library's module handle, kept at process attach (resources,
// string tables).
HMODULE PluginModule();

// The class of the scriptable objects, set by NP_GetEntryPoints; null
// before.
NPClass* PluginClass();

// The text of NP_GetMIMEDescription (both plug-ins).
#define PLUGIN_MIME_DESCRIPTION "application/npSorrelbox:*:npSorrelbox certificate utilities"

// Table checks and copies behind NP_GetEntryPoints and NP_Initialize.
NPError GetEntryPoints(NPPluginFuncs* pluginFuncs);
NPError Initialize(NPNetscapeFuncs* browserFuncs);
NPError Shutdown();
const char* GetMIMEDescription();

// Gates over the kept browser table. Before NP_Initialize (or after a
// refused table) they answer null, false or nothing.
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP instance);
NPObject* NPN_RetainObject(NPObject* object);
void NPN_ReleaseObject(NPObject* object);
void NPN_SetException(NPObject* object, const NPUTF8* message);

// One per plug-in instance, created by NPP_New and deleted by NPP_Destroy.
class CPlugin {
public:
    explicit CPlugin(NPP instance);
    ~CPlugin();
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    void shut();
    int16_t handleEvent(void* event);
    // The instance's scriptable object with one more reference for the
    // caller; created on the first request. Null when no class is known.
    NPObject* GetScriptableObject();

    bool isInitialized() const { return m_initialized; }

private:
    NPP m_instance;
    bool m_initialized;
    void* m_window;
    NPObject* m_scriptableObject;  // one reference owned here
};

// The plug-in callbacks (the table NP_GetEntryPoints fills).
NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError NPP_Destroy(NPP instance, NPSavedData** save);
NPError NPP_SetWindow(NPP instance, NPWindow* window);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype);
NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname);
int32_t NPP_WriteReady(NPP instance, NPStream* stream);
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
void NPP_Print(NPP instance, NPPrint* platformPrint);
int16_t NPP_HandleEvent(NPP instance, void* event);
void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value);

#endif
