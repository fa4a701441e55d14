// Text in quoted form, for messages that must show a name or a path exactly,
// whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace qv {

/// `text` between double quotes, with backslash and double quote escaped by
/// a backslash, tab, carriage return and newline as \t \r \n, other control
/// characters (C0, DEL and C1) as \u{hex}, and bytes that are not well-formed
/// UTF-8 as \xHH.  Never fails.
std::string quote_text(std::string_view text);

}  // namespace qv
