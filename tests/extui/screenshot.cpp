/*
 * Captures a window or device context into a top-down `Image` of 24-bit `0x00RRGGBB` pixels, and
 * can write it out as a 32-bit BMP in a folder under the build tree. Pixel checks count pixels
 * inside a rectangle clipped to the image, using exact colours or per-channel thresholds. Glyph
 * checks look up the control's font, plus the faces the registry links to it, through
 * `GetGlyphIndicesW`. `CheckTextControls` walks a dialog's visible static and button children. It
 * maps each child's screen rectangle into image coordinates, relative to the window's top-left as
 * `Capture` produces it, and appends one message per problem. `CheckDialog` adds the skin colour
 * checks, and its result is empty when nothing is wrong.
 */
#include "tests/extui/screenshot.h"

#include <stdio.h>

#include "tests/extui/fennow_test.h"

namespace uishot {

bool CopyFromDC(HDC source, int x, int y, int w, int h, Image* out) {
    if (w <= 0 || h <= 0) {
        return false;
    }
    HDC mem = CreateCompatibleDC(source);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    // A negative height makes the DIB top-down, so row 0 of `bits` is the top row, as `Image::At`
    // expects.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    // With 32 bits per pixel and `BI_RGB`, each pixel is one `uint32_t` whose low three bytes read
    // as `0xRRGGBB`.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = dib != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(mem, dib);
        ok = BitBlt(mem, 0, 0, w, h, source, x, y, SRCCOPY) != FALSE;
        // Makes sure GDI has finished writing into the DIB before its bits are read.
        GdiFlush();
        out->width = w;
        out->height = h;
        // The copy is taken even when `BitBlt` failed, but `ok` then reports false.
        out->pixels.assign(static_cast<const uint32_t*>(bits), static_cast<const uint32_t*>(bits) + w * h);
        for (uint32_t& p : out->pixels) {
            // Clearing the top byte makes pixels compare exactly with colours like `0xBBBEC5`,
            // whatever GDI left there.
            p &= 0xFFFFFF;
        }
        // The DIB has to be selected out of the memory DC before `DeleteObject` can free it.
        SelectObject(mem, old);
        DeleteObject(dib);
    }
    DeleteDC(mem);
    return ok;
}

bool Capture(HWND hwnd, Image* out) {
    // Forces a synchronous repaint of frame, background and all children, so the copy shows what
    // is drawn now rather than stale pixels.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    HDC wdc = GetWindowDC(hwnd);
    // A window DC's origin is the window's top-left, including the frame, so (0, 0) with the
    // window rectangle's size covers the whole window.
    bool ok = CopyFromDC(wdc, 0, 0, wr.right - wr.left, wr.bottom - wr.top, out);
    ReleaseDC(hwnd, wdc);
    return ok;
}

bool SaveBmp(const Image& img, const std::wstring& path) {
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof(bi);
    bi.biWidth = img.width;
    // Negative height stores rows top-down, matching the order of `img.pixels`, so they can be
    // written in one block.
    bi.biHeight = -img.height;
    bi.biPlanes = 1;
    bi.biBitCount = 32;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = static_cast<DWORD>(img.pixels.size() * 4);
    // `bfType` holds the two-byte "BM" signature of the BMP format.
    fh.bfType = 0x4D42;
    // Pixels follow the two headers directly, because 32-bit `BI_RGB` needs no colour table.
    fh.bfOffBits = sizeof(fh) + sizeof(bi);
    fh.bfSize = fh.bfOffBits + bi.biSizeImage;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) {
        return false;
    }
    fwrite(&fh, sizeof(fh), 1, f);
    fwrite(&bi, sizeof(bi), 1, f);
    fwrite(img.pixels.data(), 4, img.pixels.size(), f);
    fclose(f);
    return true;
}

std::wstring ScreenshotFolder() {
    std::wstring bin = fennowtest::ProgramFolder();  // ...\build\<arch>\bin\ .
    std::wstring arch = sizeof(void*) == 8 ? L"x64" : L"x86";
    // Example: "C:\w\build\x64\bin\" drops the trailing backslash to give "C:\w\build\x64\bin".
    // Cutting at the last backslash gives "C:\w\build\x64", and keeping up to the next backslash
    // gives "C:\w\build\". The arch name comes from the pointer size, not from the path.
    std::wstring build = bin.substr(0, bin.size() - 1);
    build = build.substr(0, build.find_last_of(L'\\'));  // ...\build\<arch>
    build = build.substr(0, build.find_last_of(L'\\') + 1);  // ...\build\ .
    std::wstring folder = build + L"screenshots\\";
    // `CreateDirectoryW` makes one level at a time, so the parent folder is made before the arch
    // folder. It simply fails when the folder already exists.
    CreateDirectoryW(folder.c_str(), nullptr);
    folder += arch + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

namespace {

// Clamps only to the image bounds. A rectangle that ends up with left >= right or top >= bottom
// gives empty loops and a count of 0. Example: {-5, 10, 900, 40} on an 800-wide image becomes {0,
// 10, 800, 40}.
RECT Clip(const Image& img, RECT r) {
    if (r.left < 0) {
        r.left = 0;
    }
    if (r.top < 0) {
        r.top = 0;
    }
    if (r.right > img.width) {
        r.right = img.width;
    }
    if (r.bottom > img.height) {
        r.bottom = img.height;
    }
    return r;
}

template <class F>
int CountPixels(const Image& img, RECT area, F pred) {
    // Clipping keeps `img.At` inside the pixel vector for rectangles that overhang the image.
    area = Clip(img, area);
    int n = 0;
    for (int y = area.top; y < area.bottom; y++) {
        for (int x = area.left; x < area.right; x++) {
            if (pred(img.At(x, y))) {
                n++;
            }
        }
    }
    return n;
}

bool HasGlyph(HDC dc, HFONT font, wchar_t c) {
    HGDIOBJ old = SelectObject(dc, font);
    WORD index = 0;
    // With `GGI_MARK_NONEXISTING_GLYPHS`, a character the font lacks gets index 0xFFFF instead of
    // the default glyph's index, which is what the return tests.
    DWORD rc = GetGlyphIndicesW(dc, &c, 1, &index, GGI_MARK_NONEXISTING_GLYPHS);
    // Restores the previous font, so the DC is left as the caller gave it.
    SelectObject(dc, old);
    return rc != GDI_ERROR && index != 0xFFFF;
}

// The faces linked to face under FontLink\SystemLink ("file,face" entries).
std::vector<std::wstring> LinkedFaces(const wchar_t* face) {
    std::vector<std::wstring> out;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return out;
    }
    wchar_t data[4096];
    // `size` is in bytes. Holding back 4 bytes keeps the two zero `wchar_t` written at `size/2`
    // and `size/2 + 1` inside `data` even when the value fills the buffer: 8188 bytes gives
    // indexes 4094 and 4095.
    DWORD size = sizeof(data) - 4;
    DWORD type = 0;
    if (RegQueryValueExW(key, face, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        data[size / 2] = 0;
        data[size / 2 + 1] = 0;
        // `REG_MULTI_SZ` strings are separated by single zeros, and the list ends at an empty
        // string. The forced double zero guarantees the loop stops.
        for (const wchar_t* p = data; *p != 0; p += wcslen(p) + 1) {
            std::wstring entry = p;
            size_t comma = entry.find(L',');
            if (comma != std::wstring::npos) {
                // Keeps what follows the first comma as the face name. Entries without a comma are
                // skipped.
                out.push_back(entry.substr(comma + 1));
            }
        }
    }
    RegCloseKey(key);
    return out;
}

int MissingGlyphsInDc(HDC dc, HFONT font, const std::wstring& text) {
    LOGFONTW lf;
    GetObjectW(font, sizeof(lf), &lf);
    // The links of the face asked for and of the face the system gave for
    // it ("MS Shell Dlg" is drawn in Tahoma, which holds the links).
    std::vector<std::wstring> faces = LinkedFaces(lf.lfFaceName);
    wchar_t real[LF_FACESIZE] = {};
    HGDIOBJ old = SelectObject(dc, font);
    // `GetTextFaceW` reports the face GDI actually selected after font mapping, which can differ
    // from `lfFaceName`.
    GetTextFaceW(dc, LF_FACESIZE, real);
    SelectObject(dc, old);
    if (lstrcmpiW(real, lf.lfFaceName) != 0) {
        for (const std::wstring& face : LinkedFaces(real)) {
            faces.push_back(face);
        }
    }
    std::vector<HFONT> linked;
    for (const std::wstring& face : faces) {
        LOGFONTW l2 = lf;
        lstrcpynW(l2.lfFaceName, face.c_str(), LF_FACESIZE);
        // Each linked font keeps every attribute of the control's font (height, weight, charset)
        // and changes only the face.
        linked.push_back(CreateFontIndirectW(&l2));
    }
    int missing = 0;
    for (wchar_t c : text) {
        // Control characters such as tab, CR and LF are not drawn as glyphs, so they are never
        // counted as missing.
        if (c < 0x20) {
            continue;
        }
        bool found = HasGlyph(dc, font, c);
        // Tries the control's font first, then the faces linked to the requested face, then those
        // linked to the real face, and stops at the first font that has the glyph.
        for (size_t i = 0; i < linked.size() && !found; i++) {
            found = HasGlyph(dc, linked[i], c);
        }
        if (!found) {
            missing++;
        }
    }
    // Only the fonts made here are deleted; the caller's font stays alive.
    for (HFONT f : linked) {
        DeleteObject(f);
    }
    return missing;
}

}  // namespace

bool HasColour(const Image& img, uint32_t rgb, RECT area) {
    // An exact 24-bit match, which works because captured pixels have their top byte cleared.
    return CountPixels(img, area, [rgb](uint32_t p) { return p == rgb; }) > 0;
}

bool HasColour(const Image& img, uint32_t rgb) {
    RECT all = {0, 0, img.width, img.height};
    return HasColour(img, rgb, all);
}

int DarkPixels(const Image& img, RECT area) {
    return CountPixels(img, area, [](uint32_t p) {
        // Each channel must be strictly below 150: `0x808080` counts, while `0x969696` (150 each)
        // does not.
        return ((p >> 16) & 0xFF) < 150 && ((p >> 8) & 0xFF) < 150 && (p & 0xFF) < 150;
    });
}

int TextPixels(const Image& img, RECT area, bool disabled) {
    if (!disabled) {
        return DarkPixels(img, area);
    }
    // The disabled look draws the text in the system's grey.
    return CountPixels(img, area, [](uint32_t p) {
        // A looser limit of 200 per channel: `0xA0A0A0` (160) counts here but not in `DarkPixels`.
        return ((p >> 16) & 0xFF) < 200 && ((p >> 8) & 0xFF) < 200 && (p & 0xFF) < 200;
    });
}

int RedPixels(const Image& img, RECT area) {
    return CountPixels(img, area, [](uint32_t p) {
        // `0xFF0000` counts. `0xC85A00` does not, because its green of 90 is not below 90.
        return ((p >> 16) & 0xFF) > 190 && ((p >> 8) & 0xFF) < 90 && (p & 0xFF) < 90;
    });
}

int MissingGlyphs(HWND ctrl, const std::wstring& text) {
    // `WM_GETFONT` returns null when a control draws with the system font, so the stock
    // `DEFAULT_GUI_FONT` stands in. Stock objects need no deletion.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(ctrl, WM_GETFONT, 0, 0));
    if (font == nullptr) {
        font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }
    // Uses the control's own DC, so glyph lookup happens on the device the control draws on.
    HDC dc = GetDC(ctrl);
    int missing = MissingGlyphsInDc(dc, font, text);
    ReleaseDC(ctrl, dc);
    return missing;
}

int MissingGlyphsInFont(HFONT font, const std::wstring& text) {
    // The screen DC serves here because this font belongs to no window.
    HDC dc = GetDC(nullptr);
    int missing = MissingGlyphsInDc(dc, font, text);
    ReleaseDC(nullptr, dc);
    return missing;
}


std::string CheckTextControls(HWND dlg, const Image& img, const std::function<std::wstring(HWND)>& text_of,
                              const std::function<int(HWND, const std::wstring&)>& missing_glyphs) {
    std::string problems;
    RECT wr;
    // Child rectangles come back in screen coordinates, and the dialog's window rectangle is the
    // origin of the captured image.
    GetWindowRect(dlg, &wr);
    // Walks only direct children in z-order; grandchildren are not visited.
    for (HWND c = GetWindow(dlg, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        if (!IsWindowVisible(c)) {
            continue;
        }
        wchar_t cls[32];
        // Class names longer than 31 characters are cut off; only "Static" and "Button" are
        // compared, case-insensitively.
        GetClassNameW(c, cls, 32);
        if (lstrcmpiW(cls, L"Static") != 0 && lstrcmpiW(cls, L"Button") != 0) {
            continue;
        }
        LONG_PTR style = GetWindowLongPtrW(c, GWL_STYLE);
        // `SS_TYPEMASK` isolates the static's type field, since `SS_BITMAP` and `SS_ICON` are
        // values within it, not single bits.
        if (lstrcmpiW(cls, L"Static") == 0 && ((style & SS_TYPEMASK) == SS_BITMAP || (style & SS_TYPEMASK) == SS_ICON)) {
            continue;  // pictures, whose text names their image
        }
        const std::wstring text = text_of(c);
        if (text.empty()) {
            continue;
        }
        RECT r;
        GetWindowRect(c, &r);
        if (r.right - r.left <= 0 || r.bottom - r.top <= 0) {
            continue;  // the zero-sized Cancel of the first-use dialog
        }
        // Example: a dialog at (100, 200) and a control at (130, 260)-(230, 280) give the image
        // rectangle (30, 60)-(130, 80).
        OffsetRect(&r, -wr.left, -wr.top);
        int id = GetDlgCtrlID(c);
        // Fewer than 5 text-coloured pixels counts as no text. A disabled control is judged by the
        // grey threshold of `TextPixels`.
        if (TextPixels(img, r, IsWindowEnabled(c) == FALSE) < 5) {
            problems += "no text drawn in control " + std::to_string(id) + "; ";
        }
        // The callback decides how glyphs are checked. `CheckDialog` passes `MissingGlyphs`, which
        // reads the control's own font.
        int missing = missing_glyphs(c, text);
        if (missing > 0) {
            problems += std::to_string(missing) + " characters without glyph in control " + std::to_string(id) + "; ";
        }
    }
    return problems;
}

std::string CheckDialog(HWND dlg, const Image& img) {
    std::string problems;
    // The border colour may appear anywhere in the image.
    if (!HasColour(img, 0xBBBEC5)) {
        problems += "no border colour 187,190,197; ";
    }
    // Both title-band colours must appear within the top 45 rows.
    RECT band = {0, 0, img.width, 45};
    if (!HasColour(img, 0xF8F8F8, band) || !HasColour(img, 0xF4F4F4, band)) {
        problems += "no title band colours; ";
    }
    auto text_of = [](HWND c) {
        wchar_t text[600];
        // Reads up to 599 characters. `GetWindowTextW` returns the count without the terminator,
        // and 0 yields an empty text, so `CheckTextControls` skips that control.
        int n = GetWindowTextW(c, text, 600);
        return n > 0 ? std::wstring(text, n) : std::wstring();
    };
    // Colour problems come first, then per-control problems; an empty string means every check
    // passed.
    return problems + CheckTextControls(dlg, img, text_of, MissingGlyphs);
}

}  // namespace uishot
