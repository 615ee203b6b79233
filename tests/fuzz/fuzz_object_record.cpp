// Fuzz target of the PKCS#11 module's token object records (read back from
// the token and its shared cache): parsing, the readability and matching
// rules over the result, and writing it out again.
#include <stddef.h>
#include <stdint.h>

#include "legacy/p11/p11_object_model.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(object_record) {
    P11Object o;
    if (!ParseObjectRecord(data, size, &o)) {
        return 0;
    }
    for (const P11Attribute& a : o.entries()) {
        AttributeHidden(o, a.type);
        CK_ATTRIBUTE t = {a.type, const_cast<uint8_t*>(a.value.data()), static_cast<CK_ULONG>(a.value.size())};
        MatchesTemplate(o, &t, 1);
    }
    CK_ATTRIBUTE serial = {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(data), static_cast<CK_ULONG>(size)};
    MatchesTemplate(o, &serial, 1);
    ObjectRecord(o);
    return 0;
}
