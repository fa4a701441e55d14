// Statement kinds and the parse stage of the statement entry.
#include "taql/parser/statement.h"

#include <array>
#include <utility>

#include "taql/parser/parser.h"

namespace qv::taql {

// Only the first token is looked at, so a kind can come back for a statement that is malformed
// further on. A misspelt "selct" is no error here: it matches no table entry and goes on as
// Select.
Result<StatementKind, TaqlError> statement_kind(const std::vector<Tok>& tokens) {
  // The emptiness test has to come first, since front() on an empty vector is undefined.
  if (tokens.empty() || tokens.front().kind != Tok::Kind::Ident) {
    return TaqlError::parse("empty query");
  }
  struct Entry {
    std::string_view word;
    StatementKind kind;
  };
  static constexpr std::array<Entry, 10> kWords = {{
      {"count", StatementKind::Count},
      {"create", StatementKind::Create},
      {"show", StatementKind::Show},
      {"help", StatementKind::Show},
      {"calc", StatementKind::Calc},
      {"alter", StatementKind::Alter},
      {"update", StatementKind::Update},
      {"delete", StatementKind::Delete},
      {"insert", StatementKind::Insert},
      {"droptable", StatementKind::Droptable},
  }};
  for (const Entry& entry : kWords) {
    if (tokens.front().is_word(entry.word)) return entry.kind;
  }
  return StatementKind::Select;
}

Result<ParsedStatement, TaqlError> parse_statement(std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  ParsedStatement out;
  QV_ASSIGN_OR_RETURN(out.kind, statement_kind(tokens));
  // Other kinds leave with select unset and the tokens after their first word unchecked.
  if (out.kind != StatementKind::Select) return out;
  // This empties tokens, so the kind must be read before it.
  Parser p(std::move(tokens));
  QV_ASSIGN_OR_RETURN(Select select, p.parse_select());
  // INTO or not: a misspelt clause must never run a shortened statement.
  QV_TRY(expect_statement_end(p));
  out.select = std::move(select);
  return out;
}

}  // namespace qv::taql
