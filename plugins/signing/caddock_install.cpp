// The signing plug-in's installer hook NP_Install: removes the
// certification authority's retired CA certificates (intermediates from the
// machine's and the user's "CA" stores, roots from the machine's "CA" store
// and the registry backing of its root store), then installs the current
// RSA and SM2 operation chains from the library's resources 104 and 105.
// Unlike the enrolment plug-in it carries and installs no test chains.
//
// The chain documents and the retired tables come from the chain folder
// named when the library is built; a library built without one carries no
// chain data, and its hook installs and removes nothing.
#include <windows.h>

#include "plugins/framework/cert_chain.h"
#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "plugins/signing/caddock_resource.h"
#include "plugins/signing/retired_delete.h"

#ifdef CADDOCK_CHAIN_DATA
#include "caddock_retired.h"
#endif

namespace {

#ifdef CADDOCK_CHAIN_DATA
// The retired RSA CAs, and the retired SM2 CAs: the enrolment plug-in's
// rows, then the signing plug-in's own (generated together into one table).
HRESULT DeleteRSADiscardCert() {
    return caddock::DeleteRetiredTable("DeleteRSADiscardCert", kRetiredRsaRows, kRetiredRsaRowsCount);
}

HRESULT DeleteSM2DiscardCert() {
    return caddock::DeleteRetiredTable("DeleteSM2DiscardCert", kRetiredSm2Rows, kRetiredSm2RowsCount);
}
#endif

void InstallChains() {
    TraceHelper trace("NP_Install");
#ifdef CADDOCK_CHAIN_DATA
    TraceResult("DeleteRSADiscardCert", DeleteRSADiscardCert());
    TraceResult("DeleteSM2DiscardCert", DeleteSM2DiscardCert());
    HMODULE module = PluginModule();
    TraceResult("ImportCertificateChainfromResoure(RSA Operation)",
                ImportCertificateChainfromResoure(module, IDR_CHAIN_RSA_OPERATION));
    TraceResult("ImportCertificateChainfromResoure(SM2 Operation)",
                ImportCertificateChainfromResoure(module, IDR_CHAIN_SM2_OPERATION));
#else
    TraceText(kTraceInfo, "NP_Install: this library carries no chain data (built without a chain folder): "
                          "nothing installed, nothing removed");
#endif
}

}  // namespace

// The installer's hook. The caller initialises COM on its thread (the XML
// steps need it; without it they fail and are traced). Every step runs
// whatever the one before gave; results are only traced, and the caller is
// always told 0.
extern "C" HRESULT WINAPI NP_Install(void) {
    // The installer calls the hook without NP_Initialize: the trace
    // provider is registered for the hook's own duration then.
    RunWithOwnTraceProvider(InstallChains);
    return S_OK;
}
