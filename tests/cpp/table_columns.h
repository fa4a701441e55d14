// Column descriptions for the table-engine tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabledesc/tabledesc.h"

namespace qv::testing_columns {

// The default value travels inside the kind. A scalar has ndim 0, and shape and option keep
// whatever ColumnDesc starts with.
inline ColumnDesc scalar_column(std::string name, DataType type, RecordValue def,
                                std::string dm = "StandardStMan", std::string group = "") {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_manager_type = std::move(dm);
  c.data_manager_group = std::move(group);
  c.data_type = type;
  c.ndim = 0;
  c.kind = ColumnKind::scalar(std::move(def));
  return c;
}

// Always uses StandardStMan. The shape decides between a fixed and a free column: {4, 2} gives
// ndim 2, while nullopt gives ndim -1 and leaves the shape unset.
inline ColumnDesc array_column(std::string name, DataType elem, std::optional<std::vector<std::int64_t>> shape,
                               std::int32_t option = 0) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_manager_type = "StandardStMan";
  c.data_type = elem;
  c.option = option;
  // Has to come before the move below, which would leave only a moved-from vector to count.
  c.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
  c.shape = std::move(shape);
  c.kind = ColumnKind::array();
  return c;
}

// A record column has no default value to pass on, and its ndim is -1 like that of an array
// without a shape.
inline ColumnDesc record_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_manager_type = "StandardStMan";
  c.data_type = DataType::Record;
  c.ndim = -1;
  c.kind = ColumnKind::scalar_record();
  return c;
}

}  // namespace qv::testing_columns
