/*
 * Turns the measured text and button sizes into the skinned message box's geometry, and splits its
 * text into lines. ComputeMsgBoxLayout first clamps every measure into a sane range, then places
 * the text, the icon, the client height and width, and last the centred button row, each step
 * using the ones before. For example, English with 3 lines of 16 pixels, an icon and two 75x23
 * buttons gives text 230x48 at (70, 60), a client of 320x166, and buttons at (75, 125) and (170,
 * 125).
 */
#include "tools/dlgbase/msgbox_layout.h"

namespace {

// Cap on each pixel measure; at 2^20 the sums below stay well inside int.
const int kMaxText = 1 << 20;

int AtLeast(int value, int minimum) {
    return value < minimum ? minimum : value;
}

int Clamp(int value, int low, int high) {
    return value < low ? low : value > high ? high : value;
}

}  // namespace

MsgBoxLayout ComputeMsgBoxLayout(const MsgBoxMeasure& in) {
    MsgBoxMeasure m = in;
    m.widestLine = Clamp(m.widestLine, 0, kMaxText);
    m.lineHeight = Clamp(m.lineHeight, 0, kMaxText);
    m.lineCount = AtLeast(m.lineCount, 1);
    m.buttonWidth = Clamp(m.buttonWidth, 0, kMaxText);
    m.buttonHeight = Clamp(m.buttonHeight, 0, kMaxText);
    m.buttonCount = Clamp(m.buttonCount, 1, 3);

    MsgBoxLayout out;
    out.text.width = AtLeast(m.widestLine, m.english ? 230 : 200);
    // A text taller than any screen is cut at a height that keeps the sums
    // below in range.
    long long height = static_cast<long long>(m.lineHeight) * m.lineCount;
    out.text.height = AtLeast(static_cast<int>(height < kMaxText ? height : kMaxText), 10);
    if (m.icon) {
        out.icon = {20, 60, 30, 33};
        out.text.x = 70;
        out.text.y = m.lineCount <= 2 ? 68 : 60;
    } else {
        out.text.x = 20;
        out.text.y = 65;
    }
    out.height = AtLeast(out.text.y + out.text.height + 58, 151);

    // Two 75-pixel buttons make a 170-pixel row.
    const int rowWidth = m.buttonCount * m.buttonWidth + (m.buttonCount - 1) * 20;
    out.width = AtLeast(out.text.x + out.text.width + 20, rowWidth + 40);
    const int rowBottom = out.height - (m.buttonCount == 3 ? 15 : 18);
    int x = (out.width - rowWidth) / 2;
    for (int i = 0; i < m.buttonCount; i++) {
        out.buttons[i] = {x, rowBottom - m.buttonHeight, m.buttonWidth, m.buttonHeight};
        x += m.buttonWidth + 20;
    }
    return out;
}

std::vector<std::wstring> SplitMsgBoxLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L'\n', start);
        size_t stop = end == std::wstring::npos ? text.size() : end;
        size_t len = stop - start;
        // Only a '\r' right before the '\n' or the end is dropped, so "a\r\nb" gives "a" and "b".
        if (len > 0 && text[stop - 1] == L'\r') {
            len--;
        }
        lines.push_back(text.substr(start, len));
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}
