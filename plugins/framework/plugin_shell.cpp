/*
 * Implements a Windows NPAPI plug-in shell. DllMain keeps the module handle, NP_GetEntryPoints
 * records the scriptable class and fills the browser's plug-in table, and NP_Initialize copies a
 * checked prefix of the browser's table into g_browser. The NPN_ gates then call through that copy
 * and give null or nothing for an empty entry. Each instance owns one CPlugin, reached only
 * through the instance's pdata: NPP_New creates it, the constructor links it, and NPP_Destroy
 * deletes it. GetScriptableObject creates its object through g_class, so it yields nothing before
 * NP_GetEntryPoints has run.
 */
#include "plugins/framework/plugin_shell.h"

#include <string.h>

#include <new>

#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "plugins/framework/scriptable_object_base.h"

namespace {

const char kTraceSource[] = "ScriptablePluginObject";

// Set at process attach; PluginModule returns it.
HMODULE g_module = nullptr;
// Set by NP_GetEntryPoints and passed to the browser's createobject for every scriptable object.
NPClass* g_class = nullptr;
// The browser's entries from geturl through setexception; zero until a
// table is accepted.
NPNetscapeFuncs g_browser = {};

// Plug-in table sizes: a table must reach setvalue, a browser table
// getauthenticationinfo.
constexpr uint16_t kPluginTableMin = NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue);
// The browser table must reach getauthenticationinfo, although Initialize copies only the entries
// through setexception.
constexpr uint16_t kBrowserTableMin = NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, getauthenticationinfo);

// The CPlugin linked by the constructor; null for a null instance or one whose plug-in is gone.
CPlugin* PluginOf(NPP instance) { return instance != nullptr ? static_cast<CPlugin*>(instance->pdata) : nullptr; }

}  // namespace

HMODULE PluginModule() { return g_module; }
NPClass* PluginClass() { return g_class; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
    }
    // Always TRUE, so loading is never refused, and only process attach changes state.
    return TRUE;
}

// ---- Entry points ----

extern "C" NPError OSCALL NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    TraceHelper trace("NP_GetEntryPoints");
    // The class is recorded before the table is checked, so it is set even when GetEntryPoints
    // refuses the table.
    g_class = ScriptableObjectClass();
    return GetEntryPoints(pluginFuncs);
}

extern "C" NPError OSCALL NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    // The trace provider is registered before this entry's TraceHelper exists; NP_Shutdown
    // unregisters it before calling Shutdown.
    RegisterTraceProvider();
    TraceHelper trace("NP_Initialize");
    return Initialize(browserFuncs);
}

extern "C" NPError OSCALL NP_Shutdown(void) {
    UnregisterTraceProvider();
    return Shutdown();
}

extern "C" const char* NP_GetMIMEDescription(void) {
    TraceHelper trace("NP_GetMIMEDescription");
    return GetMIMEDescription();
}

NPError GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    TraceHelper trace("GetEntryPoints");
    // A larger table is accepted; its fields after setvalue are left as the browser set them.
    if (pluginFuncs == nullptr || pluginFuncs->size < kPluginTableMin) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pFuncs == NULL || pFuncs->size < sizeof(NPPluginFuncs)",
                             NPERR_INVALID_FUNCTABLE_ERROR);
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // The major version sits in the high byte and the minor in the low one.
    pluginFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    pluginFuncs->javaClass = nullptr;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

NPError Initialize(NPNetscapeFuncs* browserFuncs) {
    TraceHelper trace("Initialize");
    if (browserFuncs == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pFuncs == NULL", NPERR_INVALID_FUNCTABLE_ERROR);
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // Only a newer major version is refused; any minor version and an older major pass.
    if ((browserFuncs->version >> 8) > NP_VERSION_MAJOR) {
        PLUGIN_TRACE_FAILURE("check version.", "HIBYTE(pFuncs->version) > NP_VERSION_MAJOR",
                             NPERR_INCOMPATIBLE_VERSION_ERROR);
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    if (browserFuncs->size < kBrowserTableMin) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pFuncs->size < sizeof(NPNetscapeFuncs)",
                             NPERR_INVALID_FUNCTABLE_ERROR);
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // The copy is built in a local and assigned last, so a refused table leaves g_browser as it
    // was.
    NPNetscapeFuncs kept = {};
    size_t through = offsetof(NPNetscapeFuncs, setexception) + sizeof kept.setexception;
    memcpy(&kept, browserFuncs, through);
    // The Java entries are cleared, so nothing here can call them.
    kept.getJavaEnv = nullptr;
    kept.getJavaPeer = nullptr;
    g_browser = kept;
    TraceText(kTraceInfo, "browser table size %u version %u", browserFuncs->size, browserFuncs->version);
    return NPERR_NO_ERROR;
}

NPError Shutdown() {
    TraceHelper trace("Shutdown");
    // g_browser is not cleared, so the gates still reach the copied entries after shutdown.
    return NPERR_NO_ERROR;
}

const char* GetMIMEDescription() {
    TraceHelper trace("NPP_GetMIMEDescription");
    return PLUGIN_MIME_DESCRIPTION;
}

// ---- Gates ----

void* NPN_MemAlloc(uint32_t size) {
    TraceHelper trace("NPN_MemAlloc");
    return g_browser.memalloc != nullptr ? g_browser.memalloc(size) : nullptr;
}

void NPN_MemFree(void* ptr) {
    TraceHelper trace("NPN_MemFree");
    if (g_browser.memfree != nullptr) {
        g_browser.memfree(ptr);
    }
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    TraceHelper trace("NPN_GetStringIdentifier");
    return g_browser.getstringidentifier != nullptr ? g_browser.getstringidentifier(name) : nullptr;
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
    TraceHelper trace("NPN_UTF8FromIdentifier");
    return g_browser.utf8fromidentifier != nullptr ? g_browser.utf8fromidentifier(identifier) : nullptr;
}

NPObject* NPN_CreateObject(NPP instance) {
    TraceHelper trace("NPN_CreateObject");
    // The browser creates the object with g_class, whose allocate callback comes from
    // scriptable_object_base.h.
    return g_browser.createobject != nullptr ? g_browser.createobject(instance, g_class) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* object) {
    TraceHelper trace("NPN_RetainObject");
    return g_browser.retainobject != nullptr ? g_browser.retainobject(object) : nullptr;
}

void NPN_ReleaseObject(NPObject* object) {
    TraceHelper trace("NPN_ReleaseObject");
    if (g_browser.releaseobject != nullptr) {
        g_browser.releaseobject(object);
    }
}

void NPN_SetException(NPObject* object, const NPUTF8* message) {
    TraceHelper trace("NPN_SetException");
    if (g_browser.setexception != nullptr) {
        g_browser.setexception(object, message);
    }
}

// ---- CPlugin ----

CPlugin::CPlugin(NPP instance)
    : m_instance(instance), m_initialized(false), m_window(nullptr), m_scriptableObject(nullptr) {
    // pdata is the only link from an instance to its CPlugin; PluginOf reads it back.
    m_instance->pdata = this;
}

CPlugin::~CPlugin() {
    if (m_scriptableObject != nullptr) {
        NPN_ReleaseObject(m_scriptableObject);
        m_scriptableObject = nullptr;
    }
    // Clearing pdata makes later callbacks on this instance see no plug-in.
    m_instance->pdata = nullptr;
}

void CPlugin::shut() {
    m_initialized = false;
    m_window = nullptr;
}

// Always 0, so no event is reported as handled.
int16_t CPlugin::handleEvent(void*) { return 0; }

NPObject* CPlugin::GetScriptableObject() {
    TraceHelper trace("CPlugin::GetScriptableObject");
    // Creation happens on the first request and again after a failed one; a null class returns
    // without caching anything.
    if (m_scriptableObject == nullptr) {
        if (g_class == nullptr) {
            PLUGIN_TRACE_FAILURE("check class.", "NPClass == NULL", E_FAIL);
            return nullptr;
        }
        m_scriptableObject = NPN_CreateObject(m_instance);
    }
    if (m_scriptableObject != nullptr) {
        // Every returned object gets one more reference for the caller, the first included. After
        // the first call the object holds two: one kept in m_scriptableObject and one the caller
        // must release.
        NPN_RetainObject(m_scriptableObject);
    }
    return m_scriptableObject;
}

// ---- Plug-in callbacks ----

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t, char*[], char*[], NPSavedData*) {
    TraceHelper trace("NPP_New");
    TraceText(kTraceInfo, "mode %u, MIME type %s", mode, pluginType != nullptr ? pluginType : "(null)");
    if (instance == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "instance == NULL", NPERR_INVALID_INSTANCE_ERROR);
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    // Not stored here: the constructor has already put the pointer in instance->pdata.
    CPlugin* plugin = new (std::nothrow) CPlugin(instance);
    if (plugin == nullptr) {
        PLUGIN_TRACE_FAILURE("new CPlugin", "pPlugin == NULL", NPERR_OUT_OF_MEMORY_ERROR);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    TraceHelper trace("NPP_Destroy");
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    CPlugin* plugin = PluginOf(instance);
    if (plugin != nullptr) {
        // The destructor releases the scriptable object and clears pdata.
        plugin->shut();
        delete plugin;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow*) {
    TraceHelper trace("NPP_SetWindow");
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    TraceHelper trace("NPP_NewStream");
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
    TraceHelper trace("NPP_DestroyStream");
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) { TraceHelper trace("NPP_StreamAsFile"); }

int32_t NPP_WriteReady(NPP instance, NPStream*) {
    TraceHelper trace("NPP_WriteReady");
    // Accepts up to 0x0FFFFFFF bytes for each write.
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : 0x0FFFFFFF;
}

int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
    TraceHelper trace("NPP_Write");
    // Reports all len bytes as consumed, keeping none of them.
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : len;
}

void NPP_Print(NPP, NPPrint*) { TraceHelper trace("NPP_Print"); }

int16_t NPP_HandleEvent(NPP instance, void* event) {
    TraceHelper trace("NPP_HandleEvent");
    CPlugin* plugin = PluginOf(instance);
    return plugin != nullptr ? plugin->handleEvent(event) : 0;
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) { TraceHelper trace("NPP_URLNotify"); }

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    TraceHelper trace("NPP_GetValue");
    TraceText(kTraceInfo, "variable %d", static_cast<int>(variable));
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    CPlugin* plugin = PluginOf(instance);
    // A missing CPlugin or a null output slot answers NPERR_GENERIC_ERROR for every variable.
    if (plugin == nullptr || value == nullptr) {
        return NPERR_GENERIC_ERROR;
    }
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = "NPRuntimeTest";
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "NPRuntime scriptability API test plugin";
        return NPERR_NO_ERROR;
    case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject: {
        // The reference added by GetScriptableObject becomes the browser's to release.
        NPObject* object = plugin->GetScriptableObject();
        *static_cast<NPObject**>(value) = object;
        return object != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    }
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    TraceHelper trace("NPP_SetValue");
    // Every variable is accepted and ignored.
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}
