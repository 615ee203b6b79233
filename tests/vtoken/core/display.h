// What the key's display shows for data to be confirmed: for transaction
// XML (root R with H and D, items M with caption c and value v, an optional
// TradeType in D) one "caption: value" line per item, header first; for a
// fragment starting at "<D>" (the older cards' shown part) the D items
// only; anything else is shown as it is. CDATA is text, never markup.
#ifndef VTOKEN_DISPLAY_H
#define VTOKEN_DISPLAY_H

#include <string>

namespace vtoken {

std::string DisplayText(const std::string& data);

}  // namespace vtoken

#endif
