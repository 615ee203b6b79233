// The provider's container strings and the token-free steps of its
// acquire, as tables: the reader part after "\\.\", the "-EXC" and "-SIG"
// suffixes, the 259- and 260-character strings, the flag matrix, and (on
// Windows) the provider's code values against the platform's header.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/prov/prov_codes.h"
#include "legacy/prov/prov_container_name.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#include <winerror.h>
#endif

namespace {

// Each case passes text to the parser and compares both output strings. A null text gives the same
// empty reader and container as an empty one. Suffix removal cuts the container at the first
// "-EXC" or "-SIG" it finds, not only at the end, so "A-EXCB" becomes "A".
TEST(ParseContainerKeyName, Table) {
    // 259 characters is the longest text the parser accepts; the 260-character refusal is tested
    // separately below.
    const std::string k259(259, 'k');
    // The four-character prefix plus 255 reader characters makes 259 in all, still accepted. The
    // expected reader is the same text with its first four characters skipped.
    const std::string reader255 = "\\\\.\\" + std::string(255, 'r');
    struct Case {
        const char* name;
        const char* text;
        const char* reader;
        const char* container;
    };
    // In the reader cases, the reader runs from after the prefix to the next backslash, and
    // everything after that backslash is the container, backslashes included. For example,
    // "\\.\R\a\b-SIG" gives reader "R" and container "a\b".
    const Case cases[] = {
        {"null", nullptr, "", ""},
        {"empty", "", "", ""},
        {"plain name", "Keys", "", "Keys"},
        {"exchange suffix", "Keys-EXC", "", "Keys"},
        {"signature suffix", "Keys-SIG", "", "Keys"},
        {"both suffixes", "Keys-SIG-EXC", "", "Keys"},
        {"suffix inside the name", "A-EXCB", "", "A"},
        {"suffix alone", "-SIG", "", ""},
        {"suffixes are case-sensitive", "Keys-exc", "", "Keys-exc"},
        {"single backslash is a name", "\\Keys", "", "\\Keys"},
        {"reader and container", "\\\\.\\Reader 0\\Keys-EXC", "Reader 0", "Keys"},
        {"reader only", "\\\\.\\Reader 0", "Reader 0", ""},
        {"reader with a final backslash", "\\\\.\\Reader 0\\", "Reader 0", ""},
        {"empty reader", "\\\\.\\\\Keys", "", "Keys"},
        {"prefix only", "\\\\.\\", "", ""},
        {"container with a backslash", "\\\\.\\R\\a\\b-SIG", "R", "a\\b"},
        // The marker anywhere counts; the first four characters are skipped.
        {"marker inside", "ab\\\\.\\x", ".", "x"},
        {"259 characters", k259.c_str(), "", k259.c_str()},
        {"reader of 255", reader255.c_str(), reader255.c_str() + 4, ""},
    };
    // On a failure, SCOPED_TRACE adds the case's name to the message, since all cases share these
    // assertions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProvContainerName out;
        // Filling the output with a non-zero byte first means the parser must write a terminated
        // string into both fields. This holds even for null or empty text; otherwise EXPECT_STREQ
        // would read the filler.
        memset(&out, 0x5A, sizeof(out));
        // Every case here returns kProvOk, including a null text. Only over-long text or a null
        // output pointer is refused (next test).
        ASSERT_EQ(kProvOk, ParseContainerKeyName(c.text, &out));
        EXPECT_STREQ(c.reader, out.reader);
        EXPECT_STREQ(c.container, out.container);
    }
}

// 260 characters are refused, reading no further than one past the limit
// (the text below has no terminator: ASan reports any read beyond it).
TEST(ParseContainerKeyName, LongTextsAreRefused) {
    // The buffer is kProvContainerTextMax + 1 characters with no terminator. The parser must
    // decide that the text is too long from these characters alone.
    std::vector<char> unterminated(kProvContainerTextMax + 1, 'k');
    ProvContainerName out;
    // The output is declared without being filled; the checks below show that a refused text still
    // leaves both fields as empty strings.
    EXPECT_EQ(kProvErrorInvalidParameter, ParseContainerKeyName(unterminated.data(), &out));
    EXPECT_STREQ("", out.reader);
    EXPECT_STREQ("", out.container);
    const std::string k1000(1000, 'k');
    EXPECT_EQ(kProvErrorInvalidParameter, ParseContainerKeyName(k1000.c_str(), &out));
    // A null output pointer is refused even for a valid name.
    EXPECT_EQ(kProvErrorInvalidParameter, ParseContainerKeyName("Keys", nullptr));
}

// ProvPrepareAcquire combines the flag checks, the length check and the name parsing, and picks
// the acquire kind without touching a token. The case table shows the order of its checks. Unknown
// bits (0, 2, 7, 27 and part of the verify value) fail first, as "flags before length" shows with
// flag 2 on a 260-character text. Next comes the length check, then the checks on which flags may
// be combined. A named reader outside a verify context gives kProvScardNoSmartcard.
TEST(ProvPrepareAcquire, FlagMatrix) {
    const std::string k259(259, 'k'), k260(260, 'k');
    // These are short local names for the provider's own flag values, so each table row fits on
    // one line.
    const uint32_t kNew = kProvCryptNewKeyset, kDelete = kProvCryptDeleteKeyset, kVerify = kProvCryptVerifyContext,
                   kSilent = kProvCryptSilent, kMachine = kProvCryptMachineKeyset;
    struct Case {
        const char* name;
        const char* container;
        uint32_t flags;
        uint32_t rc;
        // The kind, silent and named columns are only checked when rc is kProvOk. Failing rows
        // fill them with placeholder values.
        ProvAcquireKind kind;
        bool silent;
        // This is the container the request will use. It is empty for a default open or a verify
        // context, and "DefaultKeys" when a new or delete request names no container or only a
        // bare suffix.
        const char* named;
    };
    const Case cases[] = {
        {"open default", nullptr, 0, kProvOk, kProvAcquireOpen, false, ""},
        {"open by name", "Keys-SIG", 0, kProvOk, kProvAcquireOpen, false, "Keys"},
        {"open silent, machine", "Keys", kSilent | kMachine, kProvOk, kProvAcquireOpen, true, "Keys"},
        {"new default", nullptr, kNew, kProvOk, kProvAcquireNewKeyset, false, "DefaultKeys"},
        {"new by name", "K-EXC", kNew, kProvOk, kProvAcquireNewKeyset, false, "K"},
        {"new of a bare suffix", "-EXC", kNew, kProvOk, kProvAcquireNewKeyset, false, "DefaultKeys"},
        {"delete default", "", kDelete | kSilent, kProvOk, kProvAcquireDeleteKeyset, true, "DefaultKeys"},
        {"delete by name", "K", kDelete, kProvOk, kProvAcquireDeleteKeyset, false, "K"},
        {"verify", nullptr, kVerify, kProvOk, kProvAcquireVerifyContext, false, ""},
        {"verify silent", nullptr, kVerify | kSilent, kProvOk, kProvAcquireVerifyContext, true, ""},
        {"verify machine", nullptr, kVerify | kMachine, kProvOk, kProvAcquireVerifyContext, false, ""},
        {"verify ignores a reader", "\\\\.\\R", kVerify, kProvOk, kProvAcquireVerifyContext, false, ""},
        {"verify with a name", "K", kVerify, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"verify with reader and name", "\\\\.\\R\\K", kVerify, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"verify and new", nullptr, kVerify | kNew, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"verify and delete", nullptr, kVerify | kDelete, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"new and delete", nullptr, kNew | kDelete, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"part of verify", nullptr, 0x10000000u, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"bit 0", nullptr, 1, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"bit 2", nullptr, 4, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"bit 7", nullptr, 0x80, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"bit 27", nullptr, 0x08000000u, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"open on a reader", "\\\\.\\R\\K", 0, kProvScardNoSmartcard, kProvAcquireOpen, false, ""},
        {"open on a reader only", "\\\\.\\R", 0, kProvScardNoSmartcard, kProvAcquireOpen, false, ""},
        {"new on a reader", "\\\\.\\R\\K", kNew, kProvScardNoSmartcard, kProvAcquireOpen, false, ""},
        {"delete on a reader", "\\\\.\\R", kDelete, kProvScardNoSmartcard, kProvAcquireOpen, false, ""},
        {"259 characters", k259.c_str(), 0, kProvOk, kProvAcquireOpen, false, k259.c_str()},
        {"260 characters", k260.c_str(), 0, kProvErrorInvalidParameter, kProvAcquireOpen, false, ""},
        {"260 characters, new", k260.c_str(), kNew, kProvErrorInvalidParameter, kProvAcquireOpen, false, ""},
        {"flags before length", k260.c_str(), 2, kProvNteBadFlags, kProvAcquireOpen, false, ""},
        {"length before combination", k260.c_str(), kNew | kDelete, kProvErrorInvalidParameter, kProvAcquireOpen,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProvAcquireRequest out;
        const uint32_t rc = ProvPrepareAcquire(c.container, c.flags, &out);
        EXPECT_EQ(c.rc, rc);
        // A refused request is judged by its code alone; the output's other fields are not looked
        // at.
        if (rc != kProvOk) {
            continue;
        }
        EXPECT_EQ(c.kind, out.kind);
        EXPECT_EQ(c.silent, out.silent);
        EXPECT_STREQ(c.named, out.name.container);
        // Verify contexts are left out of this check because a reader in their text is accepted
        // and ignored, so the reader field need not be empty.
        if (c.kind != kProvAcquireVerifyContext) {
            EXPECT_STREQ("", out.name.reader);
        }
    }
    // A null request pointer is refused like a null output in the parser.
    EXPECT_EQ(kProvErrorInvalidParameter, ProvPrepareAcquire("K", 0, nullptr));
}

#ifdef _WIN32
// The values the pure modules use stand for the platform's.
TEST(ProvCodes, MatchThePlatform) {
    // These checks run at compile time: a mismatch stops the Windows build instead of failing at
    // run time.
    static_assert(kProvErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY, "");
    static_assert(kProvErrorInvalidParameter == ERROR_INVALID_PARAMETER, "");
    static_assert(kProvErrorMoreData == ERROR_MORE_DATA, "");
    // The NTE_ and SCARD_ macros are signed HRESULT values. They are cast so that the comparison
    // with the provider's unsigned 32-bit codes is exact.
    static_assert(kProvNteBadUid == static_cast<uint32_t>(NTE_BAD_UID), "");
    static_assert(kProvNteBadHash == static_cast<uint32_t>(NTE_BAD_HASH), "");
    static_assert(kProvNteBadKey == static_cast<uint32_t>(NTE_BAD_KEY), "");
    static_assert(kProvNteBadLen == static_cast<uint32_t>(NTE_BAD_LEN), "");
    static_assert(kProvNteBadData == static_cast<uint32_t>(NTE_BAD_DATA), "");
    static_assert(kProvNteBadSignature == static_cast<uint32_t>(NTE_BAD_SIGNATURE), "");
    static_assert(kProvNteBadVer == static_cast<uint32_t>(NTE_BAD_VER), "");
    static_assert(kProvNteBadAlgid == static_cast<uint32_t>(NTE_BAD_ALGID), "");
    static_assert(kProvNteBadFlags == static_cast<uint32_t>(NTE_BAD_FLAGS), "");
    static_assert(kProvNteBadType == static_cast<uint32_t>(NTE_BAD_TYPE), "");
    static_assert(kProvNteBadKeyState == static_cast<uint32_t>(NTE_BAD_KEY_STATE), "");
    static_assert(kProvNteBadHashState == static_cast<uint32_t>(NTE_BAD_HASH_STATE), "");
    static_assert(kProvNteNoKey == static_cast<uint32_t>(NTE_NO_KEY), "");
    static_assert(kProvNteExists == static_cast<uint32_t>(NTE_EXISTS), "");
    static_assert(kProvNteBadKeyset == static_cast<uint32_t>(NTE_BAD_KEYSET), "");
    static_assert(kProvNteKeysetNotDef == static_cast<uint32_t>(NTE_KEYSET_NOT_DEF), "");
    static_assert(kProvNteFail == static_cast<uint32_t>(NTE_FAIL), "");
    static_assert(kProvNteTokenKeysetStorageFull == static_cast<uint32_t>(NTE_TOKEN_KEYSET_STORAGE_FULL), "");
    static_assert(kProvScardNoSmartcard == static_cast<uint32_t>(SCARD_E_NO_SMARTCARD), "");
    static_assert(kProvScardCardUnsupported == static_cast<uint32_t>(SCARD_E_CARD_UNSUPPORTED), "");
    static_assert(kProvScardWrongChv == static_cast<uint32_t>(SCARD_W_WRONG_CHV), "");
    // Algorithm IDs, key specs, acquire flags and cipher modes are checked in the same way as the
    // error codes.
    static_assert(kProvAlgRsaSign == CALG_RSA_SIGN && kProvAlgRsaKeyx == CALG_RSA_KEYX, "");
    static_assert(kProvAlgDes == CALG_DES && kProvAlgRc2 == CALG_RC2 && kProvAlg3Des == CALG_3DES, "");
    static_assert(kProvAlg3Des112 == CALG_3DES_112 && kProvAlgRc4 == CALG_RC4, "");
    static_assert(kProvAlgMd2 == CALG_MD2 && kProvAlgMd5 == CALG_MD5 && kProvAlgSha1 == CALG_SHA1, "");
    static_assert(kProvAlgSsl3ShaMd5 == CALG_SSL3_SHAMD5, "");
    static_assert(kProvAtKeyExchange == AT_KEYEXCHANGE && kProvAtSignature == AT_SIGNATURE, "");
    static_assert(kProvCryptNewKeyset == CRYPT_NEWKEYSET && kProvCryptDeleteKeyset == CRYPT_DELETEKEYSET, "");
    static_assert(kProvCryptMachineKeyset == CRYPT_MACHINE_KEYSET && kProvCryptSilent == CRYPT_SILENT, "");
    static_assert(kProvCryptVerifyContext == CRYPT_VERIFYCONTEXT, "");
    static_assert(kProvModeCbc == CRYPT_MODE_CBC && kProvModeEcb == CRYPT_MODE_ECB, "");
    static_assert(kProvModeOfb == CRYPT_MODE_OFB && kProvModeCfb == CRYPT_MODE_CFB, "");
    // SUCCEED records a passing body; all real checking happened when the file compiled.
    SUCCEED();
}
#endif

}  // namespace
