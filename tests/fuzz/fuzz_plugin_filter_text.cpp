// The page's filter and provider list texts: any UTF-16 text splits into
// "#" pieces that are at most 255 units and, where none was cut, join back
// into the text; and into "||" pieces that are never empty, hold no "||",
// and join back into a prefix of the text.
#include <stdlib.h>

#include <string>
#include <vector>

#include "plugins/framework/filter_text.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(plugin_filter_text) {
    // Two bytes a unit, little-endian; a zero unit ends the text.
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }

    std::vector<std::u16string> filters;
    SplitFilterPieces(text.c_str(), &filters);
    size_t marks = 0;
    for (char16_t c : text) {
        marks += c == u'#';
    }
    if (filters.size() != marks + 1) {
        abort();
    }
    std::u16string joined;
    bool cut = false;
    for (size_t i = 0; i < filters.size(); i++) {
        if (filters[i].size() > kFilterPieceMax || filters[i].find(u'#') != std::u16string::npos) {
            abort();
        }
        cut = cut || filters[i].size() == kFilterPieceMax;
        joined += (i == 0 ? u"" : u"#") + filters[i];
    }
    if (!cut && joined != text) {
        abort();
    }

    std::vector<std::u16string> providers;
    SplitProviderList(text.c_str(), &providers);
    std::u16string prefix;
    for (size_t i = 0; i < providers.size(); i++) {
        if (providers[i].empty() || providers[i].find(u"||") != std::u16string::npos) {
            abort();
        }
        prefix += (i == 0 ? u"" : u"||") + providers[i];
    }
    if (text.compare(0, prefix.size(), prefix) != 0) {
        abort();
    }
    return 0;
}
