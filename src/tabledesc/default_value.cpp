// The value of a cell that was never written, from its column description.
#include <variant>

#include "tabledesc/tabledesc.h"

namespace qv::tabledesc {

RecordValue default_cell_value(const ColumnDesc& column) {
  if (column.kind.is_scalar()) return column.kind.default_value;
  if (column.kind.is_scalar_record()) return RecordValue(TableRecord{});
  ArrayValue out;
  std::uint64_t n = 0;
  if (column.shape && !column.shape->empty()) {
    n = 1;
    for (auto axis = column.shape->rbegin(); axis != column.shape->rend(); ++axis) {
      const std::int64_t len = *axis < 1 ? 0 : *axis;
      out.shape.push_back(static_cast<std::uint32_t>(len));
      n *= static_cast<std::uint64_t>(len);
    }
  }
  std::optional<ArrayData> data = ArrayData::empty_of(column.data_type);
  if (!data) {
    out.shape.clear();
    out.data = ArrayData(std::vector<double>{});
    return RecordValue(std::move(out));
  }
  std::visit([&](auto& elems) { elems.resize(static_cast<std::size_t>(n)); }, static_cast<ArrayDataVariant&>(*data));
  out.data = std::move(*data);
  return RecordValue(std::move(out));
}

}  // namespace qv::tabledesc
