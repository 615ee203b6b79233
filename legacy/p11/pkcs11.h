// The PKCS#11 (v2.20) interface of Quessar as Windows callers see it: the
// types, constants and structures of the standard that the module, its
// tests and its callers use, written from the standard's published names
// and values.
//
// Windows conventions: CK_ULONG, CK_RV and every handle are `unsigned long`
// (32-bit on both Windows targets), every structure is packed to 1 byte and
// the functions are cdecl. Text fields are blank-padded, not NUL-terminated.
#pragma once

#include <stddef.h>

#if defined(_WIN32)
// On Windows every function and callback pointer below uses the cdecl convention, and every
// structure up to the matching pop is packed to 1 byte. On other platforms CK_CALL is empty and
// the compiler's default alignment applies, so the size checks at the end run only on Windows.
#define CK_CALL __cdecl
#pragma pack(push, 1)
#else
#define CK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// CK_CHAR, CK_UTF8CHAR and CK_BBOOL are each one unsigned byte. A CK_BBOOL attribute value
// therefore has ulValueLen 1, and every text array below is sized in bytes, not in characters.
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
// `unsigned long` stays 4 bytes on 64-bit Windows. Every handle, flag word, count and return code
// below takes that width, which the first static_assert at the end checks.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
// Every handle and code type is a plain CK_ULONG alias, so the compiler will not stop a slot ID
// from being passed where a session handle is expected; the names only show what each value means.
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_HW_FEATURE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;
// CK_VOID_PTR_PTR is the out-parameter type that CK_CREATEMUTEX writes a new mutex through.
typedef void* CK_VOID_PTR;
typedef CK_VOID_PTR* CK_VOID_PTR_PTR;
typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_CHAR* CK_CHAR_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;

// These are the two values meant for CK_BBOOL fields and for CK_BBOOL arguments such as
// tokenPresent in C_GetSlotList.
#define CK_TRUE 1
#define CK_FALSE 0
// All bits are set, so with the 32-bit CK_ULONG this is 0xFFFFFFFF. It can never collide with a
// real count. The standard uses 0 as "effectively infinite" for limits such as the maximum session
// counts.
#define CK_UNAVAILABLE_INFORMATION (~0UL)
#define CK_EFFECTIVELY_INFINITE 0UL
// Zero never names a real session or object, so a zero-initialised handle variable reads as "no
// handle".
#define CK_INVALID_HANDLE 0UL

// Two bytes with no padding. For example, version 2.20 is stored as major 2, minor 20.
typedef struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;

// Filled by C_GetInfo. Packed, the size is 2 + 32 + 4 + 32 + 2 = 72 bytes. With natural alignment,
// 2 padding bytes would go before flags (the offset is 34, not a multiple of 4), and the total
// would round up to 76. The 72-byte check at the end catches that.
typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;

// Filled by C_GetSlotInfo. The size is 64 + 32 + 4 + 2 + 2 = 104 bytes. flags holds the slot group
// of CKF_ bits (CKF_TOKEN_PRESENT, CKF_REMOVABLE_DEVICE, CKF_HW_SLOT).
typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;

// Filled by C_GetTokenInfo. Tracing the size: 32 + 32 + 16 + 16 = 96, plus 4 for flags is 100,
// plus ten CK_ULONG counters (40) is 140, plus two versions is 144, plus utcTime is 160. flags
// holds the token group of CKF_ bits. Under the standard, utcTime carries meaning only when
// CKF_CLOCK_ON_TOKEN is set.
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;

// Filled by C_GetSessionInfo. It is four CK_ULONGs, 16 bytes. state takes one of the CKS_ values,
// and flags takes CKF_RW_SESSION and CKF_SERIAL_SESSION.
typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;

// One entry of an attribute template. pValue points to ulValueLen bytes of caller memory, so a
// CK_BBOOL attribute uses length 1 and a CK_ULONG attribute uses length 4. The size is 4 + pointer
// + 4: 12 bytes on Win32 and 16 on Win64.
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
// Templates are passed as a pointer to the first entry plus a separate count.
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

// Selects an algorithm by its CKM_ value. pParameter and ulParameterLen carry its parameter block,
// for example an 8-byte IV for CKM_DES_CBC, or null and 0 when there is none. The layout matches
// CK_ATTRIBUTE: 12 or 16 bytes.
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM* CK_MECHANISM_PTR;

// Filled by C_GetMechanismInfo with the key-size range and the mechanism group of CKF_ bits
// (CKF_HW through CKF_DERIVE). It is three CK_ULONGs, 12 bytes.
typedef struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;

// Callbacks use the same CK_CALL convention as the functions. The module passes CK_NOTIFY the
// pApplication value the caller gave to C_OpenSession.
typedef CK_RV(CK_CALL* CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);
// The create callback returns the new mutex through its out-parameter; the other three receive
// that same pointer back.
typedef CK_RV(CK_CALL* CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV(CK_CALL* CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL* CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL* CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// Passed to C_Initialize through its untyped pInitArgs. Under the standard, either all four mutex
// callbacks are set or none is, and flags takes CKF_LIBRARY_CANT_CREATE_OS_THREADS and
// CKF_OS_LOCKING_OK. The size is four function pointers, a 4-byte flags and pReserved: 4 + 5 ×
// pointer.
typedef struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;

// ---- Flags ----
#define CKF_TOKEN_PRESENT 0x00000001UL
// Slot flags, read from CK_SLOT_INFO.flags.
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL

// Token flags, read from CK_TOKEN_INFO.flags. Bit values repeat across groups: 0x2 is also
// CKF_REMOVABLE_DEVICE and CKF_RW_SESSION. A flag is only meaningful when tested against the field
// or parameter its group belongs to.
#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
// The PIN status bits sit in the upper half of the token flags, user PIN bits first and then the
// matching security-officer bits, each set shifted left by 4.
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL

// Session flags, for C_OpenSession's flags argument and CK_SESSION_INFO.flags. The standard
// requires callers to set CKF_SERIAL_SESSION when opening a session.
#define CKF_RW_SESSION 0x00000002UL
#define CKF_SERIAL_SESSION 0x00000004UL

// Mechanism flags, read from CK_MECHANISM_INFO.flags. They say which operations a mechanism may be
// used for.
#define CKF_HW 0x00000001UL
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_SIGN_RECOVER 0x00001000UL
#define CKF_VERIFY 0x00002000UL
#define CKF_VERIFY_RECOVER 0x00004000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_WRAP 0x00020000UL
#define CKF_UNWRAP 0x00040000UL
#define CKF_DERIVE 0x00080000UL

// These two flags go in CK_C_INITIALIZE_ARGS.flags.
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
#define CKF_OS_LOCKING_OK 0x00000002UL
// This flag goes in C_WaitForSlotEvent's flags argument. It shares the value 1 with the flag above
// but belongs to a different parameter.
#define CKF_DONT_BLOCK 0x00000001UL

// ---- Users and session states ----
#define CKU_SO 0UL
// User types for C_Login.
#define CKU_USER 1UL

// Session states reported in CK_SESSION_INFO.state. Values 0 and 1 are read-only sessions, and 2
// to 4 are read-write.
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL

// ---- Object classes, key and certificate types ----
#define CKO_DATA 0x00000000UL
// Values for the CKA_CLASS attribute. Values with the top bit set are left for vendor extensions.
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
#define CKO_VENDOR_DEFINED 0x80000000UL

// Values for the CKA_KEY_TYPE attribute. CKK_VENDOR_DEFINED marks the start of the vendor range.
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_CDMF 0x0000001EUL
#define CKK_VENDOR_DEFINED 0x80000000UL

// Value for the CKA_CERTIFICATE_TYPE attribute.
#define CKC_X_509 0x00000000UL

// ---- Attributes ----
#define CKA_CLASS 0x00000000UL
// Attribute types for CK_ATTRIBUTE.type. The numbers are grouped in ranges: common object
// attributes first, then certificate attributes from 0x80, key attributes from 0x100, RSA
// components from 0x120 and DSA/DH domain values from 0x130.
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
#define CKA_ID 0x00000102UL
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
#define CKA_MODULUS 0x00000120UL
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_VALUE_BITS 0x00000160UL
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
// Vendor attribute types start at the top bit, 0x80000000 and above.
#define CKA_VENDOR_DEFINED 0x80000000UL

// ---- Mechanisms ----
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
// Mechanism types for CK_MECHANISM.mechanism and C_GetMechanismInfo. Each algorithm family has its
// own range: RSA near 0, DES from 0x120, digests and HMACs from 0x200, SSL3 from 0x370.
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_RSA_X_509 0x00000003UL
#define CKM_MD2_RSA_PKCS 0x00000004UL
#define CKM_MD5_RSA_PKCS 0x00000005UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_SHA256_RSA_PKCS 0x00000040UL
#define CKM_DES_KEY_GEN 0x00000120UL
#define CKM_DES_ECB 0x00000121UL
#define CKM_DES_CBC 0x00000122UL
#define CKM_DES_CBC_PAD 0x00000125UL
#define CKM_DES2_KEY_GEN 0x00000130UL
#define CKM_DES3_KEY_GEN 0x00000131UL
#define CKM_DES3_ECB 0x00000132UL
#define CKM_DES3_CBC 0x00000133UL
#define CKM_DES3_CBC_PAD 0x00000136UL
#define CKM_CDMF_ECB 0x00000141UL
#define CKM_CDMF_CBC 0x00000142UL
#define CKM_CDMF_CBC_PAD 0x00000145UL
#define CKM_MD2 0x00000200UL
#define CKM_MD2_HMAC 0x00000201UL
#define CKM_MD2_HMAC_GENERAL 0x00000202UL
#define CKM_MD5 0x00000210UL
#define CKM_MD5_HMAC 0x00000211UL
#define CKM_MD5_HMAC_GENERAL 0x00000212UL
#define CKM_SHA_1 0x00000220UL
#define CKM_SHA_1_HMAC 0x00000221UL
#define CKM_SHA_1_HMAC_GENERAL 0x00000222UL
#define CKM_SHA256 0x00000250UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x00000350UL
#define CKM_SSL3_PRE_MASTER_KEY_GEN 0x00000370UL
#define CKM_SSL3_MASTER_KEY_DERIVE 0x00000371UL
#define CKM_SSL3_KEY_AND_MAC_DERIVE 0x00000372UL
#define CKM_SSL3_MD5_MAC 0x00000380UL
#define CKM_SSL3_SHA1_MAC 0x00000381UL
#define CKM_VENDOR_DEFINED 0x80000000UL

// ---- Return values ----
#define CKR_OK 0x00000000UL
// Return codes. Success is exactly CKR_OK (zero), and any nonzero CK_RV is a failure, so callers
// test rv == CKR_OK rather than any single error value.
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
// Under the standard, output-buffer functions first accept a null buffer to report the needed
// length through the length pointer. They return this code when a supplied buffer is shorter than
// that length.
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
// Vendor return codes start at the top bit.
#define CKR_VENDOR_DEFINED 0x80000000UL

// ---- The functions ----
// Every function of the standard's list, in the list's order: the macro
// takes each name with its parameter list.
#define CK_EACH_FUNCTION(F)                                                                                          \
    F(C_Initialize, (CK_VOID_PTR pInitArgs))                                                                         \
    F(C_Finalize, (CK_VOID_PTR pReserved))                                                                           \
    F(C_GetInfo, (CK_INFO * pInfo))                                                                                  \
    F(C_GetFunctionList, (struct CK_FUNCTION_LIST * *ppFunctionList))                                                \
    F(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))                       \
    F(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO * pInfo))                                                      \
    F(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO * pInfo))                                                    \
    F(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))          \
    F(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO * pInfo))                    \
    F(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))             \
    F(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                              \
    F(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,    \
                 CK_ULONG ulNewLen))                                                                                 \
    F(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,                 \
                      CK_SESSION_HANDLE_PTR phSession))                                                              \
    F(C_CloseSession, (CK_SESSION_HANDLE hSession))                                                                  \
    F(C_CloseAllSessions, (CK_SLOT_ID slotID))                                                                       \
    F(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO * pInfo))                                       \
    F(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,                                 \
                            CK_ULONG_PTR pulOperationStateLen))                                                      \
    F(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,   \
                            CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))                   \
    F(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))         \
    F(C_Logout, (CK_SESSION_HANDLE hSession))                                                                        \
    F(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,                     \
                       CK_OBJECT_HANDLE_PTR phObject))                                                               \
    F(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,               \
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject))                                            \
    F(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))                                       \
    F(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))                 \
    F(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,        \
                            CK_ULONG ulCount))                                                                       \
    F(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,        \
                            CK_ULONG ulCount))                                                                       \
    F(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                 \
    F(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,          \
                      CK_ULONG_PTR pulObjectCount))                                                                  \
    F(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                                                              \
    F(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))               \
    F(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,     \
                  CK_ULONG_PTR pulEncryptedDataLen))                                                                 \
    F(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                           \
                        CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                               \
    F(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,                                   \
                       CK_ULONG_PTR pulLastEncryptedPartLen))                                                        \
    F(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))               \
    F(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,               \
                  CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))                                                       \
    F(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,         \
                        CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                                 \
    F(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))              \
    F(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))                                       \
    F(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,             \
                 CK_ULONG_PTR pulDigestLen))                                                                         \
    F(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                           \
    F(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))                                              \
    F(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))                   \
    F(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                  \
    F(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,            \
               CK_ULONG_PTR pulSignatureLen))                                                                        \
    F(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                             \
    F(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))               \
    F(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))           \
    F(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,     \
                      CK_ULONG_PTR pulSignatureLen))                                                                 \
    F(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))                \
    F(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,          \
                 CK_ULONG ulSignatureLen))                                                                           \
    F(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))                           \
    F(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))                  \
    F(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))         \
    F(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,                 \
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))                                                 \
    F(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                     \
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                         \
    F(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,   \
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                           \
    F(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,                       \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))                           \
    F(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,   \
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))                                           \
    F(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,           \
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))                                                 \
    F(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                   \
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                   \
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,                 \
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))                      \
    F(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,            \
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))                    \
    F(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,        \
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                   \
                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                                          \
    F(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,              \
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))              \
    F(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))                             \
    F(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))                  \
    F(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                                                             \
    F(C_CancelFunction, (CK_SESSION_HANDLE hSession))                                                                \
    F(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))

// Expands each list entry into a pointer type named with a CK_ prefix. For example, the C_Login
// entry becomes typedef CK_RV(CK_CALL* CK_C_Login)(CK_SESSION_HANDLE hSession, ...). The member
// declarations and prototypes below reuse the same list, so their signatures cannot drift apart.
#define CK_DECLARE_POINTER_TYPE(name, args) typedef CK_RV(CK_CALL* CK_##name) args;
CK_EACH_FUNCTION(CK_DECLARE_POINTER_TYPE)
#undef CK_DECLARE_POINTER_TYPE

typedef struct CK_FUNCTION_LIST {
    // The version comes first, then one pointer per list entry in list order. Callers reach each
    // function by its offset in this table, so reordering the list moves every later member.
    // Packing puts C_Initialize at offset 2 with no padding.
    CK_VERSION version;
#define CK_DECLARE_MEMBER(name, args) CK_##name name;
    CK_EACH_FUNCTION(CK_DECLARE_MEMBER)
#undef CK_DECLARE_MEMBER
} CK_FUNCTION_LIST;
// Pointer forms used by C_GetFunctionList's out-parameter.
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// Must equal the number of entries in CK_EACH_FUNCTION. Nothing derives it from the list; the
// Windows layout checks at the end compare it with real offsets, so adding or removing an entry
// needs this value changed too.
enum { kCkFunctionCount = 68 };

#ifdef QUESSAR_BUILD
// With QUESSAR_BUILD defined, each function gets an ordinary prototype with C linkage (from the
// surrounding extern "C") and the CK_CALL convention, from the same list used for the table
// members.
#define CK_DECLARE_FUNCTION(name, args) CK_RV CK_CALL name args;
CK_EACH_FUNCTION(CK_DECLARE_FUNCTION)
#undef CK_DECLARE_FUNCTION
#endif

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#pragma pack(pop)

#if defined(_WIN64)
// Pointer width in bytes: 8 on Win64 and 4 on Win32. It is used only by the size checks below and
// is undefined after them.
#define CK_LAYOUT_PTR 8
#else
#define CK_LAYOUT_PTR 4
#endif
// If unsigned long were ever 8 bytes here, every size below would change, so this width is checked
// first.
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32-bit on Windows");
// 72 bytes holds only when nothing is padded; see the trace at the structure.
static_assert(sizeof(CK_INFO) == 72, "CK_INFO layout");
static_assert(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO layout");
// 160 bytes; see the trace at the structure.
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO layout");
static_assert(sizeof(CK_SESSION_INFO) == 16, "CK_SESSION_INFO layout");
// 12 bytes on Win32 and 16 on Win64, with the pointer directly after the 4-byte type because
// nothing is padded.
static_assert(sizeof(CK_ATTRIBUTE) == 8 + CK_LAYOUT_PTR, "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == 8 + CK_LAYOUT_PTR, "CK_MECHANISM layout");
static_assert(sizeof(CK_MECHANISM_INFO) == 12, "CK_MECHANISM_INFO layout");
// 4 + 5 × 4 = 24 bytes on Win32 and 4 + 5 × 8 = 44 on Win64.
static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 4 + 5 * CK_LAYOUT_PTR, "CK_C_INITIALIZE_ARGS layout");
// Confirms that packing leaves no padding after the 2-byte version, so the table starts at an
// unaligned offset exactly as callers expect.
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 2, "function list starts after the version");
// The last entry sits 67 pointers after the first: 2 + 67 × 4 = 270 on Win32 and 2 + 67 × 8 = 538
// on Win64. An entry added to or dropped from the list fails here.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 2 + 67 * CK_LAYOUT_PTR, "68 functions");
// The total is 2 + 68 × 4 = 274 bytes on Win32 and 2 + 68 × 8 = 546 on Win64. Together with the
// check above, this ties kCkFunctionCount to the list.
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + kCkFunctionCount * CK_LAYOUT_PTR, "function list layout");
#undef CK_LAYOUT_PTR
#endif
