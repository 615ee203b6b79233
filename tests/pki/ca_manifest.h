// The test PKI's CA certificates as the test programs find them beside
// themselves (pki\ca): the manifest, one line per certificate
// (name|role|chain|thumbprint|signature algorithm), and each certificate's
// DER and registry Blob files. Header-only, Windows tests.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"

namespace camanifest {

typedef std::vector<uint8_t> Bytes;

// One line of pki\ca\manifest.txt.
struct CaCert {
    std::string name, role, chain, thumbprint, sigalg;
};

inline std::string CaDir() { return wintest::ExeDir() + "pki\\ca\\"; }

inline Bytes CaFile(const std::string& file) {
    std::ifstream in(CaDir() + file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The manifest's certificates, read once; lines without all five fields
// are skipped.
inline const std::vector<CaCert>& Manifest() {
    static std::vector<CaCert> certs;
    if (certs.empty()) {
        std::ifstream in(CaDir() + "manifest.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::vector<std::string> f;
            std::stringstream s(line);
            std::string field;
            while (std::getline(s, field, '|')) {
                f.push_back(field);
            }
            if (f.size() == 5) {
                certs.push_back({f[0], f[1], f[2], f[3], f[4]});
            }
        }
    }
    return certs;
}

// The certificate of that name; a test failure (and an empty entry) when
// the manifest has none.
inline const CaCert& Named(const std::string& name) {
    for (const CaCert& c : Manifest()) {
        if (c.name == name) {
            return c;
        }
    }
    static CaCert none;
    ADD_FAILURE() << name << " is not in the manifest";
    return none;
}

inline Bytes Der(const CaCert& c) { return CaFile(c.name + ".der"); }
inline Bytes Blob(const CaCert& c) { return CaFile(c.name + ".blob"); }

}  // namespace camanifest
