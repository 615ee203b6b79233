// Draws the dialog library's artwork with GDI and writes it as 24-bit BMP
// files into the folder given as the first argument. Run once (under Wine
// or Windows) when the artwork changes; the files are kept under
// extui/art/ and built into the library's resources. Title images show
// their dialog's title text in their language.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "extui/ui_text.h"

namespace {

std::wstring g_folder;

void Save(HDC dc, HBITMAP bmp, int w, int h, const wchar_t* name) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof(bi);
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    int stride = (w * 3 + 3) / 4 * 4;
    std::string pixels(static_cast<size_t>(stride) * h, '\0');
    GetDIBits(dc, bmp, 0, h, &pixels[0], reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(fh) + sizeof(bi);
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
    bi.biSizeImage = static_cast<DWORD>(pixels.size());
    std::wstring path = g_folder + L"\\" + name;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) {
        fwprintf(stderr, L"cannot write %ls\n", path.c_str());
        return;
    }
    fwrite(&fh, sizeof(fh), 1, f);
    fwrite(&bi, sizeof(bi), 1, f);
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);
}

struct Canvas {
    HDC screen;
    HDC dc;
    HBITMAP bmp;
    HGDIOBJ old;
    int w, h;
    Canvas(int width, int height) : w(width), h(height) {
        screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        bmp = CreateCompatibleBitmap(screen, w, h);
        old = SelectObject(dc, bmp);
    }
    void Fill(int x1, int y1, int x2, int y2, COLORREF c) {
        RECT r = {x1, y1, x2, y2};
        HBRUSH b = CreateSolidBrush(c);
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    void Round(int x1, int y1, int x2, int y2, int rad, COLORREF fill, COLORREF edge, int pen = 1) {
        HBRUSH b = CreateSolidBrush(fill);
        HPEN p = CreatePen(PS_SOLID, pen, edge);
        HGDIOBJ ob = SelectObject(dc, b);
        HGDIOBJ op = SelectObject(dc, p);
        RoundRect(dc, x1, y1, x2, y2, rad, rad);
        SelectObject(dc, ob);
        SelectObject(dc, op);
        DeleteObject(b);
        DeleteObject(p);
    }
    void Ellipse_(int x1, int y1, int x2, int y2, COLORREF fill, COLORREF edge, int pen = 1) {
        HBRUSH b = CreateSolidBrush(fill);
        HPEN p = CreatePen(PS_SOLID, pen, edge);
        HGDIOBJ ob = SelectObject(dc, b);
        HGDIOBJ op = SelectObject(dc, p);
        Ellipse(dc, x1, y1, x2, y2);
        SelectObject(dc, ob);
        SelectObject(dc, op);
        DeleteObject(b);
        DeleteObject(p);
    }
    void Line(int x1, int y1, int x2, int y2, COLORREF c, int width) {
        HPEN p = CreatePen(PS_SOLID, width, c);
        HGDIOBJ op = SelectObject(dc, p);
        MoveToEx(dc, x1, y1, nullptr);
        LineTo(dc, x2, y2);
        SelectObject(dc, op);
        DeleteObject(p);
    }
    // Text fitted into the rectangle: the largest height up to maxHeight
    // whose width fits.
    void Text(const wchar_t* text, RECT r, COLORREF c, int maxHeight, int weight, bool cjk, UINT align) {
        for (int height = maxHeight; height >= 8; height--) {
            HFONT f = CreateFontW(-height, 0, 0, 0, weight, 0, 0, 0, cjk ? GB2312_CHARSET : ANSI_CHARSET, 0, 0,
                                  ANTIALIASED_QUALITY, 0, cjk ? L"WenQuanYi Micro Hei" : L"Tahoma");
            HGDIOBJ of = SelectObject(dc, f);
            SIZE sz;
            GetTextExtentPoint32W(dc, text, lstrlenW(text), &sz);
            if (sz.cx <= r.right - r.left || height == 8) {
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, c);
                DrawTextW(dc, text, -1, &r, align | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
                SelectObject(dc, of);
                DeleteObject(f);
                return;
            }
            SelectObject(dc, of);
            DeleteObject(f);
        }
    }
    void Save(const wchar_t* name) { ::Save(dc, bmp, w, h, name); }
    ~Canvas() {
        SelectObject(dc, old);
        DeleteObject(bmp);
        DeleteDC(dc);
        ReleaseDC(nullptr, screen);
    }
};

// The title band's rows as they lie behind a title image at T + 10.
void TitleBackground(Canvas& c) {
    for (int y = 0; y < c.h; y++) {
        int band = y + 10;
        int g = band < 15 ? 249 : band < 22 ? 248 : band < 25 ? 247 : band < 28 ? 246 : band < 31 ? 245 : 244;
        c.Fill(0, y, c.w, y + 1, RGB(g, g, g));
    }
}

void Title(const wchar_t* name, int w, int h, uint32_t textId, uint8_t language) {
    Canvas c(w, h);
    TitleBackground(c);
    const wchar_t* text = reinterpret_cast<const wchar_t*>(GetUiText(language, textId));
    RECT r = {0, 0, w, h};
    c.Text(text, r, RGB(34, 64, 110), 16, FW_BOLD, language != 2, DT_LEFT);
    c.Save(name);
}

void Logo() {
    Canvas c(128, 32);
    c.Fill(0, 0, 128, 32, RGB(255, 255, 255));
    // A key's head and shaft, and the bank's initials.
    c.Ellipse_(3, 6, 23, 26, RGB(30, 110, 190), RGB(20, 80, 150), 2);
    c.Ellipse_(9, 12, 17, 20, RGB(254, 254, 254), RGB(20, 80, 150), 1);
    c.Fill(22, 14, 38, 18, RGB(30, 110, 190));
    c.Fill(31, 18, 34, 23, RGB(30, 110, 190));
    c.Fill(35, 18, 38, 21, RGB(30, 110, 190));
    RECT r = {42, 2, 126, 30};
    c.Text(L"QEV", r, RGB(20, 80, 150), 24, FW_HEAVY, false, DT_LEFT);
    c.Save(L"logo.bmp");
}

void CloseBox(bool hover) {
    Canvas c(22, 22);
    // Band colours behind the box (T + 10 to T + 32).
    for (int y = 0; y < 22; y++) {
        int band = y + 10;
        int g = band < 15 ? 249 : band < 22 ? 248 : band < 25 ? 247 : band < 28 ? 246 : band < 31 ? 245 : 244;
        c.Fill(0, y, 22, y + 1, RGB(g, g, g));
    }
    if (hover) {
        c.Round(0, 0, 17, 17, 5, RGB(214, 62, 52), RGB(180, 40, 32));
        c.Line(4, 4, 12, 12, RGB(255, 255, 255), 2);
        c.Line(12, 4, 4, 12, RGB(255, 255, 255), 2);
    } else {
        c.Round(0, 0, 17, 17, 5, RGB(236, 238, 242), RGB(187, 190, 197));
        c.Line(4, 4, 12, 12, RGB(90, 96, 110), 2);
        c.Line(12, 4, 4, 12, RGB(90, 96, 110), 2);
    }
    c.Save(hover ? L"close_hover.bmp" : L"close.bmp");
}

void Key() {
    Canvas c(160, 160);
    c.Fill(0, 0, 160, 160, RGB(255, 255, 255));
    // A USB key: connector, body, display and button.
    c.Round(62, 4, 98, 34, 4, RGB(200, 204, 210), RGB(140, 146, 156), 2);
    c.Fill(70, 12, 76, 18, RGB(120, 126, 136));
    c.Fill(84, 12, 90, 18, RGB(120, 126, 136));
    c.Round(40, 30, 120, 154, 22, RGB(52, 84, 130), RGB(30, 56, 96), 2);
    c.Round(50, 46, 110, 84, 6, RGB(200, 226, 210), RGB(30, 56, 96), 2);
    RECT r = {52, 48, 108, 82};
    c.Text(L"OK?", r, RGB(30, 60, 40), 18, FW_BOLD, false, DT_CENTER);
    c.Ellipse_(64, 100, 96, 132, RGB(232, 150, 40), RGB(180, 100, 10), 2);
    c.Save(L"key.bmp");
}

void KeyButton() {
    Canvas c(60, 53);
    c.Fill(0, 0, 60, 53, RGB(255, 255, 255));
    c.Ellipse_(8, 4, 52, 48, RGB(232, 150, 40), RGB(180, 100, 10), 3);
    c.Ellipse_(18, 14, 42, 38, RGB(245, 190, 100), RGB(200, 120, 20), 1);
    c.Save(L"key_button.bmp");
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
