#include "tools/launcher/progress_ctrl.h"

// Placeholder until the control lands.
CProgressCtrlEx::CProgressCtrlEx() : m_colors{} {}
CProgressCtrlEx::~CProgressCtrlEx() = default;
void CProgressCtrlEx::SetRange(int minimum, int maximum) {
    m_min = minimum;
    m_max = maximum;
}
void CProgressCtrlEx::SetPos(int position) { m_pos = position; }
void CProgressCtrlEx::SetColors(COLORREF, COLORREF, COLORREF, COLORREF) {}
void CProgressCtrlEx::SetGradientMode(int mode) { m_mode = mode; }
LRESULT CProgressCtrlEx::WindowProc(UINT msg, WPARAM wp, LPARAM lp) { return CallDefault(msg, wp, lp); }
void CProgressCtrlEx::Paint(HDC) {}
void CProgressCtrlEx::EraseBackground(HDC) {}
