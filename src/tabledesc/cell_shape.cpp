// The check of a cell shape read from a data file (see cell_shape.h).
#include "tabledesc/cell_shape.h"

#include <algorithm>

#include "util/checked.h"
#include "util/format.h"

namespace qv::tabledesc {

namespace {

template <class T>
std::string c_order_text(const std::vector<T>& stored_order) {
  return fmt::format("{}", fmt::join(stored_order.rbegin(), stored_order.rend(), ", "));
}

}  // namespace

std::string CellShapeError::message() const {
  switch (fault) {
    case Fault::NotFixedShape:
      return fmt::format("column {}: a stored cell has the shape [{}], not the column's fixed shape [{}]",
                         column, c_order_text(stored), c_order_text(fixed));
    case Fault::PastFile:
      return fmt::format("column {}: a stored cell has the shape [{}], more elements than its file of {} bytes holds",
                         column, c_order_text(stored), file_bytes);
  }
  return column;  // unreachable: every fault is listed
}

Result<void, CellShapeError> check_stored_shape(const ColumnDesc& column,
                                                std::span<const std::uint32_t> stored,
                                                std::uint64_t element_bits, std::uint64_t file_bytes) {
  const auto refuse = [&](CellShapeError::Fault fault) {
    CellShapeError e{fault, column.name, std::vector<std::uint32_t>(stored.begin(), stored.end()), {}, file_bytes};
    if (fault == CellShapeError::Fault::NotFixedShape) e.fixed = *column.shape;
    return e;
  };
  if (column.shape && !column.shape->empty()) {
    const std::vector<std::int64_t>& fixed = *column.shape;
    bool same = fixed.size() == stored.size();
    for (std::size_t axis = 0; same && axis < stored.size(); ++axis) same = fixed[axis] == std::int64_t{stored[axis]};
    if (!same) return refuse(CellShapeError::Fault::NotFixedShape);
  }
  // A shape of elements is held to the file by its reader, which finds its
  // element bytes there.  A shape with an axis 0 has no elements to look
  // for, so its other axes are held to the file here: the bits they call
  // for, saturating (past the file either way).
  if (std::find(stored.begin(), stored.end(), 0u) == stored.end()) return {};
  std::optional<std::uint64_t> bits = element_bits;
  for (std::uint32_t len : stored) {
    if (len != 0 && bits) bits = checked_mul(*bits, len);
  }
  if (!bits || *bits / 8 > file_bytes) return refuse(CellShapeError::Fault::PastFile);
  return {};
}

}  // namespace qv::tabledesc
