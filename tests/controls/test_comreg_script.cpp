// The COM server kit's registry script reader: the controls' own scripts
// read as the keys they must write, and a table of texts the reader must
// refuse with a reason (natively, under the sanitizers).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "controls/comreg/registry_script.h"

namespace {

using comreg::KeyRemoval;
using comreg::ParseRegistryScript;
using comreg::RegistryScript;
using comreg::ScriptKey;
using comreg::ScriptRoot;

// The only variable a script may name: %MODULE% expands to this path, the controls' test expects
// it as InprocServer32's default, and a name outside this map, such as %UNKNOWN%, is refused.
const std::map<std::string, std::u16string> kVariables = {{"MODULE", u"C:\\Program Files\\x\\Velmo.dll"}};

// Reads the file whole and in binary from under II_SOURCE_DIR, so the parser sees the checked-in
// bytes with no newline translation; a file that cannot be opened gives empty text.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(II_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Linear search by exact name among one level of keys; the first match wins, and nullptr means the
// name is absent.
const ScriptKey* Find(const std::vector<ScriptKey>& keys, const std::u16string& name) {
    for (const ScriptKey& key : keys) {
        if (key.name == name) {
            return &key;
        }
    }
    return nullptr;
}

// Both controls' scripts: the two ProgIDs with CLSID (and CurVer on the
// version-independent one), and under a NoRemove CLSID the class's key,
// force-removed, with the module path and its threading model.
TEST(RegistryScript, TheControlsScriptsWriteTheirClassAndProgIds) {
    // One row per control: its version-independent ProgID (the versioned one is this plus ".1"),
    // class id, description text and type library id.
    struct Case {
        const char* file;
        std::u16string progId;
        std::u16string clsid;
        std::u16string description;
        std::u16string libid;
    } cases[] = {
        {"controls/tessom/delete_certificate.rgs", u"DeleteCertificate.DeleteCertificateCtrl",
         u"{4DFE61E2-66D2-44DE-A357-67F82715B73D}", u"DeleteCertificateCtrl Class",
         u"{3B199911-1755-4D0F-AFF8-751640C4323E}"},
        {"controls/ambrel/ambrel.rgs", u"Ambrel.AmbrelCtrl", u"{7D2F5EB6-3C70-48B3-BD70-111B23E80833}",
         u"AmbrelCtrl Class", u"{B5E2EF52-2722-48D4-A40A-405285332A3F}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RegistryScript script;
        std::string error;
        // The real script is parsed with kVariables; a failed parse stops this case and prints the
        // parser's reason.
        ASSERT_TRUE(ParseRegistryScript(ReadSource(c.file), kVariables, &script, &error)) << error;
        ASSERT_EQ(script.roots.size(), 1u);
        EXPECT_EQ(script.roots[0].root, ScriptRoot::kClassesRoot);
        const std::vector<ScriptKey>& top = script.roots[0].keys;
        // Exactly the versioned ProgID, the version-independent ProgID and CLSID at the top, so
        // the script writes no other top-level key.
        ASSERT_EQ(top.size(), 3u);

        const ScriptKey* versioned = Find(top, c.progId + u".1");
        const ScriptKey* independent = Find(top, c.progId);
        ASSERT_TRUE(versioned && independent);
        for (const ScriptKey* progId : {versioned, independent}) {
            EXPECT_EQ(progId->removal, KeyRemoval::kNormal);
            EXPECT_EQ(progId->defaultText, c.description);
            const ScriptKey* clsid = Find(progId->subkeys, u"CLSID");
            ASSERT_TRUE(clsid);
            EXPECT_EQ(clsid->defaultText, c.clsid);
        }
        // The versioned ProgID holds only CLSID, while the independent one adds CurVer, e.g.
        // "Ambrel.AmbrelCtrl" pointing at "Ambrel.AmbrelCtrl.1".
        EXPECT_EQ(versioned->subkeys.size(), 1u);
        ASSERT_EQ(independent->subkeys.size(), 2u);
        EXPECT_EQ(Find(independent->subkeys, u"CurVer")->defaultText, c.progId + u".1");

        const ScriptKey* clsidRoot = Find(top, u"CLSID");
        ASSERT_TRUE(clsidRoot);
        // CLSID is shared by every class, so it must be marked NoRemove and carry no default of
        // its own; only the class's key beneath it is marked ForceRemove.
        EXPECT_EQ(clsidRoot->removal, KeyRemoval::kNoRemove);
        EXPECT_FALSE(clsidRoot->hasDefault);
        ASSERT_EQ(clsidRoot->subkeys.size(), 1u);
        const ScriptKey& cls = clsidRoot->subkeys[0];
        EXPECT_EQ(cls.name, c.clsid);
        EXPECT_EQ(cls.removal, KeyRemoval::kForceRemove);
        EXPECT_EQ(cls.defaultText, c.description);
        EXPECT_EQ(Find(cls.subkeys, u"ProgID")->defaultText, c.progId + u".1");
        EXPECT_EQ(Find(cls.subkeys, u"VersionIndependentProgID")->defaultText, c.progId);
        EXPECT_EQ(Find(cls.subkeys, u"TypeLib")->defaultText, c.libid);
        const ScriptKey* programmable = Find(cls.subkeys, u"Programmable");
        ASSERT_TRUE(programmable);
        EXPECT_FALSE(programmable->hasDefault);
        const ScriptKey* server = Find(cls.subkeys, u"InprocServer32");
        ASSERT_TRUE(server);
        EXPECT_EQ(server->defaultText, kVariables.at("MODULE"));
        ASSERT_EQ(server->values.size(), 1u);
        EXPECT_EQ(server->values[0].name, u"ThreadingModel");
        EXPECT_EQ(server->values[0].text, u"Apartment");
        // Counted last, after each expected subkey was found: ProgID, VersionIndependentProgID,
        // TypeLib, Programmable and InprocServer32 are all there is.
        EXPECT_EQ(cls.subkeys.size(), 5u);
    }
}

TEST(RegistryScript, ReadsTheNotationsFinerPoints) {
    RegistryScript script;
    std::string error;
    // One text covering the notation's corners: a quoted name with spaces, '' for a quote, %% for
    // a percent sign, %MODULE% expanded, d values in hex and in quoted decimal, an empty string
    // value, an empty NoRemove key, the short root HKCU and a bare key with no default.
    ASSERT_TRUE(ParseRegistryScript("HKEY_LOCAL_MACHINE {\n"
                                    "  'Key With Space' = s 'it''s 100%% %MODULE%'\n"
                                    "  {\n"
                                    "    val Count = d 0x1F\n"
                                    "    val Plain = d '42'\n"
                                    "    val Name = s ''\n"
                                    "    NoRemove Empty { }\n"
                                    "  }\n"
                                    "}\n"
                                    "HKCU { Single }",
                                    kVariables, &script, &error))
        << error;
    ASSERT_EQ(script.roots.size(), 2u);
    EXPECT_EQ(script.roots[0].root, ScriptRoot::kLocalMachine);
    EXPECT_EQ(script.roots[1].root, ScriptRoot::kCurrentUser);
    const ScriptKey& key = script.roots[0].keys.at(0);
    EXPECT_EQ(key.name, u"Key With Space");
    // Traced: 'it''s 100%% %MODULE%' gives it's, then 100%, then the module path from kVariables.
    EXPECT_EQ(key.defaultText, u"it's 100% C:\\Program Files\\x\\Velmo.dll");
    ASSERT_EQ(key.values.size(), 3u);
    EXPECT_TRUE(key.values[0].isDword);
    // 0x1F is read as the number 31.
    EXPECT_EQ(key.values[0].dword, 0x1Fu);
    EXPECT_EQ(key.values[1].dword, 42u);
    // An s value keeps isDword false even when its text is empty.
    EXPECT_FALSE(key.values[2].isDword);
    EXPECT_EQ(key.values[2].text, u"");
    ASSERT_EQ(key.subkeys.size(), 1u);
    EXPECT_EQ(key.subkeys[0].removal, KeyRemoval::kNoRemove);
    EXPECT_EQ(script.roots[1].keys.at(0).name, u"Single");
    EXPECT_FALSE(script.roots[1].keys.at(0).hasDefault);
}

// Every refusal names its line, and leaves no half-read script behind.
TEST(RegistryScript, RefusesWhatItCannotWriteSafely) {
    // Each row pairs a text the parser must refuse with a fragment its error must contain.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"HKXX { A }", "root key"},
        {"HKCR { A", "'}' missing"},
        {"HKCR A", "'{' after the root key"},
        {"HKCR { A = s 'open }", "not closed"},
        {"HKCR { A = s '%UNKNOWN%' }", "unknown variable"},
        {"HKCR { A = s '%MODULE }", "closing '%'"},
        {"HKCR { val A = s 'x' }", "directly under the root"},
        {"HKCR { 'A\\B' }", "backslash"},
        {"HKCR { '' }", "empty"},
        {"HKCR { A = d 5 }", "default value must be a string"},
        {"HKCR { A { val N = d 4294967296 } }", "number"},
        {"HKCR { A { val N = d 0x } }", "number"},
        {"HKCR { A { val N = d -1 } }", "number"},
        {"HKCR { A { val N = x 'y' } }", "type"},
        {"HKCR { A = s bare }", "quoted text"},
        {"HKCR { A\xC3\xA9 }", "printable ASCII"},
        {"HKCR { A = s 'tab\there' }", "printable ASCII"},
        {"HKCR { it's }", "quote inside a bare word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RegistryScript script;
        std::string error;
        // The same kVariables as the good scripts, so only the text itself differs.
        EXPECT_FALSE(ParseRegistryScript(c.text, kVariables, &script, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // rfind with position 0 tests a prefix: the error must begin with "line ".
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        // A refused text must leave the output without any root.
        EXPECT_TRUE(script.roots.empty());
    }
}

TEST(RegistryScript, RefusesTextsOverItsLimits) {
    // kMaxScriptDepth + 1 nested keys named K under the root, with every brace closed, so depth
    // alone is over the limit.
    std::string deep = "HKCR {";
    for (int i = 0; i < comreg::kMaxScriptDepth + 1; ++i) {
        deep += " K {";
    }
    for (int i = 0; i < comreg::kMaxScriptDepth + 1; ++i) {
        deep += " }";
    }
    deep += " }";
    RegistryScript script;
    std::string error;
    EXPECT_FALSE(ParseRegistryScript(deep, kVariables, &script, &error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;

    // The quoted value alone is kMaxScriptBytes long, so with the characters around it the whole
    // text is larger than the limit.
    std::string big = "HKCR { A = s '" + std::string(comreg::kMaxScriptBytes, 'x') + "' }";
    EXPECT_FALSE(ParseRegistryScript(big, kVariables, &script, &error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

}  // namespace
