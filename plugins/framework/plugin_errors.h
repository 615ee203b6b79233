// The plug-ins' own failure codes: HRESULTs 0xA0070000 | message id
// (severity, the customer bit 0x20000000, facility 7), the id being that
// of the message in the plug-in library's string table. The customer bit
// tells a plug-in code from a system code passed up from Windows.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_ERRORS_H
#define PLUGINS_FRAMEWORK_PLUGIN_ERRORS_H

#include <stdint.h>

#include "plugins/framework/plugin_string_ids.h"

enum : uint32_t {
    kPluginErrorBase = 0xA0070000u,
    kPluginCustomerBit = 0x20000000u,
};

// Message ids of the string tables (ids below 0x1000 are texts of the
// certificate selection dialog, not failures); their values live in
// plugin_string_ids.h, which the string tables' scripts read too.
enum PluginMessageId : uint16_t {
    kMsgSelectDialogName = PLUGIN_MSG_SELECT_DIALOG_NAME,
    kMsgSelectCertificate = PLUGIN_MSG_SELECT_CERTIFICATE,
    kMsgDisplayString = PLUGIN_MSG_DISPLAY_STRING,
    kMsgIssuer = PLUGIN_MSG_ISSUER,
    kMsgSerialNumber = PLUGIN_MSG_SERIAL_NUMBER,
    kMsgValidity = PLUGIN_MSG_VALIDITY,
    kMsgNoCertificateInStore = PLUGIN_MSG_NO_CERTIFICATE_IN_STORE,
    kMsgUserCanceled = PLUGIN_MSG_USER_CANCELED,
    kMsgQueryTypeNotSupported = PLUGIN_MSG_QUERY_TYPE_NOT_SUPPORTED,
    kMsgBase64EncodeFailed = PLUGIN_MSG_BASE64_ENCODE_FAILED,
    kMsgBase64DecodeFailed = PLUGIN_MSG_BASE64_DECODE_FAILED,
    kMsgMaliciousPath = PLUGIN_MSG_MALICIOUS_PATH,
    kMsgEmptyFile = PLUGIN_MSG_EMPTY_FILE,
    kMsgNoKeyUsage = PLUGIN_MSG_NO_KEY_USAGE,
    kMsgNoSubjectKeyId = PLUGIN_MSG_NO_SUBJECT_KEY_ID,
    kMsgChainTimeInvalid = PLUGIN_MSG_CHAIN_TIME_INVALID,
    kMsgCertificateInOfflineCrl = PLUGIN_MSG_CERTIFICATE_IN_OFFLINE_CRL,
    kMsgChainIncomplete = PLUGIN_MSG_CHAIN_INCOMPLETE,
    kMsgChainSignatureInvalid = PLUGIN_MSG_CHAIN_SIGNATURE_INVALID,
    kMsgCertificateNotFound = PLUGIN_MSG_CERTIFICATE_NOT_FOUND,
    kMsgAsn1DecodeFailed = PLUGIN_MSG_ASN1_DECODE_FAILED,
    kMsgPkcs7DecodeFailed = PLUGIN_MSG_PKCS7_DECODE_FAILED,
    kMsgInvalidPrivateKeyInfo = PLUGIN_MSG_INVALID_PRIVATE_KEY_INFO,
    kMsgInvalidPrivateKey = PLUGIN_MSG_INVALID_PRIVATE_KEY,
    kMsgXmlParseFailed = PLUGIN_MSG_XML_PARSE_FAILED,
    kMsgImportEncryptCertFailed = PLUGIN_MSG_IMPORT_ENCRYPT_CERT_FAILED,
    kMsgInvalidKeyDeviceType = PLUGIN_MSG_INVALID_KEY_DEVICE_TYPE,
    kMsgInvalidEncryptType = PLUGIN_MSG_INVALID_ENCRYPT_TYPE,
    kMsgInvalidSessionKeyType = PLUGIN_MSG_INVALID_SESSION_KEY_TYPE,
    kMsgCertificateNotReady = PLUGIN_MSG_CERTIFICATE_NOT_READY,
    kMsgLanguageNotSupported = PLUGIN_MSG_LANGUAGE_NOT_SUPPORTED,
    kMsgSubjectNotUnique = PLUGIN_MSG_SUBJECT_NOT_UNIQUE,
    kMsgInvalidHashAlgorithm = PLUGIN_MSG_INVALID_HASH_ALGORITHM,
    kMsgInvalidCertificateUsage = PLUGIN_MSG_INVALID_CERTIFICATE_USAGE,
    kMsgInvalidSignType = PLUGIN_MSG_INVALID_SIGN_TYPE,
    kMsgInvalidEnvelopeType = PLUGIN_MSG_INVALID_ENVELOPE_TYPE,
    kMsgDeviceInitFailed = PLUGIN_MSG_DEVICE_INIT_FAILED,
    kMsgKeyLengthNotSupported = PLUGIN_MSG_KEY_LENGTH_NOT_SUPPORTED,
    kMsgInvalidKeyAlgorithm = PLUGIN_MSG_INVALID_KEY_ALGORITHM,
};

// The plug-in failure of a message id.
constexpr uint32_t PluginError(uint16_t id) { return kPluginErrorBase | id; }

// True for a plug-in code (the customer bit), also the selection dialog's
// cancel, which carries the customer bit alone.
constexpr bool IsPluginError(uint32_t code) { return (code & kPluginCustomerBit) != 0; }

#endif
