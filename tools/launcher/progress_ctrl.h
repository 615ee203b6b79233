// The launcher's progress bar: a subclassed static control with a rounded
// border, filled with a two-band vertical gradient (mode 1) or one
// horizontal gradient (mode 0), and its percentage in the middle; plain
// white until the first position is set.
#pragma once

#include <windows.h>

#include <vector>

#include "tools/dlgbase/dialog.h"
#include "tools/dlgbase/holders.h"

class CProgressCtrlEx : public CControl {
public:
    CProgressCtrlEx();
    ~CProgressCtrlEx() override;

    void SetRange(int minimum, int maximum);
    // Clamped to the range; clears the not-started flag; invalidates
    // without erasing.
    void SetPos(int position);
    int GetPos() const { return m_pos; }
    bool NotStarted() const { return m_notStarted; }
    // First band start and end, second band start and end; mode 1.
    void SetColors(COLORREF firstStart, COLORREF firstEnd, COLORREF secondStart, COLORREF secondEnd);
    void SetGradientMode(int mode);

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void Paint(HDC dc);
    void EraseBackground(HDC dc);
    // The brush cache: (re)built for length rows or columns when its
    // length, mode or colours differ from the current ones.
    void BuildBrushes(int length);
    bool BrushesFit(int length) const;
    void FreeBrushes();

    int m_min = 0;
    int m_max = 100;
    int m_pos = 0;
    bool m_notStarted = true;
    int m_mode = 1;
    COLORREF m_colors[4];
    // The brush per row (or column) and what it was built for.
    std::vector<HBRUSH> m_brushes;
    int m_brushLength = 0;
    COLORREF m_brushColors[4] = {};
    int m_brushMode = -1;
    CGdiObject<HBRUSH> m_white;
    CGdiObject<HPEN> m_border;
};
