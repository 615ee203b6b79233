/*
 * Registers, serves and tracks an in-process COM server for the kit declared in com_server.h.
 * RegisterServer loads the module's "REGISTRY" resource, parses it with ParseRegistryScript and
 * writes its keys, then registers the embedded type library and joins the two safe-for categories,
 * stopping at the first failure. UnregisterServer runs the opposite steps in the opposite order,
 * runs every step, and returns the first failure. ModuleAttach must run first, because g_module
 * locates the resources and the module's path and because it initialises the lock that guards the
 * type-information cache, which ModuleTypeInfo fills and ModuleDetach empties.
 */
#include "controls/comreg/com_server.h"

#include <comcat.h>
#include <objsafe.h>

#include <map>
#include <string>

#include "controls/comreg/registry_script.h"

namespace comreg {

namespace {

// Set once by ModuleAttach. A null handle would make GetModuleFileNameW and FindResourceW address
// the host executable instead of this module.
HMODULE g_module = nullptr;
// Live DispatchObjects and ClassFactories. It is changed only through Interlocked calls and read
// plainly by CanUnloadNow and LiveObjects.
LONG g_objects = 0;
// LockServer(TRUE) calls minus LockServer(FALSE) calls.
LONG g_locks = 0;

// The module's type library and the type information asked of it, loaded
// on first use and kept until the module is freed.
CRITICAL_SECTION g_typeLock;
// Loaded with REGKIND_NONE from the module's own file, so type information is available before the
// library is registered and without that registration.
ITypeLib* g_typeLib = nullptr;
struct CachedInfo {
    IID iid;
    ITypeInfo* info;
};
// Each filled slot holds a reference of its own, which ModuleDetach releases. Once all four slots
// are taken, further interfaces are still looked up but are not cached.
CachedInfo g_infos[4];
int g_infoCount = 0;

// The resource ids every server of the kit uses.
const int kRegistryScriptId = 101;

// The buffer has room for MAX_PATH + 1 characters. A name that does not fit comes back truncated
// with n equal to the buffer size, which the n > MAX_PATH test catches. Failure gives an empty
// string, which LoadScript and ModuleTypeInfo turn into ERROR_BAD_PATHNAME.
std::wstring ModulePath() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return std::wstring();
    }
    return std::wstring(path, n);
}

// ---- the registry script ----

HKEY RootKey(ScriptRoot root) {
    // kClassesRoot, and any value outside the enum, ends at HKEY_CLASSES_ROOT.
    switch (root) {
        case ScriptRoot::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case ScriptRoot::kCurrentUser:
            return HKEY_CURRENT_USER;
        case ScriptRoot::kClassesRoot:
            break;
    }
    return HKEY_CLASSES_ROOT;
}

// This relies on wchar_t being a 16-bit UTF-16 unit on Windows, so a u16string's buffer can be
// passed to the W functions unchanged.
const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

HRESULT FromStatus(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

// Opens the key for reading only, to test whether it exists under HKEY_CLASSES_ROOT. The handle is
// closed at once.
bool ClassesKeyPresent(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The braced GUID form is 38 characters plus the null, so 40 is enough. A failed conversion yields
// an empty string.
std::wstring GuidText(const GUID& id) {
    wchar_t text[40] = {};
    return StringFromGUID2(id, text, 40) != 0 ? std::wstring(text) : std::wstring();
}

HRESULT SetText(HKEY key, const wchar_t* name, const std::u16string& text) {
    // The size counts the terminating null that REG_SZ data needs. For example, "abc" gives (3 +
    // 1) * 2 = 8 bytes.
    DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    return FromStatus(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(W(text)), bytes));
}

// Creates or opens the key, then sets the default text, then the values, then recurses into the
// subkeys. hr carries through all three stages, so the first failure skips everything after it.
// The handle is closed on every path once creation has succeeded.
HRESULT WriteKey(HKEY parent, const ScriptKey& key) {
    if (key.removal == KeyRemoval::kForceRemove) {
        // The key itself goes with its tree; a key that is not there is fine.
        RegDeleteTreeW(parent, W(key.name));
    }
    HKEY handle = nullptr;
    HRESULT hr = FromStatus(RegCreateKeyExW(parent, W(key.name), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            KEY_READ | KEY_WRITE, nullptr, &handle, nullptr));
    if (FAILED(hr)) {
        return hr;
    }
    if (key.hasDefault) {
        hr = SetText(handle, nullptr, key.defaultText);
    }
    for (const ScriptValue& value : key.values) {
        if (FAILED(hr)) {
            break;
        }
        if (value.isDword) {
            DWORD data = value.dword;
            hr = FromStatus(RegSetValueExW(handle, W(value.name), 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&data), sizeof data));
        } else {
            hr = SetText(handle, W(value.name), value.text);
        }
    }
    for (const ScriptKey& subkey : key.subkeys) {
        if (FAILED(hr)) {
            break;
        }
        hr = WriteKey(handle, subkey);
    }
    RegCloseKey(handle);
    return hr;
}

// Takes away what the script wrote under parent: a NoRemove key is only
// walked; any other key loses the script's subkeys and values and is then
// deleted when nothing else is left under it. A key that is not there
// counts as removed.
HRESULT RemoveKey(HKEY parent, const ScriptKey& key) {
    // ForceRemove takes the whole tree, including anything the script did not write.
    if (key.removal == KeyRemoval::kForceRemove) {
        const LSTATUS gone = RegDeleteTreeW(parent, W(key.name));
        return gone == ERROR_SUCCESS || gone == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(gone);
    }
    HKEY handle = nullptr;
    // A key that is missing is counted as removed, so unregistering twice succeeds.
    LSTATUS status = RegOpenKeyExW(parent, W(key.name), 0, KEY_READ | KEY_WRITE, &handle);
    if (status == ERROR_FILE_NOT_FOUND) {
        return S_OK;
    }
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    HRESULT first = S_OK;
    // Subkeys go first so that this key can end up empty. Each failure is recorded, and the walk
    // goes on.
    for (const ScriptKey& subkey : key.subkeys) {
        HRESULT hr = RemoveKey(handle, subkey);
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
        }
    }
    // A NoRemove key keeps its own values and the key itself. Only its children are processed.
    if (key.removal == KeyRemoval::kNoRemove) {
        RegCloseKey(handle);
        return first;
    }
    // Errors here are ignored, so a value that is already gone is not a failure.
    for (const ScriptValue& value : key.values) {
        RegDeleteValueW(handle, W(value.name));
    }
    // The test counts subkeys only. RegDeleteKeyW then removes the key together with any values
    // still in it.
    DWORD subkeys = 0;
    status = RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    // The handle is closed before the key is deleted through its parent.
    RegCloseKey(handle);
    if (status == ERROR_SUCCESS && subkeys == 0) {
        status = RegDeleteKeyW(parent, W(key.name));
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(first)) {
            first = HRESULT_FROM_WIN32(status);
        }
    }
    return first;
}

// The module's registry script, parsed with %MODULE% set.
HRESULT LoadScript(RegistryScript* script) {
    // A failure at any step of the find, load and lock chain leaves bytes null and reports
    // ERROR_RESOURCE_DATA_NOT_FOUND.
    HRSRC found = FindResourceW(g_module, MAKEINTRESOURCEW(kRegistryScriptId), L"REGISTRY");
    HGLOBAL loaded = found != nullptr ? LoadResource(g_module, found) : nullptr;
    const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    std::wstring path = ModulePath();
    if (path.empty()) {
        return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    }
    std::map<std::string, std::u16string> variables;
    // The path's wchar_t units are reused as char16_t, so %MODULE% expands to the exact UTF-16
    // path.
    variables["MODULE"] = std::u16string(reinterpret_cast<const char16_t*>(path.c_str()), path.size());
    std::string error;
    // The resource data has no terminator, so its length comes from SizeofResource. The parse
    // error goes only to the debugger output; the caller sees only E_UNEXPECTED.
    if (!ParseRegistryScript(std::string(bytes, SizeofResource(g_module, found)), variables, script, &error)) {
        OutputDebugStringA(("registry script: " + error).c_str());
        return E_UNEXPECTED;
    }
    return S_OK;
}

// Stops at the first key that fails. Keys already written are left in place.
HRESULT WriteScript(const RegistryScript& script) {
    for (const ScriptRootBlock& block : script.roots) {
        for (const ScriptKey& key : block.keys) {
            HRESULT hr = WriteKey(RootKey(block.root), key);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

// Removes every key, even after a failure, and returns the first error.
HRESULT RemoveScript(const RegistryScript& script) {
    HRESULT first = S_OK;
    for (const ScriptRootBlock& block : script.roots) {
        for (const ScriptKey& key : block.keys) {
            HRESULT hr = RemoveKey(RootKey(block.root), key);
            if (FAILED(hr) && SUCCEEDED(first)) {
                first = hr;
            }
        }
    }
    return first;
}

// ---- component categories ----

struct Category {
    const CATID* id;
    const wchar_t* description;
};

// Initialisation first: the order of registration, and of removal.
const Category kCategories[] = {
    {&CATID_SafeForInitializing, L"Controls safely initializable from persistent data!"},
    {&CATID_SafeForScripting, L"Controls safely scriptable!"},
};

const LCID kCategoryLocale = 1033;

// Runs step with the standard category manager, in an apartment of its own
// when the caller's thread has none yet.
template <class Step>
HRESULT WithCategoryManager(Step step) {
    // S_OK and S_FALSE both take a COM reference that must be balanced by CoUninitialize.
    // RPC_E_CHANGED_MODE means the thread already has a different apartment; the step then runs in
    // that apartment, and nothing is uninitialised afterwards.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ICatRegister* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICatRegister, reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr)) {
        hr = step(manager);
        manager->Release();
    }
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
    return hr;
}

// For each category, the definition is created or updated first, and then the class is listed as
// implementing it. If the second category fails, the class stays in the first.
HRESULT JoinCategories(const CLSID& clsid) {
    return WithCategoryManager([&](ICatRegister* manager) {
        for (const Category& category : kCategories) {
            CATEGORYINFO info = {};
            info.catid = *category.id;
            info.lcid = kCategoryLocale;
            size_t length = wcslen(category.description);
            // szDescription holds 128 wide characters, so at most 127 are copied and the null
            // follows them. Both descriptions used here fit whole.
            if (length > 127) {
                length = 127;
            }
            wmemcpy(info.szDescription, category.description, length);
            info.szDescription[length] = L'\0';
            HRESULT hr = manager->RegisterCategories(1, &info);
            if (SUCCEEDED(hr)) {
                // This copy gives RegisterClassImplCategories the non-const CATID array it takes.
                CATID id = *category.id;
                hr = manager->RegisterClassImplCategories(clsid, 1, &id);
            }
            if (FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    });
}

// Checks for the class key first, so unregistering a class that was never registered succeeds
// without creating the category manager.
HRESULT LeaveCategories(const CLSID& clsid) {
    // A class that is not registered belongs to no category.
    if (!ClassesKeyPresent(L"CLSID\\" + GuidText(clsid))) {
        return S_OK;
    }
    return WithCategoryManager([&](ICatRegister* manager) {
        // Both categories are always attempted. Only the first failure is kept.
        HRESULT first = S_OK;
        for (const Category& category : kCategories) {
            CATID id = *category.id;
            HRESULT hr = manager->UnRegisterClassImplCategories(clsid, 1, &id);
            if (FAILED(hr) && SUCCEEDED(first)) {
                first = hr;
            }
        }
        return first;
    });
}

// ---- the type library ----

SYSKIND ModuleSysKind() {
#ifdef _WIN64
    // UnRegisterTypeLib removes the entry for one platform kind, so the kind follows the build: a
    // 64-bit module removes its win64 entry.
    return SYS_WIN64;
#else
    return SYS_WIN32;
#endif
}

// Loads the library from the module without registering it, then registers it with the module's
// path as its location and with no help directory.
HRESULT RegisterModuleTypeLib() {
    std::wstring path = ModulePath();
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        return hr;
    }
    hr = RegisterTypeLib(library, const_cast<wchar_t*>(path.c_str()), nullptr);
    library->Release();
    return hr;
}

HRESULT UnregisterModuleTypeLib(const ServerClass& server) {
    // A library that is not registered is already as unregistration wants
    // (the system's call refuses it as an invalid argument).
    wchar_t version[16] = {};
    // The version subkey is written in hex: version 1.0 gives "\1.0", and 10.2 gives "\a.2". Two
    // 16-bit numbers need at most 10 characters, which fits the buffer.
    wsprintfW(version, L"\\%x.%x", server.majorVersion, server.minorVersion);
    if (!ClassesKeyPresent(L"TypeLib\\" + GuidText(server.libid) + version)) {
        return S_OK;
    }
    // LOCALE_NEUTRAL is passed as the library's locale.
    HRESULT hr = UnRegisterTypeLib(server.libid, server.majorVersion, server.minorVersion, LOCALE_NEUTRAL,
                                   ModuleSysKind());
    return hr;
}

// ---- the class factory ----

class ClassFactory : public IClassFactory {
public:
    // The factory counts as a live object, so an outstanding factory keeps DllCanUnloadNow at
    // S_FALSE. server_ is a reference, so the ServerClass must outlive the factory.
    explicit ClassFactory(const ServerClass& server) : server_(server) { ObjectCreated(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // The factory deletes itself at zero. The private destructor leaves Release as the only way to
    // destroy it.
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        // Aggregation checks and the object's first reference are handled by the class's create
        // function.
        return server_.create(outer, riid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // TRUE and FALSE calls must pair up, or g_locks never returns to zero.
        LockModule(lock != FALSE);
        return S_OK;
    }

private:
    virtual ~ClassFactory() { ObjectDestroyed(); }

    const ServerClass& server_;
    // Starts at one for GetClassObject, which drops that reference after its query.
    LONG refs_ = 1;
};

}  // namespace

void ModuleAttach(HMODULE module) {
    g_module = module;
    // Thread attach and detach notifications are not needed, since no per-thread state is kept.
    DisableThreadLibraryCalls(module);
    InitializeCriticalSection(&g_typeLock);
}

void ModuleDetach(bool processExit) {
    // At process exit the type library's owner may be gone already: the
    // references die with the process.
    if (!processExit) {
        for (int i = 0; i < g_infoCount; ++i) {
            g_infos[i].info->Release();
        }
        if (g_typeLib != nullptr) {
            g_typeLib->Release();
        }
    }
    // The counters are reset on both paths, so nothing in the cache still points at a released
    // object.
    g_infoCount = 0;
    g_typeLib = nullptr;
    DeleteCriticalSection(&g_typeLock);
}

HMODULE ModuleHandle() { return g_module; }

void ObjectCreated() { InterlockedIncrement(&g_objects); }
void ObjectDestroyed() { InterlockedDecrement(&g_objects); }
void LockModule(bool lock) {
    if (lock) {
        InterlockedIncrement(&g_locks);
    } else {
        InterlockedDecrement(&g_locks);
    }
}
long LiveObjects() { return g_objects; }

// Both counts are read without the lock. The answer can be out of date by the time the caller acts
// on it.
HRESULT CanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

// A cache hit returns the cached pointer with an added reference. On a miss, the library is loaded
// on first use, the interface is looked up, and, if a slot is free, the result is cached with one
// extra reference. A fifth distinct IID therefore comes back holding only the caller's reference.
HRESULT ModuleTypeInfo(const IID& iid, ITypeInfo** info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = nullptr;
    HRESULT hr = S_OK;
    EnterCriticalSection(&g_typeLock);
    for (int i = 0; i < g_infoCount; ++i) {
        if (IsEqualIID(g_infos[i].iid, iid)) {
            *info = g_infos[i].info;
            (*info)->AddRef();
            // This early return has to leave the critical section itself, or later callers would
            // block.
            LeaveCriticalSection(&g_typeLock);
            return S_OK;
        }
    }
    if (g_typeLib == nullptr) {
        std::wstring path = ModulePath();
        hr = path.empty() ? HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME) : LoadTypeLibEx(path.c_str(), REGKIND_NONE, &g_typeLib);
    }
    if (SUCCEEDED(hr)) {
        ITypeInfo* found = nullptr;
        hr = g_typeLib->GetTypeInfoOfGuid(iid, &found);
        if (SUCCEEDED(hr)) {
            if (g_infoCount < static_cast<int>(sizeof g_infos / sizeof g_infos[0])) {
                g_infos[g_infoCount].iid = iid;
                g_infos[g_infoCount].info = found;
                found->AddRef();
                ++g_infoCount;
            }
            *info = found;
        }
    }
    LeaveCriticalSection(&g_typeLock);
    return hr;
}

// The factory starts with one reference. After the query adds the caller's, Release drops the
// initial one, so a failed query deletes the factory.
HRESULT GetClassObject(const ServerClass& server, REFCLSID clsid, REFIID riid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (!IsEqualCLSID(clsid, server.clsid)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    ClassFactory* factory = new (std::nothrow) ClassFactory(server);
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}

// Each step runs only if the one before it succeeded, so a script that fails to parse registers
// nothing.
HRESULT RegisterServer(const ServerClass& server) {
    RegistryScript script;
    HRESULT hr = LoadScript(&script);
    if (SUCCEEDED(hr)) {
        hr = WriteScript(script);
    }
    if (SUCCEEDED(hr)) {
        hr = RegisterModuleTypeLib();
    }
    if (SUCCEEDED(hr)) {
        hr = JoinCategories(server.clsid);
    }
    return hr;
}

HRESULT UnregisterServer(const ServerClass& server) {
    // Categories are left while the class key still exists, because LeaveCategories checks for
    // that key before it does anything.
    HRESULT first = LeaveCategories(server.clsid);
    HRESULT hr = UnregisterModuleTypeLib(server);
    if (FAILED(hr) && SUCCEEDED(first)) {
        first = hr;
    }
    RegistryScript script;
    hr = LoadScript(&script);
    if (SUCCEEDED(hr)) {
        hr = RemoveScript(script);
    }
    if (FAILED(hr) && SUCCEEDED(first)) {
        first = hr;
    }
    return first;
}

}  // namespace comreg
