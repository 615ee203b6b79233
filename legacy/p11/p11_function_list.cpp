// The module's PKCS#11 function list: every entry point of the module's
// files, and one shared function each for the unsupported and the parallel
// functions.
#define QUESSAR_BUILD
#include "legacy/p11/p11_module.h"

namespace {

// One static list shared by every caller; each call rewrites the same pointers into it, and the
// address handed out stays valid for the life of the module.
CK_FUNCTION_LIST g_functionList;

// One function standing for several entries of the list (all cdecl: the
// caller removes the arguments, so the shared function may ignore them).
template <typename Entry>
Entry SharedEntry(CK_RV(CK_CALL* fn)()) {
    // The cast goes through a plain function pointer type. It relies on cdecl, as the comment
    // above explains; under a callee-cleans convention the stack would not balance.
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

extern "C" {

// The six functions the module does not support, and the two of parallel
// mode; the export table names them too.
CK_RV CK_CALL P11FunctionNotSupported() {
    // Returns its code without reading any argument, so one function can serve entries of any
    // signature.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CK_CALL P11FunctionNotParallel() {
    return CKR_FUNCTION_NOT_PARALLEL;
}

CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    CK_FUNCTION_LIST& l = g_functionList;
    // Version 2.1 matches the cryptokiVersion that C_GetInfo reports.
    l.version.major = 2;
    l.version.minor = 1;
    l.C_Initialize = C_Initialize;
    l.C_Finalize = C_Finalize;
    l.C_GetInfo = C_GetInfo;
    l.C_GetFunctionList = C_GetFunctionList;
    l.C_GetSlotList = C_GetSlotList;
    l.C_GetSlotInfo = C_GetSlotInfo;
    l.C_GetTokenInfo = C_GetTokenInfo;
    l.C_GetMechanismList = C_GetMechanismList;
    l.C_GetMechanismInfo = C_GetMechanismInfo;
    l.C_InitToken = C_InitToken;
    l.C_InitPIN = C_InitPIN;
    l.C_SetPIN = C_SetPIN;
    l.C_OpenSession = C_OpenSession;
    l.C_CloseSession = C_CloseSession;
    l.C_CloseAllSessions = C_CloseAllSessions;
    l.C_GetSessionInfo = C_GetSessionInfo;
    l.C_Login = C_Login;
    l.C_Logout = C_Logout;
    l.C_CreateObject = C_CreateObject;
    l.C_CopyObject = C_CopyObject;
    l.C_DestroyObject = C_DestroyObject;
    l.C_GetObjectSize = C_GetObjectSize;
    l.C_GetAttributeValue = C_GetAttributeValue;
    l.C_SetAttributeValue = C_SetAttributeValue;
    l.C_FindObjectsInit = C_FindObjectsInit;
    l.C_FindObjects = C_FindObjects;
    l.C_FindObjectsFinal = C_FindObjectsFinal;
    l.C_EncryptInit = C_EncryptInit;
    l.C_Encrypt = C_Encrypt;
    l.C_EncryptUpdate = C_EncryptUpdate;
    l.C_EncryptFinal = C_EncryptFinal;
    l.C_DecryptInit = C_DecryptInit;
    l.C_Decrypt = C_Decrypt;
    l.C_DecryptUpdate = C_DecryptUpdate;
    l.C_DecryptFinal = C_DecryptFinal;
    l.C_DigestInit = C_DigestInit;
    l.C_Digest = C_Digest;
    l.C_DigestUpdate = C_DigestUpdate;
    l.C_DigestKey = C_DigestKey;
    l.C_DigestFinal = C_DigestFinal;
    l.C_SignInit = C_SignInit;
    l.C_Sign = C_Sign;
    l.C_SignUpdate = C_SignUpdate;
    l.C_SignFinal = C_SignFinal;
    l.C_SignRecoverInit = C_SignRecoverInit;
    l.C_SignRecover = C_SignRecover;
    l.C_VerifyInit = C_VerifyInit;
    l.C_Verify = C_Verify;
    l.C_VerifyUpdate = C_VerifyUpdate;
    l.C_VerifyFinal = C_VerifyFinal;
    l.C_VerifyRecoverInit = C_VerifyRecoverInit;
    l.C_VerifyRecover = C_VerifyRecover;
    l.C_GenerateKey = C_GenerateKey;
    l.C_GenerateKeyPair = C_GenerateKeyPair;
    l.C_WrapKey = C_WrapKey;
    l.C_UnwrapKey = C_UnwrapKey;
    l.C_DeriveKey = C_DeriveKey;
    l.C_SeedRandom = C_SeedRandom;
    l.C_GenerateRandom = C_GenerateRandom;
    l.C_WaitForSlotEvent = C_WaitForSlotEvent;
    // The six combined or state functions all answer CKR_FUNCTION_NOT_SUPPORTED through one shared
    // function.
    l.C_GetOperationState = SharedEntry<CK_C_GetOperationState>(P11FunctionNotSupported);
    l.C_SetOperationState = SharedEntry<CK_C_SetOperationState>(P11FunctionNotSupported);
    l.C_DigestEncryptUpdate = SharedEntry<CK_C_DigestEncryptUpdate>(P11FunctionNotSupported);
    l.C_DecryptDigestUpdate = SharedEntry<CK_C_DecryptDigestUpdate>(P11FunctionNotSupported);
    l.C_SignEncryptUpdate = SharedEntry<CK_C_SignEncryptUpdate>(P11FunctionNotSupported);
    l.C_DecryptVerifyUpdate = SharedEntry<CK_C_DecryptVerifyUpdate>(P11FunctionNotSupported);
    // The two parallel-mode functions answer CKR_FUNCTION_NOT_PARALLEL.
    l.C_GetFunctionStatus = SharedEntry<CK_C_GetFunctionStatus>(P11FunctionNotParallel);
    l.C_CancelFunction = SharedEntry<CK_C_CancelFunction>(P11FunctionNotParallel);
    // The list is filled before the argument check, so even a call with a null pointer leaves it
    // complete; it needs no prior C_Initialize.
    if (ppFunctionList == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *ppFunctionList = &l;
    return CKR_OK;
}

}  // extern "C"
