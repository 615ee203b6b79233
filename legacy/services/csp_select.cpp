/*
 * Selects a device's PKCS application, answering the token API's result.
 */
#include "legacy/services/csp_services.h"

uint32_t SelectPkcsApplication(TokenApiHandle device) {
    return TokenApiSelectApplication(device, TOKEN_PKCS_APPLICATION);
}
