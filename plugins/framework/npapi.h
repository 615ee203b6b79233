// The browser plug-in interface (NPAPI) as our plug-ins and the test host
// see it: result codes, the scripting types, and the two function tables a
// browser and a plug-in exchange. Written from the public NPAPI interface
// (its names, values and 32-bit layouts); mingw-w64 ships no such header.
//
// The tables are read by a browser that only knows their size field, so
// their order and the i686 layout are fixed: the static asserts at the end
// pin them. On Windows the three exported entry points are WINAPI
// (__stdcall, exported undecorated through the plug-in's .def); every
// callback in the tables and in NPClass is cdecl. The native build (tests,
// sanitizers) has no windows.h, so the calling-convention macros are empty
// there.
#ifndef PLUGINS_FRAMEWORK_NPAPI_H
#define PLUGINS_FRAMEWORK_NPAPI_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifndef __cplusplus
#include <assert.h>
#include <stdbool.h>
#endif

#ifdef _WIN32
#include <windows.h>
#define NP_LOADDS
// OSCALL expands to WINAPI here, and it marks only the three exports and their pointer typedefs
// further down. The table and NPClass callback types carry no convention macro, so they keep the
// compiler's default.
#define OSCALL WINAPI
// Appears only as the region parameter of NPN_InvalidateRegionProcPtr, so its type changes no
// structure layout pinned by the asserts below.
typedef HRGN NPRegion;
#else
#define NP_LOADDS
#define OSCALL
// An opaque pointer where HRGN does not exist, so the browser table's invalidateregion signature
// still compiles in the native build.
typedef void* NPRegion;
#endif

// With NP_END_MACRO this wraps a multi-statement macro in do { ... } while (0). A call such as `if
// (x) VOID_TO_NPVARIANT(v); else ...` then parses as one statement and needs its trailing
// semicolon.
#define NP_BEGIN_MACRO do {
// Closes the do-block opened by NP_BEGIN_MACRO, and the caller's semicolon ends the while (0).
#define NP_END_MACRO \
    }                \
    while (0)

// The interface version a plug-in writes into its table; browsers compare
// the minor number against the features they call.
#define NP_VERSION_MAJOR 0
// Minor 22 is at or above each NPVERS_HAS_ threshold below (14, 18, 21), so a table declaring this
// version claims all three feature sets.
#define NP_VERSION_MINOR 22

// A version field whose minor number is below 14 stands for a table without the npruntime
// scripting calls.
#define NPVERS_HAS_NPRUNTIME_SCRIPTING 14
// Threshold for object enumeration: the browser table's enumerate entry and NPClass's enumerate.
#define NPVERS_HAS_NPOBJECT_ENUM 18
// Threshold for getvalueforurl, setvalueforurl and getauthenticationinfo. The i686 size assert
// below ends exactly at the last of these (196 bytes).
#define NPVERS_HAS_URL_AND_AUTH_INFO 21

// Asserted to be 2 bytes at the end. Every NPERR_ code below fits in it, and only 0
// (NPERR_NO_ERROR) means success.
typedef int16_t NPError;
// The NPRES_ values below, passed to destroystream and urlnotify.
typedef int16_t NPReason;
// One byte, asserted below; it is passed by value in callbacks such as gotfocus and stored in
// NPFullPrint.
typedef unsigned char NPBool;
// Non-const because NPP_New and NPP_NewStream receive it through this exact type.
typedef char* NPMIMEType;
// NPString lengths count these bytes, not characters.
typedef char NPUTF8;

// Every error code is this base plus an offset from 0 to 13.
#define NPERR_BASE 0
// The only success value. Callers compare against it rather than treating an NPError as a boolean.
#define NPERR_NO_ERROR (NPERR_BASE + 0)
#define NPERR_GENERIC_ERROR (NPERR_BASE + 1)
#define NPERR_INVALID_INSTANCE_ERROR (NPERR_BASE + 2)
#define NPERR_INVALID_FUNCTABLE_ERROR (NPERR_BASE + 3)
#define NPERR_MODULE_LOAD_FAILED_ERROR (NPERR_BASE + 4)
#define NPERR_OUT_OF_MEMORY_ERROR (NPERR_BASE + 5)
#define NPERR_INVALID_PLUGIN_ERROR (NPERR_BASE + 6)
#define NPERR_INVALID_PLUGIN_DIR_ERROR (NPERR_BASE + 7)
#define NPERR_INCOMPATIBLE_VERSION_ERROR (NPERR_BASE + 8)
// Equals 9 (NPERR_BASE + 9).
#define NPERR_INVALID_PARAM (NPERR_BASE + 9)
#define NPERR_INVALID_URL (NPERR_BASE + 10)
#define NPERR_FILE_NOT_FOUND (NPERR_BASE + 11)
#define NPERR_NO_DATA (NPERR_BASE + 12)
#define NPERR_STREAM_NOT_SEEKABLE (NPERR_BASE + 13)

// Reason codes: 0 for a stream or URL request that finished, 1 for a network failure, 2 for a user
// stop.
#define NPRES_BASE 0
#define NPRES_DONE (NPRES_BASE + 0)
#define NPRES_NETWORK_ERR (NPRES_BASE + 1)
#define NPRES_USER_BREAK (NPRES_BASE + 2)

// Instance modes (NPP_New) and stream types (NPP_NewStream).
#define NP_EMBED 1
// The mode argument of NPP_New is either this (the instance fills the window) or NP_EMBED.
#define NP_FULL 2

// Stream delivery modes that a plug-in writes through the stype out-parameter of NPP_NewStream.
#define NP_NORMAL 1
#define NP_SEEK 2
#define NP_ASFILE 3
// File-only delivery: the data reaches the plug-in through the asfile callback rather than write.
#define NP_ASFILEONLY 4

// One plug-in instance: pdata belongs to the plug-in, ndata to the browser.
typedef struct _NPP {
    // The plug-in's own per-instance state pointer, set by the plug-in and read back in later
    // calls.
    void* pdata;
    // The browser's side of the instance; the plug-in leaves it unchanged.
    void* ndata;
} NPP_t;
// Every NPP_ and NPN_ call that takes an instance identifies it by this pointer. NPP_t is asserted
// to be 8 bytes on i686 (two pointers).
typedef NPP_t* NPP;

// On i686 its seven four-byte fields give the 28 bytes asserted below.
typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    // Bounded to 32 bits, so a stream length above 4 GiB cannot be represented here.
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    // Text owned by the browser for the stream's lifetime; the plug-in only reads it.
    const char* headers;
} NPStream;

// A singly linked list through next, with null after the last range, handed to requestread.
typedef struct _NPByteRange {
    int32_t offset;
    uint32_t length;
    struct _NPByteRange* next;
} NPByteRange;

// Data handed back through NPP_Destroy's save parameter and received by NPP_New as saved. On i686
// it is int32 plus a pointer, 8 bytes.
typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

// Four 16-bit coordinates, 8 bytes, which is what clipRect takes inside NPWindow.
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef enum {
    NPWindowTypeWindow = 1,
    NPWindowTypeDrawable
} NPWindowType;

// On i686: window 4 + x 4 + y 4 + width 4 + height 4 + clipRect 8 + type 4 = 32 bytes, matching
// the assert.
typedef struct _NPWindow {
    // The handle's kind depends on type: a window for NPWindowTypeWindow, a drawable for
    // NPWindowTypeDrawable.
    void* window;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    // The enum begins at 1, so a zeroed NPWindow holds no valid type.
    NPWindowType type;
} NPWindow;

typedef struct _NPFullPrint {
    // Set by the plug-in to tell the browser whether it printed the full page itself.
    NPBool pluginPrinted;
    NPBool printOne;
    void* platformPrint;
} NPFullPrint;

typedef struct _NPEmbedPrint {
    NPWindow window;
    void* platformPrint;
} NPEmbedPrint;

// mode holds NP_FULL or NP_EMBED and selects which member of print is valid.
typedef struct _NPPrint {
    uint16_t mode;
    union {
        NPFullPrint fullPrint;
        NPEmbedPrint embedPrint;
    } print;
} NPPrint;

// The Windows event record handed to NPP_HandleEvent (windowless plug-ins).
typedef struct _NPEvent {
    // The window message number, 16 bits wide in this record.
    uint16_t event;
    // Pointer-sized, so WPARAM and LPARAM fit on both bitnesses.
    uintptr_t wParam;
    uintptr_t lParam;
} NPEvent;

// Direction passed to gotfocus and unfocusinstance.
typedef enum {
    NPFocusNext = 0,
    NPFocusPrevious = 1
} NPFocusDirection;

// Source and destination spaces of convertpoint. The enum starts at 1.
typedef enum {
    NPCoordinateSpacePlugin = 1,
    NPCoordinateSpaceWindow,
    NPCoordinateSpaceFlippedWindow,
    NPCoordinateSpaceScreen,
    NPCoordinateSpaceFlippedScreen
} NPCoordinateSpace;

// Pixel formats for initasyncsurface, as bit values 1 and 2.
typedef enum {
    NPImageFormatBGRA32 = 0x1,
    NPImageFormatBGRX32 = 0x2
} NPImageFormat;

// The surface size passed to initasyncsurface.
typedef struct _NPSize {
    int32_t width;
    int32_t height;
} NPSize;

// Platform objects the tables only pass through.
typedef struct _NPMenu NPMenu;
// Incomplete types, used only through pointers, so their contents never matter here.
typedef struct _NPAsyncSurface NPAsyncSurface;

// What a browser asks a plug-in (NPP_GetValue) or tells it (NPP_SetValue).
typedef enum {
    // The value of variable decides what ret_value must point at in getvalue.
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    // 10 << 8 is 2560. It is spaced apart from the small values so it cannot collide with them.
    NPPVpluginScriptableInstance = (10 << 8),
    // Returns an interface identifier, a different concept from the NPObject of
    // NPPVpluginScriptableNPObject.
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    // A scriptable plug-in answers this by writing its NPObject pointer into ret_value.
    NPPVpluginScriptableNPObject = 15,
    NPPVformValue = 16,
    NPPVpluginUrlRequestsDisplayedBool = 17,
    NPPVpluginWantsAllNetworkStreams = 18
} NPPVariable;

// What a plug-in asks the browser (NPN_GetValue).
typedef enum {
    // Values asked of the browser. The shifted ones are 10 << 8 = 2560, 11 << 8 = 2816, 12 << 8 =
    // 3072 and 13 << 8 = 3328.
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    // Asks for the browser's native window handle.
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    // Shares 2560 with NPPVpluginScriptableInstance. The two enums are distinct types used by
    // different calls, so the values do not clash.
    NPNVserviceManager = (10 << 8),
    NPNVDOMElement = (11 << 8),
    NPNVDOMWindow = (12 << 8),
    NPNVToolkit = (13 << 8),
    NPNVSupportsXEmbedBool = 14,
    // Asks for the page's window object as an NPObject pointer, the starting point for scripting
    // the page.
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    // Lets a plug-in learn whether the browser hosts windowless instances before requesting one.
    NPNVSupportsWindowless = 17,
    NPNVprivateModeBool = 18
} NPNVariable;

typedef enum {
    // Values 501 and 502 select cookie or proxy data in getvalueforurl and setvalueforurl.
    NPNURLVCookie = 501,
    NPNURLVProxy = 502
} NPNURLVariable;

// ---- Scripting: identifiers, values, objects ----

// Browser-interned: one identifier per name (or per integer).
typedef void* NPIdentifier;

// Carries an explicit byte length, so the text need not end in a zero. STRINGN_TO_NPVARIANT sets
// the length directly.
typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
} NPString;

// Tags count from 0: Void is 0 and Object is 6. The tag alone says which union member of NPVariant
// holds the value.
typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// On i686 the double makes the union 8-aligned: type 4, padding 4, value 8, total 16. With 64-bit
// pointers NPString (16) sets the union size: 8 + 16 = 24.
typedef struct _NPVariant {
    NPVariantType type;
    union {
        // C++ bool here, or the stdbool type in C, which is why the C branch includes stdbool.h.
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        // The largest member on 64-bit builds, so it fixes the union size there.
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

// Each class callback receives the object whose _class points at the table holding it.
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// args is an array of argCount values. The callee writes result and returns false on failure.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
// Hands back an array of identifiers and its count. The browser reads this entry only when
// structVersion is at least 2.
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// A browser reads enumerate only from version 2 on and construct only from
// version 3 on.
#define NP_CLASS_STRUCT_VERSION 3
// NP_CLASS_STRUCT_VERSION (3) is at least this and NP_CLASS_STRUCT_VERSION_CTOR. A class declaring
// it exposes both enumerate and construct.
#define NP_CLASS_STRUCT_VERSION_ENUM 2
#define NP_CLASS_STRUCT_VERSION_CTOR 3

// A class with structVersion 1 has its enumerate and construct ignored even when they are set.
#define NP_CLASS_STRUCT_VERSION_HAS_ENUM(npclass) ((npclass)->structVersion >= NP_CLASS_STRUCT_VERSION_ENUM)
#define NP_CLASS_STRUCT_VERSION_HAS_CTOR(npclass) ((npclass)->structVersion >= NP_CLASS_STRUCT_VERSION_CTOR)

// Thirteen members: structVersion then twelve callbacks. On i686 that is 4 + 12 × 4 = 52 bytes,
// invoke at 4 + 4 × 4 = 20.
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The header every scriptable object starts with; the browser keeps the
// count.
struct NPObject {
    // The class table whose callbacks the browser calls for this object.
    NPClass* _class;
    // On i686 it sits at offset 4 after the 4-byte pointer; with 64-bit pointers at 8, with 4
    // bytes of padding after it.
    uint32_t referenceCount;
};

// Tests only the tag; read the value with the matching NPVARIANT_TO_ macro afterwards.
#define NPVARIANT_IS_VOID(_v) ((_v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(_v) ((_v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(_v) ((_v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(_v) ((_v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(_v) ((_v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(_v) ((_v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(_v) ((_v).type == NPVariantType_Object)

// Reads the union member without checking the tag, so pair it with NPVARIANT_IS_BOOLEAN.
#define NPVARIANT_TO_BOOLEAN(_v) ((_v).value.boolValue)
#define NPVARIANT_TO_INT32(_v) ((_v).value.intValue)
#define NPVARIANT_TO_DOUBLE(_v) ((_v).value.doubleValue)
#define NPVARIANT_TO_STRING(_v) ((_v).value.stringValue)
#define NPVARIANT_TO_OBJECT(_v) ((_v).value.objectValue)

// Also zeroes objectValue, so no stale pointer remains in a void variant.
#define VOID_TO_NPVARIANT(_v)               \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Void;         \
    (_v).value.objectValue = (NPObject*)0;  \
    NP_END_MACRO

// Like the void case, a null variant carries a null objectValue.
#define NULL_TO_NPVARIANT(_v)               \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Null;         \
    (_v).value.objectValue = (NPObject*)0;  \
    NP_END_MACRO

// !!(_val) turns any nonzero value into true, e.g. 5 becomes true.
#define BOOLEAN_TO_NPVARIANT(_val, _v)      \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Bool;         \
    (_v).value.boolValue = !!(_val);        \
    NP_END_MACRO

// Stores the value as given; a wider argument is converted to int32 on assignment.
#define INT32_TO_NPVARIANT(_val, _v)        \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Int32;        \
    (_v).value.intValue = (_val);           \
    NP_END_MACRO

// The double member needs the 8-aligned union checked in the layout asserts.
#define DOUBLE_TO_NPVARIANT(_val, _v)       \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Double;       \
    (_v).value.doubleValue = (_val);        \
    NP_END_MACRO

// Keeps the pointer without copying the text and takes the length by strlen. _val is evaluated
// twice, so it must have no side effects.
#define STRINGZ_TO_NPVARIANT(_val, _v)                                  \
    NP_BEGIN_MACRO                                                      \
    (_v).type = NPVariantType_String;                                   \
    (_v).value.stringValue.UTF8Characters = (_val);                     \
    (_v).value.stringValue.UTF8Length = (uint32_t)strlen(_val);         \
    NP_END_MACRO

// The length is taken as given and cast to uint32 without any check against the text.
#define STRINGN_TO_NPVARIANT(_val, _len, _v)                            \
    NP_BEGIN_MACRO                                                      \
    (_v).type = NPVariantType_String;                                   \
    (_v).value.stringValue.UTF8Characters = (_val);                     \
    (_v).value.stringValue.UTF8Length = (uint32_t)(_len);               \
    NP_END_MACRO

// Stores the pointer only; the macro leaves referenceCount unchanged.
#define OBJECT_TO_NPVARIANT(_val, _v)       \
    NP_BEGIN_MACRO                          \
    (_v).type = NPVariantType_Object;       \
    (_v).value.objectValue = (_val);        \
    NP_END_MACRO

// ---- The plug-in's table (filled by NP_GetEntryPoints) ----

typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
// save lets the plug-in hand back NPSavedData for a later NPP_New.
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Returns how many bytes the plug-in will accept. write then receives len bytes at offset and
// returns how many it consumed.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
// On Windows event points at an NPEvent record.
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status, void* notifyData);
// Takes no instance, so it can run with no instance alive.
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
typedef char** (*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP instance);

// The 2-byte size and version make a 4-byte header, padded to pointer alignment. newp lands at 4
// on i686 and at 8 with 64-bit pointers.
typedef struct _NPPluginFuncs {
    // The byte count the plug-in fills in. A browser calls no entry lying past it.
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // A data pointer rather than a callback, still one pointer slot at offset 48 on i686.
    void* javaClass;
    // At 52 on i686 (48 + 4). setvalue follows at 56, ending the checked span at 60.
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
    // The last entry; older tables end before it, which the size field shows.
    NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

// ---- The browser's table (handed to NP_Initialize) ----

typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
// Calling conventions follow the default like every other table entry.
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                      const char* buf, NPBool file);
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window,
                                        NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
// Takes a 32-bit size, so a single browser allocation cannot exceed 4 GiB − 1.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                           void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window,
                                            uint32_t len, const char* buf, NPBool file, void* notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
// func is later called with userData on the plug-in's thread.
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, char** value,
                                         uint32_t* len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url,
                                         const char* value, uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol, const char* host,
                                                int32_t port, const char* scheme, const char* realm,
                                                char** username, uint32_t* ulen, char** password,
                                                uint32_t* plen);
// Returns a timer id that timerFunc receives and unscheduletimer takes to cancel it.
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         void (*timerFunc)(NPP npp, uint32_t timerID));
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, NPMenu* menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY,
                                      NPCoordinateSpace sourceSpace, double* destX, double* destY,
                                      NPCoordinateSpace destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);
typedef NPError (*NPN_InitAsyncSurfacePtr)(NPP instance, NPSize* size, NPImageFormat format,
                                           void* initData, NPAsyncSurface* surface);
typedef NPError (*NPN_FinalizeAsyncSurfacePtr)(NPP instance, NPAsyncSurface* surface);
typedef void (*NPN_SetCurrentAsyncSurfacePtr)(NPP instance, NPAsyncSurface* surface, NPRect* changed);

// geturl is at 4 on i686. getauthenticationinfo is 47 slots later at 4 + 47 × 4 = 192, so the
// table through it is 196 bytes.
typedef struct _NPNetscapeFuncs {
    // Check it against NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, member) before calling member. On
    // i686 that is 196 for getauthenticationinfo.
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    // At 36 on i686: geturl 4, posturl 8, requestread 12, newstream 16, write 20, destroystream
    // 24, status 28, uagent 32, memalloc 36.
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    // getJavaEnv at 52 and getJavaPeer at 56 on i686, after memfree 40, memflush 44 and
    // reloadplugins 48.
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    // At 112 on i686, the fourteenth slot after getJavaPeer's 56 (56 + 14 × 4).
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    // At 160 on i686, eleven slots after createobject at 112 (112 + 12 × 4).
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
    NPN_GetValueForURLPtr getvalueforurl;
    NPN_SetValueForURLPtr setvalueforurl;
    NPN_GetAuthenticationInfoPtr getauthenticationinfo;
    NPN_ScheduleTimerPtr scheduletimer;
    NPN_UnscheduleTimerPtr unscheduletimer;
    NPN_PopUpContextMenuPtr popupcontextmenu;
    NPN_ConvertPointPtr convertpoint;
    NPN_HandleEventPtr handleevent;
    NPN_UnfocusInstancePtr unfocusinstance;
    NPN_URLRedirectResponsePtr urlredirectresponse;
    NPN_InitAsyncSurfacePtr initasyncsurface;
    NPN_FinalizeAsyncSurfacePtr finalizeasyncsurface;
    NPN_SetCurrentAsyncSurfacePtr setcurrentasyncsurface;
} NPNetscapeFuncs;

// Size a table must declare to reach a given entry: browsers and plug-ins
// of older versions hand over shorter tables.
#define NP_TABLE_SIZE_THROUGH(type, member) (offsetof(type, member) + sizeof(((type*)0)->member))

// ---- The library's exports (Windows order: GetEntryPoints, Initialize) ----

#ifdef __cplusplus
extern "C" {
#endif

// Fills the plug-in's table; on Windows the host calls it before NP_Initialize.
NPError OSCALL NP_GetEntryPoints(NPPluginFuncs* pFuncs);
NPError OSCALL NP_Initialize(NPNetscapeFuncs* bFuncs);
NPError OSCALL NP_Shutdown(void);

// The pointer types carry OSCALL too. A host calling an export through a plain cdecl pointer would
// leave the i686 stack unbalanced after each __stdcall return.
typedef NPError(OSCALL* NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
typedef NPError(OSCALL* NP_InitializeFunc)(NPNetscapeFuncs* bFuncs);
typedef NPError(OSCALL* NP_ShutdownFunc)(void);

#ifdef __cplusplus
}
#endif

// ---- Layouts ----
// What every pointer size agrees on, then the i686 layout our plug-ins ship
// in (MSVC rules: the double of NPVariant is 8-aligned), then 64 bits.

static_assert(sizeof(NPError) == 2 && sizeof(NPReason) == 2 && sizeof(NPBool) == 1, "scalar widths");
// A 4-byte tag keeps the NPVariant union at offset 8 on i686.
static_assert(sizeof(NPVariantType) == 4, "enum is 32 bits");
// version at 2 proves the 2-byte size field sits at 0 with no padding between them.
static_assert(offsetof(NPPluginFuncs, version) == 2 && offsetof(NPNetscapeFuncs, version) == 2,
              "size and version fields lead both tables");
// Holds on every pointer size: the 4-byte header pads out to one pointer.
static_assert(offsetof(NPPluginFuncs, newp) == sizeof(void*), "first entry after the header");
static_assert(offsetof(NPNetscapeFuncs, geturl) == sizeof(void*), "first entry after the header");
// newp through setvalue spans fourteen pointer-sized slots, so setvalue is 13 slots after newp.
static_assert(offsetof(NPPluginFuncs, setvalue) == offsetof(NPPluginFuncs, newp) + 13 * sizeof(void*),
              "plug-in table order through setvalue");
static_assert(offsetof(NPNetscapeFuncs, getauthenticationinfo) ==
                  offsetof(NPNetscapeFuncs, geturl) + 47 * sizeof(void*),
              "browser table order through getauthenticationinfo");
// allocate through construct spans twelve callbacks, so construct is 11 slots after allocate.
static_assert(offsetof(NPClass, construct) == offsetof(NPClass, allocate) + 11 * sizeof(void*),
              "NPClass order");

#if defined(_WIN32) && !defined(_WIN64)
// newp at 4, setvalue at 4 + 13 × 4 = 56, plus its 4 bytes gives 60.
static_assert(NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue) == 60, "plug-in table through setvalue");
static_assert(NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, getauthenticationinfo) == 196,
              "browser table through getauthenticationinfo");
static_assert(offsetof(NPPluginFuncs, javaClass) == 48 && offsetof(NPPluginFuncs, getvalue) == 52,
              "plug-in table entries");
// Each offset follows from geturl at 4 plus four bytes per earlier entry.
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 36 && offsetof(NPNetscapeFuncs, getJavaEnv) == 52 &&
                  offsetof(NPNetscapeFuncs, getJavaPeer) == 56 && offsetof(NPNetscapeFuncs, createobject) == 112 &&
                  offsetof(NPNetscapeFuncs, setexception) == 160,
              "browser table entries");
static_assert(sizeof(NPString) == 8 && offsetof(NPString, UTF8Length) == 4, "NPString");
// If double were 4-aligned, value would sit at 4 and NPVariant would shrink to 12 bytes, which
// this assert rejects.
static_assert(sizeof(NPVariant) == 16 && offsetof(NPVariant, value) == 8, "NPVariant value is 8-aligned");
static_assert(sizeof(NPObject) == 8 && offsetof(NPObject, referenceCount) == 4, "NPObject");
// 52 = 4 + 12 × 4, with enumerate at 44 and construct at 48 as the last two callbacks.
static_assert(sizeof(NPClass) == 52 && offsetof(NPClass, allocate) == 4 && offsetof(NPClass, invoke) == 20 &&
                  offsetof(NPClass, enumerate) == 44 && offsetof(NPClass, construct) == 48,
              "NPClass");
// NPP_t is two pointers, NPWindow the 32 bytes summed at its definition, and NPSavedData an int32
// plus a pointer.
static_assert(sizeof(NPP_t) == 8 && sizeof(NPWindow) == 32 && sizeof(NPSavedData) == 8, "NPP, NPWindow");
// Seven four-byte fields: pdata, ndata, url, end, lastmodified, notifyData and headers.
static_assert(sizeof(NPStream) == 28, "NPStream");
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// newp at 8, setvalue at 8 + 13 × 8 = 112, plus 8 gives 120.
static_assert(NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue) == 120, "plug-in table through setvalue");
// geturl at 8, getauthenticationinfo at 8 + 47 × 8 = 384, plus 8 gives 392.
static_assert(NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, getauthenticationinfo) == 392,
              "browser table through getauthenticationinfo");
// A pointer 8 plus uint32 4, padded to 16 for the pointer's alignment.
static_assert(sizeof(NPString) == 16 && offsetof(NPString, UTF8Length) == 8, "NPString");
// Tag 4, padding 4, then the 16-byte NPString as the largest member: 24 bytes.
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8, "NPVariant");
// Pointer 8 plus count 4, padded to 16.
static_assert(sizeof(NPObject) == 16 && offsetof(NPObject, referenceCount) == 8, "NPObject");
// structVersion padded to 8, then 12 pointers of 8: 8 + 96 = 104, construct at 96.
static_assert(sizeof(NPClass) == 104 && offsetof(NPClass, construct) == 96, "NPClass");
#endif

#endif
