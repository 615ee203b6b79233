// Placeholder until the dialog lands: a single candidate is chosen, more
// than one cannot be offered yet.
#include "plugins/signing/select_dialog.h"

#include "plugins/framework/plugin_misc.h"

HRESULT CustomCryptUIDlgSelectCertificate(const SelectCertificateParams* params, const CertContextList& candidates,
                                          PCCERT_CONTEXT* chosen) {
    if (chosen == nullptr || params == nullptr) return E_INVALIDARG;
    *chosen = nullptr;
    if (candidates.size() == 1) {
        *chosen = CertDuplicateCertificateContext(candidates[0]);
        return *chosen != nullptr ? S_OK : PluginLastErrorResult();
    }
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(HCERTSTORE, const SelectCertificateParams*) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

INT_PTR RunSelectCertificateDialog(const SelectCertificateInit*, PCCERT_CONTEXT* chosen, DWORD* errorCode) {
    if (chosen != nullptr) *chosen = nullptr;
    if (errorCode != nullptr) *errorCode = ERROR_MOD_NOT_FOUND;
    return -1;
}

int SelectDialogRows(int screenHeight, int certificates) {
    int rows = (screenHeight - 500) / 80;
    if (rows > certificates) rows = certificates;
    return rows < 1 ? 1 : rows;
}
