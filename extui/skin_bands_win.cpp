/*
 * Paints flat and rounded colour bands with GDI, creating and deleting a brush, and for rounded
 * bands a region, on each fill. The grade functions paint top to bottom, so later bands cover
 * overlaps. The rounded band from t + 3 to t + 21 is partly covered by the flat band from t + 15,
 * which leaves only its top corners rounded.
 */
#include "extui/skin_bands.h"

void SkinFillBand(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
    if (x2 <= x1 || y2 <= y1) {
        return;
    }
    RECT r = {x1, y1, x2, y2};
    HBRUSH b = CreateSolidBrush(colour);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

void SkinFillRoundBand(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
    if (x2 <= x1 || y2 <= y1) {
        return;
    }
    // The region is extended one pixel past x2 and y2, with 5-pixel corner ellipses.
    HRGN rgn = CreateRoundRectRgn(x1, y1, x2 + 1, y2 + 1, 5, 5);
    HBRUSH b = CreateSolidBrush(colour);
    FillRgn(dc, rgn, b);
    DeleteObject(b);
    DeleteObject(rgn);
}

void SkinPaintTitleGrades(HDC dc, int x1, int x2, int t) {
    SkinFillRoundBand(dc, x1, t + 3, x2, t + 21, RGB(249, 249, 249));
    SkinFillBand(dc, x1, t + 15, x2, t + 22, RGB(248, 248, 248));
    SkinFillBand(dc, x1, t + 22, x2, t + 25, RGB(247, 247, 247));
    SkinFillBand(dc, x1, t + 25, x2, t + 28, RGB(246, 246, 246));
    SkinFillBand(dc, x1, t + 28, x2, t + 31, RGB(245, 245, 245));
}

void SkinPaintFootGrades(HDC dc, int x1, int x2, int b) {
    SkinFillBand(dc, x1, b - 82, x2, b - 76, RGB(254, 254, 254));
    SkinFillBand(dc, x1, b - 76, x2, b - 70, RGB(253, 253, 253));
    SkinFillBand(dc, x1, b - 70, x2, b - 64, RGB(250, 251, 250));
    SkinFillBand(dc, x1, b - 64, x2, b - 58, RGB(248, 250, 248));
    SkinFillBand(dc, x1, b - 58, x2, b - 52, RGB(246, 249, 246));
    SkinFillBand(dc, x1, b - 52, x2, b - 46, RGB(245, 248, 245));
    SkinFillBand(dc, x1, b - 46, x2, b - 40, RGB(243, 246, 243));
}
