// What the steps of one flush of a StandardStMan data manager hand one
// another through the flush's carry (a std::any the table engine owns and
// never looks inside): the file the grow check opened, kept for the grow.
#pragma once

#include <any>

#include "datafile/datafile.h"
#include "ssm/file.h"

namespace qv::ssm {

struct SsmCarry {
  /// Opened by the grow check, taken by the grow while the file is unchanged.
  datafile::KeptForApply<StandardStManFile> checked;
};

/// The StandardStMan state in a flush's carry, made on first use.
inline SsmCarry& ssm_carry(std::any& kept) {
  if (auto* carry = std::any_cast<SsmCarry>(&kept)) return *carry;
  return kept.emplace<SsmCarry>();
}

}  // namespace qv::ssm
