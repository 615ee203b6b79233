// The tools' one writer and one deleter of certificate registrations in
// the current user's "MY" store, for every key generation and program: a
// registration is a certificate with the key-provider information
// {container, provider, PROV_RSA_FULL, flags 0, no parameters, key spec}
// that leads Windows applications to the private key.
#ifndef TOOLS_COMMON_CERT_REGISTRATION_H
#define TOOLS_COMMON_CERT_REGISTRATION_H

#include <stdint.h>

// The II provider's CryptoAPI name.
#define II_PROVIDER_NAME "Halvoring Pelltor CSP V1 For QEV"

// The largest certificate the tools register or cache (bytes).
enum : uint32_t { kMaxCertificateBytes = 16384 };

// Registers the DER certificate (exactly length bytes: one DER element
// whose encoded length is length) with key spec (1 exchange, 2 signature),
// container and provider names (ANSI code page, at most 260 characters),
// and, when friendly_name is not null, that friendly name; an entry of the
// same certificate is replaced. 0, or: ERROR_INVALID_PARAMETER for a null
// or over-long name, a key spec other than 1 or 2, or a null, empty or
// oversized certificate; CRYPT_E_ASN1_BADTAG when the bytes are not one
// DER element of that length; otherwise the error of the first failing
// store step. Nothing is written unless every step before the add worked.
uint32_t RegisterCertificate(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* container,
                             const char* provider, const char* friendly_name);

// Deletes from "MY" every certificate whose key-provider information names
// exactly the provider (case and all), PROV_RSA_FULL, the key spec, and the
// container (any container when container is null). Entries without a
// provider name belong to other software and stay. 0, or
// ERROR_INVALID_PARAMETER for a null or over-long provider or container
// name, or the error of opening the store or of a deletion that failed
// (the deletions before it stay done).
uint32_t DeleteProviderCertificates(uint32_t key_spec, const char* container, const char* provider);

// Whether the bytes are one certificate, whole: one DER element of exactly
// length bytes (at most kMaxCertificateBytes) that crypt32 decodes as an
// X.509 certificate. What the tools show or register passes this first.
bool IsWholeCertificate(const uint8_t* der, uint32_t length);

// Whether the certificate's subject's first organisational unit is
// "Customers" (a bank customer's certificate), or "Enterprises" or "Units"
// (an enterprise's); false for bytes that do not decode.
bool IsCustomersCert(const uint8_t* der, uint32_t length);
bool IsEnterprisesCert(const uint8_t* der, uint32_t length);

#endif
