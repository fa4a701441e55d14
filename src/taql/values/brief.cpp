// Brief forms for messages (see brief.h).
#include "taql/values/brief.h"

#include <algorithm>
#include <string_view>

#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace qv::taql {

namespace {

// The bytes of the first `n` characters of `text` (a byte that does not
// start well-formed UTF-8 counts as one character).
std::string_view head_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += std::max<std::size_t>(unicode::decode_utf8(text, pos).second, 1);
  }
  return text.substr(0, pos);
}

// What a form may run past kBriefChars to finish the part it was writing.
constexpr std::size_t kBriefSlack = 40;

// A text as a TaQL string literal: between single quotes, a quote inside
// doubled, control characters in their escaped debug form (they cannot be
// read on a terminal otherwise) and so a backslash as two: a tab and the
// two characters backslash and t show differently.
void put_literal(std::string& out, std::string_view text) {
  out += '\'';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [code, len] = unicode::decode_utf8(text, pos);
    const std::size_t step = std::max<std::size_t>(len, 1);
    const std::string_view ch = text.substr(pos, step);
    if (ch == "'") {
      out += "''";
    } else if (ch == "\\") {
      out += "\\\\";
    } else if (code < 0x20 || code == 0x7f) {
      const std::string quoted = debug_quote_text(ch);  // "\t", "\u{1}" between double quotes
      out += std::string_view(quoted).substr(1, quoted.size() - 2);
    } else {
      out += ch;
    }
    pos += step;
  }
  out += '\'';
}

// A real as TaQL reads it back: always with a fraction point or exponent,
// so that it is told from an integer.
std::string real_text(double d) { return numeric::debug_float_text(d); }

}  // namespace

std::string_view op_text(const BinOp& op) {
  switch (op.kind) {
    case BinOp::Kind::Or: return "OR";
    case BinOp::Kind::And: return "AND";
    case BinOp::Kind::Eq: return "=";
    case BinOp::Kind::Ne: return "!=";
    case BinOp::Kind::Lt: return "<";
    case BinOp::Kind::Le: return "<=";
    case BinOp::Kind::Gt: return ">";
    case BinOp::Kind::Ge: return ">=";
    case BinOp::Kind::Add: return "+";
    case BinOp::Kind::Sub: return "-";
    case BinOp::Kind::Mul: return "*";
    case BinOp::Kind::Div: return "/";
    case BinOp::Kind::Mod: return "%";
    case BinOp::Kind::Like:
      if (op.case_insensitive) return op.negated ? "NOT ILIKE" : "ILIKE";
      return op.negated ? "NOT LIKE" : "LIKE";
    case BinOp::Kind::In: return op.negated ? "NOT IN" : "IN";
    case BinOp::Kind::Regex: return op.negated ? "!~" : "~";
  }
  return "?";
}

namespace {

// One brief form being written.  Every composite asks `full()` before each
// part it adds, so the form ends soon after kBriefChars.
class Writer {
 public:
  bool full() const { return out_.size() >= kBriefChars; }
  void put(std::string_view s) { out_ += s; }

  // A text as a TaQL literal, cut after kBriefTextChars characters.
  void quoted(std::string_view text) {
    const std::string_view head = head_chars(text, kBriefTextChars);
    put_literal(out_, head);
    if (head.size() < text.size()) out_.insert(out_.size() - 1, "...");
  }

  // "[a, b, ...]": the items, fewer when the form fills up.
  // True when the list was cut.
  template <class Items, class Each>
  bool list(const Items& items, std::string_view open, std::string_view close, Each each) {
    out_ += open;
    std::size_t idx = 0;
    bool cut = false;
    for (const auto& item : items) {
      if (idx > 0 && out_.size() + 2 >= kBriefChars) {  // the separator would fill it
        out_ += ", ...";
        cut = true;
        break;
      }
      if (idx > 0) out_ += ", ";
      each(item);
      ++idx;
    }
    out_ += close;
    return cut;
  }

  // A token as it stands in the statement.
  void token(const Tok& t) {
    switch (t.kind) {
      case Tok::Kind::Ident:
      case Tok::Kind::Op: put(head_chars(t.text, kBriefTextChars)); return;
      case Tok::Kind::Str: quoted(t.text); return;
      case Tok::Kind::Int: put(std::to_string(t.int_value)); return;
      case Tok::Kind::Float: put(real_text(t.float_value)); return;
    }
  }

  void value(const TqValue& v);
  void expr(const Expr& e, bool nested);

  // The form, cut hard where a deep tree's closing parts alone would carry
  // it far past kBriefChars.
  std::string take() {
    if (out_.size() > kBriefChars + kBriefSlack) {
      out_.resize(head_chars(out_, kBriefChars).size());
      out_ += "...";
    }
    return std::move(out_);
  }

 private:
  std::string out_;
};

void Writer::value(const TqValue& v) {
  if (full()) {
    put("...");
    return;
  }
  switch (v.kind()) {
    case TqValue::Kind::Bool: put(std::get<bool>(v) ? "true" : "false"); return;
    case TqValue::Kind::Int: put(std::to_string(std::get<std::int64_t>(v))); return;
    case TqValue::Kind::Float: put(real_text(std::get<double>(v))); return;
    case TqValue::Kind::Str: quoted(std::get<std::string>(v)); return;
    case TqValue::Kind::Arr: {
      const auto& list = std::get<std::vector<TqValue>>(v);
      // A cut list says how long it is.
      if (this->list(list, "[", "]", [this](const TqValue& e) { value(e); })) {
        put(fmt::format(" ({} elements)", list.size()));
      }
      return;
    }
    case TqValue::Kind::Subtable: {
      const SubtableRef& t = std::get<SubtableRef>(v);
      const std::uint64_t rows = t ? t->nrows() : 0;
      put(fmt::format("a sub-query result of {} row{}", rows, rows == 1 ? "" : "s"));
      return;
    }
    case TqValue::Kind::Regex: {
      const RegexValue& r = std::get<RegexValue>(v);
      put(r.match == MatchKind::Regex ? "REGEX(" : r.match == MatchKind::Pattern ? "PATTERN(" : "SQLPATTERN(");
      quoted(r.pattern);
      put(")");
      return;
    }
  }
}

// An expression as TaQL text; an operand that is itself an operator
// expression in parentheses, so that the grouping shows.
void Writer::expr(const Expr& e, bool nested) {
  if (full()) {
    put("...");
    return;
  }
  switch (e.kind) {
    case Expr::Kind::Int: put(std::to_string(e.int_value)); return;
    case Expr::Kind::Float: put(real_text(e.float_value)); return;
    case Expr::Kind::Str: quoted(e.text); return;
    case Expr::Kind::Name: put(head_chars(e.text, kBriefTextChars)); return;
    case Expr::Kind::Call:
      put(head_chars(e.text, kBriefTextChars));
      list(e.operands, "(", ")", [this](const ExprPtr& a) { expr(*a, false); });
      return;
    case Expr::Kind::Unary:  // binds tighter than every infix operator: no parentheses of its own
      put(e.unary_op == UnaryOp::Neg ? "-" : "NOT ");
      expr(*e.operands[0], true);
      return;
    case Expr::Kind::Binary:
      if (nested) put("(");
      expr(*e.operands[0], true);
      put(fmt::format(" {} ", op_text(e.bin_op)));
      expr(*e.operands[1], e.bin_op.kind != BinOp::Kind::In);
      if (nested) put(")");
      return;
    case Expr::Kind::Index:
      expr(*e.operands[0], true);
      put("[");
      expr(*e.operands[1], false);
      put("]");
      return;
    case Expr::Kind::Subquery: put("[SELECT ...]"); return;
    case Expr::Kind::Set: list(e.operands, "(", ")", [this](const ExprPtr& m) { expr(*m, false); }); return;
  }
}

}  // namespace

std::string brief_text(const TqValue& value) {
  Writer w;
  w.value(value);
  return w.take();
}

std::string brief_text(const Expr& expr) {
  Writer w;
  w.expr(expr, false);
  return w.take();
}

std::string brief_text(const std::vector<Tok>& tokens) {
  Writer w;
  for (std::size_t idx = 0; idx < tokens.size(); ++idx) {
    if (w.full()) {
      w.put(" ...");
      break;
    }
    if (idx > 0) w.put(" ");
    w.token(tokens[idx]);
  }
  return w.take();
}

std::string brief_text(const std::optional<Tok>& token) {
  if (!token) return "the end of the statement";
  Writer w;
  w.token(*token);
  return w.take();
}

const char* kind_word(const TqValue& value) {
  switch (value.kind()) {
    case TqValue::Kind::Bool: return "boolean";
    case TqValue::Kind::Int: return "integer";
    case TqValue::Kind::Float: return "real";
    case TqValue::Kind::Str: return "text";
    case TqValue::Kind::Arr: return "array";
    case TqValue::Kind::Subtable: return "sub-query result";
    case TqValue::Kind::Regex: return "pattern";
  }
  return "value";
}

}  // namespace qv::taql
