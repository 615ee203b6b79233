// The owner-drawn list of the certificate selection dialog: one 80-pixel
// card per certificate (a picture, a frame and four lines of text), a blue
// band for the selected and the hovered row, a tooltip with the hovered
// row's name and the system's certificate viewer on a double click. Also
// the PNG pictures from the plug-in's resources (GDI+) and text drawn in a
// chosen font.
#ifndef PLUGINS_SIGNING_CERT_LIST_H
#define PLUGINS_SIGNING_CERT_LIST_H

#include <windows.h>
#include <wincrypt.h>
#include <objidl.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/signing/window_layer.h"

struct IStream;

// GDI+'s flat functions that the list and the dialog use, from the system
// folder's gdiplus.dll, taken at the first call and kept for the process
// (a load-time import would be looked for in the browser's folder first).
// Images and graphics are GDI+'s opaque handles; the functions answer
// GDI+'s status, 0 for success.
struct GdiplusFunctions {
    int(WINAPI* startup)(ULONG_PTR* token, const void* input, void* output);
    void(WINAPI* shutdown)(ULONG_PTR token);
    int(WINAPI* loadImageFromStream)(IStream* stream, void** image);
    int(WINAPI* disposeImage)(void* image);
    int(WINAPI* getImageWidth)(void* image, UINT* width);
    int(WINAPI* getImageHeight)(void* image, UINT* height);
    int(WINAPI* createFromHDC)(HDC dc, void** graphics);
    int(WINAPI* deleteGraphics)(void* graphics);
    int(WINAPI* drawImageRectRectI)(void* graphics, void* image, INT x, INT y, INT width, INT height, INT sourceX,
                                    INT sourceY, INT sourceWidth, INT sourceHeight, int sourceUnit,
                                    const void* attributes, void* abort, void* abortData);
};

// The functions, or null when the library or one of them is missing.
const GdiplusFunctions* GdiplusLibrary();

// One row of the selection: the certificate (owned by the dialog's list of
// certificates), the four lines and whether its key lives on hardware.
struct CertificateListItem {
    PCCERT_CONTEXT cert = nullptr;
    std::wstring cn;
    std::wstring issuer;
    std::wstring serial;
    std::wstring validity;
    int hardware = 0;
};

// A GDI+ image together with the memory it was decoded from: GDI+ may read
// a stream's bytes again whenever it draws, so they stay until the image
// is gone.
class PictureImage {
public:
    PictureImage(void* image, IStream* stream, HGLOBAL memory);
    ~PictureImage();
    PictureImage(const PictureImage&) = delete;
    PictureImage& operator=(const PictureImage&) = delete;

    void* Get() const { return m_image; }
    UINT Width() const;
    UINT Height() const;

private:
    void* m_image;
    IStream* m_stream;
    HGLOBAL m_memory;
};

// A library of the system folder by its full path; null when it is not
// there. The plug-in's libraries beyond the system's known ones are
// loaded so, never by a bare name, which a browser's own folder would
// answer first.
HMODULE LoadSystemLibrary(const wchar_t* name);

// PNG resource id of module (type "PNG"): a missing or empty resource gives
// the HRESULT of the last error; then _LoadImageFromData.
HRESULT LoadImageFromResource(HMODULE module, int id, std::unique_ptr<PictureImage>* image);
// An image of the bytes (copied): null or empty data E_INVALIDARG; bytes
// GDI+ cannot read E_POINTER.
HRESULT _LoadImageFromData(DWORD size, const void* data, std::unique_ptr<PictureImage>* image);

// One text at (x, y) in face (null keeps the default GUI font's face),
// width and height as LOGFONT values, weight 400, colour on a transparent
// background; cut at right when right > 0 and the text would reach it.
void DrawTextWithFont(const wchar_t* face, HDC dc, const wchar_t* text, int x, int y, int right, int fontWidth,
                      int fontHeight, COLORREF colour);

// The list box of the dialog, subclassed; the dialog reflects its
// owner-draw messages here.
class CCertificateList : public wl::SubclassedWindow {
public:
    enum : int { kRowHeight = 80 };

    CCertificateList();
    ~CCertificateList() override;

    // Keeps modern, loads pictures 105, 106 and 107 of module (the first
    // failure ends the call), takes rows and sets up the tooltip.
    HRESULT Initialize(HMODULE module, bool modern, const std::vector<CertificateListItem>& rows);
    // The images go before GDI+ shuts down.
    void ReleaseImages();

    HWND Tooltip() const { return m_tooltip; }
    // The row under the cursor: the first whose rectangle holds it, -1
    // when none.
    int HoveredRow() const;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnFinalMessage(HWND hwnd) override;

private:
    void DrawItem(const DRAWITEMSTRUCT* item);
    void OnMeasureItem(MEASUREITEMSTRUCT* item);
    void OnMouseMove(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnMouseLeave();
    void OnLButtonDblClk();
    void SetTooltipText(const std::wstring& text);

    // GradientFill of msimg32.dll from the system folder, loaded with the
    // pictures: it is no known DLL, so an import of it would be looked for
    // in the browser's folder first. Null: the band is not drawn.
    typedef BOOL(WINAPI* GradientFillFn)(HDC, PTRIVERTEX, ULONG, PVOID, ULONG, ULONG);
    HMODULE m_msimg32;
    GradientFillFn m_gradientFill;

    int m_tracking;
    bool m_modern;
    std::unique_ptr<PictureImage> m_systemCertificate;
    std::unique_ptr<PictureImage> m_keyCertificate;
    std::unique_ptr<PictureImage> m_certificateFrame;
    std::vector<CertificateListItem> m_rows;
    HWND m_tooltip;
};

#endif
