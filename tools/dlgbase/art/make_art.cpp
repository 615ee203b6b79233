// Draws the dialog layer's artwork with GDI and writes it as 24-bit BMP
// files into the folder given as the first argument: the caption's close
// button (normal and hover, 22x22) and the logo (128x32, white is
// transparent). Run (under Wine or Windows) when the artwork changes; the
// files are kept under tools/dlgbase/art/ and built into every program's
// resources through tools/dlgbase/dlgbase.rc.
#include <windows.h>

#include <stdio.h>

#include <string>

namespace {

std::wstring g_folder;

class Canvas {
public:
    Canvas(int w, int h) : m_w(w), m_h(h) {
        m_screen = GetDC(nullptr);
        m_dc = CreateCompatibleDC(m_screen);
        m_bitmap = CreateCompatibleBitmap(m_screen, w, h);
        m_old = SelectObject(m_dc, m_bitmap);
    }
    ~Canvas() {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
        ReleaseDC(nullptr, m_screen);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void Fill(int x1, int y1, int x2, int y2, COLORREF c) {
        RECT r = {x1, y1, x2, y2};
        HBRUSH b = CreateSolidBrush(c);
        FillRect(m_dc, &r, b);
        DeleteObject(b);
    }
    void Shape(bool ellipse, int x1, int y1, int x2, int y2, int corner, COLORREF fill, COLORREF edge, int pen) {
        HBRUSH b = CreateSolidBrush(fill);
        HPEN p = CreatePen(PS_SOLID, pen, edge);
        HGDIOBJ ob = SelectObject(m_dc, b);
        HGDIOBJ op = SelectObject(m_dc, p);
        if (ellipse) {
            Ellipse(m_dc, x1, y1, x2, y2);
        } else {
            RoundRect(m_dc, x1, y1, x2, y2, corner, corner);
        }
        SelectObject(m_dc, ob);
        SelectObject(m_dc, op);
        DeleteObject(b);
        DeleteObject(p);
    }
    void Line(int x1, int y1, int x2, int y2, COLORREF c, int width) {
        HPEN p = CreatePen(PS_SOLID, width, c);
        HGDIOBJ op = SelectObject(m_dc, p);
        MoveToEx(m_dc, x1, y1, nullptr);
        LineTo(m_dc, x2, y2);
        SelectObject(m_dc, op);
        DeleteObject(p);
    }
    void Text(const wchar_t* text, RECT r, COLORREF c, int height, int weight) {
        HFONT f = CreateFontW(-height, 0, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, L"Tahoma");
        HGDIOBJ of = SelectObject(m_dc, f);
        SetBkMode(m_dc, TRANSPARENT);
        SetTextColor(m_dc, c);
        DrawTextW(m_dc, text, -1, &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        SelectObject(m_dc, of);
        DeleteObject(f);
    }
    bool Save(const wchar_t* name) {
        BITMAPINFOHEADER bi = {};
        bi.biSize = sizeof(bi);
        bi.biWidth = m_w;
        bi.biHeight = m_h;
        bi.biPlanes = 1;
        bi.biBitCount = 24;
        bi.biCompression = BI_RGB;
        int stride = (m_w * 3 + 3) / 4 * 4;
        std::string pixels(static_cast<size_t>(stride) * m_h, '\0');
        SelectObject(m_dc, m_old);
        GetDIBits(m_dc, m_bitmap, 0, m_h, &pixels[0], reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
        m_old = SelectObject(m_dc, m_bitmap);
        BITMAPFILEHEADER fh = {};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof(fh) + sizeof(bi);
        fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
        bi.biSizeImage = static_cast<DWORD>(pixels.size());
        std::wstring path = g_folder + L"\\" + name;
        FILE* f = _wfopen(path.c_str(), L"wb");
        if (f == nullptr) {
            fwprintf(stderr, L"cannot write %ls\n", path.c_str());
            return false;
        }
        fwrite(&fh, sizeof(fh), 1, f);
        fwrite(&bi, sizeof(bi), 1, f);
        fwrite(pixels.data(), 1, pixels.size(), f);
        fclose(f);
        return true;
    }

private:
    int m_w;
    int m_h;
    HDC m_screen;
    HDC m_dc;
    HBITMAP m_bitmap;
    HGDIOBJ m_old;
};

// The caption band's grey at row y of the client area.
COLORREF BandAt(int y) {
    int g = y < 15 ? 249 : y < 22 ? 248 : y < 25 ? 247 : y < 28 ? 246 : y < 31 ? 245 : 244;
    return RGB(g, g, g);
}

// The close button sits at (right - 40, 10): its background is the band
// behind it, so that it blends in without transparency.
bool CloseButton(bool hover) {
    Canvas c(22, 22);
    for (int y = 0; y < 22; y++) {
        c.Fill(0, y, 22, y + 1, BandAt(10 + y));
    }
    if (hover) {
        c.Shape(false, 2, 2, 20, 20, 6, RGB(222, 72, 60), RGB(186, 48, 40), 1);
        c.Line(7, 7, 15, 15, RGB(255, 255, 255), 2);
        c.Line(15, 7, 7, 15, RGB(255, 255, 255), 2);
    } else {
        c.Shape(false, 2, 2, 20, 20, 6, RGB(238, 240, 244), RGB(187, 190, 197), 1);
        c.Line(7, 7, 15, 15, RGB(96, 102, 116), 2);
        c.Line(15, 7, 7, 15, RGB(96, 102, 116), 2);
    }
    return c.Save(hover ? L"close_hover.bmp" : L"close.bmp");
}

// A shield with a key hole, and the bank's initials.
bool Logo() {
    Canvas c(128, 32);
    c.Fill(0, 0, 128, 32, RGB(255, 255, 255));
    c.Shape(false, 4, 3, 28, 29, 10, RGB(24, 96, 170), RGB(16, 70, 130), 2);
    c.Shape(true, 11, 8, 21, 18, 0, RGB(250, 250, 250), RGB(16, 70, 130), 1);
    c.Fill(14, 17, 18, 25, RGB(250, 250, 250));
    RECT r = {34, 2, 126, 30};
    c.Text(L"QEV Key", r, RGB(16, 70, 130), 20, FW_BOLD);
    return c.Save(L"logo.bmp");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    g_folder = argc > 1 ? argv[1] : L".";
    bool ok = CloseButton(false) && CloseButton(true) && Logo();
    return ok ? 0 : 1;
}
