// The value of a cell that was never written, from its column description.
#include <algorithm>
#include <variant>

#include "tabledesc/new_column.h"
#include "tabledesc/tabledesc.h"
#include "util/format.h"

namespace qv::tabledesc {

namespace {

// A stored ndim above NumPy's limit is no count of axes any writer meant.
constexpr std::int32_t kMaxAxes = kMaxColumnAxes;

// The bytes one cell may hold at the most, counted in the widest element
// (16 bytes): the same bound the tiled reader puts on a stored cell shape.
constexpr std::uint64_t kMaxCellElements = (std::uint64_t{1} << 40) / 16;

ArrayData elements_of(const ColumnDesc& column) {
  return ArrayData::empty_of(column.data_type).value_or(ArrayData(std::vector<double>{}));
}

}  // namespace

std::size_t unwritten_axes(const ColumnDesc& column) {
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) return fixed->size();
  return column.ndim >= 1 && column.ndim <= kMaxAxes ? static_cast<std::size_t>(column.ndim) : 1;
}

ArrayValue unwritten_array(const ColumnDesc& column) {
  ArrayValue out;
  out.shape.assign(unwritten_axes(column), 0);
  out.data = elements_of(column);
  return out;
}

Result<std::optional<std::uint64_t>, TableDescError> fixed_cell_elements(const ColumnDesc& column) {
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  if (fixed == nullptr) return std::optional<std::uint64_t>();
  std::uint64_t n = 1;
  for (std::int64_t axis : *fixed) {
    const auto len = static_cast<std::uint64_t>(std::max<std::int64_t>(axis, 0));
    if (len > UINT32_MAX || (len != 0 && n > kMaxCellElements / len)) {
      return TableDescError::msg(fmt::format("column {}: a cell of shape [{}] is too large", column.name,
                                             fmt::join(*fixed, ", ")));
    }
    n *= len;
  }
  return std::optional<std::uint64_t>(n);
}

RecordValue default_cell_value(const ColumnDesc& column) {
  if (column.kind.is_scalar()) return column.kind.default_value;
  if (column.kind.is_scalar_record()) return RecordValue(TableRecord{});
  auto elements = fixed_cell_elements(column);
  if (!elements || !*elements || !ArrayData::empty_of(column.data_type)) {
    // No fixed shape, or one too large to hold (the callers that fill cells
    // of it check the size first and report it).
    return RecordValue(unwritten_array(column));
  }
  ArrayValue out;
  for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
    out.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
  }
  out.data = elements_of(column);
  const auto n = static_cast<std::size_t>(**elements);
  std::visit([n](auto& elems) { elems.resize(n); }, static_cast<ArrayDataVariant&>(out.data));
  return RecordValue(std::move(out));
}

}  // namespace qv::tabledesc
