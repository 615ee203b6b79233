// The signing plug-in's agent: what a page's signing session keeps between
// script calls (the providers to search for SM2 certificates, the subject
// filter, the chosen certificate, the last result), with operations of COM
// shape (BSTR in, BSTR or VARIANT_BOOL out, HRESULT). Called only by the
// script object, on the browser's thread.
//
// States: nothing chosen; an RSA certificate of the "MY" store chosen
// (m_pCertContext); an SM2 certificate of a provider container chosen
// (m_pUnregisteredCertContext, m_bIsSM2SignCert 1). A selection first
// drops both choices; TARQ_InitCertAppContext drops only the store choice.
#ifndef PLUGINS_SIGNING_CRYPTO_AGENT_H
#define PLUGINS_SIGNING_CRYPTO_AGENT_H

#include <windows.h>
#include <wincrypt.h>
#include <oleauto.h>

#include <string>

#include "plugins/signing/cert_discovery.h"

#define CADDOCK_VERSION_TEXT "3.4.0.9"

class CCryptoAgent {
public:
    CCryptoAgent();
    virtual ~CCryptoAgent();
    CCryptoAgent(const CCryptoAgent&) = delete;
    CCryptoAgent& operator=(const CCryptoAgent&) = delete;

    // Slot order.
    virtual HRESULT TARQ_SetSM2CSPName(BSTR names, VARIANT_BOOL* answer);
    virtual HRESULT TARQ_InitCertAppContext(VARIANT_BOOL flag, BSTR filter, VARIANT_BOOL* answer);
    virtual HRESULT TARQ_SelectUserCerts(VARIANT_BOOL flag);
    virtual HRESULT TARQ_GetCertCSPName(BSTR* name);
    virtual HRESULT TARQ_GetCertAlgorithm(BSTR* algorithm);
    virtual HRESULT TARQ_SignDataDetached(BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_U2_SignDataDetached(BSTR bstrAlgorithm, BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_SignData(BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_U2_SignDataDetachedSM2(BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_SignDataDetachedSM2(BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_SignDataSM2(BSTR bstrSourceMsg, BSTR* signature);
    virtual HRESULT TARQ_GetCertCN(BSTR* name);
    virtual HRESULT TARQ_GetVersion(BSTR* version);
    virtual HRESULT TARQ_GetLastErrorDesc(BSTR* text);

    // For tests of the state table.
    HRESULT LastResult() const { return m_hLastResult; }

private:
    HRESULT m_hLastResult;
    int m_bIsSM2SignCert;
    std::wstring m_wstrSubjectFilter;
    std::wstring m_wstrSM2CSPNames;
    PCCERT_CONTEXT m_pCertContext;
    PUNREGISTERED_CERT_CONTEXT m_pUnregisteredCertContext;
};

#endif
