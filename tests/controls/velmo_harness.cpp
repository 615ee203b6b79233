/*
 * Loads the control under test and provides helpers that put tokens in place for its tests.
 * SetUpTestSuite builds the tool folder, copies its environment variables into this process, loads
 * the control from the folder by full path and resolves its two exports, once per program; SetUp
 * then fails each test whose exports are missing. PlugII adds a token on the server, waits in
 * PeerSlot until the library gives it a stable slot, optionally deletes its RSA pairs, and reads
 * the SM2 subject through PeerCert. PlugV2 writes a V2.0 key and its containers, whose certificate
 * files come from CertFile. A global environment, registered once, removes the folder after all
 * suites.
 */
#include "tests/controls/velmo_harness.h"

#include <wincrypt.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <string.h>

#include "ii/slot/slot_api.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/vtoken/shim/shim_test.h"

namespace velmotest {

namespace {

// PlugII passes this PIN with a fixed length of 8, so a change of length must change that count
// too.
const char kFixturePin[] = "12345678";

// The folder outlives the suites: the control, once loaded from it, stays.
class RemoveFolderAtEnd : public ::testing::Environment {
public:
    explicit RemoveFolderAtEnd(void (*remove)()) : m_remove(remove) {}
    // This runs after every suite has finished, so the folder, and the control loaded from it,
    // last for the whole program.
    void TearDown() override { m_remove(); }

private:
    void (*m_remove)();
};

}  // namespace

HMODULE VelmoTest::s_velmo = nullptr;
OcxGetFunctionFn VelmoTest::s_getFunction = nullptr;
OcxGetFuntionListFn VelmoTest::s_getList = nullptr;
std::string VelmoTest::s_loadError;

const char* VelmoFile() {
#ifdef _WIN64
    return "Velmo_64.dll";
#else
    return "Velmo.dll";
#endif
}

std::wstring Wide(const std::string& text) {
    // UTF-8 never gives more UTF-16 units than it has bytes, so size + 1 leaves room for the
    // terminator.
    std::wstring out(text.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], static_cast<int>(out.size()));
    // With -1 as the length, n counts the terminator, so "abc" gives n = 4 and a length of 3; a
    // failed conversion (n = 0) gives "".
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

std::wstring CertSubject(const std::vector<uint8_t>& der) {
    if (der.empty()) {
        return L"";
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) {
        return L"";
    }
    wchar_t name[1024] = {};
    // The zero-filled buffer yields "" when no name is written; longer names are cut to 1023
    // characters.
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 1024);
    CertFreeCertificateContext(cert);
    return name;
}

void VelmoTest::SetUpTestSuite() {
    // A handle already set means an earlier suite loaded the control, so every suite shares one
    // module; after a failed load the handle stays null and the next suite tries again.
    if (s_velmo != nullptr) {
        return;
    }
    MakeFolder("velmo", VelmoFile());
    // Without a ready folder the exports stay null, so SetUp fails each test.
    if (!s_ready) {
        return;
    }
    // The static flag keeps later suites from registering the removal a second time.
    static bool registered = false;
    if (!registered) {
        registered = true;
        ::testing::AddGlobalTestEnvironment(new RemoveFolderAtEnd([] { s_folder.Remove(); }));
    }
    // The providers of CryptoAPI, the token library and the V2.0 library
    // all run in this process and read their stores from here.
    for (const auto& kv : s_folder.ToolEnv()) {
        // These are set before the load so the control, and the providers it pulls in, see them on
        // first use.
        SetEnvironmentVariableA(kv.first.c_str(), kv.second.c_str());
    }
    const std::string path = s_folder.Dir() + VelmoFile();
    // LOAD_WITH_ALTERED_SEARCH_PATH makes the control's dependencies resolve from its own folder
    // first.
    s_velmo = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (s_velmo == nullptr) {
        s_loadError = "cannot load " + path + ", error " + std::to_string(GetLastError());
        return;
    }
    s_getFunction = reinterpret_cast<OcxGetFunctionFn>(
        reinterpret_cast<void*>(GetProcAddress(s_velmo, "OcxGetFunction")));
    s_getList = reinterpret_cast<OcxGetFuntionListFn>(
        reinterpret_cast<void*>(GetProcAddress(s_velmo, "OcxGetFuntionList")));
    // The module stays loaded here; SetUp reports s_loadError for each test.
    if (s_getFunction == nullptr || s_getList == nullptr) {
        s_loadError = path + " lacks OcxGetFunction or OcxGetFuntionList";
    }
}

void VelmoTest::SetUp() {
    ToolTest::SetUp();
    ASSERT_TRUE(s_getFunction != nullptr && s_getList != nullptr) << s_loadError;
}

const SlotFunctionList* VelmoTest::Peer() { return ostreltest::IiPeer(s_folder); }

uint32_t PeerSlot(const SlotFunctionList* t, const std::string& serial) {
    // The library hears of the server's add, unplug and plug of a token
    // through device notifications that may come after the token first
    // answers: the slot counts once it has answered on the same id for
    // a while.
    const DWORD start = GetTickCount();
    DWORD stableSince = 0;
    uint32_t last = 0;
    // A zero or a changed id restarts the 300 ms wait; for example, slot 3 first seen at 100 ms
    // and still 3 at 400 ms is returned. Unsigned subtraction keeps the 8000 ms limit right across
    // a tick wrap.
    while (GetTickCount() - start < 8000) {
        const uint32_t slot = ostreltest::IiPeerConnectedSlot(t, serial);
        if (slot == 0 || slot != last) {
            last = slot;
            stableSince = GetTickCount();
        } else if (GetTickCount() - stableSince >= 300) {
            return slot;
        }
        Sleep(20);
    }
    return 0;
}

std::vector<uint8_t> PeerCert(const SlotFunctionList* t, uint32_t slot, const char* container, uint32_t spec) {
    std::vector<uint8_t> cert;
    if (t->SlotLock(0) != 0) {
        return cert;
    }
    uint8_t index = 0xFF;
    uint32_t length = 0;
    // The first read, with no buffer, only asks for the length.
    if (t->SlotConnect(slot, 0) == 0 && t->ContainerFind(slot, container, &index) == 0 &&
        t->ContainerReadCert(slot, index, spec, nullptr, &length) == 0 && length > 0) {
        // The second read gets one spare byte and must report a length within the buffer, or the
        // result is cleared.
        cert.resize(length + 1);
        if (t->ContainerReadCert(slot, index, spec, cert.data(), &length) == 0 && length <= cert.size()) {
            cert.resize(length);
        } else {
            cert.clear();
        }
    }
    // Reached whenever the lock was taken, whichever step failed.
    t->SlotUnlock(0);
    return cert;
}

int VelmoTest::PlugII(const std::string& prefix, bool oneCertificate, uint32_t* tableSlot, std::string* serial,
                      std::wstring* subject) {
    const SlotFunctionList* t = Peer();
    EXPECT_NE(t, nullptr);
    const int server = AddII(prefix);
    if (t == nullptr || server <= 0 || !ostreltest::IiPlug(server, true)) {
        ADD_FAILURE() << "II token " << prefix << " not plugged";
        return 0;
    }
    const uint32_t slot = PeerSlot(t, TokenSerial(server));
    if (slot == 0) {
        ADD_FAILURE() << "II token " << prefix << " not seen by the library";
        return 0;
    }
    SlotInfo si = {};
    t->SlotGetInfo(slot, reinterpret_cast<uint8_t*>(&si));
    // Ends the serial inside its field before it is copied as a C string.
    si.serial[sizeof(si.serial) - 1] = 0;
    if (serial != nullptr) {
        *serial = si.serial;
    }
    if (oneCertificate) {
        // step names the call that failed for the failure message.
        const char* step = "lock";
        uint32_t rc = t->SlotLock(0);
        uint8_t index = 0xFF;
        if (rc == 0) {
            step = "connect";
            rc = t->SlotConnect(slot, 0);
            if (rc == 0) {
                step = "verify";
                rc = t->SlotVerifyPin(slot, 1, reinterpret_cast<const uint8_t*>(kFixturePin), 8);
            }
            if (rc == 0) {
                step = "find";
                rc = t->ContainerFind(slot, (prefix + "-RSA").c_str(), &index);
            }
            if (rc == 0) {
                step = "delete";
                rc = t->ContainerDelete(slot, index, 0x31);
            }
            if (rc == 0) {
                // The second deletion uses the same index and runs only when the first succeeded.
                rc = t->ContainerDelete(slot, index, 0x32);
            }
            t->SlotUnlock(0);
        }
        if (rc != 0) {
            ADD_FAILURE() << "the RSA pairs of " << prefix << " not deleted: " << step << " " << rc;
            return 0;
        }
    }
    if (subject != nullptr) {
        *subject = CertSubject(PeerCert(t, slot, (prefix + "-SM2").c_str(), 2));
        EXPECT_NE(*subject, L"") << prefix << "-SM2 holds no certificate";
    }
    if (tableSlot != nullptr) {
        *tableSlot = slot;
    }
    return server;
}

std::string VelmoTest::CertFile(const std::string& cn) {
    // One RSA key for every certificate of the program: only the names
    // matter here.
    static std::vector<uint8_t> publicKey;
    // The key is made on the first call; if generation fails it stays empty and the next call
    // tries again.
    if (publicKey.empty()) {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        unsigned char* der = nullptr;
        // i2d_PublicKey allocates der itself because der starts as nullptr.
        const int n = key != nullptr ? i2d_PublicKey(key, &der) : 0;
        if (n > 0) {
            publicKey.assign(der, der + n);
        }
        OPENSSL_free(der);
        EVP_PKEY_free(key);
    }
    // A serial of its own (random): the certificates reach the lane's
    // shared stores.
    static int made = 0;
    testpki::UserCert what;
    what.commonName = cn.c_str();
    what.unit = nullptr;
    const std::vector<uint8_t> cert = testpki::IssueUserCert(publicKey, what);
    // The counter gives each call its own file: cert_1.der, cert_2.der and so on.
    std::string path = s_folder.Dir() + "cert_" + std::to_string(++made) + ".der";
    FILE* f = fopen(path.c_str(), "wb");
    if (cert.empty() || f == nullptr) {
        if (f != nullptr) fclose(f);
        return "";
    }
    const bool ok = fwrite(cert.data(), 1, cert.size(), f) == cert.size();
    fclose(f);
    // A short write returns "" even though the file is left behind.
    return ok ? path : "";
}

bool VelmoTest::PlugV2(uint32_t slot, const std::string& serial, const std::vector<V2Box>& boxes) {
    // Any failure returns false and leaves the containers already written in place.
    if (!ostreltest::V2Key(s_folder, slot, serial, "V2Key", 0x400)) {
        return false;
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        const std::string exchange = boxes[i].exchangeCn.empty() ? "" : CertFile(boxes[i].exchangeCn);
        const std::string signature = boxes[i].signatureCn.empty() ? "" : CertFile(boxes[i].signatureCn);
        // A common name that was asked for but could not be issued fails the call; an empty one
        // passes "" for that pair.
        if ((!boxes[i].exchangeCn.empty() && exchange.empty()) ||
            (!boxes[i].signatureCn.empty() && signature.empty()) ||
            !ostreltest::V2Container(s_folder, slot, static_cast<uint32_t>(i), boxes[i].name, exchange, signature)) {
            return false;
        }
    }
    return true;
}

}  // namespace velmotest
