// In-process screenshots of a dialog and the checks a person would make by
// looking: the skin is drawn, every text control shows text, the countdown
// digits are red, and Chinese text has real glyphs rather than boxes.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace uishot {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, top-down
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Redraws the window with its children (RDW_UPDATENOW, RDW_ALLCHILDREN),
// then copies it from its window DC into a 32-bit DIB.
bool Capture(HWND hwnd, Image* out);
// Copies the rectangle (x, y, w, h) of a device context into a 32-bit DIB.
bool CopyFromDC(HDC source, int x, int y, int w, int h, Image* out);
bool SaveBmp(const Image& img, const std::wstring& path);

// The folder build/screenshots/<x86|x64>/ beside the build's bin folder,
// made when missing, with a trailing backslash.
std::wstring ScreenshotFolder();

// Any pixel of rgb (exact) in the rectangle (window coordinates).
bool HasColour(const Image& img, uint32_t rgb, RECT area);
bool HasColour(const Image& img, uint32_t rgb);
// Pixels darker than 150 in every channel (text is drawn anti-aliased) inside the rectangle.
int DarkPixels(const Image& img, RECT area);
// The pixels of text inside the rectangle: dark ones, or for a disabled
// control the grey of the disabled look too (darker than 200).
int TextPixels(const Image& img, RECT area, bool disabled);
// Red pixels (R > 190, G and B < 90) inside the rectangle.
int RedPixels(const Image& img, RECT area);

// The automatic check of a dialog's screenshot; "" when it passes, else
// what is wrong. Every visible child with text (statics, buttons) must
// show its text's pixels in its rectangle (TextPixels), and every character of its text must
// have a glyph in the control's font (or a font linked to it).
std::string CheckDialog(HWND dlg, const Image& img);

// The per-control part of the checks, for a window of this process or of
// another: every visible static or button with text (pictures aside) shows
// its text's pixels, and missing_glyphs finds no character without a glyph.
std::string CheckTextControls(HWND dlg, const Image& img, const std::function<std::wstring(HWND)>& text_of,
                              const std::function<int(HWND, const std::wstring&)>& missing_glyphs);

// Characters of text without a glyph in the font of ctrl (font linking
// followed), GGI_MARK_NONEXISTING_GLYPHS.
int MissingGlyphs(HWND ctrl, const std::wstring& text);
// The same for a font of the caller's own (a window of another process
// cannot lend its font handle).
int MissingGlyphsInFont(HFONT font, const std::wstring& text);

}  // namespace uishot
