// The certificate control's name lists under load, through OcxGetFunction
// of Velmo loaded by full path from an install folder (velmo_harness.h):
// ten long-named containers on each older provider (V1.0 through Quessar
// over the token API stand-in, V2.0 through the V2.0 stand-in) and an II
// key with two long names give lists that the bounds cut, written whole
// into the callers' buffers and nothing beyond (guard bytes, and Wine's
// checking heap in a child run); and four threads asking for names and key
// generations at once all get the first answer.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#define SLOT_API_NO_TABLE_EXPORT
#include "ii/slot/slot_api.h"
#include "tests/controls/velmo_harness.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/tools/saved_settings.h"

namespace {

// ASCII text as the names hold it.
std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

const char kIiPin[] = "12345678";  // the virtual token fixture's user PIN
// The child run under Wine's checking heap runs the overflow case only.
const char kHeapChildVariable[] = "TESSOM_HEAP_CHILD";

// The callers' buffers: the joined list and the per-provider lists.
const size_t kJoined = kOcxNameBufferChars;
const size_t kPerProvider = 512;

// A name of length characters starting with tag, the rest filled so that
// names differ in their first characters.
std::wstring LongName(const std::string& tag, size_t length) {
    std::string text = tag;
    while (text.size() < length) {
        text += static_cast<char>('a' + text.size() % 26);
    }
    text.resize(length);
    return std::wstring(text.begin(), text.end());
}

// The names that a list of capacity characters (with the terminator)
// holds: whole names in order, up to the first that does not fit.
std::vector<std::wstring> Bounded(const std::vector<std::wstring>& names, size_t capacity) {
    std::vector<std::wstring> out;
    size_t length = 0;
    for (const std::wstring& n : names) {
        const size_t next = length + (out.empty() ? 0 : 1) + n.size();
        if (next > capacity - 1) {
            break;
        }
        out.push_back(n);
        length = next;
    }
    return out;
}

std::vector<std::wstring> Concat(std::initializer_list<std::vector<std::wstring>> parts) {
    std::vector<std::wstring> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<std::wstring> Split(const std::wstring& text) {
    std::vector<std::wstring> out;
    size_t at = 0;
    while (!text.empty()) {
        const size_t end = text.find(L';', at);
        out.push_back(text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (end == std::wstring::npos) {
            break;
        }
        at = end + 1;
    }
    return out;
}

// A caller's buffer of exactly chars wide characters on the heap (so that
// Wine's checking heap sees a write past it), with guard bytes before and
// after it inside the same block.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t chars) : m_chars(chars) {
        m_block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kGuard * 2 + chars * sizeof(wchar_t)));
        memset(m_block, kFill, kGuard * 2 + chars * sizeof(wchar_t));
    }
    ~GuardedBuffer() { HeapFree(GetProcessHeap(), 0, m_block); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    wchar_t* Data() { return reinterpret_cast<wchar_t*>(m_block + kGuard); }
    bool GuardsIntact() const {
        const uint8_t* after = m_block + kGuard + m_chars * sizeof(wchar_t);
        for (size_t i = 0; i < kGuard; ++i) {
            if (m_block[i] != kFill || after[i] != kFill) {
                return false;
            }
        }
        return true;
    }
    // The text up to its terminator; false when there is none inside the
    // buffer.
    bool Text(std::wstring* out) const {
        const wchar_t* data = reinterpret_cast<const wchar_t*>(m_block + kGuard);
        for (size_t i = 0; i < m_chars; ++i) {
            if (data[i] == 0) {
                out->assign(data, i);
                return true;
            }
        }
        return false;
    }

private:
    static const size_t kGuard = 64;
    static const uint8_t kFill = 0xA5;
    size_t m_chars;
    uint8_t* m_block;
};

// The bytes of a certificate file of the fixture; empty when unreadable.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::string text;
    if (path.empty() || !toolstest::ReadWhole(path, &text)) {
        return {};
    }
    return std::vector<uint8_t>(text.begin(), text.end());
}

class TessomLists : public velmotest::VelmoTest {
protected:
    // An II key of the lane's server whose first container's two
    // certificates are named exchange and signature (written through the
    // II library of the folder, as the token manager writes them); its
    // second container's certificate, when the card has one, is taken out.
    void IiKeyNamed(const std::string& prefix, const std::wstring& exchange, const std::wstring& signature) {
        uint32_t slot = 0;
        ASSERT_GT(PlugII(prefix, false, &slot, nullptr, nullptr), 0);
        const SlotFunctionList* t = Peer();
        const std::vector<uint8_t> exchangeDer = FileBytes(CertFile(Narrow(exchange)));
        const std::vector<uint8_t> signatureDer = FileBytes(CertFile(Narrow(signature)));
        ASSERT_FALSE(exchangeDer.empty() || signatureDer.empty());
        ASSERT_EQ(t->SlotLock(0), 0u);
        uint8_t index = 0xFF;
        uint32_t rc = t->SlotConnect(slot, 0);
        if (rc == 0) {
            rc = t->SlotVerifyPin(slot, 1, reinterpret_cast<const uint8_t*>(kIiPin), 8);
        }
        if (rc == 0) {
            rc = t->ContainerFind(slot, (prefix + "-RSA").c_str(), &index);
        }
        if (rc == 0) {
            rc = t->ContainerDelete(slot, index, 0x21);
        }
        if (rc == 0) {
            rc = t->ContainerWriteCert(slot, index, 1, exchangeDer.data(), static_cast<uint32_t>(exchangeDer.size()));
        }
        if (rc == 0) {
            rc = t->ContainerDelete(slot, index, 0x22);
        }
        if (rc == 0) {
            rc = t->ContainerWriteCert(slot, index, 2, signatureDer.data(), static_cast<uint32_t>(signatureDer.size()));
        }
        if (rc == 0 && t->ContainerFind(slot, (prefix + "-SM2").c_str(), &index) == 0) {
            rc = t->ContainerDelete(slot, index, 0x22);
        }
        t->SlotUnlock(0);
        ASSERT_EQ(rc, 0u);
    }

    // V2.0 containers in slots 1 and 2 (the stand-in holds 8 per key), one
    // exchange certificate each, named names in order.
    void V2Named(const std::vector<std::wstring>& names) {
        std::vector<velmotest::V2Box> first, second;
        for (size_t i = 0; i < names.size(); ++i) {
            (i < 5 ? first : second).push_back({"TL-V2-" + std::to_string(i), Narrow(names[i]), ""});
        }
        ASSERT_TRUE(PlugV2(1, "TLV2KEY001", first));
        if (!second.empty()) {
            ASSERT_TRUE(PlugV2(2, "TLV2KEY002", second));
        }
    }

    // A V1.0 token with one container per name: exchange pairs as the
    // V1.0 provider reports them.
    void V1Named(const std::vector<std::wstring>& names) {
        const std::string serial = "TLV1TOKEN0000001";
        std::string error;
        ASSERT_TRUE(ostreltest::V1Token(s_folder, 0, serial, true, &error)) << error;
        std::vector<ostreltest::V1Cert> certs;
        for (size_t i = 0; i < names.size(); ++i) {
            char label[16];
            snprintf(label, sizeof(label), "TL-V1-%02u", static_cast<unsigned>(i));
            certs.push_back({label, '1', FileBytes(CertFile(Narrow(names[i]))), true, true});
            ASSERT_FALSE(certs.back().der.empty());
        }
        ASSERT_TRUE(ostreltest::V1Certs(s_folder, serial, certs, &error)) << error;
    }
};

// Ten containers per older provider with names of 100 characters (five fit
// a per-provider list of 512) and an II key with two of 200: the joined
// list holds the II names, the V2.0 list and as many V1.0 names as fit
// 1280 characters; each per-provider list holds five. Every answer is
// written whole into a buffer of exactly the callers' size.
TEST_F(TessomLists, LongNamesGiveBoundedListsAndNoOverrun) {
    if (!ostreltest::IiServer()) {
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
    }
    const std::vector<std::wstring> ii = {LongName("II exchange ", 200), LongName("II signature ", 200)};
    std::vector<std::wstring> v2, v1;
    for (int i = 0; i < 10; ++i) {
        v2.push_back(LongName("V2 name " + std::to_string(i) + " ", 100));
        v1.push_back(LongName("V1 name " + std::to_string(i) + " ", 100));
    }
    IiKeyNamed("TL", ii[0], ii[1]);
    V2Named(v2);
    V1Named(v1);
    const auto names = Op<OcxGetCertCNFn>(kOcxGetCertCN);
    const auto byVersion = Op<OcxGetCertCNByKeyVersionFn>(kOcxGetCertCNByKeyVersion);
    ASSERT_TRUE(names != nullptr && byVersion != nullptr);

    const std::vector<std::wstring> v2List = Bounded(v2, kPerProvider);
    const std::vector<std::wstring> v1List = Bounded(v1, kPerProvider);
    ASSERT_EQ(v2List.size(), 5u);
    const std::vector<std::wstring> joined = Bounded(Concat({ii, v2List, v1List}), kJoined);
    ASSERT_LT(joined.size(), ii.size() + v2List.size() + v1List.size()) << "the fixture must pass the joined bound";
    struct Row {
        const char* what;
        int keyVersion;  // 0: OcxGetCertCN
        size_t chars;
        std::vector<std::wstring> expected;
    } rows[] = {
        {"all keys", 0, kJoined, joined},
        {"V2.0", kOcxKeyV2, kPerProvider, v2List},
        {"V1.0", kOcxKeyV1, kPerProvider, v1List},
        {"II", kOcxKeyII, kJoined, ii},
    };
    for (const Row& r : rows) {
        GuardedBuffer buffer(r.chars);
        const int rc = r.keyVersion == 0 ? names(buffer.Data()) : byVersion(r.keyVersion, buffer.Data());
        EXPECT_EQ(rc, 0) << r.what;
        EXPECT_TRUE(buffer.GuardsIntact()) << r.what;
        std::wstring text;
        ASSERT_TRUE(buffer.Text(&text)) << r.what << ": no terminator inside the buffer";
        EXPECT_LE(text.size(), r.chars - 1) << r.what;
        const std::vector<std::wstring> got = Split(text);
        EXPECT_EQ(got.size(), r.expected.size()) << r.what;
        EXPECT_TRUE(got == r.expected) << r.what << ": got \"" << Narrow(text) << "\"";
    }
}

// The overflow case again in a child run of this program under Wine's
// checking heap (WINEDEBUG=warn+heap): a block freed or reached after a
// write past its neighbour (the caller's buffer is a block of its own) is
// reported; the child's output must hold no heap report (overruns short of
// the next block are the guard bytes' part). The
// child starts through Wine's loader as a Unix program, which takes its
// variables from the environment it is given.
TEST_F(TessomLists, OverflowCaseUnderWinesCheckingHeap) {
    char child[8];
    if (GetEnvironmentVariableA(kHeapChildVariable, child, sizeof(child)) > 0) {
        GTEST_SKIP() << "the child run";
    }
#ifndef _WIN64
    GTEST_SKIP() << "the x64 build runs the overflow case under the checking heap";
#else
    if (!ostreltest::IiServer()) {
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
    }
    char exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    const std::string unixOut = "/tmp/tessom_heap_" + std::to_string(GetCurrentProcessId()) + ".txt";
    std::string windowsOut = "Z:" + unixOut;
    for (char& c : windowsOut) {
        if (c == '/') {
            c = '\\';
        }
    }
    DeleteFileA(windowsOut.c_str());
    std::string script = std::string("WINEDEBUG=warn+heap ") + kHeapChildVariable + "=1 /usr/lib/wine/wine64 '" + exe +
                         "' --gtest_filter=TessomLists.LongNamesGiveBoundedListsAndNoOverrun > " + unixOut +
                         " 2>&1; echo exit $? >> " + unixOut;
    std::string line = "/bin/sh -c \"" + script + "\"";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    if (pi.hThread != nullptr) {
        CloseHandle(pi.hThread);
    }
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hProcess);
    }
    std::string output;
    bool ended = false;
    for (DWORD start = GetTickCount(); !ended && GetTickCount() - start < 120000; Sleep(200)) {
        output.clear();
        FILE* f = fopen(windowsOut.c_str(), "rb");
        if (f == nullptr) {
            continue;
        }
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
            output.append(chunk, n);
        }
        fclose(f);
        ended = output.find("\nexit ") != std::string::npos || output.rfind("exit ", 0) == 0;
    }
    DeleteFileA(windowsOut.c_str());
    ASSERT_TRUE(ended) << "the child run did not end in 2 minutes:\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_NE(output.find("\nexit 0"), std::string::npos) << output;
    std::string reports;
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        const std::string l = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (l.find(":heap:") != std::string::npos) {
            reports += l + "\n";
        }
        at = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(reports, "");
#endif
}

// Four threads asking for the names (operation 4) and the key generations
// (operation 6) for three seconds, each with keys of every generation
// plugged: no crash, and every answer the first one.
TEST_F(TessomLists, FourThreadsGetTheSameAnswers) {
    if (!ostreltest::IiServer()) {
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";
    }
    IiKeyNamed("TC", L"II smoke exchange", L"II smoke signature");
    V2Named({L"V2 smoke a", L"V2 smoke b"});
    V1Named({L"V1 smoke"});
    const auto names = Op<OcxGetCertCNFn>(kOcxGetCertCN);
    const auto versions = Op<OcxGetKeyVersionFn>(kOcxGetKeyVersion);
    ASSERT_TRUE(names != nullptr && versions != nullptr);
    std::vector<wchar_t> first(kJoined, 0);
    ASSERT_EQ(names(first.data()), 0);
    const std::wstring expected = L"II smoke exchange;II smoke signature;V2 smoke a;V2 smoke b;V1 smoke";
    ASSERT_EQ(Narrow(first.data()), Narrow(expected));
    int mask = 0;
    ASSERT_EQ(versions(&mask), 0);
    ASSERT_EQ(mask, kOcxKeyV1 | kOcxKeyV2 | kOcxKeyII);

    // The virtual token counts exchanges that another connection entered
    // before their reply: the device lock missing around card traffic.
    const std::string violationsBefore = ostreltest::IiCtl("violations");
    std::atomic<int> calls(0), wrong(0);
    std::atomic<DWORD> slowest(0);
    std::vector<std::string> firstWrong(4);
    const DWORD until = GetTickCount() + 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<wchar_t> list(kJoined);
            while (static_cast<LONG>(GetTickCount() - until) < 0) {
                list.assign(kJoined, 0);
                const DWORD start = GetTickCount();
                const int rc = names(list.data());
                const DWORD between = GetTickCount();
                int m = 0;
                const int rc6 = versions(&m);
                const DWORD end = GetTickCount();
                calls += 2;
                for (DWORD ms : {between - start, end - between}) {
                    DWORD seen = slowest.load();
                    while (ms > seen && !slowest.compare_exchange_weak(seen, ms)) {
                    }
                }
                if (rc != 0 || rc6 != 0 || m != mask || expected != list.data()) {
                    ++wrong;
                    if (firstWrong[t].empty()) {
                        firstWrong[t] = "names " + std::to_string(rc) + " \"" + Narrow(list.data()) + "\", mask " +
                                        std::to_string(rc6) + " " + std::to_string(m) + "\n";
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0) << firstWrong[0] << firstWrong[1] << firstWrong[2] << firstWrong[3];
    EXPECT_GE(calls.load(), 8);
    printf("note: %d calls of operations 4 and 6 in 3 s on four threads, the slowest %lu ms\n", calls.load(),
           static_cast<unsigned long>(slowest.load()));
    // A call that takes many times the loop's length is a stall, not load.
    EXPECT_LT(slowest.load(), 20000u);
    EXPECT_EQ(ostreltest::IiCtl("violations"), violationsBefore) << "card exchanges interleaved";
}

}  // namespace
