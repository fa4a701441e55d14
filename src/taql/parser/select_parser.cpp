// SELECT statements, column lists, table references, table paths, the tail
// clauses of UPDATE and DELETE, and the end-of-statement check.
#include <charconv>

#include "taql/parser/parser.h"
#include "taql/values/brief.h"
#include "util/format.h"

namespace qv::taql {

namespace {

// The clauses SELECT shares with UPDATE and DELETE.
struct TailClauses {
  ExprPtr* where_;
  std::vector<OrderKey>* orderby;
  std::optional<std::int64_t>* limit;
  std::optional<std::int64_t>* offset;
};

// LIMIT n or OFFSET n after the clause word: the next token must be an Int,
// and a count is never negative.
Result<std::int64_t, TaqlError> integer_after(Parser& p, std::string_view clause) {
  if (const std::optional<Tok> negative = take_negative_number(p)) {
    return TaqlError::parse(fmt::format("{} must not be negative, found {}", clause, brief_text(negative)));
  }
  const std::optional<Tok> t = p.next();
  if (t && t->kind == Tok::Kind::Int) return t->int_value;
  return TaqlError::parse(fmt::format("expected integer {}, found {}", clause, brief_text(t)));
}

// Reads one of WHERE, ORDERBY / ORDER [BY], LIMIT, OFFSET at the cursor into
// `into`; false (nothing consumed) when the current token is none of them.
Result<bool, TaqlError> parse_tail_clause(Parser& p, TailClauses into) {
  if (p.at_word("where")) {
    ++p.pos;
    QV_ASSIGN_OR_RETURN(*into.where_, p.parse_or());
    return true;
  }
  if (p.at_word("orderby") || p.at_word("order")) {
    const bool two_words = p.at_word("order");
    ++p.pos;
    if (two_words && p.at_word("by")) ++p.pos;
    while (true) {
      OrderKey key;
      QV_ASSIGN_OR_RETURN(key.expr, p.parse_or());
      if (p.at_word("asc")) {
        ++p.pos;
      } else if (p.at_word("desc")) {
        ++p.pos;
        key.desc = true;
      }
      into.orderby->push_back(std::move(key));
      if (!p.at_op(",")) break;
      ++p.pos;
    }
    return true;
  }
  if (p.at_word("limit")) {
    ++p.pos;
    QV_ASSIGN_OR_RETURN(*into.limit, integer_after(p, "LIMIT"));
    return true;
  }
  if (p.at_word("offset")) {
    ++p.pos;
    QV_ASSIGN_OR_RETURN(*into.offset, integer_after(p, "OFFSET"));
    return true;
  }
  return false;
}

// Parses an expression list `key {, key}` onto `out`.
Result<void, TaqlError> parse_keys(Parser& p, std::vector<ExprPtr>& out) {
  while (true) {
    QV_ASSIGN_OR_RETURN(ExprPtr key, p.parse_or());
    out.push_back(std::move(key));
    if (!p.at_op(",")) return {};
    ++p.pos;
  }
}

// A word that must be `expected` (SELECT, FROM): the failure shows the word
// as written.
Result<void, TaqlError> expect_word(Parser& p, std::string_view expected) {
  QV_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
  if (equals_ignore_case(word, expected)) return {};
  return TaqlError::parse(fmt::format("expected {}, found {}", expected, word));
}

bool is_path_operator(const Tok& t) {
  return t.is_op("-") || t.is_op(".") || t.is_op("/") || t.is_op(":");
}

}  // namespace

Result<std::vector<SelectColumn>, TaqlError> Parser::parse_column_list() {
  std::vector<SelectColumn> columns;
  while (true) {
    SelectColumn col;
    QV_ASSIGN_OR_RETURN(col.expr, parse_or());
    if (at_word("as")) {
      ++pos;
      QV_ASSIGN_OR_RETURN(col.name, expect_ident());
    }
    columns.push_back(std::move(col));
    if (!at_op(",")) return columns;
    ++pos;
  }
}

Result<Select, TaqlError> Parser::parse_select() {
  QV_TRY(expect_word(*this, "SELECT"));
  Select s;
  if (at_word("unique")) {
    ++pos;
    s.unique = true;
  }
  if (at_op("*")) {
    ++pos;
  } else if (at_word("from")) {
    // Read as a column list, FROM would be taken for a column and the table
    // for a misplaced FROM.
    return TaqlError::parse("the column list is missing after SELECT: name the columns, or * for all of them, "
                            "before FROM");
  } else {
    QV_ASSIGN_OR_RETURN(s.columns, parse_column_list());
  }
  if (at_word("into")) {
    ++pos;
    QV_ASSIGN_OR_RETURN(s.into, parse_table_path(*this));
  }
  QV_TRY(expect_word(*this, "FROM"));
  QV_ASSIGN_OR_RETURN(s.table, parse_named_table(*this));
  const TailClauses tail{&s.where_, &s.orderby, &s.limit, &s.offset};
  while (!at_end()) {
    QV_ASSIGN_OR_RETURN(const bool taken, parse_tail_clause(*this, tail));
    if (taken) continue;
    if (at_word("groupby")) {
      ++pos;
      QV_TRY(parse_keys(*this, s.groupby));
    } else if (at_word("having")) {
      ++pos;
      QV_ASSIGN_OR_RETURN(s.having, parse_or());
    } else {
      break;
    }
  }
  return s;
}

Result<NamedTable, TaqlError> parse_named_table(Parser& p) {
  const Tok* t = p.peek();
  if (t && t->kind == Tok::Kind::Ident && t->text.starts_with('$')) {
    const std::string word = t->text;
    ++p.pos;
    const char* first = word.data() + 1;
    const char* last = word.data() + word.size();
    std::uint64_t n = 0;
    // from_chars takes no sign, but the word could still hold dots or letters.
    const auto res = std::from_chars(first, last, n);
    if (first == last || res.ec != std::errc{} || res.ptr != last) {
      return TaqlError::parse(fmt::format("invalid table reference {}", word));
    }
    if (n == 0) return TaqlError::parse("table references are 1-based");
    return NamedTable{NamedTable::Kind::Table, {}, n};
  }
  QV_ASSIGN_OR_RETURN(std::string path, parse_table_path(p));
  return NamedTable{NamedTable::Kind::Path, std::move(path), 0};
}

Result<std::string, TaqlError> parse_table_path(Parser& p) {
  std::optional<Tok> first = p.next();
  if (first && first->kind == Tok::Kind::Str) return std::move(first->text);
  if (!first || !(first->kind == Tok::Kind::Ident || is_path_operator(*first))) {
    return TaqlError::parse(fmt::format("expected table path, found {}", brief_text(first)));
  }
  // Tokens keep no whitespace, so the fragments join with nothing between them.
  std::string path = std::move(first->text);
  while (const Tok* t = p.peek()) {
    if (t->kind == Tok::Kind::Ident) {
      if (is_clause_word(t->text)) break;
      path += t->text;
    } else if (t->kind == Tok::Kind::Int) {
      path += std::to_string(t->int_value);
    } else if (is_path_operator(*t)) {
      path += t->text;
    } else {
      break;
    }
    ++p.pos;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::optional<Tok> take_negative_number(Parser& p) {
  if (!p.at_op("-") || p.pos + 1 >= p.tokens.size()) return std::nullopt;
  Tok number = p.tokens[p.pos + 1];
  if (number.kind == Tok::Kind::Int) {
    number.int_value = -number.int_value;  // a token's integer is never negative, so never the lowest
  } else if (number.kind == Tok::Kind::Float) {
    number.float_value = -number.float_value;
  } else {
    return std::nullopt;
  }
  p.pos += 2;
  return number;
}

Result<Tail, TaqlError> parse_tail(Parser& p) {
  Tail tail;
  const TailClauses into{&tail.where_, &tail.orderby, &tail.limit, &tail.offset};
  while (!p.at_end()) {
    QV_ASSIGN_OR_RETURN(const bool taken, parse_tail_clause(p, into));
    if (!taken) break;
  }
  return tail;
}

Result<void, TaqlError> expect_statement_end(Parser& p) {
  if (p.at_op(";")) ++p.pos;
  if (p.at_end()) return {};
  const std::vector<Tok> rest(p.tokens.begin() + static_cast<std::ptrdiff_t>(p.pos), p.tokens.end());
  return TaqlError::parse(fmt::format("trailing tokens after query: {}", brief_text(rest)));
}

}  // namespace qv::taql
