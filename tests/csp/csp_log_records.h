// Our log server as the witness that no secret reaches a log record: it
// runs beside the test, receives every record the provider writes (at
// trace level), and the test then looks for each secret, in every form it
// could take, in the records' file and text fields.
#ifndef II_TESTS_CSP_CSP_LOG_RECORDS_H
#define II_TESTS_CSP_CSP_LOG_RECORDS_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"

namespace csptest {

class LogWitness {
public:
    // Starts the log server, writing to a file of its own; true once its
    // session objects exist.
    bool Start(const std::string& name) {
        out_ = wintest::TempPath(name + ".out");
        ready_ = wintest::TempPath(name + ".ready");
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
        return server_.Start("logserver.exe", "--out \"" + out_ + "\" --ready \"" + ready_ + "\"") &&
               wintest::WaitForFile(ready_, 60000);
    }
    // The file and text fields of every record received so far, one record
    // a line, with the server's escapes undone (so raw bytes match).
    std::string Text() const {
        std::string all;
        for (const std::string& line : wintest::ReadLines(out_)) {
            if (line.find(" text=") == std::string::npos) {
                continue;
            }
            all += Unescape(wintest::Field(line, "file")) + " " + Unescape(wintest::Field(line, "text")) + "\n";
        }
        return all;
    }
    // Waits until a record holds `needle`; false when `ms` passed first.
    bool WaitFor(const std::string& needle, DWORD ms) const {
        DWORD start = GetTickCount();
        for (;;) {
            if (Text().find(needle) != std::string::npos) {
                return true;
            }
            if (GetTickCount() - start >= ms) {
                return false;
            }
            Sleep(20);
        }
    }
    // Writes a record after everything the provider did so far (an unknown
    // provider parameter is refused and its number logged) and waits for
    // it: once it is there, every record before it is.
    bool MarkAndWait(HCRYPTPROV prov, DWORD ms) const {
        BYTE marker[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        if (CryptSetProvParam(prov, 0x7A7A, marker, 0)) {
            return false;
        }
        return WaitFor("0x00007A7A", ms);
    }
    void Stop() { server_.Stop(); }
    ~LogWitness() {
        server_.Stop();
        DeleteFileA(out_.c_str());
        DeleteFileA(ready_.c_str());
    }

private:
    static std::string Unescape(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                char c = s[++i];
                out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
            } else {
                out += s[i];
            }
        }
        return out;
    }

    wintest::Process server_;
    std::string out_, ready_;
};

inline std::string Hex(const std::vector<uint8_t>& b, bool upper) {
    static const char* const kDigits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string out;
    for (uint8_t v : b) {
        out += kDigits[upper][v >> 4];
        out += kDigits[upper][v & 15];
    }
    return out;
}

// Every form a secret value could take in a record: its bytes as they are
// and reversed, each raw and as upper- and lower-case hex; a value longer
// than 16 bytes also by its first, middle and last 8 bytes (a dump cut
// short, or one of a part).
inline std::vector<std::string> SecretForms(const std::vector<uint8_t>& value) {
    std::vector<std::vector<uint8_t>> pieces = {value};
    if (value.size() > 16) {
        const size_t mid = (value.size() - 8) / 2;
        pieces.emplace_back(value.begin(), value.begin() + 8);
        pieces.emplace_back(value.begin() + mid, value.begin() + mid + 8);
        pieces.emplace_back(value.end() - 8, value.end());
    }
    std::vector<std::string> forms;
    for (const std::vector<uint8_t>& p : pieces) {
        for (const std::vector<uint8_t>& b : {p, std::vector<uint8_t>(p.rbegin(), p.rend())}) {
            forms.emplace_back(b.begin(), b.end());
            forms.push_back(Hex(b, true));
            forms.push_back(Hex(b, false));
        }
    }
    return forms;
}

// A PIN as text, as hex of it, and as UTF-16 (raw and hex), the form the
// dialog's edit control holds.
inline std::vector<std::string> PinForms(const std::string& pin) {
    std::vector<uint8_t> ascii(pin.begin(), pin.end()), wide;
    for (char c : pin) {
        wide.push_back(static_cast<uint8_t>(c));
        wide.push_back(0);
    }
    return {pin, Hex(ascii, true), Hex(ascii, false),
            std::string(wide.begin(), wide.end()), Hex(wide, true), Hex(wide, false)};
}

// The needles that occur in `text`, each shown as hex ("" when none).
inline std::string Found(const std::string& text, const std::vector<std::string>& needles) {
    std::string found;
    for (const std::string& n : needles) {
        if (!n.empty() && text.find(n) != std::string::npos) {
            found += Hex(std::vector<uint8_t>(n.begin(), n.end()), true) + " ";
        }
    }
    return found;
}

}  // namespace csptest

#endif
