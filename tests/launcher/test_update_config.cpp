// The update description's parse as a table of documents (natively with the
// sanitizers, and under Windows where the reader steps multi-byte
// characters): each error with its code and debug text, the record filled
// only when everything holds, the file deleted in every case; and the
// signature's check over the inner text the parse keeps, with signatures
// made by OpenSSL's SHA-1 with the chaining words replaced.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA_CTX carries the replaced chaining words

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/launcher/keyed_sha1_oracle.h"
#include "tests/launcher/launcher_test_files.h"
#include "tools/launcher/launcher_system.h"
#include "tools/launcher/update_config.h"

namespace {

std::vector<std::string> g_texts;
void Capture(const char* text) { g_texts.push_back(text); }

const char kHash[] = "0123456789ABCDEF0123456789abcdef01234567";
const char kUrl[] = "https://dl.bank.test/setup/QEV_Setup.exe";
const char kDriverStart[] = "<Driver enable=\"true\">";

// A description as the bank's server writes it; SIG stands for the
// signature.
const std::string kDocument = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                              "<Config>\r\n"
                              "\t<Driver enable=\"true\">\r\n"
                              "\t\t<Latest>\r\n"
                              "\t\t\t<ver>5101</ver>\r\n"
                              "\t\t\t<url>" +
                              kUrl +
                              "</url>\r\n"
                              "\t\t\t<hash>" +
                              kHash +
                              "</hash>\r\n"
                              "\t\t</Latest>\r\n"
                              "\t</Driver>\r\n"
                              "\t<signature>SIG</signature>\r\n"
                              "</Config>\r\n";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    return at == std::string::npos ? "(" + from + " not in the document)" : s.replace(at, from.size(), to);
}

// Driver's inner text as the test cuts it from the document.
std::string DriverInner(const std::string& doc) {
    const size_t start = doc.find('>', doc.find("<Driver")) + 1;
    return doc.substr(start, doc.find("</Driver>") - start);
}

// The document with SIG replaced by the keyed digest of its Driver.
std::string Signed(const std::string& doc) { return Replace(doc, "SIG", keyed_oracle::KeyedSha1Hex(DriverInner(doc))); }

struct Outcome {
    int code = 1;
    std::string text;  // the debug texts, joined
    UpgradeConfig config;
    std::string driver;
    bool deleted = false;
};

// Writes the document to a file of its own and parses it.
Outcome Parse(const std::string& doc) {
    Outcome out;
    const std::string path = launcher_test::UniquePath(".xml");
    if (!launcher_test::WriteBytes(path, doc)) {
        ADD_FAILURE() << "cannot write " << path;
        return out;
    }
    memset(&out.config, 0xA5, sizeof(out.config));
    std::vector<char> driver(kDriverTextSize, '\x5A');
    g_texts.clear();
    SetDebugTextSink(Capture);
    out.code = ParseUpgradeConfig(path.c_str(), &out.config, driver.data());
    SetDebugTextSink(nullptr);
    for (const std::string& t : g_texts) {
        out.text += t;
    }
    out.driver.assign(driver.data(), strnlen(driver.data(), driver.size()));
    out.deleted = !launcher_test::Exists(path);
    remove(path.c_str());
    return out;
}

bool Untouched(const UpgradeConfig& config) {
    UpgradeConfig pattern;
    memset(&pattern, 0xA5, sizeof(pattern));
    return memcmp(&config, &pattern, sizeof(pattern)) == 0;
}

TEST(UpdateDescription, ValidDocumentFillsTheRecord) {
    const std::string doc = Signed(kDocument);
    const Outcome out = Parse(doc);
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(out.deleted);
    EXPECT_EQ(out.config.enabled, 1);
    EXPECT_EQ(out.config.latest_version, 5101);
    EXPECT_EQ(out.config.installed_version, static_cast<int32_t>(ReadInstalledVersion()));
    EXPECT_STREQ(out.config.url, kUrl);
    EXPECT_STREQ(out.config.hash, kHash);
    EXPECT_EQ(out.config.signature, keyed_oracle::KeyedSha1Hex(DriverInner(doc)));
    // Driver's inner text byte for byte: tabs, line ends and markup.
    EXPECT_EQ(out.driver, DriverInner(doc));
    EXPECT_EQ(out.driver.substr(0, 4), "\r\n\t\t");
}

TEST(UpdateDescription, TableOfDocuments) {
    const std::string sig = keyed_oracle::KeyedSha1Hex(DriverInner(kDocument));
    const std::string doc = Replace(kDocument, "SIG", sig);
    const std::string latest = "<Latest>";
    const std::string url_1024 = "https://dl.bank.test/" + std::string(1024 - 21, 'u');
    // Driver's inner text padded with blanks after Latest to a given size.
    const size_t inner = DriverInner(doc).size();
    auto driver_of = [&](size_t n) {
        return Replace(doc, "\t</Driver>", std::string(n - inner + 1, ' ') + "</Driver>");
    };
    // The whole document padded with blanks after the root to a given size.
    auto padded_to = [&](size_t n) {
        return Replace(doc, "</Config>\r\n", "</Config>" + std::string(n - doc.size() + 2, ' '));
    };
    const int kFormat = kConfigFormat;
    const struct {
        const char* label;
        std::string doc;
        int code;
        const char* text;  // the debug text (UTF-8)
    } rows[] = {
        {"enable false", Replace(doc, "\"true\"", "\"false\""), 0, ""},
        {"enable in capitals", Replace(doc, "\"true\"", "\"TRUE\""), kFormat, "xml配置文件不符合规范\r\n"},
        {"enable missing", Replace(doc, " enable=\"true\"", ""), kFormat, "xml配置文件不符合规范\r\n"},
        {"version with leading zeros", Replace(doc, ">5101<", ">0005101<"), 0, ""},
        {"version of ten digits", Replace(doc, ">5101<", ">4294967295<"), 0, ""},
        {"version with a letter", Replace(doc, ">5101<", ">51a1<"), kFormat, "版本号内容不正确\r\n"},
        {"version of eleven digits", Replace(doc, ">5101<", ">00000005101<"), kFormat, "版本号格式不正确\r\n"},
        {"version empty", Replace(doc, "<ver>5101</ver>", "<ver></ver>"), kFormat, "版本号格式不正确\r\n"},
        {"hash of 39", Replace(doc, kHash, std::string(kHash).substr(1)), kFormat, "hash值长度不正确\r\n"},
        {"hash of 41", Replace(doc, kHash, std::string(kHash) + "0"), kFormat, "hash值长度不正确\r\n"},
        // Forty characters, but not forty hexadecimal digits.
        {"hash with a G", Replace(doc, kHash, "G" + std::string(kHash).substr(1)), kFormat,
         "xml配置文件不符合规范\r\n"},
        {"signature with a blank", Replace(doc, sig, " " + sig.substr(1)), kFormat, "xml配置文件不符合规范\r\n"},
        {"signature with a zero byte", Replace(doc, sig, sig.substr(0, 39) + std::string(1, '\0')), kFormat,
         "xml配置文件不符合规范\r\n"},
        {"url empty", Replace(doc, kUrl, ""), kFormat, "url为空\r\n"},
        {"url of 1024", Replace(doc, kUrl, url_1024), 0, ""},
        {"url of 1025", Replace(doc, kUrl, url_1024 + "u"), kFormat, "url过长\r\n"},
        {"Driver of 4095", driver_of(4095), 0, ""},
        {"Driver of 4096", driver_of(4096), kFormat, "节点 <Driver> 内容过长\r\n"},
        {"zero byte in Driver", Replace(doc, "</Latest>", std::string("</Latest>\0", 10)), kFormat,
         "xml配置文件不符合规范\r\n"},
        {"signature of 39", Replace(doc, sig, sig.substr(1)), kFormat, "签名值长度不正确\r\n"},
        {"signature before Driver",
         Replace(Replace(doc, "\t<signature>" + sig + "</signature>\r\n", ""), "<Config>\r\n",
                 "<Config>\r\n\t<signature>" + sig + "</signature>\r\n"),
         kFormat, "找不到节点 <signature>\r\n"},
        {"signature missing", Replace(doc, "<signature>" + sig + "</signature>", ""), kFormat,
         "找不到节点 <signature>\r\n"},
        {"signature inside Driver", Replace(Replace(doc, "<signature>" + sig + "</signature>", ""), "</Latest>",
                                            "</Latest><signature>" + sig + "</signature>"),
         kFormat, "找不到节点 <signature>\r\n"},
        {"root of another name", Replace(Replace(doc, "<Config>", "<Conf>"), "</Config>", "</Conf>"), kFormat,
         "找不到根节点 <Config>\r\n"},
        {"root name in another case", Replace(Replace(doc, "<Config>", "<config>"), "</Config>", "</config>"),
         kFormat, "找不到根节点 <Config>\r\n"},
        {"Driver missing", Replace(Replace(doc, kDriverStart, "<Drive enable=\"true\">"), "</Driver>", "</Drive>"),
         kFormat, "找不到节点 <Driver>\r\n"},
        {"Latest missing", Replace(Replace(doc, latest, "<Last>"), "</Latest>", "</Last>"), kFormat,
         "找不到节点 <Latest>\r\n"},
        {"ver missing", Replace(doc, "<ver>5101</ver>", ""), kFormat, "找不到节点 <ver>\r\n"},
        {"url missing", Replace(doc, std::string("<url>") + kUrl + "</url>", ""), kFormat, "找不到节点 <url>\r\n"},
        {"hash missing", Replace(doc, std::string("<hash>") + kHash + "</hash>", ""), kFormat,
         "找不到节点 <hash>\r\n"},
        // ver, url and hash are looked for in this order.
        {"url before ver",
         Replace(Replace(doc, "\t\t\t<ver>5101</ver>\r\n", ""), "</url>\r\n", "</url>\r\n\t\t\t<ver>5101</ver>\r\n"),
         kFormat, "找不到节点 <url>\r\n"},
        {"not well formed", Replace(doc, "</Latest>", ""), kConfigNotLoaded, "加载xml配置文件失败\r\n"},
        {"empty file", "", kConfigNotLoaded, "加载xml配置文件失败\r\n"},
        // Well formed and signed, but more than 1 MiB: not loaded at all;
        // 1 MiB itself is taken.
        {"description of 1 MiB", padded_to(1048576), 0, ""},
        {"description above 1 MiB", padded_to(1048577), kConfigNotLoaded, "加载xml配置文件失败\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome out = Parse(row.doc);
        EXPECT_EQ(out.code, row.code);
        EXPECT_EQ(out.text, row.text);
        EXPECT_TRUE(out.deleted);
        if (row.code != 0) {
            EXPECT_TRUE(Untouched(out.config));
        } else {
            EXPECT_EQ(out.driver, DriverInner(row.doc));
        }
    }
}

TEST(UpdateDescription, ValuesTakenAsWritten) {
    const std::string doc = Replace(kDocument, "SIG", std::string(40, 'F'));
    Outcome out = Parse(Replace(doc, ">5101<", ">0005101<"));
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(out.config.latest_version, 5101);
    out = Parse(Replace(doc, ">5101<", ">4294967295<"));
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(static_cast<uint32_t>(out.config.latest_version), 4294967295u);
    out = Parse(Replace(doc, "\"true\"", "\"false\""));
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_EQ(out.config.enabled, 0);
    // Entities in the URL are decoded; bytes above 0x7F pass unchanged.
    out = Parse(Replace(doc, kUrl, "https://dl.bank.test/a?x=1&amp;y=\xD5\xFB"));
    ASSERT_EQ(out.code, 0) << out.text;
    EXPECT_STREQ(out.config.url, "https://dl.bank.test/a?x=1&y=\xD5\xFB");
}

TEST(UpdateDescription, MissingFileOrArguments) {
    UpgradeConfig config;
    char driver[kDriverTextSize];
    const std::string path = launcher_test::UniquePath(".xml");
    g_texts.clear();
    SetDebugTextSink(Capture);
    EXPECT_EQ(ParseUpgradeConfig(path.c_str(), &config, driver), kConfigNotLoaded);
    EXPECT_EQ(ParseUpgradeConfig(nullptr, &config, driver), kConfigBadArguments);
    EXPECT_EQ(ParseUpgradeConfig(path.c_str(), nullptr, driver), kConfigBadArguments);
    EXPECT_EQ(ParseUpgradeConfig(path.c_str(), &config, nullptr), kConfigBadArguments);
    SetDebugTextSink(nullptr);
    EXPECT_EQ(g_texts, (std::vector<std::string>{"加载xml配置文件失败\r\n", "参数错误\r\n", "参数错误\r\n",
                                                 "参数错误\r\n"}));
}

// The fetch compares the computed signature with the description's
// exactly: the check over what the parse keeps.
TEST(UpdateDescription, SignatureOverTheKeptInnerText) {
    const std::string doc = Signed(kDocument);
    Outcome out = Parse(doc);
    ASSERT_EQ(out.code, 0);
    char computed[41];
    ASSERT_TRUE(KeyedSha1Hex(out.driver.c_str(), computed));
    EXPECT_STREQ(computed, out.config.signature);

    // The same signature in lower case is another text.
    std::string lower = out.config.signature;
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    out = Parse(Replace(doc, out.config.signature, lower));
    ASSERT_EQ(out.code, 0);
    ASSERT_TRUE(KeyedSha1Hex(out.driver.c_str(), computed));
    EXPECT_STRCASEEQ(computed, out.config.signature);
    EXPECT_STRNE(computed, out.config.signature);

    // Driver re-indented (spaces for tabs) keeps every value and breaks the
    // signature.
    std::string reindented = doc;
    for (size_t at = reindented.find("\t\t"); at != std::string::npos; at = reindented.find("\t\t")) {
        reindented.replace(at, 2, "    ");
    }
    out = Parse(reindented);
    ASSERT_EQ(out.code, 0);
    EXPECT_STREQ(out.config.url, kUrl);
    ASSERT_TRUE(KeyedSha1Hex(out.driver.c_str(), computed));
    EXPECT_STRNE(computed, out.config.signature);

    // A deployment's own words do not verify the built-in signature.
    const uint32_t other[5] = {1, 2, 3, 4, 5};
    out = Parse(doc);
    ASSERT_TRUE(KeyedSha1Hex(out.driver.c_str(), computed, other));
    EXPECT_STRNE(computed, out.config.signature);
    EXPECT_EQ(computed, keyed_oracle::KeyedSha1Hex(out.driver, other));
}

TEST(UpdateDescription, DecimalVersion) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } rows[] = {
        {"0", true, 0},         {"0005101", true, 5101}, {"2147483647", true, 2147483647},
        {"", false, -1},        {"12345678901", false, -1}, {"51a1", false, -1},
        {"-5", false, -1},      {" 5", false, -1},       {"+5", false, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        int value = 12345;
        EXPECT_EQ(ParseDecimalVersion(row.text, &value), row.ok);
        EXPECT_EQ(value, row.value);
    }
    int value = 12345;
    EXPECT_FALSE(ParseDecimalVersion(nullptr, &value));
    EXPECT_EQ(value, -1);
}

}  // namespace
