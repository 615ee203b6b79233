// The launcher's XML reader over any bytes (the update description is
// downloaded): the load, then every element reached with the cursor, its
// inner text, character data and an attribute. Every range the reader
// hands out lies inside the text, and the result text starts with the size.
#include <string.h>

#include <string>

#include "tests/fuzz/fuzz_target.h"
#include "tools/launcher/xml_document.h"

namespace {

// Depth-first from the main element over it, its later siblings and
// everything below them, with the cursor's own moves; returns the number
// of elements seen.
size_t Walk(CXmlDocument& doc, size_t textLength, int depth) {
    size_t seen = 0;
    do {
        ++seen;
        size_t offset = 0, length = 0;
        if (!doc.ElementRange(&offset, &length) || offset > textLength || length > textLength - offset) {
            __builtin_trap();
        }
        const std::string inner = doc.ElementInnerText();
        const std::string text = doc.ElementText();
        const std::string value = doc.AttributeValue("enable");
        if (inner.size() > length || text.size() > length || value.size() > length) {
            __builtin_trap();
        }
        if (depth < 64 && doc.FindChildElement()) {
            (void)doc.ChildElementText();
            doc.EnterElement();
            seen += Walk(doc, textLength, depth + 1);
            if (!doc.LeaveElement()) {
                __builtin_trap();
            }
        }
    } while (doc.FindElement());
    return seen;
}

}  // namespace

II_FUZZ_TARGET(launcher_xml) {
    CXmlDocument doc;
    const bool wellFormed = doc.LoadText(reinterpret_cast<const char*>(data), size);
    const std::string sizeText = std::to_string(size) + " bytes";
    if (doc.ResultText().compare(0, sizeText.size(), sizeText) != 0 || wellFormed != doc.IsWellFormed() ||
        wellFormed != doc.ErrorText().empty()) {
        __builtin_trap();
    }
    if (doc.FindElement()) {
        Walk(doc, size, 0);
    }
    doc.ResetPos();
    doc.SetOptions(CXmlDocument::kIgnoreCase);
    if (doc.FindElement("config") && doc.FindChildElement("driver")) {
        doc.EnterElement();
        (void)doc.AttributeValue("ENABLE");
    }
    const std::string decoded = CXmlDocument::DecodeEntities(reinterpret_cast<const char*>(data), size);
    if (decoded.size() > size) {
        __builtin_trap();
    }
    return 0;
}
