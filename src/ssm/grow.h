// Growing a StandardStMan data manager by appended rows: every new row gets
// each column's default cell, first in the free rows of the last bucket and
// then in new buckets after the existing ones; indirect arrays are appended
// to table.f<N>i (but for the rows whose written cell the patch of the same
// flush puts there); a new index and header follow.
//
// Nothing the old header reaches is overwritten before the switch: new data
// and index buckets go where the old header points at nothing, the rows
// added to the last bucket lie past its old last row, and the header, which
// switches the file over, is written last.  The old index buckets are
// recycled by the next growth of a file that keeps no string buckets and no
// free list (where every bucket that is neither data nor index is unused).
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "journal/flush_writer.h"
#include "ssm/standard_stman.h"
#include "ssm/array_file.h"
#include "ssm/file.h"
#include "tabledesc/cell_edits.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv::ssm {

/// The cell a new row receives in one column.
struct SsmDefault {
  struct BoolBit {  // scalar Bool: one bit
    bool value = false;
  };
  struct Bytes {  // another scalar: its encoded default
    std::vector<std::uint8_t> bytes;
  };
  struct ZeroBytes {  // a non-Bool Direct array: this many zero bytes
    std::uint64_t count = 0;
  };
  struct IndirectArray {  // fixed-shape indirect array: one array-file record per row
    std::vector<std::uint8_t> record;
  };
  struct NullArray {};  // indirect array without a fixed shape: reference 0
  struct BoolBits {     // Direct Bool array: this many cleared bits
    std::uint64_t count = 0;
  };
  std::variant<BoolBit, Bytes, IndirectArray, NullArray, BoolBits, ZeroBytes> form;

  /// Bits one cell takes in a bucket.
  std::uint64_t bits() const;
};

/// The buckets that hold the file's index, in chain order: none without index
/// buckets, the first alone when the index lies inside one bucket, else the
/// chain followed from the first (at most the header's count, stopping at a
/// bucket outside the file or a negative next word).
std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file);

/// Writes the default cell of `row` (row within the bucket) of the column
/// whose area starts at `offset` into `bucket`.  An IndirectArray record is
/// appended to `array_file` and its reference stored.  Errors: "an array
/// column without an array file", "default cell of row {} reaches past a
/// bucket of {} bytes", and those of ArrayFile::push.
Result<void, SsmError> put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t offset,
                                          std::uint64_t row, const SsmDefault& value,
                                          ArrayFile* array_file, bool big_endian);

/// Grows <dir>/table.f<seq> (blob `blob`, columns `columns` in the manager's
/// order) from `old_rows` to `new_rows` rows.  True: can be grown
/// (`check_only`) or was grown.  False: refused (the file does not open; not
/// exactly one index; a header version other than 2 or 3; a column index map
/// other than all 0; an index that does not end at `old_rows`; a column
/// without a default cell this code can write, or whose cells do not fit a
/// bucket); nothing is written then.  Error texts: "{path}: {system text}",
/// "{path}: header too long", and those of put_ssm_default and ArrayFile;
/// after an error the old header still describes the old rows.  Changes the
/// last bucket and the header as one step of `writer` (and
/// ArrayFile::finish the array file as one before it).  `kept`
/// is the flush's carry of this manager: the check keeps there the file it
/// opened for the grow after it.  `written` (empty, or one per column) are
/// the cells the patch of the same flush writes after the grow: a new row
/// of a fixed-shape indirect array column whose cell is written gets no
/// default record (its reference stays 0 until the patch appends the
/// written record), so that the array file is not written twice.
Result<bool, SsmError> ssm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, const ssm::StandardStMan& blob,
                                   std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                                   std::uint64_t new_rows, bool check_only, std::any& kept,
                                   journal::FlushWriter& writer, std::span<const ColumnEdits> written = {});

/// ssm_grow outside a flush, with a carry and an unjournaled writer of its
/// own: a check keeps nothing and the grow opens the file itself.
inline Result<bool, SsmError> ssm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                       bool big_endian, const ssm::StandardStMan& blob,
                                       std::span<const ColumnDesc> columns, std::uint64_t old_rows,
                                       std::uint64_t new_rows, bool check_only) {
  std::any kept;
  journal::FlushWriter writer(dir, /*journaled=*/false);
  return ssm_grow(dir, seq, big_endian, blob, columns, old_rows, new_rows, check_only, kept, writer);
}

}  // namespace qv::ssm
