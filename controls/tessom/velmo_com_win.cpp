// The certificate control's COM face: the class DeleteCertificateCtrl with
// its one dual interface, each method running one operation of the control.
// The methods' HRESULT is the operation's result code unchanged, so the
// codes 1 to 14 (and 87, 1114) reach a C++ caller as success-class values,
// as the bank's pages and hosts have always seen them.
#include <windows.h>

#include <string.h>

#include "controls/comreg/com_server.h"
#include "controls/tessom/ocx_operations.h"
#include "controls/tessom/velmo_log.h"
#include "delete_certificate.h"

namespace {

// The serial operation's buffer, as the bank's pages have always got it.
const int kSerialBytes = 64;

class DeleteCertificateCtrl : public comreg::DispatchObject<IDeleteCertificateCtrl, DeleteCertificateCtrl> {
public:
    static const IID& InterfaceId() { return IID_IDeleteCertificateCtrl; }

    HRESULT STDMETHODCALLTYPE GetKeyVersion(int* piKeyType) override { return OcxGetKeyVersion(piKeyType); }

    HRESULT STDMETHODCALLTYPE GetCertificateDN(BSTR* pDN) override {
        // The same text as the Ex method, reached through the interface.
        return static_cast<IDeleteCertificateCtrl*>(this)->GetCertificateDNEx(pDN);
    }

    HRESULT STDMETHODCALLTYPE DelCertificate(BSTR pDN, int* piResult) override {
        return OcxDelCertificate(pDN, piResult);
    }

    HRESULT STDMETHODCALLTYPE SetPinDialogStyle(int nKeyType, int nNoCancel, int* piResult) override {
        return OcxSetPinDialogStyle(nKeyType, nNoCancel, piResult);
    }

    HRESULT STDMETHODCALLTYPE GetKeyVersionEx(int* piKeyVersion) override { return OcxGetKeyVersion(piKeyVersion); }

    HRESULT STDMETHODCALLTYPE QEVGetVersion(LONG* plVersion) override {
        static_assert(sizeof(LONG) == sizeof(int), "the version is an int of the operation");
        return OcxQEVGetVersion(reinterpret_cast<int*>(plVersion));
    }

    HRESULT STDMETHODCALLTYPE GetCertificateDNEx(BSTR* pDN) override {
        return Names(pDN, [](wchar_t* buffer) { return OcxGetCertCN(buffer); });
    }

    HRESULT STDMETHODCALLTYPE GetCertificateDNByKeyVersion(int nKeyVersion, BSTR* pDN) override {
        return Names(pDN, [nKeyVersion](wchar_t* buffer) { return OcxGetCertCNByKeyVersion(nKeyVersion, buffer); });
    }

    HRESULT STDMETHODCALLTYPE DelCertificateEx(BSTR pDN, int nKeyVersion, int* piResult) override {
        return OcxDelCertificateEx(pDN, nKeyVersion, piResult);
    }

    HRESULT STDMETHODCALLTYPE Get2GKeyNum(int* pnKeyNum) override { return OcxGet2GKeyNum(pnKeyNum); }

    HRESULT STDMETHODCALLTYPE IsKeySupportSmAlg(int* pnResult) override { return OcxIsKeySupportSmAlg(pnResult); }

    HRESULT STDMETHODCALLTYPE GetSN(BSTR* pSN) override { return Serial(pSN, kOcxSerialV2 | kOcxSerialTokenApi); }

    HRESULT STDMETHODCALLTYPE GetSNEx(BSTR* pSN) override { return Serial(pSN, kOcxSerialII); }

private:
    // A name list into a zeroed buffer of the callers' size; a failing
    // operation leaves *out unset.
    template <class Operation>
    static HRESULT Names(BSTR* out, Operation operation) {
        if (out == nullptr) {
            return 1;
        }
        wchar_t buffer[kOcxNameBufferChars] = {};
        int result = operation(buffer);
        if (result != 0) {
            return result;
        }
        buffer[kOcxNameBufferChars - 1] = L'\0';
        *out = SysAllocString(buffer);
        return 0;
    }

    // The serial texts are ASCII: each byte becomes one wide character by
    // sign extension, up to the terminator.
    static HRESULT Serial(BSTR* out, int sources) {
        if (out == nullptr) {
            return 1;
        }
        char serial[kSerialBytes] = {};
        int result = OcxGetSN(sources, serial, kSerialBytes);
        if (result != 0) {
            return result;
        }
        wchar_t wide[kSerialBytes + 1] = {};
        for (int i = 0; i < kSerialBytes; ++i) {
            wide[i] = static_cast<wchar_t>(static_cast<short>(static_cast<signed char>(serial[i])));
        }
        *out = SysAllocString(wide);
        return 0;
    }
};

const comreg::ServerClass kDeleteCertificateClass = {
    CLSID_DeleteCertificateCtrl, LIBID_DELETECERTIFICATELib, 1, 0,
    comreg::DispatchObject<IDeleteCertificateCtrl, DeleteCertificateCtrl>::Create};

}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return comreg::CanUnloadNow(); }

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    return comreg::GetClassObject(kDeleteCertificateClass, clsid, riid, out);
}

HRESULT STDAPICALLTYPE DllRegisterServer() {
    HRESULT hr = comreg::RegisterServer(kDeleteCertificateClass);
    WriteLog(kLogCalls, "DllRegisterServer: 0x%08lx", static_cast<unsigned long>(hr));
    return hr;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
    HRESULT hr = comreg::UnregisterServer(kDeleteCertificateClass);
    WriteLog(kLogCalls, "DllUnregisterServer: 0x%08lx", static_cast<unsigned long>(hr));
    return hr;
}

}  // extern "C"
