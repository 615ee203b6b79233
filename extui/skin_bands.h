// The graded bands of the bank's skinned windows, painted the same by the
// dialog library's dialogs and by the tools' skinned dialog: the title
// band's upper rows and the bottom band's rows above its rounded foot.
// What differs between the two (the outline, the title band's last rows,
// where the white body and the foot start) each paints itself.
#pragma once

#include <windows.h>

// A solid rectangle; nothing when it is empty.
void SkinFillBand(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour);
// The same with corners rounded by 5 pixels.
void SkinFillRoundBand(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour);

// The title band from t + 3 to t + 31 between x1 and x2 (t: the client
// area's top).
void SkinPaintTitleGrades(HDC dc, int x1, int x2, int t);
// The bottom band from b - 82 to b - 40 between x1 and x2 (b: the client
// area's bottom).
void SkinPaintFootGrades(HDC dc, int x1, int x2, int b);
