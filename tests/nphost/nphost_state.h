// Inside the test host: the state its browser entries (nphost_browser.cpp)
// and its script runner (nphost_script.cpp) share. Tests use nphost.h.
#pragma once

#include "tests/nphost/nphost.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nphost {

class HostState;

// Written into every pointer slot of the plug-in's table before
// NP_GetEntryPoints, so the script can tell what the plug-in left alone.
const uintptr_t kSentinel = 0x5E5E5E5Eu;
const DWORD kDefaultRobotDeadlineMs = 30000;

// The active host: the browser entries have no context argument.
extern HostState* g_host;

struct Token {
    std::string text;
    bool quoted;
};

// A captured value. An object is owned (one reference) by its variable.
struct Value {
    NPVariantType type = NPVariantType_Void;
    bool b = false;
    int32_t i = 0;
    double d = 0;
    std::string s;
    NPObject* obj = nullptr;
};

struct Expect {
    std::string ret;  // "" when not checked
    bool hasResult = false;
    enum { kExact, kPattern, kAnyText, kAnyOfType, kAnything } kind = kAnything;
    Value exact;
    std::string pattern;
    std::string outFile;
    std::string captureAs;
    enum { kNoException, kExcText, kExcPattern, kExcAny } exc = kNoException;
    std::string excText;
};

class HostState {
public:
    // ---- configuration ----
    std::map<std::string, std::string> defines;
    std::map<std::string, std::shared_ptr<uirobot::Robot>> robots;
    NP_GetEntryPointsFunc builtinGetEntryPoints = nullptr;
    NP_InitializeFunc builtinInitialize = nullptr;
    NP_ShutdownFunc builtinShutdown = nullptr;
    std::map<const NPClass*, std::string> classNames;

    // ---- the plug-in ----
    bool loaded = false;
    bool builtin = false;
    HMODULE module = nullptr;
    std::wstring path;
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    bool entryPointsCalled = false;
    struct {
        NPPluginFuncs t;
        uintptr_t beyond[8];
    } ptable;
    NPNetscapeFuncs btable;
    NPP_t npp;
    bool instanceLive = false;
    NPStream stream;

    // ---- bookkeeping ----
    struct Block {
        uint32_t size;
        uint64_t seq;
    };
    std::map<void*, Block> allocs;
    uint64_t allocSeq = 0;
    struct Ident {
        bool isString;
        std::string name;
        int32_t value;
    };
    std::vector<std::unique_ptr<Ident>> idents;
    std::map<std::string, Ident*> stringIds;
    std::map<int32_t, Ident*> intIds;
    std::set<const void*> identSet;
    std::map<NPObject*, uint64_t> objects;  // live objects, creation number
    uint64_t objectSeq = 0;
    // `nocreate`: the next NPN_CreateObject answers null (nothing created).
    bool failNextCreate = false;
    // `noalloc`: the next NPN_MemAlloc the plug-in calls answers null.
    bool failNextAlloc = false;

    // ---- script ----
    std::map<std::string, Value> vars;
    std::set<std::string> allowed;
    std::map<std::string, int> callCounts;
    std::vector<std::string> exceptions;
    std::vector<Failure> failures;
    std::vector<std::string> failureSources;
    std::string source = "script";
    int line = 0;
    std::shared_ptr<uirobot::Robot> pendingRobot;
    std::shared_ptr<HWND> robotDialog;
    DWORD robotDeadline = kDefaultRobotDeadlineMs;
    bool lineFailed = false;

    HostState();
    void Fail(const std::string& text);
    void Unexpected(const char* name);

    void* Alloc(uint32_t size);
    void Free(void* p, const char* who);
    bool IsHostBlock(const void* p, uint32_t len) const;
    Ident* StringId(const char* name);
    Ident* IntId(int32_t v);
    Ident* CheckId(NPIdentifier id, const char* who);
    NPObject* Create(NPP npp, NPClass* cls);
    bool CheckObject(NPObject* obj, const char* who);
    void Release(NPObject* obj);
    void ReleaseVariant(NPVariant* v, const char* who);
    std::string ObjectName(NPObject* obj) const;
    void ReportLeaks(const char* when);
    void ReleaseVariables();

    // Script.
    bool Expand(const std::string& name, std::string* out);
    bool Tokenize(const std::string& text, std::vector<Token>* out, std::string* error);
    bool ParseValue(const Token& t, Value* out, std::string* error);
    bool ParseExpect(const std::vector<Token>& t, size_t from, Expect* e, std::string* error);
    void RunLine(const std::vector<Token>& call, const Expect& e, bool hasExpect);
    void CallPlugin(const std::function<void()>& fn);
    void CheckReturnBool(const Expect& e, bool got);
    void CheckReturnInt(const Expect& e, int64_t got, const char* what);
    void CheckResult(const Expect& e, const Value& got);
    void CheckExceptions(const Expect& e);
    void AfterVariantCall(const Expect& e, bool ok, NPVariant* result);
    void Capture(const std::string& name, Value v);
    bool RunText(const std::string& text, const std::string& sourceName);
    bool Finish();
    bool DoShutdown(const Expect* e);
    bool DoDestroy(const Expect* e, bool nullInstance);
    NPP TheNpp(bool nullInstance) {
        return nullInstance ? nullptr : &npp;
    }
    bool Entry(size_t index, const char* name) const;
};

// Every entry of the browser table set, size sizeof, version 0.22.
void FillBrowserTable(NPNetscapeFuncs* t);

}  // namespace nphost
