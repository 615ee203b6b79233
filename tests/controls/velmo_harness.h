// The certificate control's test fixture: the control (Velmo.dll or
// Velmo_64.dll) in an install folder of the tool harness, beside the II
// provider library's test flavour (as Vantrel[_64].dll), Quessar, the
// stand-ins and Fennow, loaded into the test process by full path. The
// registered CryptoAPI providers run in this process too, so the folder's
// store variables are set here before any of them is first used.
// Operations are reached through OcxGetFunction, as the browser plug-in
// reaches them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "controls/tessom/ocx_api.h"
#include "ii/slot/slot_api.h"
#include "tests/tools/ostrel_harness.h"

namespace velmotest {

// The control's file of this bitness.
const char* VelmoFile();

// The simple display name of a DER certificate, "" when unreadable.
std::wstring CertSubject(const std::vector<uint8_t>& der);
std::wstring Wide(const std::string& text);

// One V2.0 container: its name and the common names of its exchange and
// signature pairs' certificates ("" for none).
struct V2Box {
    std::string name;
    std::string exchangeCn;
    std::string signatureCn;
};

class VelmoTest : public ostreltest::ToolTest {
protected:
    // Makes the folder (name: the suite's), sets its variables in this
    // process and loads the control (once per program).
    static void SetUpTestSuite();
    void SetUp() override;

    // The operation of index, through OcxGetFunction (a failure when the
    // export refuses it).
    template <class Fn>
    static Fn Op(int index) {
        void* fn = nullptr;
        EXPECT_EQ(s_getFunction(index, &fn), 0) << "index " << index;
        return reinterpret_cast<Fn>(fn);
    }

    // A new II token of the lane's server, plugged and seen by the II
    // library: its server slot (0 and a failure when not), its slot id in
    // the library's table and its serial as the table gives it. With
    // oneCertificate, the fixture's RSA pairs are deleted first (through
    // the library, with the fixture PIN), leaving the signature pair of
    // "<prefix>-SM2" as the token's only certificate; its subject in
    // *subject.
    int PlugII(const std::string& prefix, bool oneCertificate, uint32_t* tableSlot, std::string* serial,
               std::wstring* subject);
    // A V2.0 key in slot (1..8) with serial and the containers at positions
    // 0, 1, ... (certificates issued by the test PKI into the folder).
    bool PlugV2(uint32_t slot, const std::string& serial, const std::vector<V2Box>& boxes);
    // A DER file in the folder holding a certificate whose subject's
    // common name is cn; "" when it could not be made.
    static std::string CertFile(const std::string& cn);

    // The II library of the folder as the test reaches it (the same module
    // the control loads).
    static const SlotFunctionList* Peer();

    static HMODULE s_velmo;
    static OcxGetFunctionFn s_getFunction;
    static OcxGetFuntionListFn s_getList;
    static std::string s_loadError;
};

// The slot id the library's table gives the token with serial (any case),
// 0 when it is not seen within a few seconds.
uint32_t PeerSlot(const SlotFunctionList* t, const std::string& serial);
// The certificate of the named container's pair (1 exchange, 2
// signature) on that slot; empty when there is none.
std::vector<uint8_t> PeerCert(const SlotFunctionList* t, uint32_t slot, const char* container, uint32_t spec);

}  // namespace velmotest

#define VELMO_NEED_II()                                                                                           \
    if (!ostreltest::IiServer()) {                                                                                \
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server";                                           \
    }
