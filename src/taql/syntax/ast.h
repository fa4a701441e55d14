// The trees of parsed TaQL: expressions (Expr), SELECT statements (Select)
// with their ORDERBY keys and table references, and the tail clauses that
// UPDATE and DELETE share with SELECT.  Only the parser builds them; the
// evaluator reads them.  Their debug forms appear inside messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::taql {

enum class UnaryOp : std::uint8_t { Neg, Not };

/// A binary operator; the flags belong to Like (both), In and Regex (negated).
struct BinOp {
  enum class Kind : std::uint8_t {
    Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Like, In, Regex,
  };
  Kind kind = Kind::Or;
  bool case_insensitive = false;  // Like
  bool negated = false;           // Like, In, Regex

  bool operator==(const BinOp&) const = default;
};

struct Expr;
struct Select;
using ExprPtr = std::unique_ptr<Expr>;

/// One expression node; only the fields of its kind are meaningful.  A node
/// owns its children.  Destruction walks the tree with an explicit stack, so
/// no tree is too deep to drop.
struct Expr {
  enum class Kind : std::uint8_t { Int, Float, Str, Name, Call, Unary, Binary, Index, Subquery, Set };

  Kind kind = Kind::Int;
  std::int64_t int_value = 0;    // Int (TRUE and FALSE too)
  double float_value = 0.0;      // Float
  std::string text;              // Str: the payload; Name, Call: the name as written
  UnaryOp unary_op = UnaryOp::Neg;
  BinOp bin_op;
  std::vector<ExprPtr> operands;  // Call: arguments; Unary: operand; Binary: left, right;
                                  // Index: base, index; Set: elements
  std::unique_ptr<Select> select;  // Subquery
  std::uint32_t height = 1;       // nodes on the longest path down to a leaf, sub-queries included

  Expr() = default;
  Expr(Expr&&) = default;
  Expr& operator=(Expr&&) = default;
  ~Expr();

  static ExprPtr int_lit(std::int64_t v);
  static ExprPtr float_lit(double v);
  static ExprPtr str_lit(std::string s);
  static ExprPtr name(std::string n);
  static ExprPtr call(std::string function, std::vector<ExprPtr> args);
  static ExprPtr unary(UnaryOp op, ExprPtr operand);
  static ExprPtr binary(BinOp op, ExprPtr left, ExprPtr right);
  static ExprPtr index(ExprPtr base, ExprPtr index);
  static ExprPtr subquery(Select select);
  static ExprPtr set(std::vector<ExprPtr> elements);
};

/// One ORDERBY key.
struct OrderKey {
  ExprPtr expr;
  bool desc = false;
};

/// A table a statement names: a directory path, or $N (1-based) of the
/// caller's tables.
struct NamedTable {
  enum class Kind : std::uint8_t { Path, Table };
  Kind kind = Kind::Path;
  std::string path;     // Path
  std::uint64_t n = 0;  // Table: N as written, never 0

  bool operator==(const NamedTable&) const = default;
};

/// One item of a column list: the expression and its AS name.
struct SelectColumn {
  ExprPtr expr;
  std::optional<std::string> name;
};

/// A parsed SELECT statement.  An absent `where_`/`having` is a null pointer.
struct Select {
  bool unique = false;
  std::optional<std::vector<SelectColumn>> columns;  // absent for "*"
  NamedTable table;
  ExprPtr where_;
  std::vector<OrderKey> orderby;
  std::vector<ExprPtr> groupby;
  ExprPtr having;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> into;
};

/// The WHERE, ORDERBY, LIMIT and OFFSET clauses of UPDATE and DELETE.
struct Tail {
  ExprPtr where_;
  std::vector<OrderKey> orderby;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

/// The height of the tallest expression inside `select` (0 when it holds none).
std::uint32_t max_height(const Select& select);

/// Debug forms, as messages show them: `Binary(Add, Name("b"), Int(1))`,
/// `Select { unique: false, columns: None, table: Path("t"), ... }`.
std::string debug_text(const Expr& expr);
std::string debug_text(const Select& select);
std::string debug_text(const NamedTable& ref);
std::string debug_text(BinOp op);
std::string debug_text(UnaryOp op);

}  // namespace qv::taql
