// The update description's parse: the document read by the launcher's XML
// reader, every element checked in the order the bank's server writes
// them, and the record filled only when all of it holds.
#include "tools/launcher/update_config.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/launcher/launcher_system.h"
#include "tools/launcher/xml_document.h"

const uint32_t kDefaultDescriptionKey[5] = {0x6d2f8a41, 0xc03b97e5, 0x1e54d2a8, 0xf7906c3b, 0x428ab15d};

namespace {

// The longest installer URL the record holds.
const size_t kMaxUrlLength = sizeof(UpgradeConfig::url) - 1;
// The digests' length in hexadecimal characters.
const size_t kHexDigestLength = 40;
// The largest description read: the bank's is a few hundred bytes, and a
// larger one would be held in memory whole before any of it is checked.
const size_t kMaxDescriptionBytes = 1024 * 1024;

// Exactly kHexDigestLength hexadecimal digits (either case): a value that
// holds anything else (a zero byte included) is a bad description, not a
// digest that later fails to match.
bool IsHexDigest(const std::string& text) {
    if (text.size() != kHexDigestLength) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

int FormatError(const char* text) {
    LauncherDebugText(text);
    return kConfigFormat;
}

void DeleteDescriptionFile(const char* file) {
#ifdef _WIN32
    DeleteFileA(file);
#else
    remove(file);
#endif
}

}  // namespace

bool ParseDecimalVersion(const char* text, int* value) {
    if (value == nullptr) {
        return false;
    }
    *value = -1;
    if (text == nullptr) {
        return false;
    }
    const size_t length = strlen(text);
    if (length < 1 || length > 10) {
        return false;
    }
    // Ten digits can exceed 32 bits: the value is kept modulo 2^32, as the
    // launcher compares versions as unsigned 32-bit numbers.
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10u + static_cast<uint32_t>(text[i] - '0');
    }
    *value = static_cast<int>(v);
    return true;
}

int ParseUpgradeConfig(const char* file, UpgradeConfig* config, char* driverText) {
    if (file == nullptr || config == nullptr || driverText == nullptr) {
        LauncherDebugText("参数错误\r\n");
        return kConfigBadArguments;
    }
    CXmlDocument doc;
    const bool loaded = doc.LoadFile(file, kMaxDescriptionBytes);
    // The description is not kept, whatever it held.
    DeleteDescriptionFile(file);
    if (!loaded) {
        LauncherDebugText("加载xml配置文件失败\r\n");
        return kConfigNotLoaded;
    }

    // <Config> at the top level, <Driver> inside it.
    doc.ResetPos();
    if (!doc.FindElement("Config")) {
        return FormatError("找不到根节点 <Config>\r\n");
    }
    doc.EnterElement();
    if (!doc.FindElement("Driver")) {
        return FormatError("找不到节点 <Driver>\r\n");
    }
    // The signed text: Driver's inner text byte for byte.
    const std::string driver = doc.ElementInnerText();
    if (driver.size() >= kDriverTextSize) {
        return FormatError("节点 <Driver> 内容过长\r\n");
    }
    // A zero byte would end the signed text early and leave the rest of the
    // element outside the signature.
    if (driver.find('\0') != std::string::npos) {
        return FormatError("xml配置文件不符合规范\r\n");
    }
    const std::string enable = doc.AttributeValue("enable");
    uint8_t enabled;
    if (enable == "true") {
        enabled = 1;
    } else if (enable == "false") {
        enabled = 0;
    } else {
        return FormatError("xml配置文件不符合规范\r\n");
    }

    // <Latest> inside Driver with ver, url and hash in this order.
    doc.EnterElement();
    if (!doc.FindElement("Latest")) {
        return FormatError("找不到节点 <Latest>\r\n");
    }
    if (!doc.FindChildElement("ver")) {
        return FormatError("找不到节点 <ver>\r\n");
    }
    const std::string ver = doc.ChildElementText();
    if (ver.empty() || ver.size() > 10) {
        return FormatError("版本号格式不正确\r\n");
    }
    int latest = -1;
    if (!ParseDecimalVersion(ver.c_str(), &latest)) {
        return FormatError("版本号内容不正确\r\n");
    }
    if (!doc.FindChildElement("url")) {
        return FormatError("找不到节点 <url>\r\n");
    }
    const std::string url = doc.ChildElementText();
    if (url.empty()) {
        return FormatError("url为空\r\n");
    }
    if (url.size() > kMaxUrlLength) {
        return FormatError("url过长\r\n");
    }
    if (!doc.FindChildElement("hash")) {
        return FormatError("找不到节点 <hash>\r\n");
    }
    const std::string hash = doc.ChildElementText();
    if (hash.size() != kHexDigestLength) {
        return FormatError("hash值长度不正确\r\n");
    }
    if (!IsHexDigest(hash)) {
        return FormatError("xml配置文件不符合规范\r\n");
    }

    // <signature> after Driver, at Driver's level.
    doc.LeaveElement();
    if (!doc.FindElement("signature")) {
        return FormatError("找不到节点 <signature>\r\n");
    }
    const std::string signature = doc.ElementText();
    if (signature.size() != kHexDigestLength) {
        return FormatError("签名值长度不正确\r\n");
    }
    if (!IsHexDigest(signature)) {
        return FormatError("xml配置文件不符合规范\r\n");
    }

    memcpy(driverText, driver.c_str(), driver.size() + 1);
    config->enabled = enabled;
    memcpy(config->hash, hash.c_str(), hash.size() + 1);
    memcpy(config->url, url.c_str(), url.size() + 1);
    memcpy(config->signature, signature.c_str(), signature.size() + 1);
    config->installed_version = static_cast<int32_t>(ReadInstalledVersion());
    config->latest_version = latest;
    return 0;
}
