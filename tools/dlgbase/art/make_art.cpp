// Draws the dialog layer's artwork with GDI and writes it as 24-bit BMP
// files into the folder given as the first argument: the caption's close
// button (normal and hover, 22x22) and the logo (128x32, white is
// transparent). Run (under Wine or Windows) when the artwork changes; the
// files are kept under tools/dlgbase/art/ and built into every program's
// resources through tools/dlgbase/dlgbase.rc.
//
// A second folder argument also draws the token manager's artwork there
// (tools/ostrel/art/): its icon, the tree's 13 images and the background
// bitmaps of the main dialog, the about box and the settings dialog in the
// three languages. A third draws the certificate registrar's icon there
// (tools/seltra/art/).
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "extui/art/art_canvas.h"

namespace {

std::wstring g_folder;

// Text in one line, left-aligned and centred vertically in r.
void Text(ArtCanvas& c, const wchar_t* text, RECT r, COLORREF colour, int height, int weight,
          const wchar_t* face = L"Tahoma") {
    HDC dc = c.Dc();
    HFONT f = CreateFontW(-height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, face);
    HGDIOBJ of = SelectObject(dc, f);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour);
    DrawTextW(dc, text, -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, of);
    DeleteObject(f);
}

// The close button sits at (right - 40, 10): its background is the band
// behind it, so that it blends in without transparency.
bool CloseButton(bool hover) {
    ArtCanvas c(22, 22);
    ArtBandBehind(c);
    if (hover) {
        c.Shape(false, 2, 2, 20, 20, 6, RGB(222, 72, 60), RGB(186, 48, 40), 1);
        c.Line(7, 7, 15, 15, RGB(255, 255, 255), 2);
        c.Line(15, 7, 7, 15, RGB(255, 255, 255), 2);
    } else {
        c.Shape(false, 2, 2, 20, 20, 6, RGB(238, 240, 244), RGB(187, 190, 197), 1);
        c.Line(7, 7, 15, 15, RGB(96, 102, 116), 2);
        c.Line(15, 7, 7, 15, RGB(96, 102, 116), 2);
    }
    return c.Save(g_folder, hover ? L"close_hover.bmp" : L"close.bmp");
}

// A shield with a key hole, and the bank's initials.
bool Logo() {
    ArtCanvas c(128, 32);
    c.Fill(0, 0, 128, 32, RGB(255, 255, 255));
    c.Shape(false, 4, 3, 28, 29, 10, RGB(24, 96, 170), RGB(16, 70, 130), 2);
    c.Shape(true, 11, 8, 21, 18, 0, RGB(250, 250, 250), RGB(16, 70, 130), 1);
    c.Fill(14, 17, 18, 25, RGB(250, 250, 250));
    RECT r = {34, 2, 126, 30};
    Text(c, L"QEV Key", r, RGB(16, 70, 130), 20, FW_BOLD);
    return c.Save(g_folder, L"logo.bmp");
}


// ---- The token manager's artwork ----

const COLORREF kTreeMask = RGB(0xDE, 0xE9, 0xEA);  // the tree images' transparent colour
const COLORREF kIconClear = RGB(255, 0, 255);      // the icon's transparent colour

// A key: a round bow with a hole and a bit with two teeth, at (x, y) in a
// box of size s.
void DrawKey(ArtCanvas& c, int x, int y, int s, COLORREF fill, COLORREF edge) {
    int bow = s * 9 / 16;
    c.Shape(true, x, y + (s - bow) / 2, x + bow, y + (s + bow) / 2, 0, fill, edge, 1);
    int hole = bow / 3;
    int hx = x + bow / 2 - hole / 2, hy = y + s / 2 - hole / 2;
    c.Shape(true, hx, hy, hx + hole, hy + hole, 0, RGB(255, 255, 255), edge, 1);
    int shaft = s / 8 > 1 ? s / 8 : 2;
    c.Fill(x + bow - 1, y + s / 2 - shaft / 2, x + s, y + s / 2 - shaft / 2 + shaft, edge);
    c.Fill(x + s - s / 4, y + s / 2, x + s - s / 4 + shaft, y + s / 2 + s / 5, edge);
    c.Fill(x + s - shaft, y + s / 2, x + s, y + s / 2 + s / 6, edge);
}

// A certificate: a page with lines and a seal.
void DrawCertificate(ArtCanvas& c, int x, int y, COLORREF seal) {
    c.Shape(false, x + 1, y + 2, x + 15, y + 14, 2, RGB(255, 255, 250), RGB(120, 120, 110), 1);
    c.Line(x + 3, y + 5, x + 12, y + 5, RGB(120, 130, 150), 1);
    c.Line(x + 3, y + 8, x + 9, y + 8, RGB(120, 130, 150), 1);
    c.Shape(true, x + 9, y + 8, x + 14, y + 13, 0, seal, seal, 1);
}

// Thirteen 16x16 images side by side: 0 key, 1 certificate, 2 text line;
// then keys of the three generations, an unknown key, certificates of the
// signing, exchange and SM2 kinds, an expired certificate, a folder and a
// warning.
bool TreeImages(const std::wstring& folder) {
    ArtCanvas c(13 * 16, 16);
    c.Fill(0, 0, 13 * 16, 16, kTreeMask);
    DrawKey(c, 0, 0, 16, RGB(236, 190, 60), RGB(150, 110, 20));
    DrawCertificate(c, 16, 0, RGB(200, 40, 40));
    c.Shape(true, 32 + 6, 6, 32 + 10, 10, 0, RGB(70, 90, 130), RGB(70, 90, 130), 1);
    DrawKey(c, 48, 0, 16, RGB(90, 150, 230), RGB(30, 70, 150));
    DrawKey(c, 64, 0, 16, RGB(110, 200, 110), RGB(30, 120, 40));
    DrawKey(c, 80, 0, 16, RGB(240, 150, 70), RGB(160, 80, 20));
    DrawKey(c, 96, 0, 16, RGB(200, 200, 200), RGB(110, 110, 110));
    DrawCertificate(c, 112, 0, RGB(40, 90, 200));
    DrawCertificate(c, 128, 0, RGB(40, 160, 60));
    DrawCertificate(c, 144, 0, RGB(140, 60, 170));
    DrawCertificate(c, 160, 0, RGB(150, 150, 150));
    c.Shape(false, 176 + 1, 4, 176 + 15, 14, 2, RGB(250, 210, 100), RGB(170, 130, 40), 1);
    c.Fill(176 + 1, 2, 176 + 7, 5, RGB(250, 210, 100));
    c.Shape(true, 192 + 2, 2, 192 + 14, 14, 0, RGB(230, 180, 30), RGB(160, 110, 10), 1);
    c.Fill(192 + 7, 4, 192 + 9, 10, RGB(60, 40, 0));
    c.Fill(192 + 7, 11, 192 + 9, 13, RGB(60, 40, 0));
    return c.Save(folder, L"tree.bmp");
}

// A background banner on white (white is transparent): a key and the
// tool's short name in the language's script.
bool Banner(const std::wstring& folder, const wchar_t* name, int w, const wchar_t* text, const wchar_t* face) {
    ArtCanvas c(w, 32);
    c.Fill(0, 0, w, 32, RGB(255, 255, 255));
    DrawKey(c, 2, 6, 20, RGB(236, 190, 60), RGB(150, 110, 20));
    RECT r = {28, 2, w - 2, 30};
    Text(c, text, r, RGB(24, 70, 130), 16, FW_BOLD, face);
    return c.Save(folder, name);
}

// A program's icon, 32x32 and 16x16 in 32-bit colour with alpha: a key on
// a rounded square of the two colours.
bool Icon(const std::wstring& folder, const wchar_t* name, COLORREF fill, COLORREF edge) {
    const int sizes[2] = {32, 16};
    std::string images[2];
    for (int i = 0; i < 2; ++i) {
        int s = sizes[i];
        ArtCanvas c(s, s);
        c.Fill(0, 0, s, s, kIconClear);
        c.Shape(false, 0, 0, s, s, s / 3, fill, edge, 1);
        DrawKey(c, s / 8, s / 8, s - s / 4, RGB(250, 210, 80), RGB(250, 230, 160));
        std::string px = c.Pixels32();
        int mask_stride = (s + 31) / 32 * 4;
        std::string mask(static_cast<size_t>(mask_stride) * s, '\0');
        for (int y = 0; y < s; ++y) {
            for (int x = 0; x < s; ++x) {
                unsigned char* p = reinterpret_cast<unsigned char*>(&px[(static_cast<size_t>(y) * s + x) * 4]);
                bool clear = p[2] == 255 && p[1] == 0 && p[0] == 255;
                p[3] = clear ? 0 : 255;
                if (clear) {
                    p[0] = p[1] = p[2] = 0;
                    mask[static_cast<size_t>(y) * mask_stride + x / 8] |= static_cast<char>(0x80 >> (x % 8));
                }
            }
        }
        BITMAPINFOHEADER bi = {};
        bi.biSize = sizeof(bi);
        bi.biWidth = s;
        bi.biHeight = s * 2;
        bi.biPlanes = 1;
        bi.biBitCount = 32;
        bi.biCompression = BI_RGB;
        bi.biSizeImage = static_cast<DWORD>(px.size() + mask.size());
        images[i] = std::string(reinterpret_cast<const char*>(&bi), sizeof(bi)) + px + mask;
    }
    std::string file;
    const uint16_t head[3] = {0, 1, 2};
    file.append(reinterpret_cast<const char*>(head), sizeof(head));
    uint32_t offset = 6 + 16 * 2;
    for (int i = 0; i < 2; ++i) {
        unsigned char entry[16] = {};
        entry[0] = static_cast<unsigned char>(sizes[i]);
        entry[1] = static_cast<unsigned char>(sizes[i]);
        entry[4] = 1;
        entry[6] = 32;
        uint32_t size = static_cast<uint32_t>(images[i].size());
        memcpy(entry + 8, &size, 4);
        memcpy(entry + 12, &offset, 4);
        file.append(reinterpret_cast<const char*>(entry), sizeof(entry));
        offset += size;
    }
    file += images[0] + images[1];
    std::wstring path = folder + L"\\" + name;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) {
        fwprintf(stderr, L"cannot write %ls\n", path.c_str());
        return false;
    }
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    return true;
}

bool OstrelArt(const std::wstring& folder) {
    const wchar_t* cjk = L"WenQuanYi Micro Hei";
    return Icon(folder, L"ostrel.ico", RGB(24, 96, 170), RGB(16, 70, 130)) && TreeImages(folder) &&
           Banner(folder, L"main_sc.bmp", 240, L"Velmo\u7ba1\u7406\u5de5\u5177", cjk) &&
           Banner(folder, L"main_tc.bmp", 240, L"Velmo\u7ba1\u7406\u5de5\u5177", cjk) &&
           Banner(folder, L"main_en.bmp", 240, L"Key Manager Tool", L"Tahoma") &&
           Banner(folder, L"about_sc.bmp", 140, L"\u5173\u4e8e", cjk) &&
           Banner(folder, L"about_tc.bmp", 140, L"\u95dc\u65bc", cjk) &&
           Banner(folder, L"about_en.bmp", 140, L"About", L"Tahoma") &&
           Banner(folder, L"settings_sc.bmp", 140, L"\u8bbe\u7f6e", cjk) &&
           Banner(folder, L"settings_tc.bmp", 140, L"\u8a2d\u5b9a", cjk) &&
           Banner(folder, L"settings_en.bmp", 140, L"Settings", L"Tahoma");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    g_folder = argc > 1 ? argv[1] : L".";
    bool ok = CloseButton(false) && CloseButton(true) && Logo();
    if (ok && argc > 2) {
        ok = OstrelArt(argv[2]);
    }
    if (ok && argc > 3) {
        ok = Icon(argv[3], L"seltra.ico", RGB(30, 130, 90), RGB(20, 95, 64));
    }
    return ok ? 0 : 1;
}
