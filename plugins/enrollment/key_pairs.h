// Key pairs of the enrolment plug-in (Windows): generation in a provider
// chosen by name, the exported public-key forms, the temporary key of a
// double enrolment and the request flow around the PKCS#10 builder.
//
// Every container this code makes is named by a new GUID text. RSA keys
// use AT_KEYEXCHANGE / AT_SIGNATURE; an SM2 provider takes the algorithm
// id in their place: 0xBE00 for the exchange key, 0x3E00 for the signing
// key. Contexts are PROV_RSA_FULL for both. Key material never leaves the
// provider: only handles, public keys and the container name are held.
//
// A failure after this code made a container deletes that container again
// (DeleteKeyContainer), so no page fills the token with the containers of
// failed calls; containers of successful calls stay.
#ifndef PLUGINS_ENROLLMENT_KEY_PAIRS_H
#define PLUGINS_ENROLLMENT_KEY_PAIRS_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

constexpr ALG_ID kAlgSm2Exchange = 0xBE00;
constexpr ALG_ID kAlgSm2Signature = 0x3E00;
constexpr ALG_ID kAlgSm3 = 0x800F;
// The deletion flags an SM2 provider is asked first.
constexpr DWORD kSm2DeleteKeysetFlags = 0xFFFF0002;

// Generates a key pair and exports its public key.
//   container   in/out: a given name (used as it is), or null for a new
//               GUID name; with newKeySet and success it receives a new[]
//               copy of the name.
//   publicKey   out: new[] buffer, RSA the CERT_PUBLIC_KEY_INFO of
//               CryptExportPublicKeyInfo, SM2 the PUBLICKEYBLOB.
//   provider    in/out: 0 to acquire one, which stays open for the caller
//               on success; else the context to use.
//   keyFlags    the low 16 bits of CryptGenKey's flags; keyLength goes
//               above them.
// An export whose data call reports more bytes than its size query gave:
// NTE_BAD_LEN. On failure a container made by this call is deleted; a
// context acquired here is released and *provider set back to 0.
HRESULT CreatePublicKey(wchar_t** container, uint8_t** publicKey, DWORD keyLength, const wchar_t* providerName,
                        bool isRSA, DWORD keySpec, bool newKeySet, HCRYPTPROV* provider, DWORD* publicKeyLength,
                        DWORD keyFlags);

// The temporary key of a double enrolment: RSA 1024 or SM2 256,
// AT_KEYEXCHANGE, not exportable, in a new container of providerName.
// *base64 (new[]) is the base64 text without line breaks of the
// RSAPublicKey, or of the Sm2CaPublicKey (184 characters); *container
// (new[]) the new container's name. The context is released; the key
// stays.
HRESULT CreateTempPublicKey(char** base64, wchar_t** container, const wchar_t* providerName, bool isRSA);

// The request flow: certType 1 (single: one key of keySpec, keyLength and
// keyFlags in a new container) or 2 (double: first the exchange key, RSA
// 1024 or SM2 256, then the request key of keySpec in the same
// container). hashAlgorithm 0x8004 or 0x8003 for RSA (other: 0xA0072020);
// SM2 signs with SM3 whatever it is. *requestText (new[]) the base64
// request, *container (new[]) the container's name.
HRESULT PKCS10CertRequisition(char** requestText, wchar_t** container, const wchar_t* providerName,
                              const wchar_t* subjectDN, DWORD certType, DWORD keySpec, bool isRSA, DWORD keyLength,
                              DWORD keyFlags, ALG_ID hashAlgorithm);

// Rewrites an exported 140-byte SM2 blob in place into Sm2CaPublicKey and
// sets *length to 136; NTE_BAD_DATA for any other blob, E_INVALIDARG for a
// null buffer.
HRESULT ConvertSM2TmpPublicKeyStructtoCANeeded(uint8_t* blob, DWORD* length);

// Deletes a container of providerName: RSA with CRYPT_DELETEKEYSET; SM2
// first with the flags 0xFFFF0002 and, when the provider refuses them
// (NTE_BAD_FLAGS, as the II provider does), again with CRYPT_DELETEKEYSET.
// The outcome is traced only; no handle is released.
void DeleteKeyContainer(const wchar_t* container, const wchar_t* providerName, bool isRSA);

#endif
