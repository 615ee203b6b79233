// The XC token API's shared routines: the software DES routine against the
// standards' known answers and OpenSSL's DES primitives, its refusal of a
// partial block; the list of item pointers as a table of operations; the
// Office host rule as a table of paths (and, under Wine, the real main
// module through copies of this program).
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES primitives are the oracle
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "extui/client/office_host.h"
#ifdef _WIN32
#include "extui/client/ext_ui_binding.h"
#endif
#include "legacy/xc/xc_shared.h"
#include "tests/alg/alg_test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/platform/test_copy_win.h"
#endif

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

namespace {

// keys is 24 bytes (16 are padded with zeros: key 3 is then not read).
uint32_t RunDes(const Bytes& keys, uint32_t alg, const Bytes& iv, const Bytes& in, uint32_t mode, bool encrypt,
             Bytes* out) {
    Bytes k = keys;
    k.resize(24);
    out->assign(in.size(), 0);
    uint32_t n = 0xFFFFFFFFu;
    const uint32_t rc = SoftDesCrypt(k.data(), alg, iv.empty() ? nullptr : iv.data(), in.data(),
                                     static_cast<uint32_t>(in.size()), out->data(), &n, mode, encrypt ? 1 : 0);
    if (rc == 0) {
        EXPECT_EQ(in.size(), n);
    }
    return rc;
}

Bytes Enc(const Bytes& keys, uint32_t alg, const Bytes& iv, const Bytes& in, uint32_t mode) {
    Bytes out;
    EXPECT_EQ(0u, RunDes(keys, alg, iv, in, mode, true, &out));
    return out;
}

Bytes Dec(const Bytes& keys, uint32_t alg, const Bytes& iv, const Bytes& in, uint32_t mode) {
    Bytes out;
    EXPECT_EQ(0u, RunDes(keys, alg, iv, in, mode, false, &out));
    return out;
}

const uint32_t kCbc = 1;
const char kNowIs[] = "4e6f77206973207468652074696d6520666f7220616c6c20";

TEST(SoftDesCrypt, KnownAnswersOfTheStandards) {
    struct Vector {
        const char* name;
        uint32_t alg, mode;
        const char *key, *iv, *plain, *cipher;
    };
    const Vector v[] = {
        {"FIPS 81 ECB", kXcAlgDes, kXcDesModeEcb, "0123456789abcdef", "", kNowIs,
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        {"FIPS 81 CBC", kXcAlgDes, kCbc, "0123456789abcdef", "1234567890abcdef", kNowIs,
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        {"SP 800-67 ECB", kXcAlg3Des, kXcDesModeEcb, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
         "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    };
    for (const Vector& c : v) {
        SCOPED_TRACE(c.name);
        const Bytes key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
        EXPECT_EQ(Hex(cipher), Hex(Enc(key, c.alg, iv, plain, c.mode)));
        EXPECT_EQ(Hex(plain), Hex(Dec(key, c.alg, iv, cipher, c.mode)));
    }
}

TEST(SoftDesCrypt, TwoKeyTripleDesIsThreeKeyWithKey3EqualToKey1) {
    const Bytes k12 = FromHex("0123456789abcdeffedcba9876543210");
    Bytes k121 = k12;
    k121.insert(k121.end(), k12.begin(), k12.begin() + 8);
    // Key 3 of the two-key call is something else, and must not be read.
    Bytes k12x = k12;
    k12x.resize(24, 0x5A);
    const Bytes iv = FromHex("1122334455667788");
    Bytes data(32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 1);
    for (uint32_t mode : {static_cast<uint32_t>(kXcDesModeEcb), kCbc}) {
        SCOPED_TRACE(mode);
        const Bytes three = Enc(k121, kXcAlg3Des, iv, data, mode);
        EXPECT_EQ(Hex(three), Hex(Enc(k12x, kXcAlg3Des112, iv, data, mode)));
        EXPECT_EQ(Hex(Dec(k121, kXcAlg3Des, iv, data, mode)), Hex(Dec(k12x, kXcAlg3Des112, iv, data, mode)));
        EXPECT_NE(Hex(three), Hex(Enc(k12x, kXcAlg3Des, iv, data, mode)));
    }
}

// The chaining value is read, never written back: a caller chains by
// passing the last ciphertext block of the previous call.
TEST(SoftDesCrypt, CbcInTwoCallsEqualsOneCall) {
    const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes iv = FromHex("fedcba9876543210");
    const Bytes plain = FromHex(kNowIs);
    for (uint32_t alg : {static_cast<uint32_t>(kXcAlgDes), static_cast<uint32_t>(kXcAlg3Des112),
                         static_cast<uint32_t>(kXcAlg3Des)}) {
        SCOPED_TRACE(alg);
        const Bytes whole = Enc(key, alg, iv, plain, kCbc);
        const Bytes head(plain.begin(), plain.begin() + 8), tail(plain.begin() + 8, plain.end());
        Bytes ivCopy = iv;
        const Bytes first = Enc(key, alg, ivCopy, head, kCbc);
        EXPECT_EQ(Hex(iv), Hex(ivCopy));
        const Bytes second = Enc(key, alg, first, tail, kCbc);
        EXPECT_EQ(Hex(whole), Hex(first) + Hex(second));
        const Bytes wholeBack = Dec(key, alg, iv, whole, kCbc);
        const Bytes cHead(whole.begin(), whole.begin() + 8), cTail(whole.begin() + 8, whole.end());
        EXPECT_EQ(Hex(wholeBack), Hex(Dec(key, alg, iv, cHead, kCbc)) + Hex(Dec(key, alg, cHead, cTail, kCbc)));
    }
}

// A partial block is refused with 9 and nothing written (never a whole
// block run past the end of the output); bad arguments are clear codes.
TEST(SoftDesCrypt, PartialBlocksAndBadArgumentsWriteNothing) {
    uint8_t keys[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const uint8_t iv[8] = {};
    uint8_t in[24] = {};
    struct Case {
        const char* name;
        uint32_t alg, mode, length;
        bool nullKeys, nullIv, nullOutLen;
        uint32_t expected;
    };
    const Case cases[] = {
        {"ECB 12 bytes", kXcAlgDes, kXcDesModeEcb, 12, false, false, false, 9},
        {"CBC 1 byte", kXcAlg3Des, kCbc, 1, false, false, false, 9},
        {"CBC 23 bytes", kXcAlg3Des112, kCbc, 23, false, false, false, 9},
        {"unknown algorithm", 0x6610, kXcDesModeEcb, 8, false, false, false, 7},
        {"null keys", kXcAlgDes, kXcDesModeEcb, 8, true, false, false, 6},
        {"CBC without chaining value", kXcAlgDes, kCbc, 8, false, true, false, 6},
        {"null output length", kXcAlgDes, kXcDesModeEcb, 8, false, false, true, 6},
        {"ECB needs no chaining value", kXcAlgDes, kXcDesModeEcb, 16, false, true, false, 0},
        {"nothing to do", kXcAlg3Des, kCbc, 0, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[32];
        memset(out, 0xAA, sizeof out);
        uint32_t n = 0x77;
        const uint32_t rc = SoftDesCrypt(c.nullKeys ? nullptr : keys, c.alg, c.nullIv ? nullptr : iv, in, c.length,
                                         out, c.nullOutLen ? nullptr : &n, c.mode, 1);
        EXPECT_EQ(c.expected, rc);
        const size_t written = rc == 0 ? c.length : 0;
        EXPECT_EQ(rc == 0 ? c.length : 0x77u, n);
        for (size_t i = written; i < sizeof out; ++i) {
            ASSERT_EQ(0xAA, out[i]) << i;
        }
    }
}

// OpenSSL's DES primitives (key schedule, ECB block, CBC, EDE3-CBC) as the
// oracle over random keys, chaining values and lengths, both directions.
Bytes OpenSslDes(const Bytes& keys, uint32_t alg, const Bytes& iv, const Bytes& in, uint32_t mode, bool encrypt) {
    DES_key_schedule s1, s2, s3;
    DES_cblock k1, k2, k3;
    memcpy(k1, keys.data(), 8);
    memcpy(k2, keys.data() + 8, 8);
    memcpy(k3, alg == kXcAlg3Des ? keys.data() + 16 : keys.data(), 8);
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    DES_set_key_unchecked(&k3, &s3);
    const int enc = encrypt ? DES_ENCRYPT : DES_DECRYPT;
    Bytes out(in.size());
    DES_cblock chain;
    memcpy(chain, iv.data(), 8);
    for (size_t at = 0; at < in.size(); at += 8) {
        if (mode == kXcDesModeEcb) {
            DES_cblock src, dst;
            memcpy(src, in.data() + at, 8);
            if (alg == kXcAlgDes) {
                DES_ecb_encrypt(&src, &dst, &s1, enc);
            } else {
                DES_ecb3_encrypt(&src, &dst, &s1, &s2, &s3, enc);
            }
            memcpy(out.data() + at, dst, 8);
        }
    }
    if (mode != kXcDesModeEcb) {
        if (alg == kXcAlgDes) {
            DES_ncbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &s1, &chain, enc);
        } else {
            DES_ede3_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &s1, &s2, &s3, &chain, enc);
        }
    }
    return out;
}

TEST(SoftDesCrypt, AgreesWithOpenSslDesPrimitives) {
    for (int round = 0; round < 60; ++round) {
        const uint32_t algs[] = {kXcAlgDes, kXcAlg3Des112, kXcAlg3Des};
        const uint32_t alg = algs[round % 3];
        const uint32_t mode = (round / 3) % 2 == 0 ? static_cast<uint32_t>(kXcDesModeEcb) : kCbc;
        const bool encrypt = (round / 6) % 2 == 0;
        Bytes keys(24), iv(8), in(8 * (1 + round % 9));
        ASSERT_EQ(1, RAND_bytes(keys.data(), 24));
        ASSERT_EQ(1, RAND_bytes(iv.data(), 8));
        ASSERT_EQ(1, RAND_bytes(in.data(), static_cast<int>(in.size())));
        SCOPED_TRACE(std::to_string(alg) + " mode " + std::to_string(mode) + (encrypt ? " enc " : " dec ") + Hex(keys));
        Bytes ours;
        ASSERT_EQ(0u, RunDes(keys, alg, iv, in, mode, encrypt, &ours));
        EXPECT_EQ(Hex(OpenSslDes(keys, alg, iv, in, mode, encrypt)), Hex(ours));
    }
}

// ---- the list ----

// One row per operation on a list of the items 'a', 'b', 'c', ...: the
// operation, its argument (an item, or the index of a node as it stands
// before the step; -1 for null, 9 for a node of another list) and the
// items in order afterwards.
TEST(XcList, OperationsAsATable) {
    enum Op { kAppend, kRemove, kFreeAll };
    struct Row {
        Op op;
        int arg;
        const char* after;
    };
    static char items[] = "abcdefgh";
    const Row rows[] = {
        {kRemove, 0, ""},     // removing from an empty list: null
        {kAppend, -1, ""},    // a null item changes nothing
        {kAppend, 0, "a"},    // the first node of an empty list
        {kAppend, 1, "ab"},   // after the last node
        {kAppend, 2, "abc"},  //
        {kRemove, 0, "bc"},   // the first node: its successor is first
        {kAppend, 3, "bcd"},  //
        {kAppend, 4, "bcde"},
        {kRemove, 2, "bce"},  // a middle node: both neighbours linked
        {kRemove, 2, "bc"},   // the last node
        {kRemove, 9, "bc"},   // a node of another list: nothing changes
        {kRemove, -1, "bc"},  // a null node: null, list kept by the caller
        {kAppend, 1, "bcb"},  // the same item twice: the list holds pointers
        {kFreeAll, 0, ""},
        {kAppend, 5, "f"},
        {kRemove, 0, ""},
    };
    ListNode* list = nullptr;
    ListNode* other = ListAppend(nullptr, &items[7]);
    int step = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE("step " + std::to_string(step++));
        std::vector<ListNode*> nodes;
        for (ListNode* n = list; n != nullptr; n = n->next) nodes.push_back(n);
        if (r.op == kAppend) {
            list = ListAppend(list, r.arg < 0 ? nullptr : &items[r.arg]);
        } else if (r.op == kRemove) {
            ListNode* node = nullptr;
            if (r.arg == 9) {
                node = other;
            } else if (r.arg >= 0 && r.arg < static_cast<int>(nodes.size())) {
                node = nodes[r.arg];
            }
            ListNode* result = ListRemove(list, node);
            if (list == nullptr || node == nullptr) {
                EXPECT_EQ(nullptr, result);
            } else {
                list = result;
            }
        } else {
            EXPECT_EQ(nullptr, ListFreeAll(list));
            list = nullptr;
        }
        // The items forward, the back links and the last node.
        std::string got;
        ListNode* prev = nullptr;
        for (ListNode* n = list; n != nullptr; n = n->next) {
            got += *static_cast<char*>(n->item);
            EXPECT_EQ(prev, n->prev);
            prev = n;
        }
        EXPECT_EQ(std::string(r.after), got);
        EXPECT_EQ(prev, ListLast(list));
    }
    EXPECT_EQ(&items[7], other->item);
    EXPECT_EQ(nullptr, other->prev);
    EXPECT_EQ(nullptr, ListFreeAll(other));
}

TEST(XcList, RemovingTheFirstOfThreeGivesTheSecondWithoutABackLink) {
    int a = 1, b = 2, c = 3;
    ListNode* list = ListAppend(ListAppend(ListAppend(nullptr, &a), &b), &c);
    ListNode* second = list->next;
    ListNode* first = ListRemove(list, list);
    EXPECT_EQ(second, first);
    EXPECT_EQ(nullptr, first->prev);
    EXPECT_EQ(&b, first->item);
    EXPECT_EQ(nullptr, ListFreeAll(first));
    static_assert(sizeof(ListNode) == 3 * sizeof(void*), "previous, next, item");
    static_assert(offsetof(ListNode, prev) == 0 && offsetof(ListNode, next) == sizeof(void*) &&
                      offsetof(ListNode, item) == 2 * sizeof(void*),
                  "previous, next, item in that order");
}

// ---- the Office host ----

TEST(OfficeHost, PathsAsATable) {
    struct Row {
        const wchar_t* path;
        bool office;
    };
    const Row rows[] = {
        {L"C:\\Program Files\\Microsoft Office\\Office16\\excel.exe", true},
        {L"C:\\Office\\WINWORD.EXE", true},
        {L"C:\\Office\\PowerPnt.Exe", true},
        {L"\\EXCEL.EXE", true},
        {L"C:\\Office\\EXCEL.EXE.BAK", false},
        {L"EXCEL.EXE", false},  // no backslash: not a module path
        {L"C:/Office/EXCEL.EXE", false},
        {L"C:\\Office\\EXCEL.EX", false},
        {L"C:\\EXCEL.EXE\\", false},
        {L"C:\\Office\\XEXCEL.EXE", false},
        {L"C:\\Office\\MSACCESS.EXE", false},
        {L"", false},
        {nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path == nullptr ? std::string("null") : std::to_string(wcslen(r.path)));
        EXPECT_EQ(r.office, ii_slot::IsOfficeHostPath(r.path));
    }
}

#ifdef _WIN32
// The shared message box refuses a text it cannot carry before it binds or
// shows anything.
TEST(ExtUiMessageBox, TextsOutsideTheBlockAreRefused) {
    static wchar_t text[600];
    wmemset(text, L'x', 599);
    struct Row {
        const wchar_t* text;
        size_t length;
    };
    for (const Row& r : {Row{nullptr, 4}, Row{text, 0}, Row{text, 513}, Row{text, 599}}) {
        SCOPED_TRACE(r.length);
        EXPECT_EQ(87u, ii_slot::ExtUiMessageBox(nullptr, r.text, r.length, 2, MB_OK));
    }
}

const wchar_t kChildVariable[] = L"XC_SHARED_OFFICE_CHILD";
const char kChildRan[] = "office host child ran";

TEST(OfficeHost, ChildUnderAnOfficeName) {
    wchar_t expected[8] = {};
    if (GetEnvironmentVariableW(kChildVariable, expected, 8) == 0) {
        printf("run by the host test in a copy of this program\n");
        return;
    }
    EXPECT_EQ(expected[0] == L'1', IsOfficeHostProcess());
    printf("%s\n", kChildRan);
}

// Runs a copy of this program named name on the child test; its exit code
// (0 when it passed).
DWORD RunCopy(const std::wstring& folder, const wchar_t* name, bool office) {
    return testcopy::RunTestInCopy(folder, name, L"OfficeHost.ChildUnderAnOfficeName", kChildVariable,
                                   office ? L"1" : L"0", kChildRan);
}

// The real main module: copies of this program under Office names and a
// near miss each run the child test above.
TEST(OfficeHost, TheMainModuleDecides) {
    EXPECT_FALSE(IsOfficeHostProcess());
    wchar_t tmp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, tmp));
    const std::wstring folder = std::wstring(tmp) + L"xc_office_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    struct Row {
        const wchar_t* name;
        bool office;
    };
    for (const Row& r : {Row{L"excel.exe", true}, Row{L"POWERPNT.EXE", true}, Row{L"EXCEL.EXE.BAK", false}}) {
        SCOPED_TRACE(r.office);
        EXPECT_EQ(0u, RunCopy(folder, r.name, r.office));
    }
    RemoveDirectoryW(folder.c_str());
}
#endif

}  // namespace
