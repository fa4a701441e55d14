// Brief forms of values, expression trees and token lists, as messages show
// them: in TaQL's own writing, as a user writes them in a statement (3,
// 2.5, 'text', [1, 2], x * 2, mean(D)), never in the evaluator's inner
// forms.  What is large is cut: a list shows the elements that fit and its
// length ("[0.0, 1.0, ..., ...] (256 elements)"), a text its first
// kBriefTextChars characters, nothing more is rendered once a form has
// reached kBriefChars characters, and a form that still runs past them (the
// closing parts of a deep tree) is cut there.  "..." marks every cut.  A
// message that embeds one or two brief forms stays short whatever the size
// of the value (a whole [64, 4] complex cell, a long token list).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taql/syntax/ast.h"
#include "taql/syntax/token.h"
#include "taql/values/value.h"

namespace qv::taql {

/// Characters after which a brief form renders nothing more but "...".
inline constexpr std::size_t kBriefChars = 60;
/// Characters of a text shown before the cut.
inline constexpr std::size_t kBriefTextChars = 40;

/// A value as TaQL writes it: 3, 2.5, true, 'a', [1, 2], PATTERN('a*'),
/// "a sub-query result of 3 rows".
std::string brief_text(const TqValue& value);

/// An expression as TaQL text: x * (y + 1), mean(D), F[5], k IN (1, 2).
std::string brief_text(const Expr& expr);

/// Tokens as they stand in the statement, separated by spaces.
std::string brief_text(const std::vector<Tok>& tokens);
/// One token as written, or "the end of the statement" for none.
std::string brief_text(const std::optional<Tok>& token);

/// The operator of a binary node as written in TaQL: "=", "+", "AND",
/// "NOT LIKE", "IN", "!~".
std::string_view op_text(const BinOp& op);

/// The kind of a value in words, for messages that name it: "boolean",
/// "integer", "real", "text", "array", "sub-query result", "pattern".
const char* kind_word(const TqValue& value);

}  // namespace qv::taql
