// The test host itself, under 32-bit Wine, with a fake plug-in of this file
// (its three entry points and one NPClass) loaded with `load builtin`: a
// clean script passes; every check the host makes fails its own line, with
// the line number, and the host goes on with the next line.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/extui/ui_robot.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// The browser table handed to FakeInitialize. Every callback below goes through it, so they may
// run only between a successful initialize and shutdown.
NPNetscapeFuncs* g_browser = nullptr;
// Size and version of the last browser table offered to FakeInitialize, recorded even when the
// table is refused. CleanScriptPasses expects 196 after the accepted call.
uint16_t g_seenSize = 0;
uint16_t g_seenVersion = 0;
// The MIME type plus " name=value" for each argument of the last FakeNew; CleanScriptPasses
// compares it.
std::string g_newArgs;

// header must stay the first member: the browser sees only &header, and FakeSetProperty casts that
// pointer back to FakeObject.
struct FakeObject {
    NPObject header;
    int extra;
};

NPObject* FakeAllocate(NPP, NPClass*) {
    // Allocated with the browser's memalloc, so the host counts it as live until FakeDeallocate
    // frees it.
    FakeObject* o = static_cast<FakeObject*>(g_browser->memalloc(sizeof(FakeObject)));
    // Starts at 0 until a property is set.
    o->extra = 0;
    return &o->header;
}

void FakeDeallocate(NPObject* obj) {
    // obj is the address of header, which is also the address memalloc returned.
    g_browser->memfree(obj);
}

// Returns the identifier's text, or "" when utf8fromidentifier gives null, as it does for an
// integer identifier. The browser's copy is freed afterwards.
std::string Name(NPIdentifier id) {
    NPUTF8* s = g_browser->utf8fromidentifier(id);
    std::string out = s != nullptr ? s : "";
    g_browser->memfree(s);
    return out;
}

// Allocates exactly s.size() bytes with no terminating zero; the NPString length carries the size.
// memalloc is needed because the host frees result strings and reports any it did not allocate
// (see the static method).
void SetString(const std::string& s, NPVariant* result) {
    char* p = static_cast<char*>(g_browser->memalloc(static_cast<uint32_t>(s.size())));
    memcpy(p, s.data(), s.size());
    STRINGN_TO_NPVARIANT(p, s.size(), *result);
}

// "Int32:5|Double:2.5|String:61 00|..." so the script sees each argument
// exactly as it arrived.
std::string DescribeArgs(const NPVariant* args, uint32_t count) {
    std::string out;
    for (uint32_t k = 0; k < count; ++k) {
        char buf[64];
        const NPVariant& a = args[k];
        // A separator goes only between entries: three arguments give a|b|c, and zero arguments
        // give an empty string.
        out += k != 0 ? "|" : "";
        switch (a.type) {
            case NPVariantType_Void:
                out += "Void";
                break;
            case NPVariantType_Null:
                out += "Null";
                break;
            case NPVariantType_Bool:
                out += a.value.boolValue ? "Bool:1" : "Bool:0";
                break;
            case NPVariantType_Int32:
                snprintf(buf, sizeof buf, "Int32:%d", a.value.intValue);
                out += buf;
                break;
            case NPVariantType_Double:
                // %.17g prints enough digits to tell doubles apart, while 2.5 still prints as 2.5.
                snprintf(buf, sizeof buf, "Double:%.17g", a.value.doubleValue);
                out += buf;
                break;
            case NPVariantType_String:
                out += "String:";
                // Each byte becomes two lower-case hex digits, separated by spaces, so "a\0b"
                // gives 61 00 62 and embedded zeros and high bytes stay visible.
                for (uint32_t i = 0; i < a.value.stringValue.UTF8Length; ++i) {
                    snprintf(buf, sizeof buf, "%s%02x", i != 0 ? " " : "",
                             static_cast<unsigned char>(a.value.stringValue.UTF8Characters[i]));
                    out += buf;
                }
                break;
            case NPVariantType_Object:
                out += "Object";
                break;
        }
    }
    return out;
}

// Filled from edit 100 by DialogProc when the dialog ends. At 64 bytes it holds at most 63
// characters.
char g_dialogText[64];

INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) {
        return TRUE;
    }
    // Any of these three command ids reads the edit text and ends the dialog with that id as its
    // result. RunDialog counts only IDOK as success.
    if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL || LOWORD(wp) == 0x301)) {
        GetDlgItemTextA(dlg, 100, g_dialogText, sizeof g_dialogText);
        EndDialog(dlg, LOWORD(wp));
        return TRUE;
    }
    return FALSE;
}

// Builds a DLGTEMPLATE and two DLGITEMTEMPLATEs in WORD units and runs them modally. Returns true
// only when the dialog ended with IDOK; *text is set in every case.
bool RunDialog(std::string* text) {
    // An in-memory template: the dialog, an edit 100 and a button 1.
    std::vector<WORD> t;
    auto dword = [&t](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    // Dialog header: the style, then extended style 0.
    dword(WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME);
    dword(0);
    // Item count 2, x 10, y 10, width 120, height 60, then three zero words: no menu, the default
    // class and an empty title.
    for (WORD w : {2, 10, 10, 120, 60, 0, 0, 0}) {
        t.push_back(w);
    }
    struct Item {
        DWORD style;
        WORD id;
        WORD cls;
        WORD y;
    };
    for (const Item& i : {Item{WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 100, 0x0081, 5},
                          Item{WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, IDOK, 0x0080, 30}}) {
        // Each item must start on a DWORD boundary. The header is 12 WORDs, so the first item
        // needs no pad. Each item is 13 WORDs, so the second item gets one pad word.
        if (t.size() % 2 != 0) {
            t.push_back(0);
        }
        dword(i.style);
        dword(0);
        // x 5, the item's y, width 100, height 14 and the id, then 0xFFFF with a predefined class
        // atom (0x0081 edit, 0x0080 button), an empty title and no creation data.
        for (WORD w : {WORD(5), i.y, WORD(100), WORD(14), i.id, WORD(0xFFFF), i.cls, WORD(0), WORD(0)}) {
            t.push_back(w);
        }
    }
    // Cleared first so that a dialog which ends without reading the edit returns an empty text,
    // not the previous run's.
    g_dialogText[0] = '\0';
    INT_PTR rc = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()),
                                         nullptr, DialogProc, 0);
    *text = g_dialogText;
    return rc == IDOK;
}

// Every name except "nothing" is claimed, including names FakeInvoke rejects, so a script can
// reach FakeInvoke's own failure paths.
bool FakeHasMethod(NPObject*, NPIdentifier name) {
    return Name(name) != "nothing";
}

bool FakeInvoke(NPObject* obj, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result) {
    // Lives for the whole program and does not come from memalloc. The static method returns it so
    // that the host's ownership check fires.
    static char s_static[] = "static";
    std::string name = Name(id);
    if (name == "describe") {
        SetString(DescribeArgs(args, count), result);
    } else if (name == "echo" && count == 1) {
        if (args[0].type == NPVariantType_String) {
            // Copies the exact bytes, embedded zeros included, into a new memalloc buffer.
            SetString(std::string(args[0].value.stringValue.UTF8Characters, args[0].value.stringValue.UTF8Length),
                      result);
        } else if (args[0].type == NPVariantType_Object) {
            // Retained before it is returned, so the caller's release of the result leaves the
            // argument's own reference intact.
            OBJECT_TO_NPVARIANT(g_browser->retainobject(args[0].value.objectValue), *result);
        } else {
            *result = args[0];
        }
    } else if (name == "fail") {
        // Returns false with result untouched; the scripts match the exception text "bad
        // argument".
        g_browser->setexception(obj, "bad argument");
        return false;
    } else if (name == "self") {
        // Adds a reference for the returned copy: the clean script sees refcount go from 2 to 3,
        // and back to 2 after release again.
        OBJECT_TO_NPVARIANT(g_browser->retainobject(obj), *result);
    } else if (name == "keep") {
        // A reference nothing releases, planted so the shutdown check reports FakeObject still
        // referenced with count 1.
        g_browser->retainobject(obj);
        VOID_TO_NPVARIANT(*result);
    } else if (name == "leakmem") {
        // Drops a 10-byte host allocation so that the unfreed-memory report appears.
        g_browser->memalloc(10);
        VOID_TO_NPVARIANT(*result);
    } else if (name == "static") {
        STRINGZ_TO_NPVARIANT(s_static, *result);
    } else if (name == "falsestring") {
        // Returns false with an allocated String left in result, which the host reports as a
        // failure of its own.
        SetString("left", result);
        return false;
    } else if (name == "agent") {
        // Succeeds with Int32 7 only when uagent returns null. The clean script expects exactly
        // this after allow NPN_UserAgent, and without the allow the host fails the line.
        const char* agent = g_browser->uagent(nullptr);
        if (agent != nullptr) {
            return false;
        }
        INT32_TO_NPVARIANT(7, *result);
    } else if (name == "ids") {
        // Identifier interning as a plug-in relies on it.
        const NPUTF8* names[2] = {"alpha", "alpha"};
        NPIdentifier ids[2] = {nullptr, nullptr};
        g_browser->getstringidentifiers(names, 2, ids);
        NPIdentifier i7 = g_browser->getintidentifier(7);
        // The batch lookup, both "alpha" entries and the single lookup must all give one
        // identifier marked as a string. Integer identifier 7 must round-trip, have no UTF-8 form,
        // and come back equal when requested again.
        bool good = ids[0] == ids[1] && ids[0] == g_browser->getstringidentifier("alpha") &&
                    g_browser->identifierisstring(ids[0]) && !g_browser->identifierisstring(i7) &&
                    g_browser->intfromidentifier(i7) == 7 && g_browser->utf8fromidentifier(i7) == nullptr &&
                    i7 == g_browser->getintidentifier(7);
        BOOLEAN_TO_NPVARIANT(good, *result);
    } else if (name == "dialog") {
        // A modal dialog (edit 100, OK 1) of the kind a plug-in opens for a PIN.
        std::string text;
        // A dialog that is cancelled or otherwise not ended with OK becomes exception "cancelled"
        // and a false return, as the robot test expects.
        if (!RunDialog(&text)) {
            g_browser->setexception(obj, "cancelled");
            return false;
        }
        SetString(text, result);
    } else {
        return false;
    }
    return true;
}

// The only property is version. It reads as the String "1.2.3", which the clean script writes to a
// file and matches against a pattern.
bool FakeHasProperty(NPObject*, NPIdentifier name) {
    return Name(name) == "version";
}

bool FakeGetProperty(NPObject*, NPIdentifier name, NPVariant* result) {
    if (Name(name) != "version") {
        return false;
    }
    SetString("1.2.3", result);
    return true;
}

bool FakeSetProperty(NPObject* obj, NPIdentifier, const NPVariant* value) {
    // Any property name is accepted. A non-Int32 value still records -1 but fails the call, so
    // setproperty obj width "40" returns false.
    reinterpret_cast<FakeObject*>(obj)->extra = value->type == NPVariantType_Int32 ? value->value.intValue : -1;
    return value->type == NPVariantType_Int32;
}

// Fields in NPClass order, with no invalidate, invokeDefault, removeProperty, enumerate or
// construct.
NPClass g_class = {NP_CLASS_STRUCT_VERSION, FakeAllocate, FakeDeallocate, nullptr, FakeHasMethod, FakeInvoke,
                   nullptr, FakeHasProperty, FakeGetProperty, FakeSetProperty, nullptr, nullptr, nullptr};

NPError FakeNew(NPMIMEType type, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    // For the clean script this builds "application/x-fake first=one two second=". pdata starts
    // null, so the scriptable object is created on first request.
    g_newArgs = type;
    for (int16_t k = 0; k < argc; ++k) {
        g_newArgs += std::string(" ") + argn[k] + "=" + argv[k];
    }
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError FakeDestroy(NPP instance, NPSavedData**) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    // Releases the reference pdata holds. An instance whose object was never requested has nothing
    // to release.
    if (instance->pdata != nullptr) {
        g_browser->releaseobject(static_cast<NPObject*>(instance->pdata));
        instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError FakeGetValue(NPP instance, NPPVariable variable, void* value) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    if (variable == NPPVpluginScriptableNPObject) {
        if (instance->pdata == nullptr) {
            // Created once per instance and kept in pdata; each request then adds a reference for
            // the caller. After the prelude's getvalue, the script's obj therefore shows refcount
            // 2: one held by pdata, one by the script.
            instance->pdata = g_browser->createobject(instance, &g_class);
        }
        *static_cast<NPObject**>(value) = g_browser->retainobject(static_cast<NPObject*>(instance->pdata));
        return NPERR_NO_ERROR;
    }
    if (variable == NPPVpluginNameString) {
        *static_cast<const char**>(value) = "Fake";
        return NPERR_NO_ERROR;
    }
    if (variable == NPPVpluginWindowBool) {
        *static_cast<NPBool*>(value) = 0;
        return NPERR_NO_ERROR;
    }
    // Any other variable is refused. The clean script asks for 99 and expects 9 with no value.
    return NPERR_INVALID_PARAM;
}

NPError WINAPI FakeGetEntryPoints(NPPluginFuncs* t) {
    // A table too small to hold entries through setvalue is refused before anything is written.
    // The clean script offers size 59, expects 3, and then reads the size back unchanged.
    if (t == nullptr || t->size < NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    // Only version and four entries are written. Every other slot keeps what the host put there,
    // which the script checks as sentinel for gotfocus.
    t->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    t->newp = FakeNew;
    t->destroy = FakeDestroy;
    t->getvalue = FakeGetValue;
    t->setwindow = nullptr;
    return NPERR_NO_ERROR;
}

NPError WINAPI FakeInitialize(NPNetscapeFuncs* b) {
    // Recorded before the checks, so a refused table is still visible to the test.
    g_seenSize = b->size;
    g_seenVersion = b->version;
    // Version is checked before size, so a table wrong in both reports the version error.
    if ((b->version >> 8) != NP_VERSION_MAJOR) {
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    }
    if (b->size < NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, getauthenticationinfo)) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    g_browser = b;
    return NPERR_NO_ERROR;
}

NPError WINAPI FakeShutdown() {
    // Cleared at shutdown; after this no callback may use the browser table.
    g_browser = nullptr;
    return NPERR_NO_ERROR;
}

// Loads the fake, fills both tables, creates one instance and stores its scriptable object as obj,
// ready for a test's own lines.
const char kPrelude[] =
    "load builtin -> ok\n"
    "entrypoints -> 0\n"
    "initialize -> 0\n"
    "new application/x-fake -> 0\n"
    "getvalue 15 object -> 0 object as obj\n";
// The number of lines in kPrelude. EachCheckFailsItsLine offsets failure lines by it, so the two
// must change together.
const int kPreludeLines = 5;

std::string TempFile(const char* name) { return wintest::TempPath(name); }

struct HostRun {
    nphost::Host host;
    bool ok;
    bool finished;
    explicit HostRun(const std::string& text) {
        host.SetBuiltinPlugin(FakeGetEntryPoints, FakeInitialize, FakeShutdown);
        host.NameClass(&g_class, "FakeObject");
        // OUT is the temp path for an empty name; scripts append a file name to it, such as
        // nphost_result.txt.
        host.Define("OUT", TempFile(""));
        // Finish runs even after a failed text, so shutdown checks such as leaked references still
        // report.
        ok = host.RunText(text, "t");
        finished = host.Finish();
    }
};

TEST(NpHost, CleanScriptPasses) {
    std::string out = TempFile("nphost_result.txt");
    // Removed first, so that only this run's redirect can produce the expected 1.2.3.
    DeleteFileA(out.c_str());
    const std::string script = std::string(
        "# tables handed over as chosen; what the plug-in wrote is visible\n"
        "load builtin -> ok\n"
        "entrypoints size=59 -> 3\n"
        "ptable size -> 59\n"
        "entrypoints -> 0\n"
        "ptable version -> 22\n"
        "ptable newp -> set\n"
        "ptable setwindow -> null\n"
        "ptable gotfocus -> sentinel\n"
        "initialize size=195 version=0x0100 -> 8\n"
        "initialize size=196 -> 0\n"
        "\n"
        "new application/x-fake \"first=one two\" second= -> 0\n"
        "new application/x-fake null-instance -> 2\n"
        "getvalue 15 object null-instance -> 2\n"
        "getvalue 1 string -> 0 \"Fake\"\n"
        "getvalue 3 bool -> 0 false\n"
        "getvalue 99 int -> 9 void\n"
        "getvalue 15 object -> 0 object as obj\n"
        "refcount obj -> 2\n"
        "invoke obj describe 5 -7 2.5 true false null void \"a\\x00b\\n\\\"\\xFF\" -> true "
        "\"Int32:5|Int32:-7|Double:2.5|Bool:1|Bool:0|Null|Void|String:61 00 62 0a 22 ff\"\n"
        "invoke obj echo 2147483647 -> true 2147483647\n"
        "invoke obj echo 1e300 -> true 1e300\n"
        "invoke obj echo \"x\" -> true \"x\"\n"
        "getproperty obj version -> true string ~ '^1\\.[0-9]+\\.3$' as VER\n"
        "invoke obj echo \"v${VER}\" -> true \"v1.2.3\"\n"
        "invoke obj echo @VER -> true string any > \"${OUT}nphost_result.txt\"\n"
        "invoke obj self -> true object as again\n"
        "refcount obj -> 3\n"
        "invoke obj echo @again -> true object\n"
        "release again\n"
        "refcount obj -> 2\n"
        "hasmethod obj describe -> true\n"
        "hasmethod obj nothing -> false\n"
        "hasproperty obj version -> true\n"
        "setproperty obj width 40 -> true\n"
        "setproperty obj width \"40\" -> false\n"
        "invoke obj fail 1 -> false void exception \"bad argument\"\n"
        "invoke obj fail -> false exception ~ \"^bad\"\n"
        "invoke obj ids -> true true\n"
        "allow NPN_UserAgent\n"
        "invoke obj agent -> true 7\n"
        "count NPN_UserAgent -> 1\n"
        "destroy -> 0\n"
        "destroy null-instance -> 2\n"
        "shutdown -> 0\n");
    HostRun run(script);
    EXPECT_TRUE(run.ok) << run.host.FailureText();
    EXPECT_TRUE(run.finished) << run.host.FailureText();
    // The last initialize offered 196; the earlier call with 195 was refused.
    EXPECT_EQ(g_seenSize, 196);
    EXPECT_EQ(g_newArgs, "application/x-fake first=one two second=");
    std::ifstream f(out.c_str(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "1.2.3");
    // Every memalloc made for results and objects has been freed by the end.
    EXPECT_EQ(run.host.LiveAllocations(), 0u);
}

TEST(NpHost, BrowserTableAndDirectAccess) {
    nphost::Host host;
    host.SetBuiltinPlugin(FakeGetEntryPoints, FakeInitialize, FakeShutdown);
    ASSERT_TRUE(host.RunText(kPrelude)) << host.FailureText();
    const NPNetscapeFuncs* b = host.BrowserTable();
    ASSERT_NE(b, nullptr);
    // The host offers a table of its full size and reports version 22.
    EXPECT_EQ(b->size, sizeof(NPNetscapeFuncs));
    EXPECT_EQ(b->version, 22);
    // Treats everything from geturl to the end of the struct as pointer slots and requires each to
    // be filled. The message gives the slot's index counted from geturl.
    const void* const* slot = reinterpret_cast<const void* const*>(&b->geturl);
    const void* const* end = reinterpret_cast<const void* const*>(b + 1);
    for (; slot < end; ++slot) {
        EXPECT_NE(*slot, nullptr) << "browser entry " << (slot - reinterpret_cast<const void* const*>(&b->geturl));
    }
    NPObject* obj = host.Object("obj");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->_class, &g_class);
    EXPECT_TRUE(obj->_class->hasProperty(obj, b->getstringidentifier("version")));
    EXPECT_NE(host.Instance(), nullptr);
    // The host keeps the plug-in table the fake filled, so the entry points can be reached
    // directly.
    EXPECT_EQ(host.PluginTable()->newp, FakeNew);
    // Direct access leaves the instance open, so the script must still destroy it and shut down
    // for Finish to pass.
    EXPECT_TRUE(host.RunText("destroy -> 0\nshutdown -> 0\n")) << host.FailureText();
    EXPECT_TRUE(host.Finish()) << host.FailureText();
}

// One line (or two) after the prelude; the failure must land on the line
// given (0: the end of the script) and name what went wrong; every other
// line passes.
struct BadCase {
    const char* lines;
    int line;  // relative to the first line after the prelude; 0: the end
    const char* text;
    // How many failures the case must produce; only the first is matched against line and text.
    size_t failures;  // the first one is checked
};

const BadCase kBadCases[] = {
    {"invoke obj echo \"open\ninvoke obj echo 1 -> true 1", 1, "cannot read the line: unterminated string", 1},
    {"invoke obj echo \"\\q\" -> true", 1, "bad escape \\q", 1},
    {"frobnicate obj", 1, "unknown step frobnicate", 1},
    {"invoke obj echo 1 -> true 1 surplus", 1, "unexpected surplus", 1},
    {"invoke obj echo ${NOT_DEFINED_ANYWHERE} -> true", 1, "undefined variable ${NOT_DEFINED_ANYWHERE}", 1},
    {"invoke obj echo 5 -> true 6", 1, "expected Int32 6, got Int32 5", 1},
    {"invoke obj echo 5 -> true 5.0", 1, "expected Double 5, got Int32 5", 1},
    {"invoke obj echo 5 -> false", 1, "expected return false, got true", 1},
    {"invoke obj echo \"abc\" -> true string ~ \"^b\"", 1, "expected a String matching \"^b\", got String \"abc\"", 1},
    {"invoke obj fail -> false exception \"other\"", 1, "expected exception \"other\", got \"bad argument\"", 1},
    {"invoke obj fail -> false", 1, "unexpected exception \"bad argument\"", 1},
    {"invoke obj echo 1 -> true 1 exception any", 1, "expected an exception, none set", 1},
    {"invoke obj agent -> true 7", 1, "NPN_UserAgent called; the script did not allow it", 1},
    {"invoke nothing echo 1 -> true\ninvoke obj echo 1 -> true 1", 1, "no live object in nothing", 1},
    {"invoke obj static -> true", 1, "result string not allocated by NPN_MemAlloc (not freed)", 1},
    {"invoke obj falsestring -> false", 1, "returned false and left a String in the result", 1},
    {"invoke obj keep -> true void\ndestroy -> 0\nshutdown -> 0", 3,
     "at NP_Shutdown: object #1 (FakeObject) still referenced, count 1", 2},
    {"invoke obj leakmem -> true\ndestroy -> 0\nshutdown -> 0", 3, "of 10 bytes not freed", 1},
    {"invoke obj leakmem -> true", 0, "at NP_Shutdown: host allocation", 1},
    {"robot nobody\ninvoke obj echo 1 -> true 1", 1, "unknown robot or robot step: nobody", 1},
};

TEST(NpHost, EachCheckFailsItsLine) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.lines);
        HostRun run(std::string(kPrelude) + c.lines + "\n");
        // Either the script or Finish must fail; which one depends on the case.
        EXPECT_FALSE(run.ok && run.finished);
        const std::vector<nphost::Failure>& f = run.host.Failures();
        ASSERT_EQ(f.size(), c.failures) << run.host.FailureText();
        EXPECT_EQ(f[0].line, c.line == 0 ? 0 : kPreludeLines + c.line);
        EXPECT_NE(f[0].text.find(c.text), std::string::npos) << f[0].text;
    }
}

// A call that opens a modal dialog runs under the robot: scripted steps,
// a robot the test registered, and a robot that never finds its dialog.
TEST(NpHost, RobotDrivesTheCallsDialog) {
    auto robot = std::make_shared<uirobot::Robot>();
    HWND dlg = nullptr;
    // The registered robot waits for a dialog that has control 100, then cancels it as the caller.
    robot->WaitDialog(100, &dlg).Do("cancel", [&dlg]() { uirobot::CallerCancel(dlg); });
    nphost::Host host;
    host.SetBuiltinPlugin(FakeGetEntryPoints, FakeInitialize, FakeShutdown);
    host.RegisterRobot("canceller", robot);
    // The scripted steps type hello into edit 100 and press 1 (IDOK), so dialog returns true
    // "hello". The canceller then makes the next call return false with exception "cancelled".
    EXPECT_TRUE(host.RunText(std::string(kPrelude) +
                             "robot wait 100\n"
                             "robot type 100 \"hello\"\n"
                             "robot press 1\n"
                             "invoke obj dialog -> true \"hello\"\n"
                             "robot canceller\n"
                             "invoke obj dialog -> false exception \"cancelled\"\n"))
        << host.FailureText();
    EXPECT_FALSE(host.RunText("robot deadline 500\n"
                              "robot wait 999\n"
                              "invoke obj dialog -> false exception \"cancelled\"\n"));
    ASSERT_EQ(host.Failures().size(), 1u) << host.FailureText();
    EXPECT_EQ(host.Failures()[0].line, 3);
    EXPECT_EQ(host.Failures()[0].text.compare(0, 7, "robot: "), 0) << host.Failures()[0].text;
    // The robot failure leaves no leak behind, so Finish still passes.
    EXPECT_TRUE(host.Finish()) << host.FailureText();
}

// nphost.exe by hand: one line per failure, a summary, exit 0 exactly
// when every line passed (scripts without a plug-in: the program cannot
// load this file's fake).
std::string RunProgram(const std::string& script, const std::string& definition, DWORD* exitCode) {
    std::string path = TempFile("nphost_smoke.txt");
    std::string out = TempFile("nphost_smoke.out");
    {
        std::ofstream f(path.c_str(), std::ios::binary | std::ios::trunc);
        f << script;
    }
    const std::string dir = wintest::ExeDir();
    // Inheritable, so the child, started with handle inheritance on, writes both stdout and stderr
    // into the file.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    PROCESS_INFORMATION pi;
    // Both paths are quoted so spaces survive; the definition, such as WHO=me, follows as a
    // further argument.
    std::string command = "\"" + dir + "nphost.exe\" \"" + path + "\" " + definition;
    *exitCode = 99;
    // CreateProcessA may write into its command line, so a mutable buffer is passed rather than a
    // literal.
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        // Waits at most 60 seconds. A child still running after that reports STILL_ACTIVE as its
        // exit code.
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    // This process's copy of the output handle is closed before the file is read back.
    CloseHandle(file);
    std::ifstream f(out.c_str(), std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

TEST(NpHost, ProgramRunsAScript) {
    struct {
        const char* script;
        DWORD exitCode;
        // Empty entries always match, since find("") returns 0; the first case checks only its
        // summary line.
        const char* output[3];
    } const cases[] = {
        {"# nothing to load\nallow NPN_Status\ncount NPN_Status -> 0\nset X \"${WHO}\"\n", 0,
         {"nphost_smoke.txt: passed (0 failures)", "", ""}},
        {"frobnicate\nload relative\\plugin.dll\ncount NPN_Status -> ${WHO}\n", 1,
         {"nphost_smoke.txt:1: unknown step frobnicate\r\n",
          "nphost_smoke.txt:2: refusing a relative plug-in path relative\\plugin.dll\r\n",
          "nphost_smoke.txt:3: expected return me is not a number\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        DWORD exitCode = 0;
        std::string out = RunProgram(c.script, "WHO=me", &exitCode);
        EXPECT_EQ(exitCode, c.exitCode) << out;
        for (const char* line : c.output) {
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
    }
}

}  // namespace
