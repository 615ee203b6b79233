// The NPAPI header against the layouts a browser reads: table sizes and
// entry offsets per pointer width, and the variant macros on a few values.
// The expected numbers are those of the public NPAPI interface.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include "plugins/framework/npapi.h"

namespace {

// One row of the layout table: the value measured on this build, then the value expected with
// 4-byte pointers and with 8-byte pointers.
struct Layout {
    const char* what;
    size_t actual;
    size_t i686;
    size_t x64;
};

TEST(NpapiLayout, TablesAndScriptTypes) {
    const Layout rows[] = {
        {"plug-in table through setvalue", NP_TABLE_SIZE_THROUGH(NPPluginFuncs, setvalue), 60, 120},
        {"browser table through setexception", NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, setexception), 164, 328},
        {"browser table through getauthenticationinfo",
         NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, getauthenticationinfo), 196, 392},
        {"NPPluginFuncs.getvalue", offsetof(NPPluginFuncs, getvalue), 52, 104},
        {"NPNetscapeFuncs.memalloc", offsetof(NPNetscapeFuncs, memalloc), 36, 72},
        {"NPNetscapeFuncs.utf8fromidentifier", offsetof(NPNetscapeFuncs, utf8fromidentifier), 104, 208},
        {"NPNetscapeFuncs.releasevariantvalue", offsetof(NPNetscapeFuncs, releasevariantvalue), 156, 312},
        {"NPClass.hasMethod", offsetof(NPClass, hasMethod), 16, 32},
        {"NPClass.construct", offsetof(NPClass, construct), 48, 96},
        {"sizeof NPClass", sizeof(NPClass), 52, 104},
        {"sizeof NPObject", sizeof(NPObject), 8, 16},
        {"sizeof NPString", sizeof(NPString), 8, 16},
        {"sizeof NPVariant", sizeof(NPVariant), 16, 24},
        {"NPVariant.value", offsetof(NPVariant, value), 8, 8},
    };
    for (const Layout& row : rows) {
        // A 4-byte pointer picks the i686 column and any other width picks x64; streaming row.what
        // names the failing row. NPVariant.value expects 8 in both columns, so it sits at the same
        // offset whatever the pointer width.
        EXPECT_EQ(row.actual, sizeof(void*) == 4 ? row.i686 : row.x64) << row.what;
    }
}

TEST(NpapiLayout, NumbersBrowsersAndPluginsExchange) {
    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, 3);
    EXPECT_EQ(NPERR_INCOMPATIBLE_VERSION_ERROR, 8);
    EXPECT_EQ(NPPVpluginNeedsXEmbed, 14);
    EXPECT_EQ(NPPVpluginScriptableNPObject, 15);
    EXPECT_EQ(NPNVWindowNPObject, 15);
    EXPECT_EQ(NPVariantType_String, 5);
    EXPECT_EQ(NPVariantType_Object, 6);

    // Zero-initialised so only structVersion is set; at NP_CLASS_STRUCT_VERSION_ENUM the class
    // must report enumeration support but no constructor.
    NPClass v2 = {};
    v2.structVersion = NP_CLASS_STRUCT_VERSION_ENUM;
    EXPECT_TRUE(NP_CLASS_STRUCT_VERSION_HAS_ENUM(&v2));
    EXPECT_FALSE(NP_CLASS_STRUCT_VERSION_HAS_CTOR(&v2));
}

TEST(NpapiLayout, VariantMacros) {
    NPVariant v;
    // v starts uninitialised, so each setter must write the type tag that the IS_ check reads.
    VOID_TO_NPVARIANT(v);
    EXPECT_TRUE(NPVARIANT_IS_VOID(v));
    NULL_TO_NPVARIANT(v);
    EXPECT_TRUE(NPVARIANT_IS_NULL(v));
    EXPECT_FALSE(NPVARIANT_IS_VOID(v));

    // The macro gets 2 rather than 1, and the read-back only has to be truthy.
    BOOLEAN_TO_NPVARIANT(2, v);
    EXPECT_TRUE(NPVARIANT_IS_BOOLEAN(v));
    EXPECT_TRUE(NPVARIANT_TO_BOOLEAN(v));

    INT32_TO_NPVARIANT(-7, v);
    EXPECT_TRUE(NPVARIANT_IS_INT32(v));
    EXPECT_EQ(NPVARIANT_TO_INT32(v), -7);

    DOUBLE_TO_NPVARIANT(3.9, v);
    EXPECT_TRUE(NPVARIANT_IS_DOUBLE(v));
    // Exact equality holds because the double is stored and read back without arithmetic.
    EXPECT_EQ(NPVARIANT_TO_DOUBLE(v), 3.9);

    // kText has an embedded NUL and sizeof is 8. The Z form measures to the first NUL, giving 3,
    // while the N form is given 8 - 1 = 7 and counts through it.
    static const char kText[] = "abc\0def";
    STRINGZ_TO_NPVARIANT(kText, v);
    EXPECT_TRUE(NPVARIANT_IS_STRING(v));
    EXPECT_EQ(NPVARIANT_TO_STRING(v).UTF8Characters, kText);
    EXPECT_EQ(NPVARIANT_TO_STRING(v).UTF8Length, 3u);
    STRINGN_TO_NPVARIANT(kText, sizeof(kText) - 1, v);
    EXPECT_EQ(NPVARIANT_TO_STRING(v).UTF8Length, 7u);

    // The variant keeps only the object's address, which is checked by pointer equality.
    NPObject object = {nullptr, 1};
    OBJECT_TO_NPVARIANT(&object, v);
    EXPECT_TRUE(NPVARIANT_IS_OBJECT(v));
    EXPECT_EQ(NPVARIANT_TO_OBJECT(v), &object);
}

}  // namespace
