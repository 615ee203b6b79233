// The probe plug-in: a scriptable object with a few echo methods on the
// plug-in framework, so that the test host can drive every part of the
// shell. Built with PROBE_EXTRA_RETAIN it keeps one reference too many on
// its object (the host must report it).
#include <objbase.h>
#include <string.h>
#include <windows.h>

#include <new>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/scriptable_object_base.h"

namespace {

const char kTraceSource[] = "ScriptablePluginObject";

// Methods:
//   echo(x)          x back (a String as a new browser copy)
//   toLong(x)        Int32 NPVariantToLong(x)
//   cstrLength(s)    Int32 strlen of ConverNPStringtoNULLEndString(s);
//                    Null and false when the text is refused
//   empty()          the String ""
//   argInfo(...)     Int32 argument count, the arguments traced
//   fail(s)          NPN_SetException(s), false
//   failTraced()     a failure record, false
// Property: "value", an Int32 (0 at first), settable from Int32 or Double.
class CScriptablePluginObject : public CScriptablePluginObjectBase {
public:
    // m_value starts at 0, which is what the value property reads before any SetProperty succeeds.
    explicit CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp), m_value(0) {}

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant* result) override;
    bool SetProperty(NPIdentifier name, const NPVariant* value) override;

private:
    bool Echo(const NPVariant* args, uint32_t argCount, NPVariant* result);
    bool CStrLength(const NPVariant* args, uint32_t argCount, NPVariant* result);
    bool Fail(const NPVariant* args, uint32_t argCount);

    // Backs the value property. Only SetProperty writes it, and only from an Int32 or Double
    // argument.
    int32_t m_value;
};

// Indexed by Method: MethodOf returns an index into this array and Invoke switches on it as a
// Method, so the two lists must stay in the same order.
const char* const kMethods[] = {"echo", "toLong", "cstrLength", "empty", "argInfo", "fail", "failTraced"};
// kMethodCount is 7, the number of names in kMethods, and it bounds the search in MethodOf.
enum Method { kEcho, kToLong, kCStrLength, kEmpty, kArgInfo, kFail, kFailTraced, kMethodCount };

// Compares name with the identifier of each method name in turn. This relies on the browser
// interning string identifiers, so equal text gives an equal NPIdentifier. Returns -1 for any
// other name, integer identifiers included.
int MethodOf(NPIdentifier name) {
    for (int i = 0; i < kMethodCount; ++i) {
        if (name == NPN_GetStringIdentifier(kMethods[i])) {
            return i;
        }
    }
    return -1;
}

// The only property. Any other name is refused by HasProperty, GetProperty and SetProperty alike.
bool IsValueProperty(NPIdentifier name) { return name == NPN_GetStringIdentifier("value"); }

bool CScriptablePluginObject::HasMethod(NPIdentifier name) {
    TraceHelper trace("CScriptablePluginObject::HasMethod");
    return MethodOf(name) >= 0;
}

bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result) {
    TraceHelper trace("CScriptablePluginObject::Invoke");
    // The arguments are traced before dispatch, so even a call that then refuses its arguments
    // leaves a record.
    TraceParameterInfo(args, argCount);
    switch (MethodOf(name)) {
    case kEcho:
        return Echo(args, argCount, result);
    case kToLong:
        // Wrong arity returns false and leaves result as the caller set it.
        if (argCount != 1) {
            return false;
        }
        INT32_TO_NPVARIANT(NPVariantToLong(args[0]), *result);
        return true;
    case kCStrLength:
        return CStrLength(args, argCount, result);
    case kEmpty:
        // Refuses any arguments. With none, the result is the empty String produced by
        // ConvertStringToNPVariant.
        return argCount == 0 && ConvertStringToNPVariant("", result);
    case kArgInfo:
        // Takes any number and type of arguments; a call with three arguments yields Int32 3.
        INT32_TO_NPVARIANT(static_cast<int32_t>(argCount), *result);
        return true;
    case kFail:
        return Fail(args, argCount);
    case kFailTraced:
        // Writes a failure record carrying E_INVALIDARG and returns false, without touching result
        // or setting an exception.
        PLUGIN_TRACE_FAILURE("probe step", "check parameter.", E_INVALIDARG);
        return false;
    default:
        // Names MethodOf did not find (-1) fail with no result.
        return false;
    }
}

// Gives one argument back. Strings come back as a fresh conversion, Objects are refused, and every
// other type is the variant itself.
bool CScriptablePluginObject::Echo(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    if (argCount != 1) {
        return false;
    }
#ifdef PROBE_EXTRA_RETAIN
    // With PROBE_EXTRA_RETAIN, each echo call with one argument adds a reference that nothing
    // releases, even when the argument is then refused. The host's shutdown check reports the
    // accumulated count.
    NPN_RetainObject(this);
#endif
    const NPVariant& arg = args[0];
    if (arg.type == NPVariantType_String) {
        char* text = nullptr;
        // A failed conversion leaves result Null and returns false. The page text test relies on
        // this for lengths above the cap, expecting nothing allocated.
        if (FAILED(ConverNPStringtoNULLEndString(&text, arg.value.stringValue.UTF8Characters,
                                                 arg.value.stringValue.UTF8Length))) {
            NULL_TO_NPVARIANT(*result);
            return false;
        }
        // The copy ends at an embedded zero, as the plug-ins' texts do.
        bool ok = ConvertStringToNPVariant(text, result);
        // The conversion buffer comes from the shell and is freed with delete[] once the result
        // String has been built from it.
        delete[] text;
        return ok;
    }
    // Objects are refused: false is returned and result is left untouched.
    if (arg.type == NPVariantType_Object) {
        return false;
    }
    *result = arg;
    return true;
}

bool CScriptablePluginObject::CStrLength(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    // Missing, extra or non-String arguments all leave result Null and return false.
    if (argCount != 1 || args[0].type != NPVariantType_String) {
        NULL_TO_NPVARIANT(*result);
        return false;
    }
    char* text = nullptr;
    HRESULT hr = ConverNPStringtoNULLEndString(&text, args[0].value.stringValue.UTF8Characters,
                                               args[0].value.stringValue.UTF8Length);
    // The conversion's HRESULT is traced whether or not it succeeded.
    TraceResult("ConverNPStringtoNULLEndString", hr);
    if (FAILED(hr)) {
        NULL_TO_NPVARIANT(*result);
        return false;
    }
    // strlen stops at the first zero byte, so the three-byte text "a\0b" gives Int32 1.
    INT32_TO_NPVARIANT(static_cast<int32_t>(strlen(text)), *result);
    delete[] text;
    return true;
}

// Always returns false. With a String argument that converts, it also sets that text as the script
// exception; otherwise no exception is set.
bool CScriptablePluginObject::Fail(const NPVariant* args, uint32_t argCount) {
    if (argCount != 1 || args[0].type != NPVariantType_String) {
        return false;
    }
    char* text = nullptr;
    if (SUCCEEDED(ConverNPStringtoNULLEndString(&text, args[0].value.stringValue.UTF8Characters,
                                                args[0].value.stringValue.UTF8Length))) {
        NPN_SetException(this, text);
        delete[] text;
    }
    return false;
}

bool CScriptablePluginObject::InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    TraceHelper trace("CScriptablePluginObject::InvokeDefault");
    TraceParameterInfo(args, argCount);
    // The default method's result is whatever the base class's InvokeDefaultResult produces; the
    // arguments are only traced.
    return InvokeDefaultResult(result);
}

bool CScriptablePluginObject::HasProperty(NPIdentifier name) {
    TraceHelper trace("CScriptablePluginObject::HasProperty");
    return IsValueProperty(name);
}

bool CScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* result) {
    TraceHelper trace("CScriptablePluginObject::GetProperty");
    if (!IsValueProperty(name)) {
        return false;
    }
    INT32_TO_NPVARIANT(m_value, *result);
    return true;
}

bool CScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* value) {
    TraceHelper trace("CScriptablePluginObject::SetProperty");
    // Strings, Bools, Null, Objects and any other property name are refused, and m_value keeps its
    // old value.
    if (!IsValueProperty(name) || value == nullptr ||
        (value->type != NPVariantType_Int32 && value->type != NPVariantType_Double)) {
        return false;
    }
    // Int32 and Double both go through NPVariantToLong, the same conversion toLong uses.
    m_value = NPVariantToLong(*value);
    return true;
}

}  // namespace

NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
    TraceHelper trace("AllocateCScriptableObject");
    // Non-throwing new: a failed allocation hands null back to the browser instead of throwing.
    // The NPClass argument is ignored.
    return new (std::nothrow) CScriptablePluginObject(npp);
}

// The installer's hook: succeeds once COM is initialised on the thread.
extern "C" HRESULT WINAPI NP_Install(void) {
    TraceHelper trace("NP_Install");
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // CoGetApartmentType fails when the calling thread has no COM apartment, so this hook succeeds
    // only after COM is initialised. The apartment type and qualifier themselves are discarded.
    return CoGetApartmentType(&type, &qualifier);
}
