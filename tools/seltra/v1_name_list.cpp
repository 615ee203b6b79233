/*
 * Plans a V1.0 pass from the last and current certificate keys: the distinct labelled current
 * keys, the labels of last keys no longer listed, and the current indexes to register.
 */
#include "tools/seltra/v1_name_list.h"

#include <algorithm>

namespace {

template <typename T>
bool Contains(const std::vector<T>& items, const T& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// Keys are equal only when serial, label and sha1 all match.
bool operator==(const V1CertKey& a, const V1CertKey& b) {
    return a.serial == b.serial && a.label == b.label && a.sha1 == b.sha1;
}

V1PassPlan PlanV1Pass(const std::vector<V1CertKey>& last, const std::vector<V1CertKey>& current) {
    V1PassPlan plan;
    std::vector<size_t> kept;  // the first current entry of each key
    for (size_t i = 0; i < current.size(); ++i) {
        if (!current[i].label.empty() && !Contains(plan.list, current[i])) {
            plan.list.push_back(current[i]);
            kept.push_back(i);
        }
    }
    for (const V1CertKey& old : last) {
        if (!old.label.empty() && !Contains(plan.list, old) && !Contains(plan.delete_labels, old.label)) {
            plan.delete_labels.push_back(old.label);
        }
    }
    // plan.list[k] came from current[kept[k]]; an entry also registers when a last key with its
    // label but another serial or sha1 is deleted.
    for (size_t k = 0; k < kept.size(); ++k) {
        const V1CertKey& entry = plan.list[k];
        if (!Contains(last, entry) || Contains(plan.delete_labels, entry.label)) {
            plan.register_entries.push_back(kept[k]);
        }
    }
    return plan;
}
