// The V1.0 registrations kept between passes: for a last list and the
// certificates a pass finds, which containers' registrations go, which
// certificates are registered and what the next pass starts from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/seltra/v1_name_list.h"

namespace {

// "serial/label/h": h names the certificate (its SHA-1 is h repeated).
V1CertKey Key(const std::string& text) {
    // Parses "serial/label/h" by its first and last slash: for "S1/c1/a", first is 2 and second is
    // 5, giving serial "S1" and label substr(3, 2) = "c1"; "S1//a" gives an empty label.
    const size_t first = text.find('/');
    const size_t second = text.rfind('/');
    V1CertKey key;
    key.serial = text.substr(0, first);
    key.label = text.substr(first + 1, second - first - 1);
    // Every SHA-1 byte is the character after the last slash, so "S1/c1/a" and "S2/c1/a" share one
    // certificate hash.
    key.sha1.fill(static_cast<uint8_t>(text[second + 1]));
    return key;
}

std::vector<V1CertKey> Keys(const std::vector<std::string>& texts) {
    std::vector<V1CertKey> keys;
    for (const std::string& t : texts) {
        keys.push_back(Key(t));
    }
    return keys;
}

// One case of PlanV1Pass: the list kept from the previous pass, the certificates found now, and
// the expected plan.
struct Row {
    const char* what;
    std::vector<std::string> last;
    std::vector<std::string> current;
    std::vector<std::string> deleted;  // labels
    // Positions in current, so a duplicate found twice is registered through its first index only.
    std::vector<size_t> registered;    // indices into current
    std::vector<std::string> list;
};

TEST(SeltraV1List, PlanOfAPass) {
    const Row rows[] = {
        {"first pass", {}, {"S1/c1/a", "S1/c1/b", "S1/c2/c"}, {}, {0, 1, 2}, {"S1/c1/a", "S1/c1/b", "S1/c2/c"}},
        {"nothing changed", {"S1/c1/a", "S1/c2/c"}, {"S1/c2/c", "S1/c1/a"}, {}, {}, {"S1/c2/c", "S1/c1/a"}},
        {"renewed into the same container: the label again, with its other certificate",
         {"S1/c1/a", "S1/c1/b", "S1/c2/c"}, {"S1/c1/a", "S1/c1/d", "S1/c2/c"}, {"c1"}, {0, 1},
         {"S1/c1/a", "S1/c1/d", "S1/c2/c"}},
        {"a second key with the same label", {"S1/c1/a"}, {"S1/c1/a", "S2/c1/b"}, {}, {1},
         {"S1/c1/a", "S2/c1/b"}},
        {"the same certificate on a second key", {"S1/c1/a"}, {"S1/c1/a", "S2/c1/a"}, {}, {1},
         {"S1/c1/a", "S2/c1/a"}},
        {"a vanished container", {"S1/c1/a", "S1/c2/b"}, {"S1/c1/a"}, {"c2"}, {}, {"S1/c1/a"}},
        {"a key removed", {"S1/c1/a", "S2/c2/b", "S2/c3/c"}, {"S1/c1/a"}, {"c2", "c3"}, {}, {"S1/c1/a"}},
        {"a key removed whose label another key has: that key's registered again",
         {"S1/c1/a", "S2/c1/b", "S2/c2/c"}, {"S2/c1/b", "S2/c2/c"}, {"c1"}, {0}, {"S2/c1/b", "S2/c2/c"}},
        {"a key swapped for another with the same labels", {"S1/c1/a"}, {"S2/c1/b"}, {"c1"}, {0}, {"S2/c1/b"}},
        {"all keys removed", {"S1/c1/a", "S1/c1/b", "S2/c2/c"}, {}, {"c1", "c2"}, {}, {}},
        {"nothing before, nothing now", {}, {}, {}, {}, {}},
        {"a certificate found twice counts once", {}, {"S1/c1/a", "S1/c1/a"}, {}, {0}, {"S1/c1/a"}},
        {"an unregistered entry left out of the list is registered again", {"S1/c1/a"}, {"S1/c1/a", "S1/c2/b"},
         {}, {1}, {"S1/c1/a", "S1/c2/b"}},
        {"no label: no container", {"S1//a"}, {"S1//a", "S1//b", "S1/c1/c"}, {}, {2}, {"S1/c1/c"}},
        {"labels and serials compare exactly", {"S1/c1/a"}, {"s1/c1/a", "S1/C1/a"}, {"c1"}, {0, 1},
         {"s1/c1/a", "S1/C1/a"}},
    };
    // SCOPED_TRACE tags any failing expectation with the row's description, since all rows share
    // these checks.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Kept in a named vector so the expected indices can be read against the same keys the
        // plan was built from.
        const std::vector<V1CertKey> current = Keys(row.current);
        const V1PassPlan plan = PlanV1Pass(Keys(row.last), current);
        EXPECT_EQ(plan.delete_labels, row.deleted);
        EXPECT_EQ(plan.register_entries, row.registered);
        EXPECT_TRUE(plan.list == Keys(row.list));
    }
}

// Passes in a row, each starting from the list the one before gave, with
// the registrations of one container as the store would hold them.
TEST(SeltraV1List, RenewalsAndRemovalsOverPasses) {
    // Starts empty, so the first pass registers every certificate it finds.
    std::vector<V1CertKey> list;
    std::vector<V1CertKey> store;  // the registrations the store holds
    const std::vector<std::vector<std::string>> passes = {
        {"S1/c1/a", "S1/c1/b"},  // exchange a, signature b
        {"S1/c1/a", "S1/c1/e"},  // signature renewed
        {"S1/c1/a", "S1/c1/e", "S2/c1/f"},
        {"S2/c1/f"},
        {},
    };
    // What a store that deletes by label and appends registrations should hold after each pass.
    const std::vector<std::vector<std::string>> stored = {
        {"S1/c1/a", "S1/c1/b"},
        {"S1/c1/a", "S1/c1/e"},
        {"S1/c1/a", "S1/c1/e", "S2/c1/f"},
        {"S2/c1/f"},
        {},
    };
    for (size_t p = 0; p < passes.size(); ++p) {
        SCOPED_TRACE(p);
        const std::vector<V1CertKey> current = Keys(passes[p]);
        const V1PassPlan plan = PlanV1Pass(list, current);
        // Deletion removes every registration with the label, whatever its serial. That is why a
        // label shared by a removed key forces the surviving key's certificates to be registered
        // again.
        for (const std::string& label : plan.delete_labels) {
            std::vector<V1CertKey> left;
            for (const V1CertKey& k : store) {
                if (k.label != label) {
                    left.push_back(k);
                }
            }
            store = left;
        }
        // Registrations come after deletions: on pass 1 label c1 is deleted and then a and e are
        // registered. In the other order the deletion would wipe a and e.
        for (size_t i : plan.register_entries) {
            store.push_back(current[i]);
        }
        EXPECT_TRUE(store == Keys(stored[p]));
        // The next pass plans from the returned list, not from the simulated store.
        list = plan.list;
    }
}

}  // namespace
