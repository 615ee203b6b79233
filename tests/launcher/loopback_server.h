// A loopback HTTPS server for the update launcher's tests under Wine:
// `openssl s_server -HTTP` on 127.0.0.1 with the test PKI's TLS server
// certificate for "localhost" (bin/pki/tls-server.pem, issued by the
// intermediate, which the server sends along), serving a folder. The
// launcher reaches it as "localhost:PORT": Wine's wininet checks the name
// against "localhost" and refuses 127.0.0.1 even with the address in the
// certificate (ERROR_INTERNET_SEC_CERT_CN_INVALID).
//
// Files are served with -HTTP, each holding its whole response (WriteServed
// puts the status line and a Content-Length in front of the body): with
// -WWW the server sends no length, and wininet waits for the connection's
// end, which the server never closes.
//
// Also: the PKI's root in the machine's "Root" store for a scope (committed
// at once: Wine's registry store writes only on a commit or the last
// close, and the chain engine reads the registry), the signed description
// (the signature by OpenSSL's SHA-1 with the five chaining words replaced,
// an implementation independent of the launcher's: keyed_sha1_oracle.h), the launcher's
// registry settings, and a suite's setup of them together (Site).
//
// Wine cannot wait for a Unix child: the server starts through /bin/sh,
// which writes its process id to a file; Stop kills that id.
//
// A test that includes this links ws2_32, crypt32 and ii_openssl_crypto and
// depends on test_pki (the certificate and key in bin\pki).
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA_CTX: its chaining words are set
#endif
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/launcher/keyed_sha1_oracle.h"

namespace loopback {

// The Unix path of a Windows one (empty when Wine gives none).
inline std::string UnixPath(const std::string& windowsPath) {
    using Fn = char*(CDECL*)(LPCWSTR);
    static Fn fn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (fn == nullptr) return {};
    std::wstring wide(windowsPath.begin(), windowsPath.end());
    char* unix = fn(wide.c_str());
    if (unix == nullptr) return {};
    std::string out(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

inline std::string ReadAll(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline bool WriteAll(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Runs `command` with /bin/sh and waits (polling its output file, at most
// 30 s) for its exit code; -1 when it does not end.
inline int RunShell(const std::string& command, const std::string& scratch) {
    const std::string out = UnixPath(scratch);
    if (out.empty()) return -1;
    DeleteFileA(scratch.c_str());
    std::string line = "/bin/sh -c \"" + command + " >/dev/null 2>&1; echo $? >'" + out + ".tmp'; mv '" + out +
                       ".tmp' '" + out + "'\"";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    // A Unix program started by Wine has no process handle, and the thread
    // handle is then left as garbage (closing it may close a handle of
    // ours, such as the cached HKEY_LOCAL_MACHINE): both only with a process.
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (DWORD start = GetTickCount(); GetTickCount() - start < 30000; Sleep(20)) {
        const std::string text = ReadAll(scratch);
        if (!text.empty() && text.back() == '\n') {
            DeleteFileA(scratch.c_str());
            return atoi(text.c_str());
        }
    }
    return -1;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

// A port that was free a moment ago on 127.0.0.1.
inline unsigned short FreePort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    unsigned short port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    closesocket(s);
    return port;
}

class Server {
public:
    // pkiDir: the test PKI's folder (bin\pki\, with the trailing "\").
    explicit Server(const std::string& pkiDir) : m_pki(pkiDir) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Server() {
        Stop();
        WSACleanup();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves folder (a Windows path with the trailing "\"); false with
    // *error when the server does not take connections within 10 s.
    bool Start(const std::string& folder, std::string* error) {
        Stop();
        m_folder = folder;
        m_pidFile = folder + "s_server.pid";
        const std::string dir = UnixPath(folder), pid = UnixPath(m_pidFile);
        const std::string cert = UnixPath(m_pki + "tls-server.pem"), key = UnixPath(m_pki + "tls-server.key"),
                          chain = UnixPath(m_pki + "issuing.pem");
        if (dir.empty() || pid.empty() || cert.empty()) {
            *error = "no Unix paths for the server's files";
            return false;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = FreePort();
            DeleteFileA(m_pidFile.c_str());
            const std::string command = "cd '" + dir + "' && { openssl s_server -HTTP -quiet -accept 127.0.0.1:" +
                                        std::to_string(m_port) + " -cert '" + cert + "' -key '" + key +
                                        "' -cert_chain '" + chain + "' </dev/null >/dev/null 2>&1 & echo $! >'" +
                                        pid + "'; }";
            if (RunShell(command, folder + "s_server.start") != 0) continue;
            for (DWORD start = GetTickCount(); GetTickCount() - start < 10000; Sleep(20)) {
                if (Accepts(m_port)) return true;
            }
            Stop();
        }
        *error = "openssl s_server did not take connections";
        return false;
    }

    void Stop() {
        const std::string pid = ReadAll(m_pidFile);
        if (!pid.empty() && atoi(pid.c_str()) > 0) {
            RunShell("kill " + std::to_string(atoi(pid.c_str())), m_folder + "s_server.stop");
            for (DWORD start = GetTickCount(); GetTickCount() - start < 5000 && Accepts(m_port); Sleep(20)) {
            }
        }
        if (!m_pidFile.empty()) DeleteFileA(m_pidFile.c_str());
    }

    unsigned short Port() const { return m_port; }
    std::string Host() const { return "localhost:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return "https://" + Host() + path; }

    // Writes the file served at path (from "/"): the response's head and
    // body.
    bool WriteServed(const std::string& path, const std::string& body) const {
        std::string file = m_folder;
        for (size_t i = 1; i < path.size(); ++i) {
            if (path[i] == '/') {
                CreateDirectoryA(file.c_str(), nullptr);
                file += '\\';
            } else {
                file += path[i];
            }
        }
        // Nested folders: made one level at a time above.
        return WriteAll(file, "HTTP/1.0 200 ok\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

private:
    std::string m_pki, m_folder, m_pidFile;
    unsigned short m_port = 0;
};

// The PKI's root in HKLM's "Root" store while the object lives.
class TrustedRoot {
public:
    explicit TrustedRoot(const std::string& rootPem) {
        const std::string pem = ReadAll(rootPem);
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
            return;
        }
        m_store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
        if (m_store == nullptr) return;
        m_added = CertAddEncodedCertificateToStore(m_store, X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_NEW, &m_cert) != FALSE;
        m_error = m_added ? 0 : GetLastError();
        if (m_added && !CertControlStore(m_store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) m_error = GetLastError();
    }
    ~TrustedRoot() {
        if (m_cert != nullptr) {
            if (m_added) {
                CertDeleteCertificateFromStore(CertDuplicateCertificateContext(m_cert));
                CertControlStore(m_store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            }
            CertFreeCertificateContext(m_cert);
        }
        if (m_store != nullptr) CertCloseStore(m_store, 0);
    }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;
    // Added and committed (0), else the error.
    bool Added() const { return m_added && m_error == 0; }
    DWORD Error() const { return m_error; }

private:
    DWORD m_error = ERROR_INVALID_DATA;
    HCERTSTORE m_store = nullptr;
    PCCERT_CONTEXT m_cert = nullptr;
    bool m_added = false;
};

// The launcher's built-in chaining words.
constexpr const uint32_t* kDefaultWords = keyed_oracle::kBuiltInWords;

// SHA-1 of text with the five chaining words replaced, upper-case hex.
inline std::string KeyedSha1(const std::string& text, const uint32_t words[5] = kDefaultWords) {
    return keyed_oracle::KeyedSha1Hex(text, words);
}

// The plain SHA-1 of bytes in hex, upper or lower case.
inline std::string Sha1Hex(const std::string& bytes, bool upper = true) {
    std::string hex = keyed_oracle::Sha1Hex(bytes);
    if (!upper) {
        for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return hex;
}

// A description: Driver's inner text from the fields, signed over that
// text with words (signature given: used as it is).
struct Description {
    std::string enable = "true";
    std::string ver = "5101";
    std::string url;
    std::string hash;
    std::string signature;  // empty: KeyedSha1 of the inner text
};

inline std::string DriverInner(const Description& d) {
    return "\r\n    <Latest>\r\n      <ver>" + d.ver + "</ver>\r\n      <url>" + d.url +
           "</url>\r\n      <hash>" + d.hash + "</hash>\r\n    </Latest>\r\n  ";
}

inline std::string DescriptionText(const Description& d, const uint32_t words[5] = kDefaultWords) {
    const std::string inner = DriverInner(d);
    const std::string signature = d.signature.empty() ? KeyedSha1(inner, words) : d.signature;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Config>\r\n  <Driver enable=\"" + d.enable + "\">" + inner +
           "</Driver>\r\n  <signature>" + signature + "</signature>\r\n</Config>\r\n";
}

// The last SetValue's registry result (for a test's message).
inline LONG& LastRegistryResult() {
    static LONG result = 0;
    return result;
}

// Registry values under HKLM in the 32-bit view; null data: deleted.
inline bool SetValue(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k,
                             nullptr);
    if (r == ERROR_SUCCESS) {
        r = data == nullptr ? RegDeleteValueA(k, name)
                            : RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(k);
    }
    LastRegistryResult() = r;
    return r == ERROR_SUCCESS || (data == nullptr && r == ERROR_FILE_NOT_FOUND);
}

// The tools' bank web host setting (the launcher's host).
inline bool SetBankWebHost(const std::string& host) {
    return SetValue("SOFTWARE\\HalvoQEV", "BankWebHost", REG_SZ, host.c_str(), static_cast<DWORD>(host.size() + 1));
}

inline bool SetInstalledVersion(DWORD version) {
    return SetValue("Software\\QEVebank", "QEVVersion", REG_DWORD, &version, sizeof version);
}

// The launcher's DescriptionKey (the words big-endian); null: deleted.
inline bool SetDescriptionKey(const uint32_t* words) {
    if (words == nullptr) return SetValue("SOFTWARE\\HalvoQEV\\Varrow", "DescriptionKey", REG_BINARY, nullptr, 0);
    BYTE b[20];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) b[i * 4 + j] = static_cast<BYTE>(words[i] >> (24 - 8 * j));
    }
    return SetValue("SOFTWARE\\HalvoQEV\\Varrow", "DescriptionKey", REG_BINARY, b, sizeof b);
}

// What a suite against the loopback sets up once: the server on a folder
// of its own, the PKI's root trusted, and the recording program's bytes,
// the installer it serves; the PKI and the recording program are taken
// from exeDir (the test program's folder, with the trailing "\"). The
// host setting is cleared when the object goes.
struct Site {
    Site(const std::string& exeDir, const std::string& folder)
        : server(exeDir + "pki\\"), root(exeDir + "pki\\root.pem") {
        CreateDirectoryA(folder.c_str(), nullptr);
        started = server.Start(folder, &error);
        installer = ReadAll(exeDir + "standin_recorder.exe");
    }
    ~Site() { SetBankWebHost(""); }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Each test's start: what the suite set up is there, the launcher's
    // settings point at the server (installed version 5000, the built-in
    // words) and the installer is served at installerPath; d gets its url
    // and hash (hex in upper or lower case). Empty when done, else what
    // failed.
    std::string PrepareTest(const char* installerPath, bool upperHash, Description* d) {
        if (!root.Added()) {
            return "the test root did not go into the machine's Root store: " + std::to_string(root.Error());
        }
        if (!started) return error;
        if (installer.empty()) return "no standin_recorder.exe beside the test";
        if (!SetBankWebHost(server.Host()) || !SetInstalledVersion(5000) || !SetDescriptionKey(nullptr)) {
            return "registry setting refused: " + std::to_string(LastRegistryResult());
        }
        if (!server.WriteServed(installerPath, installer)) return "cannot write the served installer";
        d->url = server.Url(installerPath);
        d->hash = Sha1Hex(installer, upperHash);
        return {};
    }

    Server server;
    TrustedRoot root;
    bool started = false;
    std::string error, installer;
};

}  // namespace loopback
