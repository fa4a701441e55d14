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
constexpr std::size_t kBriefSlack = 60;

// One brief form being written.  Every composite asks `full()` before each
// part it adds, so the form ends soon after kBriefChars.
class Writer {
 public:
  bool full() const { return out_.size() >= kBriefChars; }
  void put(std::string_view s) { out_ += s; }

  // A text in its quoted debug form, cut after kBriefTextChars characters.
  void quoted(std::string_view text) {
    const std::string_view head = head_chars(text, kBriefTextChars);
    out_ += debug_quote_text(head);
    if (head.size() < text.size()) out_ += "...";
  }

  // "[a, b, ...]": the first `shown` items, fewer when the form fills up.
  template <class Items, class Each>
  void list(const Items& items, std::size_t shown, Each each) {
    out_ += '[';
    std::size_t idx = 0;
    for (const auto& item : items) {
      if (idx == shown || (idx > 0 && full())) {
        out_ += ", ...";
        break;
      }
      if (idx > 0) out_ += ", ";
      each(item);
      ++idx;
    }
    out_ += ']';
  }

  // A token's debug form, a word or a text cut like any text.
  void token(const Tok& t) {
    if (t.kind == Tok::Kind::Ident || t.kind == Tok::Kind::Str) {
      put(t.kind == Tok::Kind::Ident ? "Ident(" : "Str(");
      quoted(t.text);
      put(")");
    } else {
      put(debug_text(t));
    }
  }

  void value(const TqValue& v);
  void expr(const Expr& e);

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

// The kind name shown in the head of a long list: the elements' common kind,
// "Complex" for pairs of numbers, "Mixed" when the kinds differ.
std::string_view element_kind(const std::vector<TqValue>& list) {
  static constexpr std::string_view kNames[] = {"Bool", "Int", "Float", "Str", "Arr", "Subtable", "Regex"};
  const auto is_pair = [](const TqValue& v) {
    const auto* pair = v.get_if<std::vector<TqValue>>();
    if (pair == nullptr || pair->size() != 2) return false;
    return std::all_of(pair->begin(), pair->end(), [](const TqValue& e) {
      return e.kind() == TqValue::Kind::Bool || e.kind() == TqValue::Kind::Int || e.kind() == TqValue::Kind::Float;
    });
  };
  if (!list.empty() && std::all_of(list.begin(), list.end(), is_pair)) return "Complex";
  const TqValue::Kind first = list.empty() ? TqValue::Kind::Int : list.front().kind();
  for (const TqValue& v : list) {
    if (v.kind() != first) return "Mixed";
  }
  return kNames[static_cast<std::size_t>(first)];
}

void Writer::value(const TqValue& v) {
  if (full()) {
    put("...");
    return;
  }
  switch (v.kind()) {
    case TqValue::Kind::Str:
      put("Str(");
      quoted(std::get<std::string>(v));
      put(")");
      return;
    case TqValue::Kind::Arr: {
      const auto& list = std::get<std::vector<TqValue>>(v);
      if (list.size() <= kBriefItems) {
        put("Arr(");
      } else {
        put(fmt::format("Arr({} [{}]: ", element_kind(list), list.size()));
      }
      this->list(list, kBriefItems, [this](const TqValue& e) { value(e); });
      put(")");
      return;
    }
    case TqValue::Kind::Subtable: {
      const SubtableRef& t = std::get<SubtableRef>(v);
      if (!t) {
        put(debug_text(v));
        return;
      }
      put("Subtable(TaqlTable { colnames: ");
      list(t->colnames, kBriefItems, [this](const std::string& n) { quoted(n); });
      put(", columns: ");
      list(t->columns, kBriefItems, [this](const std::vector<RecordValue>& col) {
        list(col, kBriefItems, [this](const RecordValue& cell) {
          const std::string json = cell.to_json_string_ctx(std::nullopt);
          const std::string_view head = head_chars(json, kBriefTextChars);
          put(head);
          if (head.size() < json.size()) put("...");
        });
      });
      const std::string keywords = t->source_keywords.to_json_string_ctx(std::nullopt);
      const std::string_view head = head_chars(keywords, kBriefTextChars);
      put(fmt::format(", source_keywords: {}{} }})", head, head.size() < keywords.size() ? "..." : ""));
      return;
    }
    case TqValue::Kind::Regex: {
      const RegexValue& r = std::get<RegexValue>(v);
      // The head of the debug form of the same kind with no pattern:
      // `Regex(Pattern, ` without its `"")`.
      const std::string head = debug_text(TqValue(RegexValue{r.match, std::string()}));
      put(std::string_view(head).substr(0, head.size() - 3));
      quoted(r.pattern);
      put(")");
      return;
    }
    default: put(debug_text(v)); return;  // Bool, Int, Float: short already
  }
}

void Writer::expr(const Expr& e) {
  if (full()) {
    put("...");
    return;
  }
  const auto operands = [this, &e](std::string_view head) {
    put(head);
    put("(");
    for (std::size_t idx = 0; idx < e.operands.size(); ++idx) {
      if (idx > 0) put(", ");
      expr(*e.operands[idx]);
    }
    put(")");
  };
  switch (e.kind) {
    case Expr::Kind::Str:
      put("Str(");
      quoted(e.text);
      put(")");
      return;
    case Expr::Kind::Name:
      put("Name(");
      quoted(e.text);
      put(")");
      return;
    case Expr::Kind::Call:
      put("Call(");
      quoted(e.text);
      put(e.operands.empty() ? ", [])" : ", ...)");
      return;
    case Expr::Kind::Unary: {
      put(fmt::format("Unary({}, ", debug_text(e.unary_op)));
      expr(*e.operands[0]);
      put(")");
      return;
    }
    case Expr::Kind::Binary: {
      put(fmt::format("Binary({}, ", debug_text(e.bin_op)));
      expr(*e.operands[0]);
      put(", ");
      expr(*e.operands[1]);
      put(")");
      return;
    }
    case Expr::Kind::Index: operands("Index"); return;
    case Expr::Kind::Subquery: put("Subquery(...)"); return;
    case Expr::Kind::Set:
      put("Set(");
      list(e.operands, kBriefItems, [this](const ExprPtr& m) { expr(*m); });
      put(")");
      return;
    default: put(debug_text(e)); return;  // Int, Float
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
  w.expr(expr);
  return w.take();
}

std::string brief_text(const std::vector<Tok>& tokens) {
  Writer w;
  w.list(tokens, tokens.size(), [&w](const Tok& t) { w.token(t); });
  return w.take();
}

std::string brief_text(const std::optional<Tok>& token) {
  if (!token) return "None";
  Writer w;
  w.put("Some(");
  w.token(*token);
  w.put(")");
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
