// The launcher's small read-only XML reader: the document's bytes as
// loaded (multi-byte text, no transcoding; characters stepped by the
// multi-byte rules of the ANSI code page), an index of its elements built
// in one pass, and a cursor that finds, enters and leaves elements and
// reads their inner text, character data and attributes.
//
// The reader is forgiving: the first problem found becomes the result text
// with its byte offset, the document is marked ill-formed, and the index
// holds what could be built. Every range it hands out lies inside the text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The length in bytes (1 or 2) of the multi-byte character at p, which
// has at least one byte before the text's end: the C library's _mbclen
// under Windows; natively the rule of code page 936 (a lead byte 0x81 to
// 0xFE takes the byte after it).
size_t MbCharLength(const unsigned char* p);

class CXmlDocument {
public:
    // Name comparison without regard to case (not set by the launcher).
    enum : uint32_t { kIgnoreCase = 0x100 };

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Reads the whole file ("rb") and parses it. An unopenable file sets
    // the result text to the C library's error text; a file of more than
    // maxBytes is not read past that size and loads nothing ("File larger
    // than N bytes"). True when the document is well formed.
    bool LoadFile(const char* path, size_t maxBytes = SIZE_MAX);
    // The same over bytes in memory (the result text counts their length).
    bool LoadText(const char* text, size_t length);
    // Rebuilds the index over the current text; true when well formed.
    bool ParseDocument();
    bool IsWellFormed() const;
    // "<n> bytes", then ", " and the first parse error when there is one.
    const std::string& ResultText() const;
    // The first parse error alone (empty when none).
    const std::string& ErrorText() const;

    void SetOptions(uint32_t options);

    // Cursor moves; a null name matches any element.
    bool FindElement(const char* name = nullptr);
    bool FindChildElement(const char* name = nullptr);
    bool EnterElement();
    bool LeaveElement();
    // Back to the top level, nothing found yet.
    void ResetPos();

    // The raw bytes between the end of the main element's start tag and
    // the start of its end tag (empty for an empty element).
    std::string ElementInnerText() const;
    // The main (child) element's character data, entities decoded.
    std::string ElementText() const;
    std::string ChildElementText() const;
    // The decoded value of the main element's attribute (empty when absent).
    std::string AttributeValue(const char* name) const;
    // The main element's byte offset and length in the text (for tests);
    // false when there is no main element.
    bool ElementRange(size_t* offset, size_t* length) const;

    static std::string DecodeEntities(const char* text, size_t length);

private:
    struct Impl;
    Impl* m_impl;
};
