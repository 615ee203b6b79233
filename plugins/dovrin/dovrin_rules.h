// The token plug-in's rules that need no browser and no control library:
// its thirteen script methods and what each takes and gives, the reading of
// page arguments, and the bounded UTF-8 and UTF-16 conversions between the
// page and the control's operations. Built for every target, natively too
// (sanitizers, fuzzing); npdovrin.dll is the Windows glue around it.
#ifndef PLUGINS_DOVRIN_DOVRIN_RULES_H
#define PLUGINS_DOVRIN_DOVRIN_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "plugins/framework/npapi.h"

namespace dovrin {

// The result codes the plug-in raises itself; the operations' own codes
// pass through unchanged.
enum Code : int32_t {
    kCodeOk = 0,
    kCodeNoSerial = 3,
    kCodeNoNames = 4,
    kCodeBadArgument = 7,
    kCodeNoControl = 8,
    kCodeUnknownMethod = 9,
};

// Buffers handed to the operations: names in UTF-16 units, the serial in
// bytes, terminators included.
constexpr size_t kNameUnits = 1280;
constexpr size_t kSerialBytes = 64;

// How a method reaches its operation and what the page gets back.
enum class Shape : uint8_t {
    kIntOut,    // the operation's int out value on success (Int32)
    kIntCode,   // the code itself, also on failure (Int32 0 on success)
    kNames,     // the operation's name list (String)
    kSerial,    // the serial operation's text (String)
};

enum class Arg : uint8_t { kNone, kName, kNumber };

struct MethodSpec {
    const char* name;
    int32_t method;     // 1..13
    int32_t operation;  // the control's operation index, 1..10
    uint32_t argCount;  // 0, 1 or 2
    Arg args[2];
    Shape shape;
    int32_t sources;    // serial sources (the serial methods only)
};

// The method of that exact UTF-8 name (length bytes, no terminator
// needed), null when the name is none of the thirteen.
const MethodSpec* FindMethod(const char* name, size_t length);
// The method numbered 1..13, null otherwise.
const MethodSpec* MethodByNumber(int32_t method);

// A number argument: Int32 as it is, Double truncated toward zero, a
// String of exactly one decimal digit its value. Anything else, a value
// below zero, a Double outside the int32 range or not a number: 7.
int32_t ReadNumber(const NPVariant& arg, int32_t* value);

// A name argument: a String of well-formed UTF-8 without a zero byte,
// converted into out (capacity units, terminator included). An empty,
// malformed or too long text, or any other type: 7; nothing is written
// then.
int32_t ReadName(const NPVariant& arg, char16_t* out, size_t capacity);

// The page's arguments of one method, read in order.
struct Arguments {
    char16_t name[kNameUnits];
    int32_t numbers[2];
    uint32_t numberCount;
};

// 0 when argCount and every argument fit spec, else 7.
int32_t ReadArguments(const MethodSpec& spec, const NPVariant* args, uint32_t argCount, Arguments* out);

// Bounded conversions. Each measures its input first and writes only when
// the whole result and its terminator fit in capacity; *length gets the
// result's length without the terminator (also for a size query: out null,
// capacity 0). Malformed input (bad UTF-8 sequences, overlong forms,
// surrogates encoded in UTF-8, values above U+10FFFF; unpaired UTF-16
// surrogates) gives kUtfMalformed, a result that does not fit
// kUtfTooLong; nothing is written in either case.
enum UtfResult { kUtfOk, kUtfMalformed, kUtfTooLong };
UtfResult Utf8ToUtf16(const char* text, size_t length, char16_t* out, size_t capacity, size_t* outLength);
UtfResult Utf16ToUtf8(const char16_t* text, size_t length, char* out, size_t capacity, size_t* outLength);

// What a name operation left in its buffer of units (kNameUnits): the
// length of its text up to the terminator, as the UTF-8 result will be.
// 0 and *utf8Length for a text; 4 for an empty one; 7 when no terminator
// lies within units or the text is not well-formed UTF-16.
int32_t MeasureNames(const char16_t* names, size_t units, size_t* utf8Length);
// What the serial operation left in its byte buffer (kSerialBytes): read
// as UTF-8 text up to its terminator (a serial of ASCII characters is
// its own UTF-8). 0 and *length; 3 for an empty one; 7 without a
// terminator within bytes or for malformed UTF-8.
int32_t MeasureSerial(const char* serial, size_t bytes, size_t* length);

// The decimal text of a code as the exception carries it ("%d").
void CodeText(int32_t code, char (&text)[16]);

}  // namespace dovrin

#endif
