// Draws the dialog library's artwork with GDI and writes it as 24-bit BMP
// files into the folder given as the first argument. Run once (under Wine
// or Windows) when the artwork changes; the files are kept under
// extui/art/ and built into the library's resources. Title images show
// their dialog's title text in their language.
#include <windows.h>

#include <string>

#include "extui/art/art_canvas.h"
#include "extui/ui_text.h"

namespace {

std::wstring g_folder;

// Text fitted into the rectangle: the largest height up to maxHeight
// whose width fits.
void Text(ArtCanvas& c, const wchar_t* text, RECT r, COLORREF colour, int maxHeight, int weight, bool cjk,
          UINT align) {
    HDC dc = c.Dc();
    for (int height = maxHeight; height >= 8; height--) {
        HFONT f = CreateFontW(-height, 0, 0, 0, weight, 0, 0, 0, cjk ? GB2312_CHARSET : ANSI_CHARSET, 0, 0,
                              ANTIALIASED_QUALITY, 0, cjk ? L"WenQuanYi Micro Hei" : L"Tahoma");
        HGDIOBJ of = SelectObject(dc, f);
        SIZE sz;
        GetTextExtentPoint32W(dc, text, lstrlenW(text), &sz);
        if (sz.cx <= r.right - r.left || height == 8) {
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, colour);
            DrawTextW(dc, text, -1, &r, align | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            SelectObject(dc, of);
            DeleteObject(f);
            return;
        }
        SelectObject(dc, of);
        DeleteObject(f);
    }
}

void Title(const wchar_t* name, int w, int h, uint32_t textId, uint8_t language) {
    ArtCanvas c(w, h);
    ArtBandBehind(c);
    const wchar_t* text = reinterpret_cast<const wchar_t*>(GetUiText(language, textId));
    RECT r = {0, 0, w, h};
    Text(c, text, r, RGB(34, 64, 110), 16, FW_BOLD, language != 2, DT_LEFT);
    c.Save(g_folder, name);
}

void Logo() {
    ArtCanvas c(128, 32);
    c.Fill(0, 0, 128, 32, RGB(255, 255, 255));
    // A key's head and shaft, and the bank's initials.
    c.Shape(true, 3, 6, 23, 26, 0, RGB(30, 110, 190), RGB(20, 80, 150), 2);
    c.Shape(true, 9, 12, 17, 20, 0, RGB(254, 254, 254), RGB(20, 80, 150), 1);
    c.Fill(22, 14, 38, 18, RGB(30, 110, 190));
    c.Fill(31, 18, 34, 23, RGB(30, 110, 190));
    c.Fill(35, 18, 38, 21, RGB(30, 110, 190));
    RECT r = {42, 2, 126, 30};
    Text(c, L"QEV", r, RGB(20, 80, 150), 24, FW_HEAVY, false, DT_LEFT);
    c.Save(g_folder, L"logo.bmp");
}

void CloseBox(bool hover) {
    ArtCanvas c(22, 22);
    ArtBandBehind(c);  // T + 10 to T + 32
    if (hover) {
        c.Shape(false, 0, 0, 17, 17, 5, RGB(214, 62, 52), RGB(180, 40, 32), 1);
        c.Line(4, 4, 12, 12, RGB(255, 255, 255), 2);
        c.Line(12, 4, 4, 12, RGB(255, 255, 255), 2);
    } else {
        c.Shape(false, 0, 0, 17, 17, 5, RGB(236, 238, 242), RGB(187, 190, 197), 1);
        c.Line(4, 4, 12, 12, RGB(90, 96, 110), 2);
        c.Line(12, 4, 4, 12, RGB(90, 96, 110), 2);
    }
    c.Save(g_folder, hover ? L"close_hover.bmp" : L"close.bmp");
}

void Key() {
    ArtCanvas c(160, 160);
    c.Fill(0, 0, 160, 160, RGB(255, 255, 255));
    // A USB key: connector, body, display and button.
    c.Shape(false, 62, 4, 98, 34, 4, RGB(200, 204, 210), RGB(140, 146, 156), 2);
    c.Fill(70, 12, 76, 18, RGB(120, 126, 136));
    c.Fill(84, 12, 90, 18, RGB(120, 126, 136));
    c.Shape(false, 40, 30, 120, 154, 22, RGB(52, 84, 130), RGB(30, 56, 96), 2);
    c.Shape(false, 50, 46, 110, 84, 6, RGB(200, 226, 210), RGB(30, 56, 96), 2);
    RECT r = {52, 48, 108, 82};
    Text(c, L"OK?", r, RGB(30, 60, 40), 18, FW_BOLD, false, DT_CENTER);
    c.Shape(true, 64, 100, 96, 132, 0, RGB(232, 150, 40), RGB(180, 100, 10), 2);
    c.Save(g_folder, L"key.bmp");
}

void KeyButton() {
    ArtCanvas c(60, 53);
    c.Fill(0, 0, 60, 53, RGB(255, 255, 255));
    c.Shape(true, 8, 4, 52, 48, 0, RGB(232, 150, 40), RGB(180, 100, 10), 3);
    c.Shape(true, 18, 14, 42, 38, 0, RGB(245, 190, 100), RGB(200, 120, 20), 1);
    c.Save(g_folder, L"key_button.bmp");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    g_folder = argc > 1 ? argv[1] : L".";
    Title(L"title_confirm_1.bmp", 104, 20, 31, 1);
    Title(L"title_confirm_2.bmp", 219, 19, 31, 2);
    Title(L"title_confirm_3.bmp", 104, 20, 31, 3);
    Title(L"title_pin_1.bmp", 70, 19, 2, 1);
    Title(L"title_pin_2.bmp", 89, 19, 2, 2);
    Title(L"title_pin_3.bmp", 69, 19, 2, 3);
    Title(L"title_select_1.bmp", 68, 19, 0, 1);
    Title(L"title_select_2.bmp", 121, 19, 0, 2);
    Title(L"title_select_3.bmp", 68, 19, 0, 3);
    Title(L"title_change_1.bmp", 98, 19, 6, 1);
    Title(L"title_change_2.bmp", 82, 19, 6, 2);
    Title(L"title_change_3.bmp", 97, 19, 6, 3);
    Logo();
    CloseBox(false);
    CloseBox(true);
    Key();
    KeyButton();
    return 0;
}
