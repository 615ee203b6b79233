/*
 * Helpers for the plug-ins' script objects at the browser boundary: they trace an incoming
 * argument list, read a number from a variant, copy a counted UTF-8 text into a NUL-terminated
 * buffer, and wrap a text as a String result. The two text copies are owned differently. The one
 * from ConverNPStringtoNULLEndString is a new[] buffer the caller deletes, while
 * ConvertStringToNPVariant uses NPN_MemAlloc so the browser frees it with the variant.
 */
#include "plugins/framework/plugin_args.h"

#include <math.h>
#include <string.h>

#include <new>

#include "plugins/framework/plugin_shell.h"
#include "plugins/framework/plugin_trace.h"

namespace {

const char kTraceSource[] = "ScriptablePluginObject";

}  // namespace

void TraceParameterInfo(const NPVariant* args, uint32_t argCount) {
    // Returning before the loop means an argument list costs nothing when info tracing is off.
    if (!TraceOn(kTraceInfo)) {
        return;
    }
    TraceText(kTraceInfo, "argument count %u", argCount);
    // A null array still has its count traced, but none of its elements are read.
    if (args == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < argCount; ++i) {
        const NPVariant& arg = args[i];
        switch (arg.type) {
        case NPVariantType_Void:
            TraceText(kTraceInfo, "argument %u: Void", i);
            break;
        case NPVariantType_Null:
            TraceText(kTraceInfo, "argument %u: Null", i);
            break;
        case NPVariantType_Bool:
            TraceText(kTraceInfo, "argument %u: Bool %d", i, arg.value.boolValue ? 1 : 0);
            break;
        case NPVariantType_Int32:
            TraceText(kTraceInfo, "argument %u: Int32 %d", i, static_cast<int>(arg.value.intValue));
            break;
        case NPVariantType_Double:
            TraceText(kTraceInfo, "argument %u: Double %g", i, arg.value.doubleValue);
            break;
        case NPVariantType_String:
            // A counted string isn't NUL-terminated, so printing it with %s could read past its
            // end; only its length is traced.
            TraceText(kTraceInfo, "argument %u: String of %u bytes", i, arg.value.stringValue.UTF8Length);
            break;
        case NPVariantType_Object:
            TraceText(kTraceInfo, "argument %u: Object", i);
            break;
        default:
            TraceText(kTraceInfo, "argument %u: type %d", i, static_cast<int>(arg.type));
            break;
        }
    }
}

int32_t NPVariantToLong(const NPVariant& variant) {
    TraceHelper trace("NPVariantToLong");
    // Every type other than Int32 and Double leaves -1, which looks the same as an Int32 argument
    // of -1.
    int32_t value = -1;
    if (variant.type == NPVariantType_Int32) {
        value = variant.value.intValue;
    } else if (variant.type == NPVariantType_Double) {
        double d = variant.value.doubleValue;
        // A cast of a value outside int32 is undefined; a page can send any
        // number.
        if (isnan(d)) {
            value = 0;
        } else if (d >= 2147483647.0) {
            value = INT32_MAX;
        } else if (d <= -2147483648.0) {
            value = INT32_MIN;
        } else {
            value = static_cast<int32_t>(d);
        }
    }
    TraceText(kTraceInfo, "NPVariantToLong: %d", static_cast<int>(value));
    return value;
}

HRESULT ConverNPStringtoNULLEndString(char** out, const NPUTF8* utf8Characters, uint32_t length) {
    TraceHelper trace("ConverNPStringtoNULLEndString");
    // A null text is accepted when length is 0, and gives an empty string.
    if (out == nullptr || (utf8Characters == nullptr && length != 0)) {
        PLUGIN_TRACE_FAILURE("check parameter.", "check parameter.", E_POINTER);
        return E_POINTER;
    }
    *out = nullptr;
    // Checking this first also keeps length + 1 from wrapping: UINT32_MAX + 1 would be 0.
    if (length > kMaxPageTextLength) {
        PLUGIN_TRACE_FAILURE("check length.", "length > kMaxPageTextLength", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The () zero-fills the buffer, so buffer[length] is already the terminator.
    char* buffer = new (std::nothrow) char[length + 1]();
    if (buffer == nullptr) {
        PLUGIN_TRACE_FAILURE("new char[]", "pBuffer == NULL", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Skipping the copy for length 0 avoids passing a possibly null source to memcpy.
    if (length != 0) {
        memcpy(buffer, utf8Characters, length);
    }
    *out = buffer;
    return S_OK;
}

bool ConvertStringToNPVariant(const char* text, NPVariant* result) {
    TraceHelper trace("CScriptablePluginObject::ConvertStringToNPVariant");
    if (text == nullptr || result == nullptr) {
        PLUGIN_TRACE_FAILURE("check parameter.", "pszText == NULL", E_POINTER);
        return false;
    }
    size_t length = strlen(text);
    if (length > kMaxPageTextLength) {
        PLUGIN_TRACE_FAILURE("check length.", "length > kMaxPageTextLength", E_OUTOFMEMORY);
        return false;
    }
    // The limit check above keeps length + 1 within uint32_t.
    char* copy = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (copy == nullptr) {
        PLUGIN_TRACE_FAILURE("NPN_MemAlloc", "pBuffer == NULL", E_OUTOFMEMORY);
        return false;
    }
    // The terminator is copied too, though the variant's length excludes it.
    memcpy(copy, text, length + 1);
    STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(length), *result);
    return true;
}

bool InvokeDefaultResult(NPVariant* result) {
    TraceHelper trace("CScriptablePluginObject::InvokeDefault");
    return ConvertStringToNPVariant("default method return val", result);
}
