// Where the writes of a file that a caller does not own go: straight to the
// file, or through the writer of a flush (journal/flush_writer.h), which
// journals what they overwrite and may hold them back.  Passed explicitly
// to the layers below the journal that write table files during a flush
// (the synchronisation record of table.lock).
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include "util/result.h"

namespace qv::datafile {

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  /// Writes `bytes` at `offset` of the open file `fd`; the write may be
  /// held back until done() for the file or the end of the caller's step.
  virtual Result<void, std::error_code> write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  /// Syncs `fd`, after what was written to it.
  virtual Result<void, std::error_code> sync(int fd) = 0;
  /// Does what is held back for `fd`: before the caller closes it.
  virtual Result<void, std::error_code> done(int fd) = 0;
};

/// The writer that writes at once.
FileWriter& direct_writer();

}  // namespace qv::datafile
