// What the artwork programs share (this folder's make_art.cpp and the
// tools' dialog layer's): a screen-compatible bitmap to draw on with GDI,
// written as a 24-bit BMP file, and the grey of the skinned windows' title
// band that the caption images stand on. Header only: each program is a
// single source run by hand when its artwork changes.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <string>

// The title band's grey at row y of a skinned window's client area.
inline COLORREF ArtBandAt(int y) {
    int g = y < 15 ? 249 : y < 22 ? 248 : y < 25 ? 247 : y < 28 ? 246 : y < 31 ? 245 : 244;
    return RGB(g, g, g);
}

class ArtCanvas {
public:
    ArtCanvas(int w, int h) : m_w(w), m_h(h) {
        m_screen = GetDC(nullptr);
        m_dc = CreateCompatibleDC(m_screen);
        m_bitmap = CreateCompatibleBitmap(m_screen, w, h);
        m_old = SelectObject(m_dc, m_bitmap);
    }
    ~ArtCanvas() {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bitmap);
        DeleteDC(m_dc);
        ReleaseDC(nullptr, m_screen);
    }
    ArtCanvas(const ArtCanvas&) = delete;
    ArtCanvas& operator=(const ArtCanvas&) = delete;

    HDC Dc() const { return m_dc; }
    int Width() const { return m_w; }
    int Height() const { return m_h; }

    void Fill(int x1, int y1, int x2, int y2, COLORREF c) {
        RECT r = {x1, y1, x2, y2};
        HBRUSH b = CreateSolidBrush(c);
        FillRect(m_dc, &r, b);
        DeleteObject(b);
    }
    // An ellipse, or a rectangle with corners rounded by corner pixels.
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
    // The pixels as 32-bit BGRA rows, bottom-up.
    std::string Pixels32() {
        BITMAPINFOHEADER bi = Header(32);
        return Bits(&bi, static_cast<size_t>(m_w) * m_h * 4);
    }
    // Writes folder\name; false, told on stderr, when it cannot.
    bool Save(const std::wstring& folder, const wchar_t* name) {
        BITMAPINFOHEADER bi = Header(24);
        int stride = (m_w * 3 + 3) / 4 * 4;
        std::string pixels = Bits(&bi, static_cast<size_t>(stride) * m_h);
        BITMAPFILEHEADER fh = {};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof(fh) + sizeof(bi);
        fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
        bi.biSizeImage = static_cast<DWORD>(pixels.size());
        std::wstring path = folder + L"\\" + name;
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
    BITMAPINFOHEADER Header(WORD bitCount) const {
        BITMAPINFOHEADER bi = {};
        bi.biSize = sizeof(bi);
        bi.biWidth = m_w;
        bi.biHeight = m_h;
        bi.biPlanes = 1;
        bi.biBitCount = bitCount;
        bi.biCompression = BI_RGB;
        return bi;
    }
    // The bitmap is read out of the DC, as GetDIBits wants it.
    std::string Bits(BITMAPINFOHEADER* bi, size_t size) {
        std::string pixels(size, '\0');
        SelectObject(m_dc, m_old);
        GetDIBits(m_dc, m_bitmap, 0, m_h, &pixels[0], reinterpret_cast<BITMAPINFO*>(bi), DIB_RGB_COLORS);
        m_old = SelectObject(m_dc, m_bitmap);
        return pixels;
    }

    int m_w;
    int m_h;
    HDC m_screen;
    HDC m_dc;
    HBITMAP m_bitmap;
    HGDIOBJ m_old;
};

// The title band's rows as they lie behind an image placed at T + 10 (the
// caption images and the close buttons), over the whole canvas.
inline void ArtBandBehind(ArtCanvas& c) {
    for (int y = 0; y < c.Height(); y++) {
        c.Fill(0, y, c.Width(), y + 1, ArtBandAt(y + 10));
    }
}
