// The table.lock file: request list, synchronisation record and the byte
// ranges of its record locks.  All integers big-endian.
//
//   OFFSET     SIZE   FIELD
//        0        4   request count n: waiting processes listed (0 to 32)
//   4 + 8i        4   process id of the i-th waiting process (i < n)
//   8 + 8i        4   0 (carried along unchanged when the list is rewritten)
//      260        4   L: length of the sync blob; used only when 1 <= L <= 67108864
//      264        L   sync blob, an AipsIO stream (big-endian):
//                       magic 0xBEBEBEBE, u32 object length, String "sync",
//                       u32 version (1: u32 row count; 2: u64 row count),
//                       i32 column count, u32 modify counter,
//                       [column count >= 0:] u32 table change counter, and a
//                       "Block" object version 1: u32 count m, m u32 counters.
//
// A writer overwrites the blob in place and never shortens the file, so bytes
// of a longer earlier blob may follow a shorter one; readers ignore them.
//
// Record-lock regions (fcntl, from the start of the file; they need not lie
// inside the file):
//
//   REGION            START     LENGTH   USE
//   main lock             0          1   the table lock: shared = read, exclusive = write
//   in-use lock           1     2 or 1   shared while attached (2 for permanent modes)
//   write-lock probe  1048576        1   taken and released at attach: do write locks work?
//   writer queue      1048577        1   shared while a writer waits for the main lock; a
//                                         new read lock is not taken while another
//                                         process holds it (for a bounded time)
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::lockfile {

inline constexpr std::string_view kLockFileName = "table.lock";

inline constexpr std::uint64_t kRequestCountAt = 0;
inline constexpr std::uint64_t kRequestEntriesAt = 4;
inline constexpr std::uint64_t kRequestEntrySize = 8;
inline constexpr std::uint32_t kMaxRequests = 32;
inline constexpr std::uint64_t kRequestListSize = 260;  // count word + 32 entries

inline constexpr std::uint64_t kSyncLengthAt = 260;
inline constexpr std::uint64_t kSyncBlobAt = 264;
inline constexpr std::uint32_t kMaxSyncLength = 67108864;  // 0x4000000

inline constexpr std::string_view kSyncType = "sync";
inline constexpr std::uint32_t kSyncVersionU32Rows = 1;
inline constexpr std::uint32_t kSyncVersionU64Rows = 2;

inline constexpr std::uint64_t kMainLockStart = 0;
inline constexpr std::uint64_t kMainLockLen = 1;
inline constexpr std::uint64_t kInUseLockStart = 1;
inline constexpr std::uint64_t kInUseLockLen = 1;
inline constexpr std::uint64_t kInUseLockLenPermanent = 2;
inline constexpr std::uint64_t kProbeLockStart = 1048576;  // 0x100000
inline constexpr std::uint64_t kProbeLockLen = 1;
inline constexpr std::uint64_t kWriterQueueStart = 1048577;  // 0x100001
inline constexpr std::uint64_t kWriterQueueLen = 1;
// How long a new read lock at most gives way to a queued writer: long
// enough for the readers holding the lock to let it go, short enough that a
// writer stuck behind a reader that keeps its lock does not stop all reading.
inline constexpr std::uint32_t kWriterPrecedenceMs = 2000;

}  // namespace qv::lockfile
