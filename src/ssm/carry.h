// What the steps of one flush of a StandardStMan data manager hand one
// another through the flush's carry (a std::any the table engine owns and
// never looks inside): the file the grow check opened, kept for the grow,
// and the stamp of the file the grow wrote, by which the patch after it
// takes the grown index without reading it back.
#pragma once

#include <any>
#include <optional>
#include <vector>

#include "datafile/datafile.h"
#include "ssm/file.h"
#include "util/carried.h"

namespace qv::ssm {

struct SsmCarry {
  /// Opened by the grow check, taken by the grow while the file is unchanged.
  datafile::KeptForApply<StandardStManFile> checked;
  /// The data file's stamp just after the grow wrote its index (see
  /// remember_index); the flush holds the write lock for as long as it has
  /// the carry.
  std::optional<datafile::FileStamp> trusted;
  /// Per column (or none), whether the grow placed its written texts
  /// (grow_texts.h), which the patch then leaves alone.
  std::vector<std::uint8_t> texts_placed;
};

/// The StandardStMan state in a flush's carry, made on first use.
inline SsmCarry& ssm_carry(std::any& kept) { return carried<SsmCarry>(kept); }

}  // namespace qv::ssm
