// The enrolment plug-in Brimlow: the plug-in framework's shell with the
// plug-in's scriptable object, and the installer's hook NP_Install, which
// removes the certification authority's retired CA certificates and
// installs its current chains.
//
// The chain documents (resources 208 to 211) and the tables of retired CA
// certificates come from the chain folder named when the library is built;
// a library built without one carries no chain data, and its hook installs
// and removes nothing.
#include <objbase.h>
#include <windows.h>

#include <string.h>

#include <new>

#include "plugins/enrollment/crypto_agent.h"
#include "plugins/framework/cert_chain.h"
#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "plugins/framework/script_methods.h"

#ifdef BRIMLOW_CHAIN_DATA
#include "brimlow_retired.h"
#endif

namespace {

// The chain documents among the library's resources.
enum : UINT {
    kChainRsaProduction = 208,
    kChainSm2Production = 209,
    kChainRsaTest = 210,
    kChainSm2Test = 211,
};

const char kTraceSource[] = "ScriptablePluginObject";

// ---- The method table ----

// What a wrapper hands the agent: the converted arguments in table order.
// Texts are BSTRs (UTF-16), numbers longs; at most four of each.
struct Arguments {
    BSTR texts[4];
    long numbers[4];
};

// Every String method, kResultErrorText among them, answers false with
// Null when its text cannot be handed to the browser.
enum ResultKind { kResultBool, kResultString, kResultErrorText, kResultVersion };

// Bool methods write *answer, String methods *text.
typedef HRESULT (*AgentCall)(CCryptoAgent& agent, const Arguments& a, VARIANT_BOOL* answer, BSTR* text);

// One script method: its name, its argument kinds ('N' a number: Int32 or
// Double; 'S' a text: String) and how its result is written.
struct MethodRule {
    const char* name;
    const char* kinds;
    ResultKind result;
    AgentCall call;
};

// In the order HasMethod and Invoke compare the names (the agent's slot
// order).
const MethodRule kMethods[] = {
    {"TARQ_CheckCertificateChain", "", kResultBool,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL* b, BSTR*) { return g.TARQ_CheckCertificateChain(b); }},
    {"TARQ_GetCSPInfo", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetCSPInfo(t); }},
    {"TARQ_SetCSPInfo", "NS", kResultBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) {
         return g.TARQ_SetCSPInfo(a.numbers[0], a.texts[1], b);
     }},
    {"TARQ_SetKeyAlgorithm", "S", kResultBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) { return g.TARQ_SetKeyAlgorithm(a.texts[0], b); }},
    {"TARQ_GetTempPublickey", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetTempPublickey(t); }},
    {"TARQ_ImportEncryptCert", "SSSN", kResultBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) {
         return g.TARQ_ImportEncryptCert(a.texts[0], a.texts[1], a.texts[2], a.numbers[3], b);
     }},
    {"TARQ_GetContainer", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetContainer(t); }},
    {"TARQ_ImportSignCert", "NSS", kResultBool,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL* b, BSTR*) {
         return g.TARQ_ImportSignCert(a.numbers[0], a.texts[1], a.texts[2], b);
     }},
    {"TARQ_PKCS10CertRequisition", "SNN", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_PKCS10CertRequisition(a.texts[0], a.numbers[1], a.numbers[2], t);
     }},
    {"TARQ_GetAllCertInfo", "", kResultString,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.TARQ_GetAllCertInfo(t); }},
    {"TARQ_HavePermissiontoGenerateKeyPair", "", kResultBool,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL* b, BSTR*) {
         return g.TARQ_HavePermissiontoGenerateKeyPair(b);
     }},
    {"TARQ_PKCS10CertRequisitionwithMD5", "SNN", kResultString,
     [](CCryptoAgent& g, const Arguments& a, VARIANT_BOOL*, BSTR* t) {
         return g.TARQ_PKCS10CertRequisitionwithMD5(a.texts[0], a.numbers[1], a.numbers[2], t);
     }},
    {"TARQ_GetVersion", "", kResultVersion, nullptr},
    {"GetLastErrorDesc", "", kResultErrorText,
     [](CCryptoAgent& g, const Arguments&, VARIANT_BOOL*, BSTR* t) { return g.GetLastErrorDesc(t); }},
};

// Frees the converted texts whatever the outcome.
class ArgumentsHolder {
public:
    ArgumentsHolder() {
        for (int i = 0; i < 4; ++i) {
            m_args.texts[i] = nullptr;
            m_args.numbers[i] = 0;
        }
    }
    ~ArgumentsHolder() {
        for (BSTR text : m_args.texts) {
            SysFreeString(text);
        }
    }
    ArgumentsHolder(const ArgumentsHolder&) = delete;
    ArgumentsHolder& operator=(const ArgumentsHolder&) = delete;

    // Checks the count and kinds, then converts: false when the list is
    // refused or a text does not convert.
    bool Convert(const MethodRule& rule, const NPVariant* args, uint32_t argCount) {
        const size_t count = strlen(rule.kinds);
        if (!CheckArgumentCount(rule.name, count, args, argCount)) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            const NPVariant& arg = args[i];
            if (rule.kinds[i] == 'N') {
                if (!NPVARIANT_IS_INT32(arg) && !NPVARIANT_IS_DOUBLE(arg)) {
                    PLUGIN_TRACE_FAILURE(rule.name, "a number argument is neither Int32 nor Double", E_INVALIDARG);
                    return false;
                }
                m_args.numbers[i] = NPVariantToLong(arg);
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

// The enrolment script object: fourteen methods over its own agent, no
// properties.
class CScriptablePluginObject : public CMethodTableObject<MethodRule> {
public:
    explicit CScriptablePluginObject(NPP npp) : CMethodTableObject<MethodRule>(npp, kMethods, "") {}

protected:
    bool InvokeMethod(const MethodRule& rule, const NPVariant* args, uint32_t argCount, NPVariant* result) override {
        ArgumentsHolder converted;
        const bool accepted = converted.Convert(rule, args, argCount);
        if (rule.result == kResultBool) {
            VARIANT_BOOL answer = VARIANT_FALSE;
            HRESULT hr = accepted ? rule.call(m_objCryptoAgent, converted.Get(), &answer, nullptr) : E_INVALIDARG;
            BOOLEAN_TO_NPVARIANT(answer == VARIANT_TRUE, *result);
            return accepted && SUCCEEDED(hr) && answer == VARIANT_TRUE;
        }
        NULL_TO_NPVARIANT(*result);
        if (!accepted) {
            return false;
        }
        if (rule.result == kResultVersion) {
            return ConvertStringToNPVariant(BRIMLOW_VERSION_TEXT, result);
        }
        BSTR text = nullptr;
        HRESULT hr = rule.call(m_objCryptoAgent, converted.Get(), nullptr, &text);
        bool ok = SUCCEEDED(hr) && text != nullptr;
        if (ok) {
            // A text the browser's memory cannot take is a failure the page
            // sees, as in the signing plug-in: false with Null.
            ok = SetTextResult(rule.name, text, result);
        } else {
            PLUGIN_TRACE_FAILURE(rule.name, "FAILED(hResult)", FAILED(hr) ? hr : E_OUTOFMEMORY);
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

#ifdef BRIMLOW_CHAIN_DATA
namespace {

HRESULT DeleteRSADiscardCert() {
    return DeleteRetiredCertificates("DeleteRSADiscardCert", kRetiredRsaRows, kRetiredRsaRowsCount);
}

HRESULT DeleteSM2DiscardCert() {
    return DeleteRetiredCertificates("DeleteSM2DiscardCert", kRetiredSm2Rows, kRetiredSm2RowsCount);
}

}  // namespace
#endif

namespace {

void InstallChains() {
    TraceHelper trace("NP_Install");
#ifdef BRIMLOW_CHAIN_DATA
    TraceResult("DeleteRSADiscardCert", DeleteRSADiscardCert());
    TraceResult("DeleteSM2DiscardCert", DeleteSM2DiscardCert());
    HMODULE module = PluginModule();
    TraceResult("ImportCertificateChainfromResoure(RSA Operation)",
                ImportCertificateChainfromResoure(module, kChainRsaProduction));
    TraceResult("ImportCertificateChainfromResoure(SM2 Operation)",
                ImportCertificateChainfromResoure(module, kChainSm2Production));
    TraceResult("ImportCertificateChainfromResoure(RSA Test)", ImportCertificateChainfromResoure(module, kChainRsaTest));
    TraceResult("ImportCertificateChainfromResoure(SM2 Test)", ImportCertificateChainfromResoure(module, kChainSm2Test));
#else
    TraceText(kTraceInfo, "NP_Install: this library carries no chain data (built without a chain folder): "
                          "nothing installed, nothing removed");
#endif
}

}  // namespace

// The installer's hook. The caller initialises COM on its thread (the XML
// steps need it; without it they fail and are traced). Every step runs
// whatever the one before gave; results are only traced, and the caller
// is always told 0.
extern "C" HRESULT WINAPI NP_Install(void) {
    // The installer calls the hook without NP_Initialize: the trace
    // provider is registered for the hook's own duration then.
    RunWithOwnTraceProvider(InstallChains);
    return S_OK;
}
