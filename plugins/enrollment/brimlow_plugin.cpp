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

#include <new>

#include "plugins/framework/cert_chain.h"
#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "plugins/framework/scriptable_object_base.h"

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

// The enrolment script object; its methods come with the enrolment agent.
class CScriptablePluginObject : public CScriptablePluginObjectBase {
public:
    explicit CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp) {}

    bool HasMethod(NPIdentifier) override {
        TraceHelper trace("CScriptablePluginObject::HasMethod");
        return false;
    }
    bool Invoke(NPIdentifier, const NPVariant* args, uint32_t argCount, NPVariant*) override {
        TraceHelper trace("CScriptablePluginObject::Invoke");
        TraceParameterInfo(args, argCount);
        return false;
    }
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override {
        TraceHelper trace("CScriptablePluginObject::InvokeDefault");
        TraceParameterInfo(args, argCount);
        return InvokeDefaultResult(result);
    }
    bool HasProperty(NPIdentifier) override {
        TraceHelper trace("CScriptablePluginObject::HasProperty");
        return false;
    }
    bool GetProperty(NPIdentifier, NPVariant*) override {
        TraceHelper trace("CScriptablePluginObject::GetProperty");
        return false;
    }
    bool SetProperty(NPIdentifier, const NPVariant*) override {
        TraceHelper trace("CScriptablePluginObject::SetProperty");
        return false;
    }
};

}  // namespace

NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
    TraceHelper trace("AllocateCScriptableObject");
    return new (std::nothrow) CScriptablePluginObject(npp);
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
    const bool ownTrace = TraceFlags() == 0;
    if (ownTrace) {
        RegisterTraceProvider();
    }
    InstallChains();
    if (ownTrace) {
        UnregisterTraceProvider();
    }
    return S_OK;
}
