// The enrolment agent: what the enrolment script methods call (Windows).
// It keeps the page's choices between calls (provider, key length, key
// algorithm), the container of the last generated key and the HRESULT of
// the last operation, which GetLastErrorDesc describes.
//
// COM-style operations: BSTR texts in (may be null) and out (SysAllocString,
// freed by the caller), VARIANT_BOOL answers, an HRESULT returned and kept
// in m_hResult, except by TARQ_GetVersion and GetLastErrorDesc. A
// VARIANT_BOOL out becomes VARIANT_TRUE only on success; the caller puts
// VARIANT_FALSE there first. The page is trusted as it is: any page that
// may load the plug-in can make keys, requests and containers, install
// certificates and list the user's certificates.
#ifndef PLUGINS_ENROLLMENT_CRYPTO_AGENT_H
#define PLUGINS_ENROLLMENT_CRYPTO_AGENT_H

#include <windows.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <string>

// The version text of the plug-in's script object (the script object
// answers the narrow form itself, the agent the wide one).
#define BRIMLOW_VERSION_TEXT "3.2.0.1"
constexpr wchar_t kBrimlowVersion[] = L"" BRIMLOW_VERSION_TEXT;

class CCryptoAgent {
public:
    CCryptoAgent();
    virtual ~CCryptoAgent();
    CCryptoAgent(const CCryptoAgent&) = delete;
    CCryptoAgent& operator=(const CCryptoAgent&) = delete;

    virtual HRESULT TARQ_CheckCertificateChain(VARIANT_BOOL* result);
    virtual HRESULT TARQ_GetCSPInfo(BSTR* cspList);
    virtual HRESULT TARQ_SetCSPInfo(long keyLength, BSTR bstrCSPName, VARIANT_BOOL* result);
    virtual HRESULT TARQ_SetKeyAlgorithm(BSTR bstrKeyAlgorithm, VARIANT_BOOL* result);
    virtual HRESULT TARQ_GetTempPublickey(BSTR* publicKey);
    virtual HRESULT TARQ_ImportEncryptCert(BSTR bstrEncryptedPrivateKey, BSTR bstrP7Cert, BSTR bstrContainerName,
                                           long importFlags, VARIANT_BOOL* result);
    virtual HRESULT TARQ_GetContainer(BSTR* containerName);
    virtual HRESULT TARQ_ImportSignCert(long lCertType, BSTR bstrSignCert, BSTR bstrContainerName,
                                        VARIANT_BOOL* result);
    virtual HRESULT TARQ_PKCS10CertRequisition(BSTR bstrSubjectDN, long lCertType, long keyFlags, BSTR* request);
    virtual HRESULT TARQ_GetAllCertInfo(BSTR* certInfo);
    virtual HRESULT TARQ_HavePermissiontoGenerateKeyPair(VARIANT_BOOL* result);
    virtual HRESULT TARQ_PKCS10CertRequisitionwithMD5(BSTR bstrSubjectDN, long lCertType, long keyFlags,
                                                      BSTR* request);
    virtual HRESULT TARQ_GetVersion(BSTR* version);
    virtual HRESULT GetLastErrorDesc(BSTR* description);

private:
    // The request operations' common body (SHA-1 or MD5).
    HRESULT Requisition(BSTR bstrSubjectDN, long lCertType, long keyFlags, ALG_ID hashAlgorithm, BSTR* request);

    HRESULT m_hResult;
    std::wstring m_wstrKeyAlgorithm;
    std::wstring m_wstrCSPName;
    long m_lKeyLength;  // 0 until set: the provider's default length
    std::wstring m_wstrContainerName;
};

// The module whose resources the agent reads (the chain documents, the
// string tables): the one its code is linked into.
HMODULE AgentModule();

#endif
