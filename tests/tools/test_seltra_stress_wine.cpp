// The registrar under load: keys of the three generations plugged and
// unplugged by script while GETPIN probes of both bitnesses ask the marked
// window. The answers come at once and keep the protocol while the passes
// run; after a run of events the store holds exactly the registrations of
// the keys left plugged, and the registrar's close removes them. The II
// library's own sender, its PIN dialog, gets the renewal form from the
// registrar after a set.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#define SLOT_API_NO_TABLE_EXPORT
#include "ii/slot/slot_api.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/seltra_harness.h"
#include "tools/common/cert_registration.h"
#include "tools/common/dvcsp_api.h"
#include "tools/seltra/passes.h"

namespace {

using seltratest::ProbeRun;
using seltratest::StoreEntry;

const char kV1[] = SELTRA_V1_PROVIDER_NAME;
const char kV2[] = DVCSP_PROVIDER_NAME;
const char kII[] = II_PROVIDER_NAME;
const char* const kProviders[] = {kV1, kV2, kII};
const unsigned long kAnswerMs = 500;  // well within the II library's 1-s bound
const DWORD kBoundMs = 1000;           // the II library's bound
const DWORD kOverlapMs = 60000;        // the longest the probe table waits for a pass to change a count

// A key of one generation with one container (II: its RSA container,
// whose two certificates are registered).
struct Key {
    int gen;              // 0 V1.0, 1 V2.0, 2 II
    uint32_t place;       // V1.0 port, V2.0 slot, II server slot
    std::string container;
    bool plugged;
    std::vector<std::string> lines;  // its store lines, read once it was registered
};

// A user certificate of the test PKI for a new RSA key, unit "Stress" (no
// bank page), with a serial of its own.
std::vector<uint8_t> StressCert() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    std::vector<uint8_t> pub;
    if (key != nullptr) {
        unsigned char* der = nullptr;
        const int n = i2d_PublicKey(key, &der);
        if (n > 0) {
            pub.assign(der, der + n);
        }
        OPENSSL_free(der);
        EVP_PKEY_free(key);
    }
    testpki::UserCert what;
    what.commonName = "Stress User";
    what.unit = "Stress";
    return testpki::IssueUserCert(pub, what);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

bool StartsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

class SeltraStress : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() { MakeRegistrarFolder("seltra_stress"); }

    // Two keys of each generation, plugged: V1.0 tokens on ports 0 and 1
    // with a signature container each, V2.0 keys in slots 1 and 2 with an
    // exchange container each, two II tokens of the lane's server.
    void MakeKeys() {
        std::string error;
        for (uint32_t i = 0; i < 2; ++i) {
            const std::string serial = "53545245535330" + std::to_string(i) + "1";
            Key v1 = {0, i, "V1-STRESS-" + std::to_string(i), true, {}};
            ASSERT_TRUE(ostreltest::V1Token(s_folder, i, serial, true, &error)) << error;
            ASSERT_TRUE(ostreltest::V1Label(s_folder, i, "DVToken", false));
            ASSERT_TRUE(ostreltest::V1Certs(s_folder, serial, {{v1.container, '2', StressCert()}}, &error))
                << error;
            m_keys.push_back(v1);
        }
        for (uint32_t slot = 1; slot <= 2; ++slot) {
            Key v2 = {1, slot, "V2-STRESS-" + std::to_string(slot), true, {}};
            const std::string der = s_folder.Dir() + "stress" + std::to_string(slot) + ".der";
            ASSERT_TRUE(WriteFile(der, StressCert()));
            ASSERT_TRUE(ostreltest::V2Key(s_folder, slot, "V2STRESS" + std::to_string(slot), "StressKey", 0x400));
            ASSERT_TRUE(ostreltest::V2Container(s_folder, slot, 0, v2.container, der, ""));
            m_keys.push_back(v2);
        }
        for (int i = 0; i < 2; ++i) {
            const std::string prefix = "IISTRESS" + std::to_string(i);
            const int slot = AddII(prefix);
            ASSERT_GT(slot, 0);
            ASSERT_TRUE(ostreltest::IiPlug(slot, true));
            m_keys.push_back({2, static_cast<uint32_t>(slot), prefix + "-RSA", true, {}});
        }
    }

    static bool Plug(const Key& key, bool plugged) {
        switch (key.gen) {
            case 0:
                return ostreltest::V1Plug(s_folder, key.place, plugged);
            case 1:
                return ostreltest::V2Ctl(s_folder, (plugged ? "plug " : "unplug ") + std::to_string(key.place));
            default:
                return ostreltest::IiPlug(static_cast<int>(key.place), plugged);
        }
    }

    // Waits for every plugged key's registrations (one line per V1.0 and
    // V2.0 key, two per II key) and keeps each key's lines.
    void ReadKeyLines() {
        for (int gen = 0; gen < 3; ++gen) {
            size_t want = 0;
            for (const Key& k : m_keys) {
                want += k.gen == gen ? (gen == 2 ? 2 : 1) : 0;
            }
            std::vector<StoreEntry> last;
            EXPECT_TRUE(WaitStore(kProviders[gen], [&](const std::vector<StoreEntry>& e) { return e.size() == want; },
                                  30000, &last))
                << kProviders[gen] << ": " << last.size() << " entries, " << want << " wanted";
            for (Key& k : m_keys) {
                if (k.gen != gen) {
                    continue;
                }
                for (const std::string& line : seltratest::StoreLines(last)) {
                    if (StartsWith(line, k.container + " ")) {
                        k.lines.push_back(line);
                    }
                }
                EXPECT_EQ(k.lines.size(), gen == 2 ? 2u : 1u) << k.container;
            }
        }
    }

    // The store holds exactly the registrations of the plugged keys.
    void ExpectPluggedKeys(DWORD ms) const {
        for (int gen = 0; gen < 3; ++gen) {
            std::vector<std::string> want;
            for (const Key& k : m_keys) {
                if (k.gen == gen && k.plugged) {
                    want.insert(want.end(), k.lines.begin(), k.lines.end());
                }
            }
            ExpectStore(kProviders[gen], want, ms);
        }
    }

    // How many "more"/"fewer" records (passes that changed a count) came
    // from index from on.
    size_t CountChanges(size_t from) const {
        const std::vector<std::string> records = Records();
        size_t n = 0;
        for (size_t i = from; i < records.size(); ++i) {
            n += StartsWith(records[i], "more ") || StartsWith(records[i], "fewer ") ? 1 : 0;
        }
        return n;
    }

    std::vector<Key> m_keys;
};

// Plugs and unplugs the keys one after the other, round and round, on a
// thread of its own until stopped; the test checks the counts afterwards.
class Plugger {
public:
    Plugger(std::vector<Key>* keys, bool (*plug)(const Key&, bool)) : m_keys(keys), m_plug(plug) {
        m_thread = std::thread([this] {
            for (size_t i = 0; !m_stop.load(); i = (i + 1) % m_keys->size()) {
                Key& k = (*m_keys)[i];
                if (m_plug(k, !k.plugged)) {
                    k.plugged = !k.plugged;
                    ++m_events;
                } else {
                    ++m_failed;
                }
            }
        });
    }
    ~Plugger() { Stop(); }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int events() const { return m_events.load(); }
    int failed() const { return m_failed.load(); }

private:
    std::vector<Key>* m_keys;
    bool (*m_plug)(const Key&, bool);
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_events{0};
    std::atomic<int> m_failed{0};
    std::thread m_thread;
};

// The probe's table (as the window protocol's test has it) from a 32-bit
// and a 64-bit process while keys of the three generations come and go:
// every answer as the protocol says, and at once.
TEST_F(SeltraStress, AnswersTheProbeTableWhileRegistrationsRun) {
    SELTRA_NEED_REGISTRAR();
    MakeKeys();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartRegistrar());
    ReadKeyLines();
    const std::string own = seltratest::ProbePath(false);
    const std::string other = seltratest::ProbePath(true);
    if (other.empty()) {
        printf("note: the run names no folder of the other bitness; its rows use this one's probe\n");
    }
    // One probe run a row, the runs of a case one after the other; "other":
    // the other bitness's probe.
    const struct {
        const char* what;
        bool other;
        const char* rows;
        std::vector<long> answers;
    } runs[] = {
        {"set, then seven queries from one process", false, "", {0, 1, 1, 1, 1, 1, 1, 0}},
        {"set, A asks (1)", true, "10000004=1 4", {0, 1}},
        {"then B (0: cleared)", false, "4", {0}},
        {"set with lParam 0: queries answer 0 and are not counted", false, "10000004=1 10000004=0 4 4 4 4 4 4 4",
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"key version 3: -1, nothing changes", true, "10000004=1 3 10000003=1 4", {0, -1, -1, 1}},
        {"version 2 from its own entry", false, "10000004=0 10000002=1 4 2 2", {0, 0, 0, 1, 1}},
    };
    const size_t from = RecordCount();
    Plugger plugger(&m_keys, &SeltraStress::Plug);
    // Two rounds at least: the first overlaps the first events, the second
    // the passes they started. On a busy machine those passes may come
    // later: the rounds go on until one has changed a count, for a minute
    // at most.
    const DWORD started = GetTickCount();
    for (int round = 0; round < 2 || (CountChanges(from) == 0 && GetTickCount() - started < kOverlapMs); ++round) {
        for (const auto& r : runs) {
            SCOPED_TRACE(r.what);
            const ProbeRun run = seltratest::RunProbe(r.other && !other.empty() ? other : own, r.rows);
            EXPECT_EQ(run.exit_code, 0) << run.output;
            EXPECT_EQ(run.answers, r.answers) << r.rows << "\n" << run.output;
            for (unsigned long ms : run.ms) {
                EXPECT_LT(ms, kAnswerMs) << "an answer waited: " << run.output;
            }
        }
    }
    plugger.Stop();
    EXPECT_EQ(plugger.failed(), 0);
    EXPECT_GT(plugger.events(), 0);
    EXPECT_GT(CountChanges(from), 0u) << "no pass changed a count while the probes asked";
    printf("%d plug events during the table, %zu count changes\n", plugger.events(), CountChanges(from));
    // As in the hundred events below: Quessar's 1-ms broadcast of the last
    // V1.0 plug may miss a registrar busy with its previous pass, which
    // Wine then never delivers; one more, as Quessar sends it, reads it.
    EXPECT_TRUE(SendDeviceChange());
    ExpectPluggedKeys(20000);
    ASSERT_TRUE(StopRegistrar());
    for (const char* provider : kProviders) {
        ExpectStore(provider, {}, 0);
    }
}

// 100 plug and unplug events over the three generations while two probe
// processes (one of each bitness) ask in a loop: no send waits longer than
// the bound, the registrar still answers the protocol, the store ends with
// exactly the registrations of the keys left plugged, and the close
// removes them.
TEST_F(SeltraStress, HundredEventsWhileTwoProbesAskInALoop) {
    SELTRA_NEED_REGISTRAR();
    MakeKeys();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartRegistrar());
    ReadKeyLines();
    const std::string stopName = "seltra_stress_stop_" + std::to_string(GetCurrentProcessId());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    ASSERT_NE(stop, nullptr);
    const std::string other = seltratest::ProbePath(true);
    seltratest::Probe probes[2];
    // One sets and asks for key version 4, the other asks for 4 and 2.
    ASSERT_TRUE(probes[0].Start(seltratest::ProbePath(false), "--wait 5000 --loop " + stopName + " 10000004=1 4 4"));
    ASSERT_TRUE(probes[1].Start(other.empty() ? seltratest::ProbePath(false) : other,
                                "--wait 5000 --loop " + stopName + " 4 2"));

    const size_t from = RecordCount();
    std::mt19937 random(39);
    int perGen[3] = {0, 0, 0};
    const DWORD start = GetTickCount();
    for (int event = 0; event < 100; ++event) {
        Key& k = m_keys[random() % m_keys.size()];
        ASSERT_TRUE(Plug(k, !k.plugged)) << "event " << event << " on " << k.container;
        k.plugged = !k.plugged;
        ++perGen[k.gen];
    }
    printf("100 events (V1.0 %d, V2.0 %d, II %d) in %lu ms\n", perGen[0], perGen[1], perGen[2],
           static_cast<unsigned long>(GetTickCount() - start));
    for (int gen = 0; gen < 3; ++gen) {
        EXPECT_GT(perGen[gen], 0) << "generation " << gen;
    }
    // The V1.0 path runs on Quessar's broadcast: the stand-in's device
    // messages reach Quessar's monitor in the registrar, which sends
    // WM_DEVICECHANGE 0xFFFF on to the registrar's window.
    EXPECT_GE(WaitRecord("devicechange 65535", 5000, from), 0) << "no device-change broadcast reached the registrar";
    // Quessar's 1-ms broadcast may miss a busy registrar (see
    // AwaitQuessarBroadcast): one more after the last event, as Quessar
    // sends it, so that the last V1.0 change is read.
    EXPECT_TRUE(SendDeviceChange());
    ExpectPluggedKeys(30000);

    SetEvent(stop);
    for (seltratest::Probe& probe : probes) {
        std::string output;
        EXPECT_EQ(probe.Finish(10000, &output), 0) << output;
        unsigned long sends = 0, slowest = 0;
        const size_t at = output.find("loop ");
        ASSERT_NE(at, std::string::npos) << output;
        ASSERT_EQ(sscanf(output.c_str() + at, "loop %lu %lu", &sends, &slowest), 2) << output;
        EXPECT_GT(sends, 0u);
        EXPECT_LT(slowest, kBoundMs) << output;
        printf("probe: %lu sends, slowest %lu ms\n", sends, slowest);
    }
    CloseHandle(stop);
    const ProbeRun after = seltratest::RunProbe(seltratest::ProbePath(false), "10000004=1 4 10000004=0 4");
    EXPECT_EQ(after.answers, (std::vector<long>{0, 1, 0, 0})) << after.output;

    ASSERT_TRUE(StopRegistrar());
    for (const char* provider : kProviders) {
        ExpectStore(provider, {}, 0);
    }
}

// The II library's own sender: a PIN dialog of the II provider's library
// in this process (a client of it, through its slot table) asks the real
// registrar for key version 4 before it shows. After a set it is the
// renewal form, whose "Lost Pin" question's Yes clears the registrar's
// flag, so that the next dialog is the normal one. Each shows well within
// the library's 1-s bound.
TEST_F(SeltraStress, TheIiLibrarysPinDialogAsksTheRegistrar) {
    SELTRA_NEED_REGISTRAR();
    const SlotFunctionList* ii = ostreltest::IiPeer(s_folder);
    ASSERT_NE(ii, nullptr);
    ASSERT_TRUE(StartRegistrar());
    const std::string probe = seltratest::ProbePath(false);
    const struct {
        const char* what;
        const char* set;  // the probe's rows before the dialog; null: none
        const wchar_t* second;
        bool question;
    } rows[] = {
        {"after a set: the renewal form, whose Yes clears the flag", "10000004=1", L"Lost Pin", true},
        // The library's own query would keep the flag for this process:
        // the normal form shows that its clear reached the registrar.
        {"next, with no set between: the normal form", nullptr, L"Cancel", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.set != nullptr) {
            EXPECT_EQ(seltratest::RunProbe(probe, row.set).answers, (std::vector<long>{0}));
        }
        std::wstring second, question;
        ULONGLONG shown = 0;
        HWND dlg = nullptr, box = nullptr;
        uirobot::Robot robot;
        robot.WaitDialog(fennowtest::kIdPinEdit, &dlg).Do("cancel", [&] {
            shown = GetTickCount64();
            second = uirobot::ControlText(dlg, fennowtest::kIdCancel);
            uirobot::PressButton(dlg, fennowtest::kIdCancel);
        });
        if (row.question) {
            robot.WaitDialog(fennowtest::kIdMsgText, &box).Do("yes", [&] {
                question = uirobot::ControlText(box, fennowtest::kIdMsgText);
                uirobot::PressButton(box, fennowtest::kIdMbYes);
            });
        }
        const ULONGLONG t0 = GetTickCount64();
        // The II slot 1 is never reached: the dialog is cancelled.
        EXPECT_EQ(robot.Run([&] { return ii->SlotUIVerifyUserPin(1); }, 20000), 0x12340003u);
        EXPECT_EQ(robot.Verdict(), "");
        EXPECT_EQ(second, row.second);
        EXPECT_EQ(question.find(L"certificate renewal") != std::wstring::npos, row.question);
        EXPECT_LT(shown - t0, kBoundMs) << "the dialog waited for the registrar";
    }
}

}  // namespace
