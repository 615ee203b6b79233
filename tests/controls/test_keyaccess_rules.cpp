// The certificate control's pure rules as tables: the bounded name lists
// (order, separators, the cut), the serial copy and the delete walk's
// result. Natively these run under the sanitizers, which also watch every
// write near a list's end.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "controls/keyaccess/name_list.h"

namespace {

std::wstring Text(const NameList& list) {
    return std::wstring(list.Text(), list.Length());
}

std::vector<std::wstring> Names(const NameList& list) {
    std::vector<std::wstring> out;
    for (size_t i = 0; i < list.Count(); ++i) {
        size_t length = 0;
        const wchar_t* name = list.Name(i, &length);
        out.emplace_back(name, length);
    }
    return out;
}

bool AppendAll(NameList* list, const std::vector<std::wstring>& names) {
    bool all = true;
    for (const std::wstring& n : names) {
        all = list->Append(n.data(), n.size()) && all;
    }
    return all;
}

TEST(NameListRules, NamesGoInWholeInOrderAndTheFirstMisfitCutsTheRest) {
    // "x" * n names of a few lengths against a small and the two real
    // capacities. Each row: capacity, name lengths, names expected kept.
    struct Row {
        size_t capacity;
        std::vector<size_t> lengths;
        size_t kept;
    };
    const Row rows[] = {
        {8, {3, 3}, 2},                       // "xxx;xxx" = 7 characters + terminator: full
        {8, {3, 4}, 1},                       // 8 characters would need 9
        {8, {3, 4, 1}, 1},                    // nothing after a cut, though "x" would fit
        {8, {8}, 0},                          // a first name that does not fit at all
        {8, {7}, 1},                          // exactly capacity - 1
        {kProviderNameListChars, {255, 255}, 2},       // 511 characters
        {kProviderNameListChars, {255, 256}, 1},       // 512 would need 513
        {kProviderNameListChars, {300, 300, 10}, 1},   // ten long names overflowed the old buffers
        {kJoinedNameListChars, {639, 639}, 2},         // 1279 characters
        {kJoinedNameListChars, {639, 640}, 1},
        {kJoinedNameListChars, std::vector<size_t>(640, 1), 640},  // "x;x;...": 1279 characters
        {kJoinedNameListChars, std::vector<size_t>(641, 1), 640},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "capacity " << row.capacity << ", " << row.lengths.size() << " names");
        NameList list(row.capacity);
        std::vector<std::wstring> names;
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            names.push_back(std::wstring(row.lengths[i], static_cast<wchar_t>(L'a' + i % 26)));
        }
        const bool all = AppendAll(&list, names);
        EXPECT_EQ(all, row.kept == names.size());
        EXPECT_EQ(list.Cut(), row.kept != names.size());
        EXPECT_EQ(list.Count(), row.kept);
        std::wstring joined;
        for (size_t i = 0; i < row.kept; ++i) {
            joined += (i > 0 ? L";" : L"") + names[i];
        }
        EXPECT_EQ(Text(list), joined);
        EXPECT_EQ(list.Text()[list.Length()], L'\0');
        EXPECT_LT(list.Length(), row.capacity);
        EXPECT_EQ(Names(list), std::vector<std::wstring>(names.begin(), names.begin() + row.kept));
    }
}

TEST(NameListRules, EmptyOrNullNamesCutAndClearStartsAgain) {
    NameList list(16);
    EXPECT_TRUE(list.Append(L"ab", 2));
    EXPECT_FALSE(list.Append(L"", 0));
    EXPECT_FALSE(list.Append(L"cd", 2));
    EXPECT_EQ(Text(list), L"ab");
    list.Clear();
    EXPECT_FALSE(list.Cut());
    EXPECT_FALSE(list.Append(nullptr, 3));
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(Text(list), L"");
    // Capacities outside the range fall back to the joined list's.
    EXPECT_EQ(NameList(0).Capacity(), static_cast<size_t>(kJoinedNameListChars));
    EXPECT_EQ(NameList(kJoinedNameListChars + 1).Capacity(), static_cast<size_t>(kJoinedNameListChars));
}

TEST(NameListRules, AppendAllJoinsNameByName) {
    // Each row: names already in the joined list, the provider list's names,
    // capacity of the joined list, the joined text expected and whether it
    // was cut.
    struct Row {
        std::vector<std::wstring> first, second;
        size_t capacity;
        std::wstring joined;
        bool cut;
    };
    const Row rows[] = {
        {{L"II"}, {L"V2a", L"V2b"}, kJoinedNameListChars, L"II;V2a;V2b", false},
        {{}, {L"V2a", L"V2b"}, kJoinedNameListChars, L"V2a;V2b", false},
        {{L"II"}, {}, kJoinedNameListChars, L"II", false},
        // The second name of the provider's list does not fit: the first
        // stays, not a part of the second.
        {{L"II"}, {L"V2a", L"V2bbbb"}, 11, L"II;V2a", true},
        {{L"II"}, {L"V2aaaaaaaa"}, 11, L"II", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "capacity " << row.capacity << ", expected "
                                          << std::string(row.joined.begin(), row.joined.end()));
        NameList joined(row.capacity);
        NameList provider(kProviderNameListChars);
        AppendAll(&joined, row.first);
        AppendAll(&provider, row.second);
        EXPECT_EQ(joined.AppendAll(provider), !row.cut);
        EXPECT_EQ(joined.Cut(), row.cut);
        EXPECT_EQ(Text(joined), row.joined);
    }
    // A list cut before takes nothing more.
    NameList cut(4);
    EXPECT_FALSE(cut.Append(L"long", 4));
    NameList other;
    other.Append(L"a", 1);
    EXPECT_FALSE(cut.AppendAll(other));
    EXPECT_EQ(cut.Count(), 0u);
}

TEST(NameListRules, CopyToNeedsRoomForTheTerminator) {
    NameList list;
    list.Append(L"abc", 3);
    list.Append(L"de", 2);  // "abc;de": 6 characters and the terminator
    struct Row {
        size_t capacity;
        bool ok;
    } const rows[] = {{7, true}, {6, false}, {0, false}, {kJoinedNameListChars, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capacity);
        std::vector<wchar_t> out(row.capacity + 1, L'#');
        EXPECT_EQ(list.CopyTo(out.data(), row.capacity), row.ok);
        if (row.ok) {
            EXPECT_EQ(std::wstring(out.data()), L"abc;de");
        } else {
            EXPECT_EQ(out[0], L'#');
        }
    }
    EXPECT_FALSE(list.CopyTo(nullptr, 100));
}

TEST(SerialCopyRule, TheTextAndItsTerminatorMustFit) {
    const std::string sixteen = "DVTK100100000001";
    // Each row: serial, len, result, text expected in the buffer ("#" = untouched).
    struct Row {
        const char* serial;
        int len;
        int result;
        const char* out;
    } const rows[] = {
        {sixteen.c_str(), 16, 14, "#"},
        {sixteen.c_str(), 17, 0, sixteen.c_str()},
        {sixteen.c_str(), 64, 0, sixteen.c_str()},
        {"", 1, 0, ""},
        {"A", 1, 14, "#"},
        {"A", 0, 7, "#"},
        {"A", -5, 7, "#"},
        {nullptr, 4, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << (row.serial ? row.serial : "(null)") << " len " << row.len);
        char out[80];
        memset(out, '#', sizeof out);
        EXPECT_EQ(CopySerialText(row.serial, out, row.len), row.result);
        if (strcmp(row.out, "#") == 0) {
            EXPECT_EQ(out[0], '#');
        } else {
            EXPECT_STREQ(out, row.out);
        }
        // Nothing beyond len is ever written.
        for (size_t i = row.len > 0 ? static_cast<size_t>(row.len) : 0; i < sizeof out; ++i) {
            ASSERT_EQ(out[i], '#') << "byte " << i;
        }
    }
    EXPECT_EQ(CopySerialText("A", nullptr, 4), 7);
}

TEST(DeleteWalkResultRule, FlagsBeforeTheLastCallsResult) {
    struct Row {
        bool no_token, no_certificate, no_match;
        uint32_t last;
        int result;
    } const rows[] = {
        {true, true, true, 0, 3},
        {true, false, false, 0x80616A82u, 3},
        {false, true, true, 0, 4},
        {false, true, false, 2, 4},
        {false, false, true, 0, 5},
        {false, false, true, 7, 5},
        {false, false, false, 0, 0},
        {false, false, false, 2, 2},
        {false, false, false, 1, 1},
        {false, false, false, 271, 1},
        {false, false, false, 0x80616A82u, 1},
        {false, false, false, 0xFFFFFFFFu, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.no_token << row.no_certificate << row.no_match << " last "
                                          << row.last);
        EXPECT_EQ(DeleteWalkResult(row.no_token, row.no_certificate, row.no_match, row.last), row.result);
    }
}

}  // namespace
