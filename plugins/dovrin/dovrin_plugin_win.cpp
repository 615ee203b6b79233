// npdovrin.dll: the token plug-in's own small NPAPI shell. One plain
// scriptable object per instance whose thirteen methods call the
// certificate control's operations; failures reach the page as exceptions
// whose text is the decimal code. The rules (names, arguments, texts) are
// dovrin_rules.cpp; the control library is dovrin_control_win.cpp.
#include <windows.h>

#include <string.h>

#include <string>

#include "controls/tessom/ocx_api.h"
#include "plugins/dovrin/dovrin_control_win.h"
#include "plugins/dovrin/dovrin_rules.h"
#include "plugins/framework/npapi.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the operations' texts are UTF-16");

namespace dovrin {
namespace {

// The table size and version this plug-in writes: the table reaches
// getsiteswithdata.
constexpr uint16_t kPluginTableSize = 80;
constexpr uint16_t kPluginTableVersion = 27;
static_assert(NP_TABLE_SIZE_THROUGH(NPPluginFuncs, getsiteswithdata) == kPluginTableSize,
              "the plug-in table through getsiteswithdata");

NPNetscapeFuncs* g_browser = nullptr;

// ---- Callbacks that have nothing to do ----

NPError SetWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }
NPError DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
int32_t WriteReady(NPP, NPStream*) { return 0; }
int32_t Write(NPP, NPStream*, int32_t, int32_t, void*) { return 0; }
int16_t HandleEvent(NPP, void*) { return 0; }
void StreamAsFile(NPP, NPStream*, const char*) {}
void Print(NPP, NPPrint*) {}
void URLNotify(NPP, const char*, NPReason, void*) {}

// ---- The scriptable object ----

// The method a browser identifier names, null for unknown names and
// integer identifiers.
const MethodSpec* MethodOf(NPIdentifier name) {
    NPUTF8* text = g_browser->utf8fromidentifier(name);
    if (text == nullptr) {
        return nullptr;
    }
    const MethodSpec* spec = FindMethod(text, strlen(text));
    g_browser->memfree(text);
    return spec;
}

bool ScriptHasMethod(NPObject*, NPIdentifier name) { return g_browser != nullptr && MethodOf(name) != nullptr; }

bool ScriptHasNoProperty(NPObject*, NPIdentifier) { return false; }
bool ScriptGetNoProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }

template <class Fn>
Fn Entry(const OcxTable& table, int index) {
    return reinterpret_cast<Fn>(table.entries[index - 1]);
}

// Methods answered with the operation's int out value.
int32_t CallIntOut(const OcxTable& table, const MethodSpec& spec, int32_t* value) {
    int out = 0;
    int rc = kCodeUnknownMethod;
    switch (spec.operation) {
    case kOcxQEVGetVersion:
        rc = Entry<OcxQEVGetVersionFn>(table, kOcxQEVGetVersion)(&out);
        break;
    case kOcxGetKeyVersion:
        rc = Entry<OcxGetKeyVersionFn>(table, kOcxGetKeyVersion)(&out);
        break;
    case kOcxGet2GKeyNum:
        rc = Entry<OcxGet2GKeyNumFn>(table, kOcxGet2GKeyNum)(&out);
        break;
    case kOcxIsKeySupportSmAlg:
        rc = Entry<OcxIsKeySupportSmAlgFn>(table, kOcxIsKeySupportSmAlg)(&out);
        break;
    default:
        break;
    }
    *value = out;
    return rc;
}

// Methods whose code is their answer: the operation's return when
// non-zero, else what it wrote.
int32_t CallIntCode(const OcxTable& table, const MethodSpec& spec, const Arguments& args) {
    const wchar_t* name = reinterpret_cast<const wchar_t*>(args.name);
    int result = 0;
    int rc = kCodeUnknownMethod;
    switch (spec.operation) {
    case kOcxDelCertificate:
        rc = Entry<OcxDelCertificateFn>(table, kOcxDelCertificate)(name, &result);
        break;
    case kOcxDelCertificateEx:
        rc = Entry<OcxDelCertificateExFn>(table, kOcxDelCertificateEx)(name, args.numbers[0], &result);
        break;
    case kOcxSetPinDialogStyle:
        rc = Entry<OcxSetPinDialogStyleFn>(table, kOcxSetPinDialogStyle)(args.numbers[0], args.numbers[1], &result);
        break;
    default:
        break;
    }
    return rc != 0 ? rc : result;
}

// A String result in the browser's memory: the UTF-8 bytes, no terminator
// counted. 7 when the block cannot be had or the text does not convert.
template <class Convert>
int32_t SetStringResult(NPVariant* result, size_t length, Convert convert) {
    // One byte more for the converter's terminator; the length excludes it.
    if (length >= 0x7FFFFFFF) {
        return kCodeBadArgument;
    }
    char* block = static_cast<char*>(g_browser->memalloc(static_cast<uint32_t>(length + 1)));
    if (block == nullptr) {
        return kCodeBadArgument;
    }
    if (!convert(block, length + 1)) {
        g_browser->memfree(block);
        return kCodeBadArgument;
    }
    STRINGN_TO_NPVARIANT(block, length, *result);
    return kCodeOk;
}

int32_t CallNames(const OcxTable& table, const MethodSpec& spec, const Arguments& args, NPVariant* result) {
    char16_t names[kNameUnits];
    memset(names, 0, sizeof names);
    wchar_t* buffer = reinterpret_cast<wchar_t*>(names);
    const int rc = spec.operation == kOcxGetCertCN
                       ? Entry<OcxGetCertCNFn>(table, kOcxGetCertCN)(buffer)
                       : Entry<OcxGetCertCNByKeyVersionFn>(table, kOcxGetCertCNByKeyVersion)(args.numbers[0], buffer);
    if (rc != 0) {
        return rc;
    }
    size_t length = 0;
    const int32_t measured = MeasureNames(names, kNameUnits, &length);
    if (measured != kCodeOk) {
        return measured;
    }
    const size_t units = std::char_traits<char16_t>::length(names);
    return SetStringResult(result, length, [&](char* out, size_t capacity) {
        size_t written = 0;
        return Utf16ToUtf8(names, units, out, capacity, &written) == kUtfOk && written == length;
    });
}

int32_t CallSerial(const OcxTable& table, const MethodSpec& spec, NPVariant* result) {
    char serial[kSerialBytes];
    memset(serial, 0, sizeof serial);
    const int rc = Entry<OcxGetSNFn>(table, kOcxGetSN)(spec.sources, serial, static_cast<int>(sizeof serial));
    if (rc != 0) {
        return rc;
    }
    size_t length = 0;
    const int32_t measured = MeasureSerial(serial, sizeof serial, &length);
    if (measured != kCodeOk) {
        return measured;
    }
    return SetStringResult(result, length, [&](char* out, size_t capacity) {
        memcpy(out, serial, length);
        out[length] = 0;
        return capacity > length;
    });
}

int32_t Run(const MethodSpec& spec, const NPVariant* argv, uint32_t argc, NPVariant* result) {
    Arguments args;
    const int32_t read = ReadArguments(spec, argv, argc, &args);
    if (read != kCodeOk) {
        return read;
    }
    OcxTable table;
    if (!LoadOcxFunctionTable(&table)) {
        return kCodeNoControl;
    }
    switch (spec.shape) {
    case Shape::kIntOut: {
        int32_t value = 0;
        const int32_t rc = CallIntOut(table, spec, &value);
        if (rc == kCodeOk) {
            INT32_TO_NPVARIANT(value, *result);
        }
        return rc;
    }
    case Shape::kIntCode: {
        const int32_t rc = CallIntCode(table, spec, args);
        INT32_TO_NPVARIANT(rc, *result);
        return rc;
    }
    case Shape::kNames:
        return CallNames(table, spec, args, result);
    case Shape::kSerial:
        return CallSerial(table, spec, result);
    }
    return kCodeUnknownMethod;
}

bool ScriptInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                  NPVariant* result) {
    if (g_browser == nullptr) {
        return true;
    }
    const MethodSpec* spec = MethodOf(name);
    int32_t code = kCodeOk;
    if (result == nullptr) {
        code = kCodeBadArgument;
    } else if (spec == nullptr) {
        code = kCodeUnknownMethod;
    } else {
        code = Run(*spec, args, argCount, result);
    }
    if (code != kCodeOk) {
        char text[16];
        CodeText(code, text);
        g_browser->setexception(object, text);
    }
    return true;
}

NPClass g_class = {
    NP_CLASS_STRUCT_VERSION,
    nullptr,  // allocate: the browser's plain object
    nullptr,  // deallocate
    nullptr,  // invalidate
    ScriptHasMethod,
    ScriptInvoke,
    nullptr,  // invokeDefault
    ScriptHasNoProperty,
    ScriptGetNoProperty,
    nullptr,  // setProperty
    nullptr,  // removeProperty
    nullptr,  // enumerate
    nullptr,  // construct
};

// ---- Instance callbacks ----

NPError New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (instance->pdata == nullptr) {
        if (g_browser == nullptr) {
            return NPERR_GENERIC_ERROR;
        }
        NPObject* object = g_browser->createobject(instance, &g_class);
        // An instance without its scriptable object would report success
        // with nothing for the page to script: the browser is told it ran
        // out of memory (5) instead.
        if (object == nullptr) {
            return NPERR_OUT_OF_MEMORY_ERROR;
        }
        instance->pdata = object;
    }
    return NPERR_NO_ERROR;
}

NPError Destroy(NPP instance, NPSavedData**) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    NPObject* object = static_cast<NPObject*>(instance->pdata);
    instance->pdata = nullptr;
    if (object != nullptr && g_browser != nullptr) {
        g_browser->releaseobject(object);
    }
    return NPERR_NO_ERROR;
}

NPError NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t* stype) {
    if (instance == nullptr || stype == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}

NPError GetValue(NPP instance, NPPVariable variable, void* value) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (variable != NPPVpluginScriptableNPObject || value == nullptr) {
        return NPERR_GENERIC_ERROR;
    }
    NPObject* object = static_cast<NPObject*>(instance->pdata);
    if (object != nullptr && g_browser != nullptr) {
        g_browser->retainobject(object);
    }
    *static_cast<NPObject**>(value) = object;
    return NPERR_NO_ERROR;
}

NPError SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

}  // namespace
}  // namespace dovrin

using namespace dovrin;

extern "C" {

NPError OSCALL NP_Initialize(NPNetscapeFuncs* browser) {
    // The table must reach every entry the plug-in calls.
    if (browser == nullptr || browser->size < NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, setexception)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // The control is loaded by the first method a page calls: a browser
    // that loads the plug-in without a page using it loads no control.
    g_browser = browser;
    return NPERR_NO_ERROR;
}

NPError OSCALL NP_GetEntryPoints(NPPluginFuncs* table) {
    // Nothing is written into a table the browser made shorter than ours.
    if (table == nullptr || table->size < kPluginTableSize) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    table->size = kPluginTableSize;
    table->version = kPluginTableVersion;
    table->newp = New;
    table->destroy = Destroy;
    table->setwindow = SetWindow;
    table->newstream = NewStream;
    table->destroystream = DestroyStream;
    table->asfile = StreamAsFile;
    table->writeready = WriteReady;
    table->write = Write;
    table->print = Print;
    table->event = HandleEvent;
    table->urlnotify = URLNotify;
    table->javaClass = nullptr;
    table->getvalue = GetValue;
    table->setvalue = SetValue;
    table->gotfocus = nullptr;
    table->lostfocus = nullptr;
    table->urlredirectnotify = nullptr;
    table->clearsitedata = nullptr;
    table->getsiteswithdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError OSCALL NP_Shutdown(void) {
    g_browser = nullptr;
    return NPERR_NO_ERROR;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        OutputDebugStringA("DLL_PROCESS_ATTACH Dovrin");
        SetPluginModule(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        OutputDebugStringA("DLL_PROCESS_DETACH Dovrin");
    }
    return TRUE;
}

}  // extern "C"
