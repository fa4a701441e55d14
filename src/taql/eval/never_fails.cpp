// Which expressions the row evaluation answers at every row, whatever the
// cells hold.  AND and OR evaluate both sides, so that a side that fails
// fails the statement even where the other side decides; a right side that
// can fail nowhere may then be left out where the left side decides, and
// no statement answers differently (a cell-reducing right side over a
// large array column is most of a condition's reading).
//
// The judgement is by the description alone and errs towards "may fail":
// numbers of scalar columns the raw fill reads, literals, comparisons and
// logic of those, arithmetic that is real (an integer sum may overflow, an
// integer division meet 0), the real maths functions, and the reductions of
// a fixed-shape array column that have an answer for every cell of at
// least one element (a cell never written reads as zeros of the shape).
#include <optional>
#include <string>
#include <string_view>

#include "table/raw_fill.h"
#include "taql/eval/eval.h"
#include "taql/functions/functions.h"
#include "taql/syntax/token.h"
#include "util/ascii.h"

namespace qv::taql {

namespace {

// The kind of scalar a node surely gives.
enum class Sure : std::uint8_t { Bool, Int, Real };

// Deeper trees are judged "may fail" rather than walked.
constexpr std::uint32_t kMostHeight = 64;

std::optional<Sure> scalar_kind(DataType type) {
  switch (type) {
    case DataType::Bool: return Sure::Bool;
    case DataType::Float:
    case DataType::Double: return Sure::Real;
    case DataType::Char:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64: return Sure::Int;
    default: return std::nullopt;
  }
}

// A reduction of one cell of a fixed-shape array column named by `arg`.
std::optional<Sure> cell_reduction(const EvalCtx& ctx, std::string_view upper, const Expr& arg) {
  if (arg.kind != Expr::Kind::Name || equals_ignore_case(arg.text, "rowid")) return std::nullopt;
  const std::optional<std::uint64_t> col = ctx.column_index(arg.text);
  if (!col || !ctx.table().raw_column_supported(*col)) return std::nullopt;
  const ColumnDesc& desc = ctx.table().desc().columns[*col];
  if (!desc.kind.is_array()) return std::nullopt;
  const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
  if (!per_cell || *per_cell == 0) return std::nullopt;
  if (upper == "NELEMENTS" || upper == "COUNT") return Sure::Int;
  const std::optional<Sure> element = scalar_kind(desc.data_type);
  if (!element) return std::nullopt;
  switch (*element) {
    case Sure::Real:
      if (upper == "MIN" || upper == "MAX" || upper == "SUM" || upper == "MEAN") return Sure::Real;
      return std::nullopt;
    case Sure::Int:
      if (upper == "MIN" || upper == "MAX") return Sure::Int;
      if (upper == "MEAN") return Sure::Real;
      return std::nullopt;
    case Sure::Bool:
      if (upper == "ANY" || upper == "ALL") return Sure::Bool;
      if (upper == "NTRUE" || upper == "NFALSE") return Sure::Int;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Sure> sure_kind(const EvalCtx& ctx, const Expr& e) {
  if (e.height > kMostHeight) return std::nullopt;
  switch (e.kind) {
    case Expr::Kind::Int: return Sure::Int;
    case Expr::Kind::Float: return Sure::Real;
    case Expr::Kind::Name: {
      if (equals_ignore_case(e.text, "rowid")) return std::nullopt;
      const std::optional<std::uint64_t> col = ctx.column_index(e.text);
      if (!col || !ctx.table().raw_column_supported(*col)) return std::nullopt;
      const ColumnDesc& desc = ctx.table().desc().columns[*col];
      if (!desc.kind.is_scalar()) return std::nullopt;
      return scalar_kind(desc.data_type);
    }
    case Expr::Kind::Unary: {
      const std::optional<Sure> a = sure_kind(ctx, *e.operands[0]);
      if (!a) return std::nullopt;
      if (e.unary_op == UnaryOp::Not) return Sure::Bool;
      return e.unary_op == UnaryOp::Neg && *a == Sure::Real ? a : std::nullopt;  // -(Int) may overflow
    }
    case Expr::Kind::Binary: {
      const std::optional<Sure> a = sure_kind(ctx, *e.operands[0]);
      if (!a) return std::nullopt;
      const std::optional<Sure> b = sure_kind(ctx, *e.operands[1]);
      if (!b) return std::nullopt;
      switch (e.bin_op.kind) {
        case BinOp::Kind::And:
        case BinOp::Kind::Or:
        case BinOp::Kind::Eq:
        case BinOp::Kind::Ne:
        case BinOp::Kind::Lt:
        case BinOp::Kind::Le:
        case BinOp::Kind::Gt:
        case BinOp::Kind::Ge: return Sure::Bool;
        case BinOp::Kind::Add:
        case BinOp::Kind::Sub:
        case BinOp::Kind::Mul:
        case BinOp::Kind::Div:
        case BinOp::Kind::Mod:
          // Two integers are integer arithmetic, which can fail.
          return *a == Sure::Real || *b == Sure::Real ? std::optional<Sure>(Sure::Real) : std::nullopt;
        default: return std::nullopt;
      }
    }
    case Expr::Kind::Call: {
      if (e.operands.size() != 1) return std::nullopt;
      const std::string upper = ascii_upper(e.text);
      if (std::optional<Sure> r = cell_reduction(ctx, upper, *e.operands[0])) return r;
      if (!is_real_math_function(upper)) return std::nullopt;
      const std::optional<Sure> a = sure_kind(ctx, *e.operands[0]);
      return a && *a != Sure::Bool ? std::optional<Sure>(Sure::Real) : std::nullopt;
    }
    default: return std::nullopt;  // texts, sets, indexing, sub-queries
  }
}

}  // namespace

bool EvalCtx::never_fails(const Expr& expr) const {
  const auto found = never_fails_.find(&expr);
  if (found != never_fails_.end()) return found->second;
  const bool sure = sure_kind(*this, expr).has_value();
  never_fails_.emplace(&expr, sure);
  return sure;
}

}  // namespace qv::taql
