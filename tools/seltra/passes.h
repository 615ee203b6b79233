// The registrar's registration passes: each pass brings the current user's
// "MY" store in step with the plugged keys of one generation and tells the
// program, through its hooks, when that generation has more keys than at
// its last pass (the bank's page may open) or fewer (the SSL session cache
// is emptied).
//
//   V1.0  Quessar's PKCS#11 functions (linked); registrations under
//         "Dalvern CSP for RVLT v1.0", kept between passes as a list keyed
//         by (token serial, label, SHA-1) (v1_name_list.h). A key still on
//         its issued user PIN gets none.
//   V2.0  the V2.0 library's table (DVCSP_rvlt, linked); every pass, under
//         the library's device lock, deletes the V2.0 registrations and
//         registers the certificates of every initialised key again.
//   II    the 12 II slot records in the registrar's variant
//         (ii_slot_record.h), which register and delete as they refresh.
//
// Threads: any thread may run any pass. The passes of one generation run
// one at a time (a lock per generation); passes of different generations
// may run side by side. The hooks are called after the generation's lock
// is released, on the thread that ran the pass.
#ifndef TOOLS_SELTRA_PASSES_H
#define TOOLS_SELTRA_PASSES_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/seltra/v1_name_list.h"

struct IISlotTable;

#define SELTRA_V1_PROVIDER_NAME "Dalvern CSP for RVLT v1.0"

enum RegistrarGeneration : uint32_t { kRegV1 = 0, kRegV2 = 1, kRegII = 2, kRegGenerations = 3 };

// What the program does when a pass has counted its keys.
class PassHooks {
public:
    virtual ~PassHooks() = default;
    // More keys of the generation than at its last pass: the flags say
    // whether a certificate registered since the flags were last cleared
    // is a bank customer's or an enterprise's (the bank's page opens only
    // for an enterprise's, when the settings file asks for it).
    virtual void MoreKeys(RegistrarGeneration generation, uint32_t customers, uint32_t enterprises) = 0;
    // Fewer keys than at its last pass: the SSL session cache is emptied.
    virtual void FewerKeys(RegistrarGeneration generation) = 0;
};

// A generation's state between passes. The flags of V1.0 cover the
// certificates registered since its count last moved; those of V2.0 and II
// are cleared at the end of every pass (what a caller reads between passes
// is 0; the hooks are told the pass's own).
struct RegistrarCount {
    uint32_t keys;         // keys counted by the last pass that counted
    uint32_t customers;    // 1: a bank customer's certificate was registered
    uint32_t enterprises;  // 1: an enterprise's
};

// The registrar's deleter and writer of registrations in the current
// user's "MY" store (cert_registration.h does the work). DeleteProviderCerts
// deletes every registration under provider_name with the key spec, of the
// container (null: any container); entries without a provider name are
// other software's and stay. 0, or -1 when the provider name is missing,
// a name is refused, the store cannot be opened or a registration could
// not be deleted. RegisterCert registers the certificate with the key
// provider (container, provider, key spec) and the friendly name when it
// is not null; 0 or the error of the first step that failed.
int32_t DeleteProviderCerts(uint32_t key_spec, const char* container_name, const char* provider_name);
uint32_t RegisterCert(const uint8_t* der, uint32_t length, uint32_t key_spec, const char* friendly_name,
                      const char* container_name, const char* provider_name);

// Deletes every registration of the three providers (the V1.0, V2.0 and II
// providers in that order; key spec 2, then 1; any container), as at start and at exit.
// Entries of other providers, and entries without a provider name, stay.
// 0, or 0xFFFFFFFF when a DeleteProviderCerts failed (the deletions of the
// other providers are still made).
uint32_t RemoveRegistrarRegistrations();

class RegistrarPasses {
public:
    // hooks may be null (nothing is told); it must outlive the object.
    explicit RegistrarPasses(PassHooks* hooks);
    // Closes the V1.0 sessions kept from the last pass: the object ends
    // before the program's C_Finalize.
    ~RegistrarPasses();
    RegistrarPasses(const RegistrarPasses&) = delete;
    RegistrarPasses& operator=(const RegistrarPasses&) = delete;

    // The V1.0 pass. Quessar must be initialised (C_Initialize) by the
    // program before the first pass and finalised only after the last.
    // Counts the tokens present (at most 8); then closes the sessions kept
    // from the last pass, opens one on each present token (at most 32,
    // kept until the next pass), reads the certificate objects (at most 32
    // a token; a value above kV1CertBuffer bytes, a label above 64 bytes
    // or bytes crypt32 cannot decode are left out) of the tokens whose
    // user PIN has been changed, and registers what PlanV1Pass asks for:
    // key spec 1 for a certificate whose modulus a token RSA public key
    // object with CKA_ENCRYPT TRUE carries, else 2. No certificate at all
    // deletes every V1.0 registration. 0, or the failing C_GetSlotList's
    // result: when the count's listing fails nothing changes; when the
    // second listing fails the registrations and the list stay as the last
    // pass left them and only the count moves. Store errors are kept in
    // LastStoreError and the entry is tried again at the next pass.
    uint32_t RunV1Pass();

    // Binds the V2.0 library's table (GetSlotFunctionList) and lists its
    // slots once; 0, or the first failing call's result. The V2.0 pass
    // binds by itself when not bound yet.
    uint32_t BindV2();
    // One look for V2.0 slot events (entry 13, not blocking, the
    // registrar's listener 2): *changed is 1 when a key came, went or
    // changed since the last look. 0 or the entry's result (a table that
    // is not bound yet: DVCSP_RC_NOT_SUPPORTED).
    uint32_t PollV2Event(uint8_t* changed);
    // The V2.0 pass under the library's device lock (entries 4/5): deletes
    // every V2.0 registration, then for each present key (connected in
    // mode 2, counted) whose token flags have 0x400 set and 0x80000 clear,
    // registers each container's exchange (key spec 1) and signature (key
    // spec 2) certificates. The container buffer grows with the largest
    // count seen; a key listing more containers than kDvcspMaxContainers
    // has what the library writes into that room registered, or none of
    // its containers when the library refuses the room, and the pass goes
    // on. Of the slots the first kDvcspMaxSlots listed are followed. Any
    // other failing table call ends the pass with its result and the
    // count, flags and names unchanged (what was registered before the
    // failure stays). A certificate the store refuses, or one the library
    // reads as 0 bytes, is left out.
    uint32_t RunV2Pass();

    // The II pass over the registrar's record table (its slot events put
    // in by ApplySlotEventII): every record with a state adds 1 to the
    // count for a key inserted and takes 1 for a key removed, and is
    // refreshed (registrations follow, SM2 pairs never). The state is read
    // and marked "changed" by interlocked exchanges under the II device
    // lock, which the event side holds too, so no event is lost; a refresh
    // that fails leaves the record marked for the next pass without
    // counting it twice. The flags are taken from the containers of keys
    // whose PIN has been changed. The number of refreshes that failed.
    uint32_t RunIIPass(IISlotTable* table);

    RegistrarCount Count(RegistrarGeneration generation) const;
    // The last store error of the generation's last pass, 0 when none.
    uint32_t LastStoreError(RegistrarGeneration generation) const;

    // The largest V1.0 certificate value read (bytes); larger ones are
    // refused.
    static constexpr uint32_t kV1CertBuffer = 5000;

private:
    struct Gen {
        CRITICAL_SECTION lock;
        RegistrarCount count;
        uint32_t store_error;
        int32_t ii_keys;  // the II count as the events move it (may dip below 0 between passes)
    };
    // After a pass, with the generation's lock held: what to tell.
    enum Tell { kTellNothing, kTellMore, kTellFewer };
    // The flags are cleared when the count moved, and with clear_flags
    // after every pass (V2.0, II).
    Tell CountKeys(Gen& g, uint32_t keys, bool clear_flags, RegistrarCount* told);
    void TellHooks(RegistrarGeneration generation, Tell tell, const RegistrarCount& told);

    uint32_t V1Register();
    uint32_t V2Register(uint32_t* keys);

    PassHooks* m_hooks;
    Gen m_gen[kRegGenerations];
    // V1.0: the sessions kept from the last pass and the registrations.
    std::vector<unsigned long> m_v1_sessions;
    std::vector<V1CertKey> m_v1_list;
    // V2.0: the table, the container buffer and the classified names.
    void* m_v2_table;
    std::vector<uint8_t> m_v2_rows;
    std::vector<std::string> m_v2_names;
};

#endif
