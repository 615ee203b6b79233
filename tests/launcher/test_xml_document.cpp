// The launcher's XML reader natively (code page 936 stepping), under the
// sanitizers: the result and first error texts of well-formed and broken
// documents, the implicit ends, what is skipped before the root, entities,
// inner text against byte offsets found in the document by the test,
// double-byte text passing intact, the update description's navigation,
// and elements and end tags longer than any packed length field could hold.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/launcher/xml_document.h"

namespace {

// Passes the string's own size instead of relying on a terminator, so the byte count in ResultText
// always equals text.size() in the checks below.
bool Load(CXmlDocument& doc, const std::string& text) { return doc.LoadText(text.data(), text.size()); }

// ResultText is the byte count alone on success, and the count, ", " and ErrorText on failure;
// even zero bytes are counted, as "0 bytes".
TEST(XmlDocument, ResultTextCountsBytesAndNamesTheFirstError) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.LoadText("", 0));
    EXPECT_EQ(doc.ResultText(), "0 bytes, Empty document");
    EXPECT_EQ(doc.ErrorText(), "Empty document");
    EXPECT_FALSE(doc.IsWellFormed());

    // The same object is loaded again, and the empty ErrorText after this load shows the earlier
    // error does not carry over.
    EXPECT_TRUE(Load(doc, "<a/>"));
    EXPECT_EQ(doc.ResultText(), "4 bytes");
    EXPECT_EQ(doc.ErrorText(), "");
    EXPECT_TRUE(doc.IsWellFormed());

    // "<a>" takes bytes 0 to 2, so b's start tag begins at offset 3; a's end tag closes b
    // implicitly, yet the document still counts as broken.
    EXPECT_FALSE(Load(doc, "<a><b></a>"));
    EXPECT_EQ(doc.ResultText(), "10 bytes, Element 'b' at offset 3 not ended");
}

// Offsets count bytes from the text's start to the start of the offending construct, e.g. in
// "<a><b><c></a>" the two start tags before c take 6 bytes, so c is at 6, and it alone is named
// although b is unended too.
TEST(XmlDocument, FirstErrorOfBrokenDocuments) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {"<a>", "Element 'a' at offset 0 not ended"},
        {"<a><b><c></a>", "Element 'c' at offset 6 not ended"},
        {"<a><b></a></b>", "Element 'b' at offset 3 not ended"},
        {"<a></b>", "No start tag for end tag 'b' at offset 3"},
        {"<a><b></c></a>", "No start tag for end tag 'c' at offset 6"},
        {"<ab></a>", "No start tag for end tag 'a' at offset 4"},
        {"<a></ab>", "No start tag for end tag 'ab' at offset 3"},
        {"<a><1/></a>", "Incorrect tag name character at offset 3"},
        {"<a>< b/></a>", "Incorrect tag name character at offset 3"},
        {"<a>x<", "Incorrect tag name character at offset 4"},
        {"<a><!-x--></a>", "Incorrect comment tag at offset 3"},
        {"<a><![X[y]]></a>", "Incorrect tag at offset 3"},
        {"<a><!FOO></a>", "Incorrect ! tag at offset 3"},
        {"<a></a", "Element end tag at offset 3 unterminated"},
        {"<a><b c='>'", "Element tag at offset 3 unterminated"},
        {"<a><![CDATA[x</a>", "CDATA Section at offset 3 unterminated"},
        {"<?xml version='1.0'", "Processing instruction at offset 0 unterminated"},
        {"<a><!-- x</a>", "Comment at offset 3 unterminated"},
        {"<!DOCTYPE a [<!ELEMENT a ANY>", "Doctype at offset 0 unterminated"},
        // A declaration outside a DOCTYPE that never ends.
        {"<a><!ELEMENT a ANY</a", "tag at offset 3 unterminated"},
        {"<!ATTLIST a b CDATA", "tag at offset 0 unterminated"},
        {"<a/><!NOTATION n", "tag at offset 4 unterminated"},
        {" \r\n\t", "No root element"},
        {"<!-- only a comment -->", "No root element"},
        {"<a/><b/>", "Root element has sibling"},
        {"<a></a>\n<a></a>", "Root element has sibling"},
    };
    // A fresh document for each row keeps state from leaking between rows, and the expected
    // ResultText is rebuilt from strlen of the row's text.
    for (const auto& row : rows) {
        CXmlDocument doc;
        EXPECT_FALSE(Load(doc, row.text)) << row.text;
        EXPECT_EQ(doc.ErrorText(), row.error) << row.text;
        EXPECT_EQ(doc.ResultText(), std::to_string(strlen(row.text)) + " bytes, " + row.error) << row.text;
    }
}

// In "<a><b>x<c/></a>" b has no end tag; its range runs from "<b>" at 3 to where "</a>" starts at
// 11, a length of 8, and its inner text keeps the child tag "<c/>".
TEST(XmlDocument, ImplicitlyEndedElementEndsWhereItsParentsEndTagStarts) {
    CXmlDocument doc;
    const std::string text = "<a><b>x<c/></a>";
    // Load returns false for the missing end tag, yet the parsed elements stay navigable, so the
    // range checks below can still run.
    EXPECT_FALSE(Load(doc, text));
    ASSERT_TRUE(doc.FindElement("a"));
    ASSERT_TRUE(doc.FindChildElement("b"));
    // Entering b makes the range and inner text below refer to b rather than to its parent a.
    ASSERT_TRUE(doc.EnterElement());
    size_t offset = 0, length = 0;
    ASSERT_TRUE(doc.ElementRange(&offset, &length));
    EXPECT_EQ(offset, text.find("<b>"));
    EXPECT_EQ(offset + length, text.find("</a>"));
    EXPECT_EQ(doc.ElementInnerText(), "x<c/>");
    // Open at the end of the text: up to the end.
    EXPECT_FALSE(Load(doc, "<a>tail"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.ElementInnerText(), "tail");
    EXPECT_EQ(doc.ElementText(), "tail");
}

TEST(XmlDocument, DeclarationCommentInstructionAndDoctypeBeforeTheRootAreSkipped) {
    // Each row puts r after a prolog; the last row hides "]>" in a quoted value, a comment and an
    // instruction inside the internal subset, and the third hides ">" in the system id, so the
    // doctype must end only at its real end.
    const char* rows[] = {
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<!-- made by hand -->\n<?style x=\"1\"?>\n<r>t</r>\n",
        "<!DOCTYPE r>\n<r>t</r>",
        "<!DOCTYPE r SYSTEM \"r>.dtd\">\n<r>t</r>",
        "<!DOCTYPE r [\n <!ELEMENT r (#PCDATA)>\n <!ATTLIST r v CDATA \"]>\">\n <!ENTITY e \"x\">\n"
        " <!-- ]> -->\n <?pi ]>?>\n]>\n<r>t</r>\n<!-- after -->\n",
    };
    for (const char* text : rows) {
        CXmlDocument doc;
        EXPECT_TRUE(Load(doc, text)) << text << "\n" << doc.ResultText();
        ASSERT_TRUE(doc.FindElement("r")) << text;
        EXPECT_EQ(doc.ElementText(), "t");
        // A search with no name after r finds nothing, so the trailing comment and whitespace add
        // no sibling to the root.
        EXPECT_FALSE(doc.FindElement());
    }
}

// Covers named, decimal and hexadecimal references, an unknown name kept verbatim, both quote
// kinds, an unquoted value, an empty one and spaces around "=".
TEST(XmlDocument, AttributeValuesDecodeEntities) {
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc,
                     "<a amp=\"a&amp;b\" dec='&#65;' hex=\"&#x42;\" unknown=\"&foo;x\" five=\"&lt;&gt;&quot;&apos;\""
                     " quoted='say \"hi\"' bare=plain empty=\"\" spaced = \"s\" name=\"n\">&lt;x&gt;</a>"));
    ASSERT_TRUE(doc.FindElement("a"));
    EXPECT_EQ(doc.AttributeValue("amp"), "a&b");
    EXPECT_EQ(doc.AttributeValue("dec"), "A");
    EXPECT_EQ(doc.AttributeValue("hex"), "B");
    EXPECT_EQ(doc.AttributeValue("unknown"), "&foo;x");
    EXPECT_EQ(doc.AttributeValue("five"), "<>\"'");
    EXPECT_EQ(doc.AttributeValue("quoted"), "say \"hi\"");
    EXPECT_EQ(doc.AttributeValue("bare"), "plain");
    EXPECT_EQ(doc.AttributeValue("empty"), "");
    EXPECT_EQ(doc.AttributeValue("spaced"), "s");
    // Attribute names match whole: "nam" does not find "name", while a request ending in "=" still
    // finds it.
    EXPECT_EQ(doc.AttributeValue("nam"), "");
    EXPECT_EQ(doc.AttributeValue("name="), "n");
    EXPECT_EQ(doc.AttributeValue("missing"), "");
    // ElementText decodes the content's references, while ElementInnerText returns the raw bytes
    // between the tags.
    EXPECT_EQ(doc.ElementText(), "<x>");
    EXPECT_EQ(doc.ElementInnerText(), "&lt;x&gt;");
}

// Decimal references decode with up to six digits, leading zeros included; seven digits, zero, a
// missing ";", empty digits, an uppercase "X" and an unmapped code all stay literal, and
// "&amp;amp;" decodes only once.
TEST(XmlDocument, CharacterReferences) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"&#65;&#x61;&#x4A;", "AaJ"},
        {"&#000065;", "A"},          // six digits
        {"&#0000065;", "&#0000065;"},  // seven
        {"&#0;", "&#0;"},
        {"&#65", "&#65"},
        {"&#;&#x;&#X41;", "&#;&#x;&#X41;"},
        {"&#233;", "&#233;"},  // no single character of code page 936
        {"&amp;amp;", "&amp;"},
        {"a&b", "a&b"},
        {"&", "&"},
    };
    for (const auto& row : rows) {
        // DecodeEntities is static and takes a pointer and a length, so it needs no loaded
        // document.
        EXPECT_EQ(CXmlDocument::DecodeEntities(row.in, strlen(row.in)), row.out) << row.in;
    }
}

// Offsets are found in the text with find rather than written out, so the expected values follow
// any edit of the sample.
TEST(XmlDocument, InnerTextIsTheBytesBetweenTheTags) {
    const std::string text =
        "<?xml version=\"1.0\"?>\r\n<Config>\r\n  <Driver enable=\"true\">\r\n    <Latest>"
        "<ver>5101</ver><url>https://h.test/a?b=1&amp;c=2</url><hash>ab</hash></Latest>\r\n"
        "  </Driver>\r\n  <signature>AB12</signature>\r\n  <empty/>\r\n</Config>\r\n";
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, text)) << doc.ResultText();
    ASSERT_TRUE(doc.FindElement("Config"));
    ASSERT_TRUE(doc.FindChildElement("Driver"));
    ASSERT_TRUE(doc.EnterElement());
    const size_t start = text.find("<Driver");
    // Inner text begins one past the ">" of Driver's start tag, after its attribute.
    const size_t innerBegin = text.find('>', start) + 1;
    const size_t innerEnd = text.find("</Driver>");
    size_t offset = 0, length = 0;
    ASSERT_TRUE(doc.ElementRange(&offset, &length));
    EXPECT_EQ(offset, start);
    // The length spans from "<Driver" through the end of "</Driver>", so ElementRange covers both
    // tags.
    EXPECT_EQ(length, innerEnd + strlen("</Driver>") - start);
    EXPECT_EQ(doc.ElementInnerText(), text.substr(innerBegin, innerEnd - innerBegin));
    EXPECT_EQ(doc.ElementText(), "");  // it has child elements
    EXPECT_EQ(doc.AttributeValue("enable"), "true");
    // Leaving returns to Config with Driver as its current child, so the next child search goes on
    // after Driver and reaches empty.
    ASSERT_TRUE(doc.LeaveElement());
    ASSERT_TRUE(doc.FindChildElement("empty"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.ElementInnerText(), "");
    ASSERT_TRUE(doc.ElementRange(&offset, &length));
    EXPECT_EQ(offset, text.find("<empty/>"));
    // An empty-element tag's range is the tag alone, 8 bytes, and its inner text is empty.
    EXPECT_EQ(length, strlen("<empty/>"));
}

// For a, "x " and the decoded "&lt;" give "x < ", the comment and instruction drop out, then "y"
// and the CDATA bytes "<z>&amp;" follow undecoded; b gives "" because it has the child c, although
// "t" follows it.
TEST(XmlDocument, TextOfMixedContentJoinsTextAndCData) {
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, "<r><a>x &lt; <!--c-->y<?p?><![CDATA[<z>&amp;]]></a><b><c/>t</b></r>"));
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.FindChildElement("a"));
    EXPECT_EQ(doc.ChildElementText(), "x < y<z>&amp;");
    ASSERT_TRUE(doc.FindChildElement("b"));
    EXPECT_EQ(doc.ChildElementText(), "");
}

// Walks Config, Driver and Latest with its ver, url and hash, then climbs back to reach signature;
// each Enter and Leave call decides which element the next child search starts from.
TEST(XmlDocument, UpdateDescriptionNavigation) {
    const std::string text =
        "<Config><Driver enable=\"true\"><Latest><ver>0005101</ver><url>https://h.test/s.exe</url>"
        "<hash>0123</hash></Latest></Driver><signature>SIG</signature></Config>";
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, text));
    ASSERT_TRUE(doc.FindElement("Config"));
    EXPECT_FALSE(doc.LeaveElement());  // no parent at the top level
    ASSERT_TRUE(doc.FindChildElement("Driver"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.AttributeValue("enable"), "true");
    ASSERT_TRUE(doc.FindChildElement("Latest"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindChildElement("ver"));
    // The text comes back as stored, leading zeros kept.
    EXPECT_EQ(doc.ChildElementText(), "0005101");
    ASSERT_TRUE(doc.FindChildElement("url"));
    EXPECT_EQ(doc.ChildElementText(), "https://h.test/s.exe");
    ASSERT_TRUE(doc.FindChildElement("hash"));
    EXPECT_EQ(doc.ChildElementText(), "0123");
    EXPECT_FALSE(doc.FindChildElement("ver"));  // only after the current child
    ASSERT_TRUE(doc.LeaveElement());            // back on Driver
    ASSERT_TRUE(doc.LeaveElement());            // back on Config, Driver the child
    ASSERT_TRUE(doc.FindChildElement("signature"));
    EXPECT_EQ(doc.ChildElementText(), "SIG");

    // Among Config's children after Driver: a signature before it is not found.
    const std::string before =
        "<Config><signature>SIG</signature><Driver enable=\"true\"><Latest/></Driver></Config>";
    // Loading again starts navigation at the top; after entering Config, searches go forward from
    // the last found child, so the signature before Driver is missed until ResetPos starts over.
    ASSERT_TRUE(Load(doc, before));
    ASSERT_TRUE(doc.FindElement("Config"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("Driver"));
    EXPECT_FALSE(doc.FindElement("signature"));
    doc.ResetPos();
    ASSERT_TRUE(doc.FindElement("Config"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_TRUE(doc.FindElement("signature"));

    // Without a main element the first child search finds one first.
    ASSERT_TRUE(Load(doc, text));
    ASSERT_TRUE(doc.FindChildElement("Driver"));
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.AttributeValue("enable"), "true");
}

// A requested name matches when it is followed by one of " [=/", so "Driver[1]" and "Driver x"
// find Driver; "Drive" is no prefix match, "Driverx" differs in case from DriverX, and the empty
// name finds nothing.
TEST(XmlDocument, NameMatchingAndIgnoreCase) {
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Config><Driver/><DriverX/></Config>"));
    const struct {
        const char* name;
        bool found;
    } rows[] = {
        {"Driver", true}, {"Driver[1]", true}, {"Driver x", true}, {"Driver=", true}, {"Driver/y", true},
        {"Drive", false}, {"Driverx", false}, {"driver", false},   {"", false},
    };
    for (const auto& row : rows) {
        // Resetting before each row makes each search start from Config's first child instead of
        // after the previous match.
        doc.ResetPos();
        ASSERT_TRUE(doc.FindElement("Config"));
        EXPECT_EQ(doc.FindChildElement(row.name), row.found) << row.name;
    }
    doc.ResetPos();
    EXPECT_FALSE(doc.FindElement("config"));
    // The option applies to the lookups that follow without reloading, so "config" and "DRIVERX"
    // now match.
    doc.SetOptions(CXmlDocument::kIgnoreCase);
    ASSERT_TRUE(doc.FindElement("config"));
    EXPECT_TRUE(doc.FindChildElement("DRIVERX"));
    // End tags still match exactly.
    EXPECT_FALSE(Load(doc, "<a></A>"));
    EXPECT_EQ(doc.ErrorText(), "No start tag for end tag 'A' at offset 3");
}

// The ends 0x81 and 0xFE of the lead range give 2, and the bytes just outside it and ASCII give 1.
TEST(XmlDocument, DoubleByteTextPassesIntact) {
    // Code page 936: the lead byte takes the byte after it, also when that
    // byte is "\" (0x5C), "|" (0x7C) or "]" (0x5D).
    EXPECT_EQ(MbCharLength(reinterpret_cast<const unsigned char*>("\x81\x5C")), 2u);
    EXPECT_EQ(MbCharLength(reinterpret_cast<const unsigned char*>("\xFE\x40")), 2u);
    EXPECT_EQ(MbCharLength(reinterpret_cast<const unsigned char*>("\x80")), 1u);
    EXPECT_EQ(MbCharLength(reinterpret_cast<const unsigned char*>("\xFF")), 1u);
    EXPECT_EQ(MbCharLength(reinterpret_cast<const unsigned char*>("A")), 1u);

    // The sample ends in pairs whose trail bytes are 0x5C and 0x7C, which byte-by-byte stepping
    // would misread; the same bytes are checked in an attribute, in content and through
    // DecodeEntities.
    const std::string chinese = "\xD6\xD0\xCE\xC4\x95\x5C\x81\x7C";
    const std::string text = "<\xB8\xFC\xD0\xC2 t=\"" + chinese + "\">" + chinese + "&amp;<![CDATA[\x81]]>]]></" +
                             "\xB8\xFC\xD0\xC2>";
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, text)) << doc.ResultText();
    ASSERT_TRUE(doc.FindElement("\xB8\xFC\xD0\xC2"));
    EXPECT_EQ(doc.AttributeValue("t"), chinese);
    // The "]" after the lead byte is its trail byte, so the section ends
    // at the second "]]>".
    EXPECT_EQ(doc.ElementText(), chinese + "&\x81]]>");
    // Double-byte text with no "&" comes back from DecodeEntities unchanged.
    EXPECT_EQ(CXmlDocument::DecodeEntities(chinese.data(), chinese.size()), chinese);

    // A lead byte as the text's last byte counts alone.
    const std::string tails[] = {"<a>\x81", "<a>&\x81", "<a x='\x81", "<a/>\x81", "<\x81", "<a>\x81</a>\x81"};
    for (const std::string& tail : tails) {
        doc.LoadText(tail.data(), tail.size());
        doc.ResetPos();
        if (doc.FindElement()) {
            doc.ElementText();
            doc.AttributeValue("x");
        }
    }
    // A trailing lead byte stays as one byte in the decoded result.
    EXPECT_EQ(CXmlDocument::DecodeEntities("a\x81", 2), "a\x81");
}

TEST(XmlDocument, LongElementsAndEndTagsKeepTheirRanges) {
    // Over 4 MiB of content and an end tag of 1100 bytes.
    const std::string content(4 * 1024 * 1024 + 17, 'x');
    // The spaces before ">" are accepted in an end tag, so it still closes long and next stays its
    // sibling.
    const std::string endTag = "</long" + std::string(1094, ' ') + ">";
    const std::string text = "<r><long>" + content + endTag + "<next>n</next></r>";
    CXmlDocument doc;
    ASSERT_TRUE(Load(doc, text)) << doc.ResultText();
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.FindChildElement("long"));
    ASSERT_TRUE(doc.EnterElement());
    size_t offset = 0, length = 0;
    ASSERT_TRUE(doc.ElementRange(&offset, &length));
    // "<r>" takes bytes 0 to 2, so long starts at 3; the expected length is the sum of its start
    // tag, content and endTag.size().
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(length, strlen("<long>") + content.size() + endTag.size());
    EXPECT_EQ(doc.ElementInnerText().size(), content.size());
    EXPECT_EQ(doc.ElementText(), content);
    // Finding next after the long element shows the large range did not cut the later scan short.
    ASSERT_TRUE(doc.FindElement("next"));
    EXPECT_EQ(doc.ElementText(), "n");
}

// Each half of the document is 200000 tags, 1400000 bytes in all, and it must load well formed.
TEST(XmlDocument, DeepNestingAndStrayEndTags) {
    const size_t depth = 200000;
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<a>";
    for (size_t i = 0; i < depth; ++i) text += "</a>";
    CXmlDocument doc;
    EXPECT_TRUE(Load(doc, text));
    // Many open elements and end tags of a name none of them has: each end
    // tag is looked up by its own name, not against every open element.
    std::string stray;
    for (size_t i = 0; i < depth; ++i) stray += "<a=b>";
    for (size_t i = 0; i < depth; ++i) stray += "</b=a>";
    EXPECT_FALSE(Load(doc, stray));
    // Each "<a=b>" is 5 bytes, so the first stray end tag starts at 5 × 200000 = 1000000, the
    // offset in the error.
    EXPECT_EQ(doc.ErrorText(), "No start tag for end tag 'b=a' at offset " + std::to_string(5 * depth));
    // An end tag continuing the open name with one of " =/[]" ends it.
    EXPECT_TRUE(Load(doc, "<a=b><c></c=x></a=b/z>"));
}

// For a missing file, ResultText holds only the C library's text for ENOENT, with no byte count.
TEST(XmlDocument, LoadFileReadsTheBytesOrGivesTheLibraryErrorText) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.LoadFile("/nonexistent/upgrade_dv.xml"));
    EXPECT_EQ(doc.ResultText(), strerror(ENOENT));
    // mkstemp overwrites the XXXXXX in place, so the path must be a writable char array.
    char path[] = "/tmp/xmldocXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The explicit length 9 keeps the zero byte, where a C-string constructor would stop; LoadFile
    // then reports all 9 bytes and the inner text keeps both control bytes.
    const std::string bytes("<r>\x00\x01</r>", 9);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    EXPECT_TRUE(doc.LoadFile(path));
    EXPECT_EQ(doc.ResultText(), "9 bytes");
    ASSERT_TRUE(doc.FindElement("r"));
    EXPECT_EQ(doc.ElementInnerText(), std::string("\x00\x01", 2));
    unlink(path);
}

}  // namespace
