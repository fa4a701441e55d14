// Expression construction, iterative destruction and the debug forms of the
// parsed trees.
#include "taql/syntax/ast.h"

#include <algorithm>

#include "taql/syntax/token.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"

namespace qv::taql {

namespace {

// Moves every expression that `expr` owns (its operands and the expressions
// of its sub-query) onto `pending`, leaving `expr` childless.
void take_children(Expr& expr, std::vector<ExprPtr>& pending) {
  for (ExprPtr& child : expr.operands) {
    // Null entries are skipped, so `pending` never holds a null pointer and the destructor can
    // dereference whatever it pops.
    if (child) pending.push_back(std::move(child));
  }
  // Moving leaves null pointers behind in the vector; clearing them lets the node's own destructor
  // take its early return.
  expr.operands.clear();
  if (!expr.select) return;
  Select& sel = *expr.select;
  if (sel.columns) {
    for (SelectColumn& col : *sel.columns) {
      if (col.expr) pending.push_back(std::move(col.expr));
    }
  }
  for (OrderKey& key : sel.orderby) {
    if (key.expr) pending.push_back(std::move(key.expr));
  }
  for (ExprPtr& key : sel.groupby) {
    if (key) pending.push_back(std::move(key));
  }
  if (sel.where_) pending.push_back(std::move(sel.where_));
  if (sel.having) pending.push_back(std::move(sel.having));
  // The Select is destroyed only after its expressions have been moved out. Dropping it earlier
  // would destroy them through nested destructor calls, the recursion this function exists to
  // avoid.
  expr.select.reset();
}

// Sets nothing but the kind, so a leaf keeps the default height declared in Expr.
ExprPtr node(Expr::Kind kind) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  return e;
}

// A node over `operands`, one taller than the tallest of them.
ExprPtr inner_node(Expr::Kind kind, std::vector<ExprPtr> operands) {
  ExprPtr e = node(kind);
  std::uint32_t tallest = 0;
  // Operands are dereferenced unchecked, so callers must pass non-null children. With no operands
  // `tallest` stays 0 and the node gets height 1, as for a call without arguments.
  for (const ExprPtr& child : operands) tallest = std::max(tallest, child->height);
  e->height = tallest + 1;
  // The heights have to be read before this move, which empties the parameter.
  e->operands = std::move(operands);
  return e;
}

// A missing clause counts as 0, so it never raises the maximum in max_height.
std::uint32_t height_of(const ExprPtr& e) { return e ? e->height : 0; }

std::string optional_int(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Present text is quoted inside Some(...), so a name spelled None still differs from a missing
// one.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quote_text(*v)) : std::string("None");
}

// Calls back into debug_text for expressions, so the helpers and the tree printers recurse through
// each other.
std::string optional_expr(const ExprPtr& e) {
  return e ? fmt::format("Some({})", debug_text(*e)) : std::string("None");
}

std::string expr_list(const std::vector<ExprPtr>& items) {
  return debug_list(items, [](const ExprPtr& e) { return debug_text(*e); });
}

std::string order_keys(const std::vector<OrderKey>& keys) {
  return debug_list(keys, [](const OrderKey& k) {
    // Each sort key must hold an expression here, although take_children and max_height tolerate a
    // null one. Doubled braces are fmt's escape for literal ones.
    return fmt::format("OrderKey {{ expr: {}, desc: {} }}", debug_text(*k.expr), k.desc);
  });
}

}  // namespace

Expr::~Expr() {
  // This return is what keeps destruction flat: nodes emptied by take_children come through here
  // when they die and go no deeper.
  if (operands.empty() && !select) return;
  // An explicit stack instead of recursion: a chain such as 1+1+...+1 is as
  // deep as it is long.
  std::vector<ExprPtr> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    // Ownership moves to a local before the pop, because take_children pushes onto the same vector
    // and may reallocate it. For 1+1+1 the stack first holds the inner sum and the last 1; the 1
    // is popped first, then the sum, which pushes its own two literals.
    ExprPtr next = std::move(pending.back());
    pending.pop_back();
    // Once its children are on the stack, `next` is childless and is freed at the end of this
    // iteration.
    take_children(*next, pending);
  }
}

ExprPtr Expr::int_lit(std::int64_t v) {
  ExprPtr e = node(Kind::Int);
  e->int_value = v;
  return e;
}

ExprPtr Expr::float_lit(double v) {
  ExprPtr e = node(Kind::Float);
  e->float_value = v;
  return e;
}

ExprPtr Expr::str_lit(std::string s) {
  ExprPtr e = node(Kind::Str);
  e->text = std::move(s);
  return e;
}

// Names and string literals share the `text` field, as do the function names of calls; only `kind`
// tells them apart.
ExprPtr Expr::name(std::string n) {
  ExprPtr e = node(Kind::Name);
  e->text = std::move(n);
  return e;
}

ExprPtr Expr::call(std::string function, std::vector<ExprPtr> args) {
  ExprPtr e = inner_node(Kind::Call, std::move(args));
  e->text = std::move(function);
  return e;
}

ExprPtr Expr::unary(UnaryOp op, ExprPtr operand) {
  // The vector is filled by push_back because an initializer list would have to copy its elements,
  // and unique_ptr cannot be copied.
  std::vector<ExprPtr> operands;
  operands.push_back(std::move(operand));
  ExprPtr e = inner_node(Kind::Unary, std::move(operands));
  e->unary_op = op;
  return e;
}

ExprPtr Expr::binary(BinOp op, ExprPtr left, ExprPtr right) {
  std::vector<ExprPtr> operands;
  // The order is fixed: left is operand 0 and right operand 1, and debug_text reads them by these
  // positions.
  operands.push_back(std::move(left));
  operands.push_back(std::move(right));
  ExprPtr e = inner_node(Kind::Binary, std::move(operands));
  e->bin_op = op;
  return e;
}

ExprPtr Expr::index(ExprPtr base, ExprPtr index) {
  std::vector<ExprPtr> operands;
  // The base is operand 0 and the index operand 1, the order debug_text prints them in.
  operands.push_back(std::move(base));
  operands.push_back(std::move(index));
  return inner_node(Kind::Index, std::move(operands));
}

ExprPtr Expr::subquery(Select select) {
  ExprPtr e = node(Kind::Subquery);
  // The height must be taken before the next line moves `select` away. It counts through the
  // nesting: a sub-query whose tallest expression has height 3 gets height 4.
  e->height = max_height(select) + 1;
  e->select = std::make_unique<Select>(std::move(select));
  return e;
}

// An empty set is allowed and gets height 1 from inner_node.
ExprPtr Expr::set(std::vector<ExprPtr> elements) {
  return inner_node(Kind::Set, std::move(elements));
}

// Covers the same expression places as take_children: columns, where, having, order and group
// keys. A new clause holding expressions must be added to both. The result is 0 when the select
// holds none.
std::uint32_t max_height(const Select& select) {
  std::uint32_t tallest = std::max(height_of(select.where_), height_of(select.having));
  if (select.columns) {
    for (const SelectColumn& col : *select.columns) tallest = std::max(tallest, height_of(col.expr));
  }
  for (const OrderKey& key : select.orderby) tallest = std::max(tallest, height_of(key.expr));
  for (const ExprPtr& key : select.groupby) tallest = std::max(tallest, height_of(key));
  return tallest;
}

std::string debug_text(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Not"; }

// Only Like, In and Regex print flags, and only Like prints case_insensitive. A kind without a
// case gives empty text.
std::string debug_text(BinOp op) {
  switch (op.kind) {
    case BinOp::Kind::Or: return "Or";
    case BinOp::Kind::And: return "And";
    case BinOp::Kind::Eq: return "Eq";
    case BinOp::Kind::Ne: return "Ne";
    case BinOp::Kind::Lt: return "Lt";
    case BinOp::Kind::Le: return "Le";
    case BinOp::Kind::Gt: return "Gt";
    case BinOp::Kind::Ge: return "Ge";
    case BinOp::Kind::Add: return "Add";
    case BinOp::Kind::Sub: return "Sub";
    case BinOp::Kind::Mul: return "Mul";
    case BinOp::Kind::Div: return "Div";
    case BinOp::Kind::Mod: return "Mod";
    case BinOp::Kind::Like:
      return fmt::format("Like {{ case_insensitive: {}, negated: {} }}", op.case_insensitive,
                         op.negated);
    case BinOp::Kind::In: return fmt::format("In {{ negated: {} }}", op.negated);
    case BinOp::Kind::Regex: return fmt::format("Regex {{ negated: {} }}", op.negated);
  }
  return {};
}

// Recursion here is bounded by the parser's depth limit on every tree.
std::string debug_text(const Expr& expr) {
  switch (expr.kind) {
    case Expr::Kind::Int: return fmt::format("Int({})", expr.int_value);
    case Expr::Kind::Float:
      return fmt::format("Float({})", numeric::debug_float_text(expr.float_value));
    case Expr::Kind::Str: return fmt::format("Str({})", debug_quote_text(expr.text));
    case Expr::Kind::Name: return fmt::format("Name({})", debug_quote_text(expr.text));
    case Expr::Kind::Call:
      return fmt::format("Call({}, {})", debug_quote_text(expr.text), expr_list(expr.operands));
    case Expr::Kind::Unary:
      // The operand positions are read without a size check, relying on the factory functions
      // having filled them: one for Unary, two for Binary and Index. For example, 1+2 prints as
      // Binary(Add, Int(1), Int(2)).
      return fmt::format("Unary({}, {})", debug_text(expr.unary_op), debug_text(*expr.operands[0]));
    case Expr::Kind::Binary:
      return fmt::format("Binary({}, {}, {})", debug_text(expr.bin_op),
                         debug_text(*expr.operands[0]), debug_text(*expr.operands[1]));
    case Expr::Kind::Index:
      return fmt::format("Index({}, {})", debug_text(*expr.operands[0]),
                         debug_text(*expr.operands[1]));
    // A sub-query prints its whole Select, whose clauses come back to this function, so nested
    // queries add to the recursion depth.
    case Expr::Kind::Subquery: return fmt::format("Subquery({})", debug_text(*expr.select));
    case Expr::Kind::Set: return fmt::format("Set({})", expr_list(expr.operands));
  }
  return {};
}

std::string debug_text(const NamedTable& ref) {
  return ref.kind == NamedTable::Kind::Path ? fmt::format("Path({})", debug_quote_text(ref.path))
                                          : fmt::format("Table({})", ref.n);
}

std::string debug_text(const Select& s) {
  // Absent columns print as None, while a present but empty list still prints as Some(...) around
  // an empty list.
  std::string columns = "None";
  if (s.columns) {
    columns = fmt::format("Some({})", debug_list(*s.columns, [](const SelectColumn& col) {
                            return fmt::format("({}, {})", debug_text(*col.expr),
                                               optional_text(col.name));
                          }));
  }
  // The arguments are matched to the placeholders by position, so a new field needs its label and
  // its argument at the same place in the sequence.
  return fmt::format(
      "Select {{ unique: {}, columns: {}, table: {}, where_: {}, orderby: {}, groupby: {}, "
      "having: {}, limit: {}, offset: {}, into: {} }}",
      s.unique, columns, debug_text(s.table), optional_expr(s.where_), order_keys(s.orderby),
      expr_list(s.groupby), optional_expr(s.having), optional_int(s.limit),
      optional_int(s.offset), optional_text(s.into));
}

}  // namespace qv::taql
