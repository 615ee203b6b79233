// The provider entry points as the provider shells see them: the table
// advapi32 hands to the acquire, the signatures of the 23 entry points, and
// a table of one provider library's entry points bound at run time. The
// shells export them as CP* and call a real provider's X_CP* twins; both
// carry the platform's CP* signatures. mingw-w64 ships no provider header.
#ifndef II_SHELLS_SHELL_ENTRY_H
#define II_SHELLS_SHELL_ENTRY_H

#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>

#include "libs/oslayer/provider_vtable.h"

typedef ProviderVTable ShellVTableProvStruc;

// Unwraps a parenthesised list: SHELL_LIST (a, b) gives a, b.
#define SHELL_LIST(...) __VA_ARGS__

// The 21 entry points after the acquire and the release, in the order the
// inner table keeps them, as X(name, (parameters after hProv), (the same
// as arguments)). Each takes the provider handle first and answers BOOL.
#define SHELL_CP_ENTRY_POINTS(X)                                                                          \
    X(GenKey, (ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey), (Algid, dwFlags, phKey))                   \
    X(DeriveKey, (ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey),                   \
      (Algid, hBaseData, dwFlags, phKey))                                                                 \
    X(DestroyKey, (HCRYPTKEY hKey), (hKey))                                                               \
    X(SetKeyParam, (HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),                    \
      (hKey, dwParam, pbData, dwFlags))                                                                   \
    X(GetKeyParam, (HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),       \
      (hKey, dwParam, pbData, pdwDataLen, dwFlags))                                                       \
    X(ExportKey,                                                                                          \
      (HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen), \
      (hKey, hPubKey, dwBlobType, dwFlags, pbData, pdwDataLen))                                           \
    X(ImportKey, (const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey), \
      (pbData, dwDataLen, hPubKey, dwFlags, phKey))                                                       \
    X(Encrypt,                                                                                            \
      (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,      \
       DWORD dwBufLen),                                                                                   \
      (hKey, hHash, Final, dwFlags, pbData, pdwDataLen, dwBufLen))                                        \
    X(Decrypt, (HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen), \
      (hKey, hHash, Final, dwFlags, pbData, pdwDataLen))                                                  \
    X(CreateHash, (ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash),                      \
      (Algid, hKey, dwFlags, phHash))                                                                     \
    X(HashData, (HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags),                   \
      (hHash, pbData, dwDataLen, dwFlags))                                                                \
    X(HashSessionKey, (HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags), (hHash, hKey, dwFlags))          \
    X(DestroyHash, (HCRYPTHASH hHash), (hHash))                                                           \
    X(SignHash,                                                                                           \
      (HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature,        \
       DWORD* pdwSigLen),                                                                                 \
      (hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen))                                 \
    X(VerifySignature,                                                                                    \
      (HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, \
       DWORD dwFlags),                                                                                    \
      (hHash, pbSignature, dwSigLen, hPubKey, szDescription, dwFlags))                                    \
    X(GenRandom, (DWORD dwLen, BYTE* pbBuffer), (dwLen, pbBuffer))                                        \
    X(GetUserKey, (DWORD dwKeySpec, HCRYPTKEY* phUserKey), (dwKeySpec, phUserKey))                        \
    X(SetProvParam, (DWORD dwParam, const BYTE* pbData, DWORD dwFlags), (dwParam, pbData, dwFlags))       \
    X(GetProvParam, (DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),                      \
      (dwParam, pbData, pdwDataLen, dwFlags))                                                             \
    X(SetHashParam, (HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),                 \
      (hHash, dwParam, pbData, dwFlags))                                                                  \
    X(GetHashParam, (HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags),    \
      (hHash, dwParam, pbData, pdwDataLen, dwFlags))

typedef BOOL(WINAPI* PFN_CPAcquireContext)(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                           ShellVTableProvStruc* pVTable);
typedef BOOL(WINAPI* PFN_CPReleaseContext)(HCRYPTPROV hProv, DWORD dwFlags);
#define SHELL_CP_TYPEDEF(name, params, args) typedef BOOL(WINAPI* PFN_CP##name)(HCRYPTPROV hProv, SHELL_LIST params);
SHELL_CP_ENTRY_POINTS(SHELL_CP_TYPEDEF)
#undef SHELL_CP_TYPEDEF

// One provider library's 23 entry points, in the order they are bound.
struct ShellEntryTable {
    PFN_CPAcquireContext AcquireContext;
    PFN_CPReleaseContext ReleaseContext;
#define SHELL_CP_MEMBER(name, params, args) PFN_CP##name name;
    SHELL_CP_ENTRY_POINTS(SHELL_CP_MEMBER)
#undef SHELL_CP_MEMBER
};
static_assert(sizeof(ShellEntryTable) == 23 * sizeof(void*), "23 entry points");

// Binds the 23 entry points of module named prefix + "AcquireContext" ...
// prefix + "GetHashParam" ("X_CP" for a provider's twins, "CP" for a
// provider's own names), in the table's order, stopping at the first one
// missing. True when all 23 were found; otherwise *table is all null.
// prefix is at most 8 characters.
bool ShellBindEntryPoints(HMODULE module, const char* prefix, ShellEntryTable* table);

#endif
