// The signing plug-in Caddock: the plug-in framework's shell with the
// plug-in's scriptable object. Each script method checks its arguments,
// converts the page's UTF-8 to UTF-16, calls one operation of the agent
// and hands the answer back as UTF-8.
#include <windows.h>
#include <oleauto.h>

#include <string.h>

#include <new>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/script_methods.h"
#include "plugins/signing/crypto_agent.h"

namespace {

const char kTraceSource[] = "ScriptablePluginObject";

// What a wrapper hands the agent: the converted arguments in table order
// (texts as BSTRs, a Bool as a VARIANT_BOOL).
struct Arguments {
    BSTR texts[2];
    VARIANT_BOOL flag;
};

// How a method writes its result.
enum ResultKind {
    kResultAlwaysBool,  // a Bool on success and on failure (false)
    kResultBool,        // a Bool on success, Null on failure
    kResultNone,        // nothing on success, Null on failure
    kResultString,      // a String on success, Null on failure
    kResultVersion,     // the plug-in's version, answered here
};

// Bool methods write *answer, String methods *text.
typedef HRESULT (*AgentCall)(CCryptoAgent& agent, const Arguments& a, VARIANT_BOOL* answer, BSTR* text);

// One script method: its name, its argument kinds ('S' String, 'B' Bool;
// "*" takes any list and ignores it) and how its result is written.
struct MethodRule {
    const char* name;
    const char* kinds;
    ResultKind result;
    AgentCall call;
};

// In the order HasMethod and Invoke compare the names.
const MethodRule kMethods[] = {
    {"TARQ_SetSM2CSPName", "S", kResultAlwaysBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) { return g.TARQ_SetSM2CSPName(a.texts[0], b); }},
    {"TARQ_InitCertAppContext", "BS", kResultBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) {
         return g.TARQ_InitCertAppContext(a.flag, a.texts[1], b);
     }},
    {"TARQ_SelectUserCerts", "B", kResultNone,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR*) { return g.TARQ_SelectUserCerts(a.flag); }},
    {"TARQ_GetCertCSPName", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetCertCSPName(t); }},
    {"TARQ_GetCertAlgorithm", "*", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetCertAlgorithm(t); }},
    {"TARQ_SignDataDetached", "S", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_SignDataDetached(a.texts[0], t);
     }},
    {"TARQ_U2_SignDataDetached", "SS", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_U2_SignDataDetached(a.texts[0], a.texts[1], t);
     }},
    {"TARQ_SignData", "S", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) { return g.TARQ_SignData(a.texts[0], t); }},
    {"TARQ_GetCertCN", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetCertCN(t); }},
    {"TARQ_U2_SignDataDetachedSM2", "S", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_U2_SignDataDetachedSM2(a.texts[0], t);
     }},
    {"TARQ_SignDataDetachedSM2", "S", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_SignDataDetachedSM2(a.texts[0], t);
     }},
    {"TARQ_SignDataSM2", "S", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) { return g.TARQ_SignDataSM2(a.texts[0], t); }},
    {"TARQ_GetVersion", "", kResultVersion, nullptr},
    {"TARQ_GetLastErrorDesc", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetLastErrorDesc(t); }},
};

// Frees the converted texts whatever the outcome.
class ArgumentsHolder {
public:
    ArgumentsHolder() : m_args{{nullptr, nullptr}, VARIANT_FALSE} {}
    ~ArgumentsHolder() {
        for (BSTR text : m_args.texts) {
            SysFreeString(text);
        }
    }
    ArgumentsHolder(const ArgumentsHolder&) = delete;
    ArgumentsHolder& operator=(const ArgumentsHolder&) = delete;

    // Checks the count and kinds exactly, then converts: false when the
    // list is refused or a text does not convert.
    bool Convert(const MethodRule& rule, const NPVariant* args, uint32_t argCount) {
        if (strcmp(rule.kinds, "*") == 0) {
            return true;
        }
        const size_t count = strlen(rule.kinds);
        if (!CheckArgumentCount(rule.name, count, args, argCount)) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const NPVariant& arg = args[i];
            if (rule.kinds[i] == 'B') {
                if (!NPVARIANT_IS_BOOLEAN(arg)) {
                    PLUGIN_TRACE_FAILURE(rule.name, "a flag argument is not a Bool", E_INVALIDARG);
                    return false;
                }
                m_args.flag = NPVARIANT_TO_BOOLEAN(arg) ? VARIANT_TRUE : VARIANT_FALSE;
            } else if (!NPVARIANT_IS_STRING(arg) ||
                       !ConvertArgumentText(rule.name, NPVARIANT_TO_STRING(arg), &m_args.texts[i])) {
                PLUGIN_TRACE_FAILURE(rule.name, "a text argument is not a String that converts", E_INVALIDARG);
                return false;
            }
        }
        return true;
    }

    const Arguments& Get() const { return m_args; }

private:
    Arguments m_args;
};

// The signing script object: fourteen methods over its own agent, no
// properties.
class CScriptablePluginObject : public CMethodTableObject<MethodRule> {
public:
    explicit CScriptablePluginObject(NPP npp) : CMethodTableObject<MethodRule>(npp, kMethods, "np") {}

protected:
    bool InvokeMethod(const MethodRule& rule, const NPVariant* args, uint32_t argCount, NPVariant* result) override {
        ArgumentsHolder converted;
        const bool accepted = converted.Convert(rule, args, argCount);
        switch (rule.result) {
            case kResultAlwaysBool: {
                VARIANT_BOOL answer = VARIANT_FALSE;
                const HRESULT hr =
                    accepted ? rule.call(m_objCryptoAgent, converted.Get(), &answer, nullptr) : E_INVALIDARG;
                const bool ok = accepted && SUCCEEDED(hr);
                BOOLEAN_TO_NPVARIANT(ok && answer != VARIANT_FALSE, *result);
                return ok;
            }
            case kResultBool: {
                VARIANT_BOOL answer = VARIANT_FALSE;
                const HRESULT hr =
                    accepted ? rule.call(m_objCryptoAgent, converted.Get(), &answer, nullptr) : E_INVALIDARG;
                if (!accepted || FAILED(hr)) {
                    NULL_TO_NPVARIANT(*result);
                    return false;
                }
                BOOLEAN_TO_NPVARIANT(answer != VARIANT_FALSE, *result);
                return true;
            }
            case kResultNone: {
                const HRESULT hr =
                    accepted ? rule.call(m_objCryptoAgent, converted.Get(), nullptr, nullptr) : E_INVALIDARG;
                if (!accepted || FAILED(hr)) {
                    NULL_TO_NPVARIANT(*result);
                    return false;
                }
                return true;
            }
            case kResultVersion:
                if (!accepted || !ConvertStringToNPVariant(CADDOCK_VERSION_TEXT, result)) {
                    NULL_TO_NPVARIANT(*result);
                    return false;
                }
                return true;
            case kResultString:
                break;
        }
        if (!accepted) {
            NULL_TO_NPVARIANT(*result);
            return false;
        }
        BSTR text = nullptr;
        const HRESULT hr = rule.call(m_objCryptoAgent, converted.Get(), nullptr, &text);
        bool ok = SUCCEEDED(hr);
        if (!ok) {
            PLUGIN_TRACE_FAILURE(rule.name, "FAILED(hResult)", hr);
        } else {
            ok = SetTextResult(rule.name, text, result);
        }
        SysFreeString(text);
        if (!ok) {
            NULL_TO_NPVARIANT(*result);
        }
        return ok;
    }

private:
    CCryptoAgent m_objCryptoAgent;
};

}  // namespace

NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
    return NewScriptObject<CScriptablePluginObject>(npp);
}
