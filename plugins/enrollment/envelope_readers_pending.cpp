// Stand-ins for the envelope readers while envelope_text.cpp does not
// define them yet (CMakeLists.txt leaves this file out as soon as it does):
// every reader answers E_NOTIMPL, so the encryption import stops before it
// touches a provider.
#include "plugins/enrollment/envelope_text.h"

HRESULT ParseEncryptCertPublicKeyCert(const PluginWChar*, std::vector<uint8_t>* der) {
    if (der) der->clear();
    return E_NOTIMPL;
}

HRESULT ParseEncryptCertPrivateKeyData(const PluginWChar*, EnvelopeKeys*) { return E_NOTIMPL; }

HRESULT ParseEncryptCertPrivateKeyDataEx(const PluginWChar*, EnvelopeKeys*) { return E_NOTIMPL; }
