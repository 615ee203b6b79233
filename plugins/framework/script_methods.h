// The parts the plug-ins' script objects share: a script object whose
// methods come from a table of rules and which has no properties, and the
// helpers its methods use to take page texts in and hand texts back.
//
// A rule type has at least `const char* name`; the table is looked up in
// order, each name turned into the browser's identifier for the compare.
#ifndef PLUGINS_FRAMEWORK_SCRIPT_METHODS_H
#define PLUGINS_FRAMEWORK_SCRIPT_METHODS_H

#include <windows.h>
#include <oleauto.h>

#include <stddef.h>
#include <stdint.h>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_types.h"
#include "plugins/framework/scriptable_object_base.h"

// Traces (as an error) what a script asked for by name, with the name's
// text, or a note that an integer identifier has none.
void TraceIdentifierName(const char* what, NPIdentifier name);

// Checks that a method got exactly `count` arguments (and a list when it
// needs one); traces the refusal under the method's name.
bool CheckArgumentCount(const char* method, size_t count, const NPVariant* args, uint32_t argCount);

// A page's UTF-8 String as a new BSTR in *out (the caller frees it with
// SysFreeString); false, traced under the method's name, when it does not
// convert or memory is short.
bool ConvertArgumentText(const char* method, const NPString& in, BSTR* out);

// The UTF-16 text (null taken as empty) as a String result in browser
// memory; false, traced, with the result untouched when it cannot be
// handed over.
bool SetTextResult(const char* method, const wchar_t* text, NPVariant* result);

// A script object over a table of method rules with no properties. Invoke
// finds the rule, traces the call ("Invoke: " with the prefix and name)
// and its arguments, then hands over to InvokeMethod.
template <typename Rule>
class CMethodTableObject : public CScriptablePluginObjectBase {
public:
    template <size_t N>
    CMethodTableObject(NPP npp, const Rule (&methods)[N], const char* tracePrefix)
        : CScriptablePluginObjectBase(npp), m_methods(methods), m_count(N), m_tracePrefix(tracePrefix) {}

    bool HasMethod(NPIdentifier name) override {
        TraceHelper trace("CScriptablePluginObject::HasMethod");
        if (MethodOf(name) == nullptr) {
            TraceIdentifierName("HasMethod: no method", name);
            return false;
        }
        return true;
    }

    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override {
        TraceHelper trace("CScriptablePluginObject::Invoke");
        const Rule* rule = MethodOf(name);
        if (rule == nullptr || result == nullptr) {
            TraceFailure("ScriptablePluginObject", __LINE__, __func__, "find the method", "unknown name",
                         E_INVALIDARG);
            return false;
        }
        TraceText(kTraceInfo, "Invoke: %s%s", m_tracePrefix, rule->name);
        TraceParameterInfo(args, argCount);
        return InvokeMethod(*rule, args, argCount, result);
    }

    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override {
        TraceHelper trace("CScriptablePluginObject::InvokeDefault");
        TraceParameterInfo(args, argCount);
        return InvokeDefaultResult(result);
    }
    bool HasProperty(NPIdentifier name) override {
        TraceHelper trace("CScriptablePluginObject::HasProperty");
        TraceIdentifierName("HasProperty: no property", name);
        return false;
    }
    bool GetProperty(NPIdentifier name, NPVariant*) override {
        TraceHelper trace("CScriptablePluginObject::GetProperty");
        TraceIdentifierName("GetProperty: no property", name);
        return false;
    }
    bool SetProperty(NPIdentifier name, const NPVariant*) override {
        TraceHelper trace("CScriptablePluginObject::SetProperty");
        TraceIdentifierName("SetProperty: no property", name);
        return false;
    }

protected:
    // The method's own work once it is found; result is not null.
    virtual bool InvokeMethod(const Rule& rule, const NPVariant* args, uint32_t argCount, NPVariant* result) = 0;

private:
    const Rule* MethodOf(NPIdentifier name) const {
        for (size_t i = 0; i < m_count; ++i) {
            if (name == NPN_GetStringIdentifier(m_methods[i].name)) {
                return &m_methods[i];
            }
        }
        return nullptr;
    }

    const Rule* m_methods;
    size_t m_count;
    const char* m_tracePrefix;
};

#endif
