// Draws the pictures of the selection dialog's rows and writes them as PNG
// files into the folder given as the first argument: 105 the certificate
// of a key held by the system (blue band), 106 the certificate of a key on
// a device (green band and a key), both 128 x 128, and 107 the 62 x 62
// frame around either (transparent inside). Run by hand when the pictures
// change; the files are kept under plugins/signing/art/ and built into the
// plug-in's resources. The PNG files are written uncompressed (stored
// deflate blocks), which every PNG reader takes.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

struct Picture {
    int w, h;
    std::vector<Rgba> px;
    Picture(int width, int height) : w(width), h(height), px(static_cast<size_t>(width) * height, Rgba{0, 0, 0, 0}) {}
    void Set(int x, int y, Rgba c) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y) * w + x] = c;
    }
    void Fill(int x1, int y1, int x2, int y2, Rgba c) {
        for (int y = y1; y < y2; y++)
            for (int x = x1; x < x2; x++) Set(x, y, c);
    }
    void Disc(int cx, int cy, int radius, Rgba c) {
        for (int y = cy - radius; y <= cy + radius; y++)
            for (int x = cx - radius; x <= cx + radius; x++)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) Set(x, y, c);
    }
};

uint32_t Crc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>* file, const char* type, const std::vector<uint8_t>& data) {
    Put32(file, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file->insert(file->end(), body.begin(), body.end());
    Put32(file, Crc(body.data(), body.size()) ^ 0xFFFFFFFFu);
}

bool SavePng(const Picture& p, const std::string& path) {
    std::vector<uint8_t> raw;  // filter byte 0 before every line
    for (int y = 0; y < p.h; y++) {
        raw.push_back(0);
        for (int x = 0; x < p.w; x++) {
            const Rgba& c = p.px[static_cast<size_t>(y) * p.w + x];
            raw.insert(raw.end(), {c.r, c.g, c.b, c.a});
        }
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size();) {
        const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                           static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    Put32(&z, (b << 16) | a);
    std::vector<uint8_t> header;
    Put32(&header, static_cast<uint32_t>(p.w));
    Put32(&header, static_cast<uint32_t>(p.h));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Chunk(&file, "IHDR", header);
    Chunk(&file, "IDAT", z);
    Chunk(&file, "IEND", {});
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    return fclose(f) == 0 && ok;
}

const Rgba kPage = {0xF6, 0xF6, 0xF2, 0xFF};
const Rgba kEdge = {0x80, 0x88, 0x90, 0xFF};
const Rgba kLine = {0xA8, 0xB0, 0xB8, 0xFF};
const Rgba kSeal = {0xC8, 0x30, 0x28, 0xFF};

// A certificate sheet with a broad band of colour across its middle.
Picture Certificate(Rgba band) {
    Picture p(128, 128);
    p.Fill(10, 16, 118, 112, kEdge);
    p.Fill(12, 18, 116, 110, kPage);
    p.Fill(22, 26, 106, 30, kLine);
    p.Fill(22, 34, 90, 38, kLine);
    p.Fill(12, 42, 116, 86, band);
    p.Fill(22, 94, 70, 98, kLine);
    p.Disc(96, 98, 11, kSeal);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: make_caddock_art <folder>\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    Picture system = Certificate({0x1E, 0x64, 0xC8, 0xFF});
    Picture key = Certificate({0x1E, 0x9A, 0x46, 0xFF});
    // A gold key on the device's band.
    const Rgba gold = {0xF0, 0xC0, 0x30, 0xFF};
    key.Disc(40, 64, 12, gold);
    key.Disc(40, 64, 5, {0x1E, 0x9A, 0x46, 0xFF});
    key.Fill(50, 61, 98, 67, gold);
    key.Fill(84, 67, 88, 76, gold);
    key.Fill(92, 67, 96, 73, gold);
    Picture frame(62, 62);
    const Rgba frameColour = {0xB4, 0xBC, 0xCC, 0xFF};
    frame.Fill(0, 0, 62, 3, frameColour);
    frame.Fill(0, 59, 62, 62, frameColour);
    frame.Fill(0, 0, 3, 62, frameColour);
    frame.Fill(59, 0, 62, 62, frameColour);
    const bool ok = SavePng(system, folder + "system_certificate.png") &&
                    SavePng(key, folder + "key_certificate.png") &&
                    SavePng(frame, folder + "certificate_frame.png");
    return ok ? 0 : 1;
}
