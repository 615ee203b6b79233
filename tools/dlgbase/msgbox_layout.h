// Where the skinned message box puts its icon, text and buttons: pure
// arithmetic over the measured text, so that it runs and is tested
// without a window.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct MsgBoxBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct MsgBoxMeasure {
    int widestLine = 0;    // pixels, the widest of the text's lines
    int lineHeight = 0;    // pixels, the text font's line height
    int lineCount = 1;     // lines of the text (SplitMsgBoxLines)
    bool english = false;  // the wider minimum text width
    bool icon = true;      // an icon left of the text
    int buttonCount = 1;   // 1 to 3 buttons in the row
    int buttonWidth = 0;   // pixels, every button of the row
    int buttonHeight = 0;
};

struct MsgBoxLayout {
    int width = 0;   // client area (the box has no frame)
    int height = 0;
    MsgBoxBox text;
    MsgBoxBox icon;  // empty without an icon
    MsgBoxBox buttons[3];  // the first buttonCount are used, left to right
};

// The message box's geometry:
// - text width: the widest line, at least 230 pixels for English and 200
//   otherwise; text height: line height times lines, at least 10;
// - with an icon (20, 60, 30x33) the text starts at x 70 and y 60, or y 68
//   for one or two lines; without one at (20, 65);
// - the client height leaves 58 pixels under the text and is at least 151;
//   the width leaves 20 pixels right of the text and 20 on either side of
//   the button row;
// - the buttons are centred in a row whose bottom is 18 pixels above the
//   client's bottom (15 for three buttons), 20 pixels apart.
// A button count outside 1..3 counts as the nearest of them; negative
// sizes count as 0.
MsgBoxLayout ComputeMsgBoxLayout(const MsgBoxMeasure& m);

// The text's lines: split at '\n', a '\r' before it dropped; "a\n" is two
// lines, the second empty; an empty text is one empty line.
std::vector<std::wstring> SplitMsgBoxLines(const std::wstring& text);
