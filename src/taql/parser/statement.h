// The first stages of running a statement: cut the text into tokens, tell
// the statement kind by its first word, and for SELECT parse the whole
// statement.  The runners of the other kinds parse the text themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "taql/error.h"
#include "taql/syntax/ast.h"
#include "taql/syntax/token.h"
#include "util/result.h"

namespace qv::taql {

enum class StatementKind : std::uint8_t {
  Select,  // every first word that names no other statement
  Count, Create, Show, Calc, Alter, Update, Delete, Insert, Droptable,
};

/// The kind named by the first token: COUNT, CREATE, SHOW or HELP (both
/// Show), CALC, ALTER, UPDATE, DELETE, INSERT, DROPTABLE in any ASCII case,
/// and Select for any other word.  "empty query" when there is no token or
/// the first is not a word.
Result<StatementKind, TaqlError> statement_kind(const std::vector<Tok>& tokens);

/// A statement after the first stages: its kind and, for a SELECT, the parsed
/// statement, checked for trailing tokens.
struct ParsedStatement {
  StatementKind kind = StatementKind::Select;
  std::optional<Select> select;  // Select only
};

/// Tokenizes `text`, tells its kind and, for a SELECT, parses it whole (one
/// ";" may follow, INTO or not; anything else left fails).  Lexer and parse
/// failures are returned as they come.
Result<ParsedStatement, TaqlError> parse_statement(std::string_view text);

}  // namespace qv::taql
