// The plug-ins' trace records: flag classes, the record texts, the cut at
// 511 characters, the thread's last error kept, and the DER reader's node
// records (tag, lengths, start; never content bytes). Every target.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "plugins/framework/asn1_engine.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace {

struct Record {
    uint32_t flag;
    std::string text;
};

// The sink is a plain function with no context argument, so the records it captures are collected
// here.
std::vector<Record> g_records;

void Capture(uint32_t flag, const char* record, size_t length) {
    EXPECT_EQ(length, strlen(record));
    g_records.push_back({flag, std::string(record, length)});
#ifdef _WIN32
    // Clobbering the thread's error in the sink lets the tests prove that tracing restores the
    // caller's value.
    SetLastError(77);  // a sink that disturbs the thread's error
#else
    errno = 77;
#endif
}

const char kTraceSource[] = "Misc";

class PluginTrace : public ::testing::Test {
protected:
    void SetUp() override { g_records.clear(); }
    // Detaches the sink so that a later test cannot write into g_records.
    void TearDown() override { SetTraceSink(0, nullptr); }
};

void SetThreadError(int value) {
#ifdef _WIN32
    SetLastError(static_cast<DWORD>(value));
#else
    errno = value;
#endif
}

int ThreadError() {
#ifdef _WIN32
    return static_cast<int>(GetLastError());
#else
    return errno;
#endif
}

TEST_F(PluginTrace, FlagsSelectTheRecordClasses) {
    struct Case {
        uint32_t flags;
        size_t records;  // of the five emitted below
    } cases[] = {{0, 0}, {kTraceFailure, 1}, {kTraceError, 1}, {kTraceInfo, 2}, {kTraceFlow, 2}, {kTraceAll, 6}};
    for (const Case& c : cases) {
        g_records.clear();
        SetTraceSink(c.flags, Capture);
        {
            TraceHelper trace("Outer");                                               // flow x2
            PLUGIN_TRACE_FAILURE("CreateFileW", "hFile == INVALID_HANDLE_VALUE", E_FAIL);  // failure
            TraceResult("step one", E_INVALIDARG);                                    // error
            TraceResult("step two", S_OK);                                            // info
            TraceStep("Outer", "done");                                               // info
        }
        EXPECT_EQ(g_records.size(), c.records) << "flags " << c.flags;
    }
    // A null sink switches everything off whatever the flags.
    SetTraceSink(kTraceAll, nullptr);
    // With a null sink, the flags read as zero.
    EXPECT_EQ(TraceFlags(), 0u);
}

TEST_F(PluginTrace, RecordTexts) {
    SetTraceSink(kTraceAll, Capture);
    {
        TraceHelper trace("CCryptoAgent::TARQ_GetVersion");
        TraceFailure("CryptoAgent", 120, "TARQ_GetCSPInfo", "CryptAcquireContext", "FALSE == bResult",
                     static_cast<HRESULT>(0x80090016u));
        TraceResult("CertOpenStore", static_cast<HRESULT>(0x80092004u));
        TraceResult("CertOpenStore", S_OK);
        TraceStep("TARQ_GetCSPInfo", "CryptGetProvParam");
        TraceText(kTraceInfo, "argument %u: String of %u bytes", 0u, 12u);
    }
    std::vector<std::string> expected = {
        "Enter CCryptoAgent::TARQ_GetVersion",
        "[CryptoAgent(120):] TARQ_GetCSPInfo - CryptAcquireContext [Reason:FALSE == bResult]: 0x80090016",
        "CertOpenStore: 0x80092004",
        "CertOpenStore: 0x00000000",
        "TARQ_GetCSPInfo - CryptGetProvParam",
        "argument 0: String of 12 bytes",
        "Leave CCryptoAgent::TARQ_GetVersion",
    };
    std::vector<uint32_t> flags = {kTraceFlow, kTraceFailure, kTraceError, kTraceInfo, kTraceInfo, kTraceInfo, kTraceFlow};
    ASSERT_EQ(g_records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_records[i].text, expected[i]);
        EXPECT_EQ(g_records[i].flag, flags[i]) << expected[i];
    }
}

TEST_F(PluginTrace, LongRecordsAreCutAndTheThreadErrorIsKept) {
    SetTraceSink(kTraceAll, Capture);
    std::string longStep(2000, 's');
    SetThreadError(1234);
    {
        TraceHelper trace("Outer");
        // Entering the helper already called the sink, which set 77, yet the caller's 1234 is
        // still there.
        EXPECT_EQ(ThreadError(), 1234);
        TraceFailure("Misc", 1, "Outer", longStep.c_str(), "x", E_FAIL);
        EXPECT_EQ(ThreadError(), 1234);
        TraceText(kTraceInfo, "%s", longStep.c_str());
        EXPECT_EQ(ThreadError(), 1234);
    }
    EXPECT_EQ(ThreadError(), 1234);
    ASSERT_EQ(g_records.size(), 4u);
    // The failure record is cut at 511 characters before its code is added.
    EXPECT_EQ(g_records[1].text.size(), static_cast<size_t>(kTraceRecordMax));
    EXPECT_EQ(g_records[2].text, longStep.substr(0, kTraceRecordMax));
}

TEST_F(PluginTrace, DerNodesAreTracedWithoutTheirContent) {
    SetTraceSink(kTraceInfo, Capture);
    // SEQUENCE { INTEGER 0x5A, OCTET STRING "QX" }
    const uint8_t der[] = {0x30, 0x07, 0x02, 0x01, 0x5A, 0x04, 0x02, 'Q', 'X'};
    std::unique_ptr<ASN1Node> tree;
    // With kTraceInfo only, the sink receives one record per decoded node.
    ASSERT_EQ(DecodeASN1Memory(sizeof der, &tree, der), kAsn1Ok);
    std::vector<std::string> nodes;
    for (const Record& r : g_records) {
        // Only records that begin with "ASN1Node" are collected, while the content check on the
        // next line covers every record.
        if (r.text.rfind("ASN1Node", 0) == 0) {
            nodes.push_back(r.text);
        }
        EXPECT_EQ(r.text.find("QX"), std::string::npos) << r.text;
    }
    // Value start is the content offset: 2 for the SEQUENCE, 2+2 = 4 for the INTEGER, and 4+1+2 =
    // 7 for the OCTET STRING.
    std::vector<std::string> expected = {
        "ASN1Node tag 0x30 value length 0x00000007 value start 2",
        "ASN1Node tag 0x02 value length 0x00000001 value start 4",
        "ASN1Node tag 0x04 value length 0x00000002 value start 7",
    };
    EXPECT_EQ(nodes, expected);
}

}  // namespace
