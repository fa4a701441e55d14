// Brief forms of values, expression trees and token lists, as messages show
// them.  A brief form is the debug form (value.h, ast.h, token.h) for what is
// small, and a bounded cut of it for what is large: a list longer than
// kBriefItems shows its element kind, its length and its first elements, a
// call shows its function name without its arguments, a long text shows its
// first kBriefTextChars characters, nothing more is rendered once a form
// has reached kBriefChars characters, and a form that still runs far past
// them (the closing parts of a deep tree) is cut there.  "..." marks every
// cut, so a reader sees
// that something was left out.  A message that embeds one or two brief forms
// stays under about 300 characters plus the names it quotes, whatever the
// size of the value (a whole [64, 4] complex cell, a long token list).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "taql/syntax/ast.h"
#include "taql/syntax/token.h"
#include "taql/values/value.h"

namespace qv::taql {

/// Characters after which a brief form renders nothing more but "...".
inline constexpr std::size_t kBriefChars = 160;
/// Elements of a list shown whole; a longer list shows its head.
inline constexpr std::size_t kBriefItems = 4;
/// Characters of a text shown before the cut.
inline constexpr std::size_t kBriefTextChars = 60;

/// Int(3), Str("a"), Arr([Int(1)]) as debug_text gives them; a list of more
/// than kBriefItems elements as Arr(Float [256]: [Float(0.0), ..., ...]).
std::string brief_text(const TqValue& value);

/// The debug form of a tree, with every call shown by its function name
/// only (Call("mean", ...)) and sub-queries as Subquery(...).
std::string brief_text(const Expr& expr);

/// A bracketed, comma-separated token list in the tokens' debug forms.
std::string brief_text(const std::vector<Tok>& tokens);
/// Some(token) or None.
std::string brief_text(const std::optional<Tok>& token);

/// The kind of a value in words, for messages that name it: "boolean",
/// "integer", "real", "text", "array", "sub-query result", "pattern".
const char* kind_word(const TqValue& value);

}  // namespace qv::taql
