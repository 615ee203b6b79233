// A small in-process COM server kit for the project's controls: the module
// (its handle, object and lock counts for DllCanUnloadNow), an aggregatable
// object whose IDispatch runs through the type library embedded in the
// module (TYPELIB 1), the class factory, and registration from the
// module's registry script ("REGISTRY" 101) with the type library and the
// two "safe for" component categories.
//
// A control with one dual interface writes:
//
//   class Thing : public comreg::DispatchObject<IThing, Thing> {
//   public:
//       static const IID& InterfaceId() { return IID_IThing; }
//       HRESULT STDMETHODCALLTYPE Method(...) override;
//   };
//   const comreg::ServerClass kThing = {CLSID_Thing, LIBID_ThingLib, 1, 0,
//                                       comreg::DispatchObject<IThing, Thing>::Create};
//
// and forwards its DllMain and Dll* exports to the functions below.
#ifndef CONTROLS_COMREG_COM_SERVER_H
#define CONTROLS_COMREG_COM_SERVER_H

#include <windows.h>
#include <oaidl.h>

#include <new>

namespace comreg {

// ---- the module ----

// DLL_PROCESS_ATTACH: keeps the module handle (and turns thread
// notifications off). DLL_PROCESS_DETACH on FreeLibrary (processExit
// false): gives up the cached type information.
void ModuleAttach(HMODULE module);
void ModuleDetach(bool processExit);
HMODULE ModuleHandle();

// Live objects and class-factory locks; DllCanUnloadNow answers S_OK only
// when both are 0.
void ObjectCreated();
void ObjectDestroyed();
void LockModule(bool lock);
HRESULT CanUnloadNow();
long LiveObjects();

// The type information of iid from the module's own type library (loaded
// once per process, not registered); the caller releases it.
HRESULT ModuleTypeInfo(const IID& iid, ITypeInfo** info);

// ---- one creatable class ----

struct ServerClass {
    const CLSID& clsid;
    const GUID& libid;
    unsigned short majorVersion;
    unsigned short minorVersion;
    // Makes an object: with an outer unknown only IID_IUnknown may be asked
    // for (else CLASS_E_NOAGGREGATION).
    HRESULT (*create)(IUnknown* outer, REFIID riid, void** out);
};

// DllGetClassObject for the server's one class.
HRESULT GetClassObject(const ServerClass& server, REFCLSID clsid, REFIID riid, void** out);

// DllRegisterServer: the registry script with %MODULE% = the module's path,
// then the type library, then the component categories "Controls safely
// initializable from persistent data!" and "Controls safely scriptable!"
// (created with locale 1033 when missing) with the class as their member.
// Stops at the first failure and returns it.
HRESULT RegisterServer(const ServerClass& server);
// DllUnregisterServer: the class leaves the two categories (initialisation
// first), the type library is unregistered, then the script's keys are
// removed. Every step runs; the first failure is returned. The category
// definitions themselves stay: they are the system's, shared by every
// control.
HRESULT UnregisterServer(const ServerClass& server);

// ---- an aggregatable object with a dual interface ----

// Interface: the dual interface's C++ class (from the IDL); Derived: the
// control, which implements the interface's own methods and provides
// static const IID& InterfaceId().
template <class Interface, class Derived>
class DispatchObject : public Interface {
public:
    static HRESULT Create(IUnknown* outer, REFIID riid, void** out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
            return CLASS_E_NOAGGREGATION;
        }
        Derived* object = new (std::nothrow) Derived();
        if (object == nullptr) {
            return E_OUTOFMEMORY;
        }
        object->outer_ = outer != nullptr ? outer : &object->inner_;
        // The object starts with one reference, given up after the query:
        // a failed query deletes it.
        HRESULT hr = object->inner_.QueryInterface(riid, out);
        object->inner_.Release();
        return hr;
    }

    // IUnknown: delegated to the outer object (or the inner one).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        return outer_->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    // IDispatch through the type library.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (info == nullptr) {
            return E_POINTER;
        }
        *info = nullptr;
        if (index != 0) {
            return DISP_E_BADINDEX;
        }
        return ModuleTypeInfo(Derived::InterfaceId(), info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        if (!IsEqualIID(riid, IID_NULL)) {
            return DISP_E_UNKNOWNINTERFACE;
        }
        ITypeInfo* info = nullptr;
        HRESULT hr = ModuleTypeInfo(Derived::InterfaceId(), &info);
        if (SUCCEEDED(hr)) {
            hr = DispGetIDsOfNames(info, names, count, ids);
            info->Release();
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override {
        if (!IsEqualIID(riid, IID_NULL)) {
            return DISP_E_UNKNOWNINTERFACE;
        }
        ITypeInfo* info = nullptr;
        HRESULT hr = ModuleTypeInfo(Derived::InterfaceId(), &info);
        if (SUCCEEDED(hr)) {
            hr = DispInvoke(static_cast<Interface*>(this), info, id, flags, params, result, exception, argError);
            info->Release();
        }
        return hr;
    }

protected:
    DispatchObject() : inner_(this) { ObjectCreated(); }
    virtual ~DispatchObject() { ObjectDestroyed(); }

private:
    // The non-delegating unknown: the object's identity and its count.
    class Inner : public IUnknown {
    public:
        explicit Inner(DispatchObject* owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
            if (out == nullptr) {
                return E_POINTER;
            }
            if (IsEqualIID(riid, IID_IUnknown)) {
                *out = static_cast<IUnknown*>(this);
            } else if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, Derived::InterfaceId())) {
                *out = static_cast<Interface*>(owner_);
            } else {
                *out = nullptr;
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*out)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
        ULONG STDMETHODCALLTYPE Release() override {
            LONG left = InterlockedDecrement(&refs_);
            if (left == 0) {
                delete owner_;
            }
            return static_cast<ULONG>(left);
        }

    private:
        DispatchObject* owner_;
        LONG refs_ = 1;
    };

    Inner inner_;
    IUnknown* outer_ = nullptr;
};

}  // namespace comreg

#endif
