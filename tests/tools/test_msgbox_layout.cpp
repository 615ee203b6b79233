// The message box's layout arithmetic, natively under the sanitizers: one
// row per case with the measured text in and the geometry out.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>
#include <vector>

#include "tools/dlgbase/msgbox_layout.h"

namespace {

struct LayoutRow {
    const char* what;
    MsgBoxMeasure in;
    int width, height;
    MsgBoxBox text;
    std::vector<int> buttonX;
    int buttonY;
};

MsgBoxMeasure Measure(int widest, int lineHeight, int lines, bool english, bool icon, int buttons) {
    MsgBoxMeasure m;
    m.widestLine = widest;
    m.lineHeight = lineHeight;
    m.lineCount = lines;
    m.english = english;
    m.icon = icon;
    m.buttonCount = buttons;
    m.buttonWidth = 75;
    m.buttonHeight = 24;
    return m;
}

TEST(MsgBoxLayout, GeometryByTextIconAndButtons) {
    const LayoutRow rows[] = {
        // One short English line with an icon: minimum width 230, text at
        // y 68, the height raised to 151; one button centred, 18 above the
        // bottom.
        {"short English", Measure(40, 16, 1, true, true, 1), 320, 151, {70, 68, 230, 16}, {122}, 151 - 18 - 24},
        // Chinese minimum 200.
        {"short Chinese", Measure(40, 16, 1, false, true, 2), 290, 151, {70, 68, 200, 16}, {60, 155}, 151 - 18 - 24},
        // Two lines still at y 68.
        {"two lines", Measure(260, 16, 2, true, true, 2), 350, 158, {70, 68, 260, 32}, {90, 185}, 158 - 18 - 24},
        // Three lines start at 60; the height follows the text (58 under it).
        {"three lines", Measure(300, 16, 3, true, true, 3), 390, 166, {70, 60, 300, 48}, {62, 157, 252},
         166 - 15 - 24},
        // Without an icon the text starts at (20, 65).
        {"no icon", Measure(250, 16, 4, true, false, 1), 290, 187, {20, 65, 250, 64}, {107}, 187 - 18 - 24},
        // An empty text keeps the minimum height of 10.
        {"empty", Measure(0, 0, 1, false, true, 1), 290, 151, {70, 68, 200, 10}, {107}, 151 - 18 - 24},
        // Three wide buttons widen the box beyond the text.
        {"button row", [] {
             MsgBoxMeasure m = Measure(40, 16, 1, false, false, 3);
             m.buttonWidth = 100;
             return m;
         }(),
         380, 151, {20, 65, 200, 16}, {20, 140, 260}, 151 - 15 - 24},
    };
    for (const LayoutRow& row : rows) {
        MsgBoxLayout out = ComputeMsgBoxLayout(row.in);
        EXPECT_EQ(row.width, out.width) << row.what;
        EXPECT_EQ(row.height, out.height) << row.what;
        EXPECT_EQ(row.text.x, out.text.x) << row.what;
        EXPECT_EQ(row.text.y, out.text.y) << row.what;
        EXPECT_EQ(row.text.width, out.text.width) << row.what;
        EXPECT_EQ(row.text.height, out.text.height) << row.what;
        if (row.in.icon) {
            EXPECT_EQ(20, out.icon.x) << row.what;
            EXPECT_EQ(60, out.icon.y) << row.what;
            EXPECT_EQ(30, out.icon.width) << row.what;
            EXPECT_EQ(33, out.icon.height) << row.what;
        } else {
            EXPECT_EQ(0, out.icon.width) << row.what;
        }
        for (size_t i = 0; i < row.buttonX.size(); i++) {
            EXPECT_EQ(row.buttonX[i], out.buttons[i].x) << row.what << " button " << i;
            EXPECT_EQ(row.buttonY, out.buttons[i].y) << row.what << " button " << i;
            EXPECT_EQ(row.in.buttonWidth, out.buttons[i].width) << row.what;
        }
        // The row is centred: equal room left and right (to a pixel).
        const MsgBoxBox& last = out.buttons[row.buttonX.size() - 1];
        int left = out.buttons[0].x;
        int right = out.width - (last.x + last.width);
        EXPECT_GE(right - left, 0) << row.what;
        EXPECT_LE(right - left, 1) << row.what;
    }
}

TEST(MsgBoxLayout, OutOfRangeMeasuresStayInRange) {
    struct Row {
        const char* what;
        MsgBoxMeasure in;
    } rows[] = {
        {"negative", [] {
             MsgBoxMeasure m = Measure(-50, -3, -2, true, true, -1);
             m.buttonWidth = -9;
             m.buttonHeight = -9;
             return m;
         }()},
        {"huge", [] {
             MsgBoxMeasure m = Measure(INT_MAX, INT_MAX, INT_MAX, false, true, 99);
             m.buttonWidth = INT_MAX;
             m.buttonHeight = INT_MAX;
             return m;
         }()},
    };
    for (const Row& row : rows) {
        MsgBoxLayout out = ComputeMsgBoxLayout(row.in);
        EXPECT_GT(out.width, 0) << row.what;
        EXPECT_GE(out.height, 151) << row.what;
        EXPECT_GE(out.text.height, 10) << row.what;
        EXPECT_GE(out.text.width, 200) << row.what;
        EXPECT_LE(out.text.y + out.text.height, out.height) << row.what;
    }
    // A count outside 1..3 takes the nearest.
    MsgBoxLayout none = ComputeMsgBoxLayout(Measure(10, 16, 1, true, true, 0));
    EXPECT_EQ(122, none.buttons[0].x);
    EXPECT_EQ(0, none.buttons[1].width);
}

TEST(MsgBoxLayout, LinesSplitAtNewlines) {
    struct Row {
        std::wstring text;
        std::vector<std::wstring> lines;
    } rows[] = {
        {L"", {L""}},
        {L"one", {L"one"}},
        {L"a\nbb\nccc", {L"a", L"bb", L"ccc"}},
        {L"a\r\nb", {L"a", L"b"}},
        {L"a\n", {L"a", L""}},
        {L"\n\n", {L"", L"", L""}},
        {L"\r", {L""}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.lines, SplitMsgBoxLines(row.text));
    }
}

}  // namespace
