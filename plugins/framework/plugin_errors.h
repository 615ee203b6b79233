// The plug-ins' own failure codes: HRESULTs 0xA0070000 | message id
// (severity, the customer bit 0x20000000, facility 7), the id being that
// of the message in the plug-in library's string table. The customer bit
// tells a plug-in code from a system code passed up from Windows.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_ERRORS_H
#define PLUGINS_FRAMEWORK_PLUGIN_ERRORS_H

#include <stdint.h>

enum : uint32_t {
    kPluginErrorBase = 0xA0070000u,
    kPluginCustomerBit = 0x20000000u,
};

// Message ids of the string tables (ids below 0x1000 are texts of the
// certificate selection dialog, not failures).
enum PluginMessageId : uint16_t {
    kMsgSelectDialogName = 0x0066,
    kMsgSelectCertificate = 0x00CB,
    kMsgDisplayString = 0x00CC,
    kMsgIssuer = 0x00CD,
    kMsgSerialNumber = 0x00CE,
    kMsgValidity = 0x00CF,
    kMsgNoCertificateInStore = 0x1001,
    kMsgUserCanceled = 0x1002,
    kMsgQueryTypeNotSupported = 0x1003,
    kMsgBase64EncodeFailed = 0x1004,
    kMsgBase64DecodeFailed = 0x1005,
    kMsgMaliciousPath = 0x1006,
    kMsgEmptyFile = 0x1007,
    kMsgNoKeyUsage = 0x1020,
    kMsgNoSubjectKeyId = 0x1021,
    kMsgChainTimeInvalid = 0x1031,
    kMsgCertificateInOfflineCrl = 0x1032,
    kMsgChainIncomplete = 0x1033,
    kMsgChainSignatureInvalid = 0x1034,
    kMsgCertificateNotFound = 0x1035,
    kMsgAsn1DecodeFailed = 0x1041,
    kMsgPkcs7DecodeFailed = 0x1042,
    kMsgInvalidPrivateKeyInfo = 0x1400,
    kMsgInvalidPrivateKey = 0x1401,
    kMsgXmlParseFailed = 0x1402,
    kMsgImportEncryptCertFailed = 0x1403,
    kMsgInvalidKeyDeviceType = 0x1404,
    kMsgInvalidEncryptType = 0x1405,
    kMsgInvalidSessionKeyType = 0x1406,
    kMsgCertificateNotReady = 0x2001,
    kMsgLanguageNotSupported = 0x2002,
    kMsgSubjectNotUnique = 0x2003,
    kMsgInvalidHashAlgorithm = 0x2020,
    kMsgInvalidCertificateUsage = 0x2021,
    kMsgInvalidSignType = 0x2022,
    kMsgInvalidEnvelopeType = 0x2023,
    kMsgDeviceInitFailed = 0x2203,
    kMsgKeyLengthNotSupported = 0x2400,
    kMsgInvalidKeyAlgorithm = 0x2401,
};

// The plug-in failure of a message id.
constexpr uint32_t PluginError(uint16_t id) { return kPluginErrorBase | id; }

// True for a plug-in code (the customer bit), also the selection dialog's
// cancel, which carries the customer bit alone.
constexpr bool IsPluginError(uint32_t code) { return (code & kPluginCustomerBit) != 0; }

#endif
