// The check of a cell shape read from a data file, made where a storage
// manager decodes the shape and before anything reports or allocates it: one
// flipped bit in an axis count or an axis length must not let a cell of a
// few bytes claim sixteen axes of a billion elements each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::tabledesc {

/// A stored cell shape that cannot be the column's.
struct CellShapeError {
  enum class Fault : std::uint8_t {
    NotFixedShape,  // the column has a fixed shape and the cell another one
    PastFile,       // an empty cell whose other axes describe more bytes than the file holds
  };
  Fault fault = Fault::NotFixedShape;
  std::string column;
  std::vector<std::uint32_t> stored;  // stored order, as read
  std::vector<std::int64_t> fixed;    // NotFixedShape: the column's fixed shape, stored order
  std::uint64_t file_bytes = 0;       // PastFile

  /// Shapes in C order, as Python shows them:
  ///   NotFixedShape  "column {}: a stored cell has the shape [{}], not the column's fixed shape [{}]"
  ///   PastFile       "column {}: a stored cell has the shape [{}], more elements than its file of {} bytes holds"
  std::string message() const;
};

/// Judges `stored` (axis lengths in stored order, first axis fastest) as the
/// shape of one cell of `column` kept in a file of `file_bytes` bytes, each
/// element taking `element_bits` bits.  A column with a fixed shape of at
/// least one axis takes exactly that shape (a record without axes is no cell
/// of it either).  A shape with an axis 0 holds no elements, so no element
/// check of its reader bounds it: its other axes must together describe no
/// more element bytes than the file holds.
Result<void, CellShapeError> check_stored_shape(const ColumnDesc& column,
                                                std::span<const std::uint32_t> stored,
                                                std::uint64_t element_bits, std::uint64_t file_bytes);

}  // namespace qv::tabledesc
