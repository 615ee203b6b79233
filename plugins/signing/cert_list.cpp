// The certificate list: drawing, hover, tooltip and the viewer.
#include "plugins/signing/cert_list.h"

#include <commctrl.h>
#include <objidl.h>
#include <cryptuiapi.h>

#include <algorithm>

#include <string.h>

#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/signing/caddock_resource.h"

static const char kTraceSource[] = "CertificateList";

namespace {

// Band colours (red, green, blue) of the selected and the hovered row.
struct BandColours {
    COLORREF top;
    COLORREF bottom;
    COLORREF border;
};
const BandColours kSelectedBand = {RGB(0xDD, 0xEC, 0xFD), RGB(0xC2, 0xDC, 0xFD), RGB(0x7D, 0xB6, 0xCE)};
const BandColours kHoveredBand = {RGB(0xFD, 0xFE, 0xFF), RGB(0xB9, 0xD7, 0xFC), RGB(0xF3, 0xF8, 0xFF)};

// The row's text lines: y, and the fonts on a modern and an older system.
struct TextLine {
    int y;
    bool name;  // the CN's bigger font
};

const wchar_t kModernFace[] = L"Microsoft YaHei";
const wchar_t kOlderFace[] = L"Arial";

// Widens each 8-bit channel of a COLORREF to the 16-bit COLOR16 range that GradientFill takes by
// shifting it left 8 bits, so 0xDD becomes 0xDD00.
TRIVERTEX Vertex(LONG x, LONG y, COLORREF c) {
    TRIVERTEX v = {};
    v.x = x;
    v.y = y;
    v.Red = static_cast<COLOR16>(GetRValue(c) << 8);
    v.Green = static_cast<COLOR16>(GetGValue(c) << 8);
    v.Blue = static_cast<COLOR16>(GetBValue(c) << 8);
    v.Alpha = 0;
    return v;
}

// The signature of CryptUIDlgViewCertificateW, looked up at run time in OnLButtonDblClk so that
// cryptui.dll is loaded only when a row is double-clicked.
typedef BOOL(WINAPI* ViewCertificateFn)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW, BOOL*);

}  // namespace

// ---- Pictures ----

namespace {

// Stores the named export, cast through void* to the wanted pointer type, and reports whether it
// exists; a missing export leaves *fn null.
template <typename Fn>
bool Bind(HMODULE library, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return *fn != nullptr;
}

// The GDI+ unit value for pixels, so source rectangles in drawImageRectRectI are measured in image
// pixels.
const int kUnitPixel = 2;

}  // namespace

// The lambda runs once, on the first call, and its result is kept for every later call: either the
// full table or null, with no retry after a failure. gdiplus.dll is loaded from the system
// directory and stays loaded.
const GdiplusFunctions* GdiplusLibrary() {
    static const GdiplusFunctions* const library = []() -> const GdiplusFunctions* {
        // Static so that the returned pointer stays valid after the lambda returns.
        static GdiplusFunctions f;
        HMODULE gdiplus = LoadSystemLibrary(L"gdiplus.dll");
        if (gdiplus == nullptr) {
            PLUGIN_TRACE_FAILURE("LoadLibraryW(gdiplus.dll)", "NULL == hModule", PluginLastErrorResult());
            return nullptr;
        }
        // All nine exports must bind, so callers never see a partly filled table.
        if (!Bind(gdiplus, "GdiplusStartup", &f.startup) || !Bind(gdiplus, "GdiplusShutdown", &f.shutdown) ||
            !Bind(gdiplus, "GdipLoadImageFromStream", &f.loadImageFromStream) ||
            !Bind(gdiplus, "GdipDisposeImage", &f.disposeImage) ||
            !Bind(gdiplus, "GdipGetImageWidth", &f.getImageWidth) ||
            !Bind(gdiplus, "GdipGetImageHeight", &f.getImageHeight) ||
            !Bind(gdiplus, "GdipCreateFromHDC", &f.createFromHDC) ||
            !Bind(gdiplus, "GdipDeleteGraphics", &f.deleteGraphics) ||
            !Bind(gdiplus, "GdipDrawImageRectRectI", &f.drawImageRectRectI)) {
            PLUGIN_TRACE_FAILURE("GetProcAddress(gdiplus.dll)", "a function is missing", E_NOINTERFACE);
            return nullptr;
        }
        return &f;
    }();
    return library;
}

// Takes ownership of the GDI+ image, the stream it was decoded from and the global memory under
// that stream.
PictureImage::PictureImage(void* image, IStream* stream, HGLOBAL memory)
    : m_image(image), m_stream(stream), m_memory(memory) {}

// Releases in dependency order: the image first, then the stream it reads, then the memory behind
// the stream. The image is disposed only when GDI+ loaded.
PictureImage::~PictureImage() {
    const GdiplusFunctions* gdiplus = GdiplusLibrary();
    if (m_image != nullptr && gdiplus != nullptr) gdiplus->disposeImage(m_image);
    if (m_stream != nullptr) m_stream->Release();
    if (m_memory != nullptr) GlobalFree(m_memory);
}

// Stays 0 when the GDI+ call fails, because the value is preset.
UINT PictureImage::Width() const {
    UINT width = 0;
    GdiplusLibrary()->getImageWidth(m_image, &width);
    return width;
}

UINT PictureImage::Height() const {
    UINT height = 0;
    GdiplusLibrary()->getImageHeight(m_image, &height);
    return height;
}

// Finds a resource of type "PNG" by its integer id and locks its bytes, which belong to the module
// and are never freed here. _LoadImageFromData then copies those bytes. The output is reset first,
// so any failure leaves it empty.
HRESULT LoadImageFromResource(HMODULE module, int id, std::unique_ptr<PictureImage>* image) {
    TraceHelper trace("LoadImageFromResource");
    if (image == nullptr) return E_POINTER;
    image->reset();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
    if (found == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("FindResourceW", "NULL == hResource", hr);
        return hr;
    }
    DWORD size = SizeofResource(module, found);
    // An empty resource counts as a failure.
    if (size == 0) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("SizeofResource", "0 == dwSize", hr);
        return hr;
    }
    HGLOBAL loaded = LoadResource(module, found);
    // LockResource is called only when LoadResource succeeded, so both failures share the branch
    // below.
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("LoadResource", "NULL == pData", hr);
        return hr;
    }
    return _LoadImageFromData(size, bytes, image);
}

// Copies the bytes into GMEM_FIXED memory, where the handle is also the address (hence the memcpy
// through a cast). It wraps that memory in a stream with fDeleteOnRelease FALSE, so releasing the
// stream leaves the memory alone and PictureImage frees it separately.
HRESULT _LoadImageFromData(DWORD size, const void* data, std::unique_ptr<PictureImage>* image) {
    if (image == nullptr) return E_POINTER;
    image->reset();
    if (data == nullptr || size == 0) return E_INVALIDARG;
    const GdiplusFunctions* gdiplus = GdiplusLibrary();
    if (gdiplus == nullptr) return E_NOINTERFACE;
    HGLOBAL memory = GlobalAlloc(GMEM_FIXED, size);
    if (memory == nullptr) return E_OUTOFMEMORY;
    memcpy(reinterpret_cast<void*>(memory), data, size);
    IStream* stream = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(memory, FALSE, &stream);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("CreateStreamOnHGlobal", "FAILED(hResult)", hr);
        GlobalFree(memory);
        return hr;
    }
    void* picture = nullptr;
    // A GDI+ status of 0 means success; any other status, or a null image, unwinds the stream and
    // the memory before returning.
    if (gdiplus->loadImageFromStream(stream, &picture) != 0 || picture == nullptr) {
        if (picture != nullptr) gdiplus->disposeImage(picture);
        stream->Release();
        GlobalFree(memory);
        PLUGIN_TRACE_FAILURE("Image::FromStream", "NULL == pImage", E_POINTER);
        return E_POINTER;
    }
    image->reset(new PictureImage(picture, stream, memory));
    return S_OK;
}

// Starts from the default GUI font's LOGFONT and overrides the width, height, weight and (when
// given) the face. It measures the single line from (x, y), then draws it. With a positive right,
// a line measured to x 480 against right 385 is drawn in a box ending at 385 and is clipped there.
void DrawTextWithFont(const wchar_t* face, HDC dc, const wchar_t* text, int x, int y, int right, int fontWidth,
                      int fontHeight, COLORREF colour) {
    if (dc == nullptr || text == nullptr) return;
    LOGFONTW lf = {};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
    lf.lfWidth = fontWidth;
    lf.lfHeight = fontHeight;
    lf.lfWeight = FW_NORMAL;
    if (face != nullptr) {
        // wcsncpy leaves no terminator when the face is too long, so one is written explicitly.
        wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
        lf.lfFaceName[LF_FACESIZE - 1] = L'\0';
    }
    HFONT font = CreateFontIndirectW(&lf);
    // If the font cannot be created, the text is drawn in the DC's current font.
    HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
    SetTextColor(dc, colour);
    SetBkMode(dc, TRANSPARENT);
    RECT box = {x, y, x, y};
    DrawTextW(dc, text, -1, &box, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    if (right > 0 && box.right > right) box.right = right;
    DrawTextW(dc, text, -1, &box, DT_SINGLELINE | DT_NOPREFIX);
    if (old != nullptr) SelectObject(dc, old);
    if (font != nullptr) DeleteObject(font);
}

// ---- The list ----

HMODULE LoadSystemLibrary(const wchar_t* name) {
    // Builds a full path under the system directory so that the DLL is loaded from there and not
    // found through the search path. The check keeps room for the backslash and the terminator: 19
    // + 1 + 11 ("gdiplus.dll") = 31 passes. A too-small buffer makes GetSystemDirectoryW return a
    // size above MAX_PATH, which the check also rejects.
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n + 1 + wcslen(name) >= MAX_PATH) {
        return nullptr;
    }
    wcscat(path, L"\\");
    wcscat(path, name);
    return LoadLibraryW(path);
}

// m_tracking 0 means no WM_MOUSELEAVE request is outstanding.
CCertificateList::CCertificateList()
    : m_msimg32(nullptr), m_gradientFill(nullptr), m_tracking(0), m_modern(true), m_tooltip(nullptr) {}

// The tooltip may already be gone after OnFinalMessage, so it is destroyed only while it is still
// a window.
CCertificateList::~CCertificateList() {
    if (m_tooltip != nullptr && IsWindow(m_tooltip)) DestroyWindow(m_tooltip);
    ReleaseImages();
    if (m_msimg32 != nullptr) {
        FreeLibrary(m_msimg32);
    }
}

void CCertificateList::ReleaseImages() {
    m_systemCertificate.reset();
    m_keyCertificate.reset();
    m_certificateFrame.reset();
}

// Loads the three pictures in order and returns at the first failure; pictures loaded before it
// stay loaded. A missing GradientFill is only traced, and bands are then drawn as a border only.
// The tooltip is created once, and only when the list window exists.
HRESULT CCertificateList::Initialize(HMODULE module, bool modern, const std::vector<CertificateListItem>& rows) {
    TraceHelper trace("CCertificateList::Initialize");
    m_modern = modern;
    const struct {
        int id;
        std::unique_ptr<PictureImage>* image;
        const char* step;
    } pictures[] = {
        {IDP_SYSTEM_CERTIFICATE, &m_systemCertificate, "LoadImageFromResource (System certificate)"},
        {IDP_KEY_CERTIFICATE, &m_keyCertificate, "LoadImageFromResource (Key certificate)"},
        {IDP_CERTIFICATE_FRAME, &m_certificateFrame, "LoadImageFromResource (Certificate frame)"},
    };
    for (const auto& p : pictures) {
        HRESULT hr = LoadImageFromResource(module, p.id, p.image);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE(p.step, "FAILED(hResult)", hr);
            return hr;
        }
    }
    // DrawItem and HoveredRow index m_rows by list position, so rows must be in the list box's
    // item order.
    m_rows = rows;
    // The guard keeps a repeated Initialize call from loading msimg32.dll a second time.
    if (m_msimg32 == nullptr) {
        m_msimg32 = LoadSystemLibrary(L"msimg32.dll");
        m_gradientFill = m_msimg32 != nullptr ? reinterpret_cast<GradientFillFn>(reinterpret_cast<void*>(
                                                    GetProcAddress(m_msimg32, "GradientFill")))
                                              : nullptr;
        if (m_gradientFill == nullptr) {
            PLUGIN_TRACE_FAILURE("LoadLibraryW(msimg32.dll)", "no GradientFill", PluginLastErrorResult());
        }
    }

    // The tool is identified by the parent window plus the list's handle as its id (TTF_IDISHWND).
    // It starts with empty text, which DrawItem fills in on hover. SetTooltipText and DrawItem
    // must use the same pair.
    if (m_tooltip == nullptr && Hwnd() != nullptr) {
        m_tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, Hwnd(), nullptr,
                                    nullptr, nullptr);
        if (m_tooltip != nullptr) {
            TTTOOLINFOW tool = {};
            tool.cbSize = TTTOOLINFOW_V2_SIZE;
            tool.uFlags = TTF_IDISHWND;
            tool.hwnd = GetParent(Hwnd());
            tool.uId = reinterpret_cast<UINT_PTR>(Hwnd());
            tool.lpszText = const_cast<wchar_t*>(L"");
            SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
            SendMessageW(m_tooltip, TTM_ACTIVATE, TRUE, 0);
        }
    }
    return S_OK;
}

// Finds the row under the cursor from the live cursor position, not from stored state. Returns -1
// when there is no window, the cursor is outside the client area, or no item rectangle holds it.
// The loop stops at the smaller of the list's count and m_rows, so a returned index is always
// valid for m_rows.
int CCertificateList::HoveredRow() const {
    HWND list = Hwnd();
    if (list == nullptr) return -1;
    POINT cursor;
    if (!GetCursorPos(&cursor) || !ScreenToClient(list, &cursor)) return -1;
    RECT client;
    GetClientRect(list, &client);
    if (!PtInRect(&client, cursor)) return -1;  // rows scrolled out of sight are not under it
    const int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count && i < static_cast<int>(m_rows.size()); i++) {
        RECT r;
        if (SendMessageW(list, LB_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r)) != LB_ERR && PtInRect(&r, cursor))
            return i;
    }
    return -1;
}

// Mouse moves are still passed on to the default processing after hover handling. Double clicks
// and mouse-leave are consumed with result 0. Draw and measure requests arrive reflected from the
// parent (kReflectBase plus the message) and answer TRUE. Everything else goes to the default
// reflection handler.
bool CCertificateList::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (msg) {
    case WM_MOUSEMOVE:
        OnMouseMove(msg, wParam, lParam);
        *result = DefWindowProc(msg, wParam, lParam);
        return true;
    case WM_LBUTTONDBLCLK:
        OnLButtonDblClk();
        *result = 0;
        return true;
    case WM_MOUSELEAVE:
        OnMouseLeave();
        *result = 0;
        return true;
    case wl::kReflectBase + WM_DRAWITEM:
        DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        *result = TRUE;
        return true;
    case wl::kReflectBase + WM_MEASUREITEM:
        OnMeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
        *result = TRUE;
        return true;
    default:
        return wl::DefaultReflectionHandler(hwnd, msg, wParam, lParam, result);
    }
}

// Nulls the tooltip after destroying it so the destructor skips it. Resets tracking so a recreated
// window re-arms leave tracking.
void CCertificateList::OnFinalMessage(HWND) {
    if (m_tooltip != nullptr && IsWindow(m_tooltip)) DestroyWindow(m_tooltip);
    m_tooltip = nullptr;
    m_tracking = 0;
}

// Every row gets the same fixed height, which the fixed text and picture positions in DrawItem
// rely on.
void CCertificateList::OnMeasureItem(MEASUREITEMSTRUCT* item) {
    if (item != nullptr) item->itemHeight = kRowHeight;
}

// Paints the row into an off-screen bitmap of the row's size and copies it to the screen in one
// BitBlt, so partial drawing is never visible.
void CCertificateList::DrawItem(const DRAWITEMSTRUCT* item) {
    // An empty list still asks for its focus rectangle (row -1): a row
    // outside the rows draws nothing.
    if (item == nullptr || item->itemID == static_cast<UINT>(-1) || item->itemID >= m_rows.size()) return;
    const int index = static_cast<int>(item->itemID);
    const CertificateListItem& row = m_rows[index];
    const int width = item->rcItem.right - item->rcItem.left;
    const int height = item->rcItem.bottom - item->rcItem.top;
    if (width <= 0 || height <= 0) return;

    HDC memory = CreateCompatibleDC(item->hDC);
    HBITMAP bitmap = memory != nullptr ? CreateCompatibleBitmap(item->hDC, width, height) : nullptr;
    if (bitmap == nullptr) {
        if (memory != nullptr) DeleteDC(memory);
        return;
    }
    HGDIOBJ oldBitmap = SelectObject(memory, bitmap);
    RECT all = {0, 0, width, height};
    FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));

    // Hover is worked out at paint time; OnMouseMove invalidates the whole list, so the band moves
    // to whichever row is now under the cursor.
    const int hovered = HoveredRow();
    const bool selected = (item->itemState & ODS_SELECTED) != 0;
    if (selected || hovered == index) {
        // Selection wins over hover when both apply.
        const BandColours& band = selected ? kSelectedBand : kHoveredBand;
        // The vertices are inset by one pixel so the vertical gradient (top colour at the top)
        // stays inside the one-pixel rounded border.
        TRIVERTEX vertices[2] = {Vertex(1, 1, band.top), Vertex(width - 1, height - 1, band.bottom)};
        GRADIENT_RECT rect = {0, 1};
        if (m_gradientFill != nullptr) {
            m_gradientFill(memory, vertices, 2, &rect, 1, GRADIENT_FILL_RECT_V);
        }
        HPEN pen = CreatePen(PS_SOLID, 1, band.border);
        HGDIOBJ oldPen = SelectObject(memory, pen);
        // NULL_BRUSH makes RoundRect draw only the outline, with 6-pixel corner ellipses, over the
        // gradient.
        HGDIOBJ oldBrush = SelectObject(memory, GetStockObject(NULL_BRUSH));
        RoundRect(memory, 0, 0, width, height, 6, 6);
        SelectObject(memory, oldBrush);
        SelectObject(memory, oldPen);
        DeleteObject(pen);
    }

    const GdiplusFunctions* gdiplus = GdiplusLibrary();
    void* graphics = nullptr;
    if (gdiplus != nullptr && gdiplus->createFromHDC(memory, &graphics) == 0) {
        // hardware == 1 picks the key picture; any other value picks the system picture. Either is
        // scaled from its full size into a 48x48 square at (14, 14).
        const PictureImage* picture = row.hardware == 1 ? m_keyCertificate.get() : m_systemCertificate.get();
        if (picture != nullptr) {
            gdiplus->drawImageRectRectI(graphics, picture->Get(), 14, 14, 48, 48, 0, 0,
                                        static_cast<INT>(picture->Width()), static_cast<INT>(picture->Height()),
                                        kUnitPixel, nullptr, nullptr, nullptr);
        }
        if (m_certificateFrame != nullptr) {
            const INT w = static_cast<INT>(m_certificateFrame->Width());
            const INT h = static_cast<INT>(m_certificateFrame->Height());
            // Centres the frame at its own size in an 80-pixel square: a 64-pixel frame starts at
            // (80 - 64) / 2 = 8.
            gdiplus->drawImageRectRectI(graphics, m_certificateFrame->Get(), (80 - w) / 2, (80 - h) / 2, w, h, 0, 0,
                                        w, h, kUnitPixel, nullptr, nullptr, nullptr);
        }
        gdiplus->deleteGraphics(graphics);
    }

    // Text starts at x 80, past the picture column, and is clipped 15 pixels before the right
    // edge. The four lines sit at y 5, 25, 40 and 55, with the CN drawn in a taller font (20 or 16
    // high) than the others (18 or 14).
    const int right = width - 15;
    const wchar_t* face = m_modern ? kModernFace : kOlderFace;
    const int nameHeight = m_modern ? 20 : 16;
    const int lineHeight = m_modern ? 18 : 14;
    const COLORREF black = RGB(0, 0, 0);
    DrawTextWithFont(face, memory, row.cn.c_str(), 80, 5, right, 8, nameHeight, black);
    DrawTextWithFont(face, memory, row.issuer.c_str(), 80, 25, right, 6, lineHeight, black);
    DrawTextWithFont(face, memory, row.serial.c_str(), 80, 40, right, 6, lineHeight, black);
    DrawTextWithFont(face, memory, row.validity.c_str(), 80, 55, right, 6, lineHeight, black);

    BitBlt(item->hDC, item->rcItem.left, item->rcItem.top, width, height, memory, 0, 0, SRCCOPY);
    SelectObject(memory, oldBitmap);
    DeleteObject(bitmap);
    DeleteDC(memory);

    // Reads the current tooltip text (at most 255 characters, forced terminated) and updates it
    // only when it differs from the hovered row's CN, so repaints do not resend unchanged text.
    if (hovered == index && m_tooltip != nullptr) {
        wchar_t current[256] = {};
        TTTOOLINFOW tool = {};
        tool.cbSize = TTTOOLINFOW_V2_SIZE;
        tool.hwnd = GetParent(Hwnd());
        tool.uId = reinterpret_cast<UINT_PTR>(Hwnd());
        tool.lpszText = current;
        SendMessageW(m_tooltip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
        current[255] = L'\0';
        if (row.cn != current) SetTooltipText(row.cn);
    }
}

// Updates the text of the tool registered in Initialize, matched by the same parent window and id.
void CCertificateList::SetTooltipText(const std::wstring& text) {
    TTTOOLINFOW tool = {};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND;
    tool.hwnd = GetParent(Hwnd());
    tool.uId = reinterpret_cast<UINT_PTR>(Hwnd());
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(m_tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void CCertificateList::OnMouseMove(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (m_tracking == 0) {
        TRACKMOUSEEVENT track = {};
        track.cbSize = sizeof(track);
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = Hwnd();
        if (TrackMouseEvent(&track)) m_tracking = 1;
    }
    if (m_tooltip != nullptr) {
        MSG relayed = {};
        relayed.hwnd = Hwnd();
        relayed.message = msg;
        relayed.wParam = wParam;
        relayed.lParam = lParam;
        relayed.time = GetMessageTime();
        GetCursorPos(&relayed.pt);
        SendMessageW(m_tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
    }
    InvalidateRect(Hwnd(), nullptr, FALSE);
}

// Clearing the flag lets the next move request leave tracking again. The repaint drops the hover
// band, because HoveredRow now returns -1.
void CCertificateList::OnMouseLeave() {
    m_tracking = 0;
    InvalidateRect(Hwnd(), nullptr, FALSE);
}

// Opens the viewer for the row under the cursor, not for the selected row. cryptui.dll is loaded
// just for this call. The viewer call returns only when the dialog closes, so the library is freed
// right after it.
void CCertificateList::OnLButtonDblClk() {
    const int row = HoveredRow();
    if (row < 0) return;
    HMODULE cryptui = LoadSystemLibrary(L"cryptui.dll");
    if (cryptui == nullptr) {
        PLUGIN_TRACE_FAILURE("LoadLibraryW", "NULL == hCryptUI", PluginLastErrorResult());
        return;
    }
    ViewCertificateFn view =
        reinterpret_cast<ViewCertificateFn>(
            reinterpret_cast<void*>(GetProcAddress(cryptui, "CryptUIDlgViewCertificateW")));
    if (view != nullptr) {
        CRYPTUI_VIEWCERTIFICATE_STRUCTW info = {};
        info.dwSize = sizeof(info);
        info.hwndParent = Hwnd();
        info.szTitle = nullptr;
        info.dwFlags = 0;
        info.pCertContext = m_rows[row].cert;
        BOOL changed = FALSE;
        view(&info, &changed);
    }
    FreeLibrary(cryptui);
}
