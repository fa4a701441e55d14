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

/// `text` in the debug form of query messages: between double quotes, with
/// double quote and backslash escaped by a backslash, tab, carriage return,
/// line feed and NUL as \t \r \n \0, every other non-printable character
/// and every combining mark (Grapheme_Extend) as \u{hex}, everything else
/// (non-ASCII included) as it is.  Bytes that are not well-formed UTF-8 are
/// written as \xHH.  Never fails.
std::string debug_quote_text(std::string_view text);

/// The first character of `utf8_char` in the same debug form, between single
/// quotes ('a', '\0', '\u{1}', '\''); bytes that are not UTF-8 as \xHH.
std::string debug_char_text(std::string_view utf8_char);

}  // namespace qv
