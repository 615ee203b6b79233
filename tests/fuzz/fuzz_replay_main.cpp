// Runs every fuzz target over its seed corpus (tests/fuzz/corpus/<name>/):
// the inputs that once reached each parser's corners, checked again on
// every test run under the sanitizers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace ii_fuzz {

std::vector<std::pair<std::string, Target>>& Targets() {
    static std::vector<std::pair<std::string, Target>> targets;
    return targets;
}

Registration::Registration(const char* name, Target run) { Targets().emplace_back(name, run); }

}  // namespace ii_fuzz

namespace {

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return out;
    }
    for (dirent* e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] != '.') {
            out.push_back(dir + "/" + e->d_name);
        }
    }
    closedir(d);
    return out;
}

TEST(FuzzCorpus, EveryTargetOverItsSeeds) {
    // Every seed folder has its target and every target its seed folder.
    std::set<std::string> folders, targets;
    for (const std::string& f : Files(II_FUZZ_CORPUS_DIR)) {
        folders.insert(f.substr(f.rfind('/') + 1));
    }
    for (const auto& t : ii_fuzz::Targets()) {
        targets.insert(t.first);
    }
    ASSERT_EQ(folders, targets);
    for (const auto& t : ii_fuzz::Targets()) {
        std::vector<std::string> files = Files(std::string(II_FUZZ_CORPUS_DIR) + "/" + t.first);
        EXPECT_FALSE(files.empty()) << t.first << " has no seeds";
        for (const std::string& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(t.second(bytes.data(), bytes.size()), 0) << f;
        }
    }
}

}  // namespace
