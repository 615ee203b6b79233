/* Resource ids of the signing plug-in (read by the resource compiler too:
   only the C preprocessor's language here). */
#ifndef PLUGINS_SIGNING_CADDOCK_RESOURCE_H
#define PLUGINS_SIGNING_CADDOCK_RESOURCE_H

#define IDD_SELECT_CERTIFICATE 101
#define IDC_CERTIFICATE_LIST 1001
#define IDC_HEADING_LINE 1002

/* PNG pictures of the list's rows. */
#define IDP_SYSTEM_CERTIFICATE 105
#define IDP_KEY_CERTIFICATE 106
#define IDP_CERTIFICATE_FRAME 107

/* The chain documents (type "CERTIFICATE"). */
#define IDR_CHAIN_RSA_OPERATION 104
#define IDR_CHAIN_SM2_OPERATION 105

#endif
