// The real consumer of a registration: a client finds the certificate in
// the current user's "MY" store, takes its private key through
// CryptAcquireCertificatePrivateKey (the provider and container of the
// entry's key-provider information), signs through that provider, and
// OpenSSL verifies the signature with the certificate's public key.
// Shared by the token manager's and the registrar's tests.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

namespace storetest {

// Signs a fixed message (SHA-1) through the private key of der's entry in
// "MY", giving pin as the key spec's PIN first, and verifies the signature
// with OpenSSL. Success when the key was reached through provider with
// key spec spec (AT_KEYEXCHANGE or AT_SIGNATURE) and the signature
// verifies; otherwise the failing step and its error.
::testing::AssertionResult SignsThroughRegistration(const std::vector<uint8_t>& der, const char* provider,
                                                    uint32_t spec, const char* pin);

}  // namespace storetest
