// The launcher's XML reader under Wine: its multi-byte stepping is the C
// library's _mbclen, which under code page 936 takes the same lead bytes as
// the native build's rule; character references become characters of that
// code page; and beside the system's own parser (MSXML's DOM document), a
// corpus of documents: those MSXML loads must load well formed here, the
// broken ones (unclosed, mismatched, two roots, a bad tag character, ...)
// must fail in both.
#include <gtest/gtest.h>

#include <windows.h>
#include <mbctype.h>
#include <msxml2.h>
#include <objbase.h>
#include <oleauto.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/launcher/xml_document.h"

namespace {

// Puts the C library's multi-byte code page back when the test ends.
struct MultiBytePage {
    explicit MultiBytePage(int page) : saved(_getmbcp()) { ok = _setmbcp(page) == 0; }
    ~MultiBytePage() { _setmbcp(saved); }
    int saved;
    bool ok;
};

TEST(XmlDocumentWine, LibraryStepsTheLeadBytesOfTheNativeRule) {
    printf("[ note ] the C library's multi-byte code page at start: %d (ANSI code page %u)\n", _getmbcp(), GetACP());
    MultiBytePage page(936);
    ASSERT_TRUE(page.ok);
    for (int lead = 1; lead < 256; ++lead) {
        const unsigned char pair[3] = {static_cast<unsigned char>(lead), 0x40, 0};
        const size_t expected = (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
        EXPECT_EQ(MbCharLength(pair), expected) << std::hex << lead;
    }
}

TEST(XmlDocumentWine, DoubleByteTextAndReferencesUnderCodePage936) {
    MultiBytePage page(936);
    ASSERT_TRUE(page.ok);
    const std::string chinese = "\xD6\xD0\xCE\xC4\x95\x5C\x81\x7C";
    const std::string text = "<\xB8\xFC\xD0\xC2 t=\"" + chinese + "&#20013;\">" + chinese +
                             "<![CDATA[\x81]]>]]></\xB8\xFC\xD0\xC2>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.LoadText(text.data(), text.size())) << doc.ResultText();
    ASSERT_TRUE(doc.FindElement("\xB8\xFC\xD0\xC2"));
    EXPECT_EQ(doc.AttributeValue("t"), chinese + "\xD6\xD0");
    EXPECT_EQ(doc.ElementText(), chinese + "\x81]]>");
    const char* noCharacter = "&#3585;";  // a Thai letter: none in code page 936
    EXPECT_EQ(CXmlDocument::DecodeEntities(noCharacter, strlen(noCharacter)), noCharacter);
}

TEST(XmlDocumentWine, LoadFileReadsTheBytesOrGivesTheLibraryErrorText) {
    CXmlDocument doc;
    EXPECT_FALSE(doc.LoadFile("C:\\nonexistent\\upgrade_dv.xml"));
    EXPECT_EQ(doc.ResultText(), strerror(ENOENT));
    char dir[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(dir), dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "xml", 0, path), 0u);
    const char bytes[] = "<r>\r\n\x1A</r>";
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes, 1, sizeof(bytes) - 1, f);
    fclose(f);
    EXPECT_TRUE(doc.LoadFile(path));  // binary: CR LF and ^Z stay
    EXPECT_EQ(doc.ResultText(), "10 bytes");
    ASSERT_TRUE(doc.FindElement("r"));
    EXPECT_EQ(doc.ElementInnerText(), "\r\n\x1A");
    DeleteFileA(path);
}

// ---- Beside MSXML ----------------------------------------------------------

const CLSID kDomDocument30 = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
const IID kIidDomDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// MSXML's verdict on an ASCII document: 1 loaded, 0 refused, -1 no parser.
int MsxmlLoads(const std::string& text) {
    IXMLDOMDocument* doc = nullptr;
    if (FAILED(CoCreateInstance(kDomDocument30, nullptr, CLSCTX_INPROC_SERVER, kIidDomDocument,
                                reinterpret_cast<void**>(&doc))) ||
        doc == nullptr) {
        return -1;
    }
    doc->put_async(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    doc->put_validateOnParse(VARIANT_FALSE);
    std::wstring wide(text.begin(), text.end());
    BSTR b = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = doc->loadXML(b, &ok);
    SysFreeString(b);
    doc->Release();
    return SUCCEEDED(hr) && ok == VARIANT_TRUE ? 1 : 0;
}

enum Verdict {
    kWellFormed,  // MSXML loads it: so must the reader
    kBroken,      // neither loads it
    kForgiven,    // MSXML refuses it; the reader is forgiving there (not checked)
};

// ASCII only. Left out, because the two read bytes differently: documents
// declaring a multi-byte encoding (MSXML decodes by the declaration, the
// reader steps by the process's code page), UTF-8 names (under code page 936
// a UTF-8 byte may be taken for a lead byte), UTF-16 and byte order marks.
TEST(XmlDocumentWine, AgreesWithMsxmlOnACorpus) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<d>";
    for (int i = 0; i < 200; ++i) deep += "</d>";
    const struct {
        std::string text;
        Verdict verdict;
    } rows[] = {
        {"<?xml version=\"1.0\"?>\r\n<Config>\r\n  <Driver enable=\"true\">\r\n    <Latest><ver>5101</ver>"
         "<url>https://h.test/s.exe?a=1&amp;b=2</url><hash>0123</hash></Latest>\r\n  </Driver>\r\n"
         "  <signature>AB</signature>\r\n</Config>\r\n",
         kWellFormed},
        {"<a/>", kWellFormed},
        {"<?xml version=\"1.0\"?><!-- c --><?pi x?><!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r v CDATA \"]>\">"
         "<!-- ]> -->]><r v=\"1\"/>",
         kWellFormed},
        {"<r><![CDATA[<not a tag> & ]]]></r>", kWellFormed},
        {"<r a='x&amp;y' b=\"&#65;&#x42;\" c='\"' d=\"'\">&lt;&gt;&quot;&apos;</r>", kWellFormed},
        {"<r>\n  <a>1</a>\n  <a>2</a>\n</r>\n<!-- after -->\n<?after?>\n", kWellFormed},
        {"<ns:r xmlns:ns=\"urn:x\"><ns:a/></ns:r>", kWellFormed},
        {"<_r><r-1.x/><r_2 a = \"1\" /></_r>", kWellFormed},
        {"<r>a > b, c ]] d</r>", kWellFormed},
        {deep, kWellFormed},
        {"", kBroken},
        {"<a>", kBroken},
        {"<a><b></a></b>", kBroken},
        {"<a></b>", kBroken},
        {"<a><b></a>", kBroken},
        {"<a/><b/>", kBroken},
        {"<a><1/></a>", kBroken},
        {"<a>1 < 2</a>", kBroken},
        {"<a><!-- x</a>", kBroken},
        {"<a><![CDATA[x</a>", kBroken},
        {"<!-- only a comment -->", kBroken},
        {"<a x='1></a>", kBroken},
        {"<a></a", kBroken},
        {"<a><!x></a>", kBroken},
        {"<a b></a>", kForgiven},
        {"<a b=1/>", kForgiven},
        {"<a b='1' b='2'/>", kForgiven},
        {"text<a/>", kForgiven},
        {"<a>&undefined;</a>", kForgiven},
    };
    int forgiven = 0;
    for (const auto& row : rows) {
        const int msxml = MsxmlLoads(row.text);
        ASSERT_NE(msxml, -1) << "no DOM document class";
        CXmlDocument doc;
        const bool ours = doc.LoadText(row.text.data(), row.text.size());
        const std::string shown = row.text.substr(0, 80);
        switch (row.verdict) {
            case kWellFormed:
                EXPECT_EQ(msxml, 1) << shown;
                EXPECT_TRUE(ours) << shown << "\n" << doc.ResultText();
                break;
            case kBroken:
                EXPECT_EQ(msxml, 0) << shown;
                EXPECT_FALSE(ours) << shown;
                break;
            case kForgiven:
                EXPECT_EQ(msxml, 0) << shown;
                forgiven += ours ? 1 : 0;
                break;
        }
    }
    printf("[ note ] the reader loads %d of the documents MSXML refuses for their attributes, entities or text\n",
           forgiven);
    CoUninitialize();
}

}  // namespace
