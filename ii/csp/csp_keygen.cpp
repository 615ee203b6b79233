// Key pairs on the token: generation of a container's pair, import of a
// private-key blob onto the token, and a pair's certificate.
#include "ii/csp/csp_internal.h"

namespace csp {

BOOL GenKeyPair(CspEntry& e, ProvObject*, ALG_ID, DWORD, HCRYPTKEY*) {
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL ImportPrivateKeyBlob(CspEntry& e, ProvObject*, const BYTE*, DWORD, DWORD, HCRYPTKEY*) {
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

BOOL SetKeyCertificate(CspEntry& e, ProvObject*, KeyObject*, const BYTE*) {
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace csp
