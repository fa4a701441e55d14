// The byte layout of table.journal, the rollback journal of a flush, written
// down once; the writer (Journal) and the reader (read_entries) both use
// these constants.  All integers are little-endian.
//
//   OFFSET   SIZE   FIELD
//        0      4   magic "QVJ1"; zeros once the flush has committed
//        4      4   salt: a number of this flush; bit 31 (kChecksummed) set
//                   when every end mark carries the entry's checksum, bit
//                   30 (kWordChecksum) as well when that checksum is the
//                   word-wise one (EntryHash), not FNV-1a
//        8      …   entries, one after another, the first a listing
//
// One entry:
//   OFFSET   SIZE   FIELD
//        0      1   kind (EntryKind)
//        1      4   name length n
//        5      n   the file's name in the table directory (no '/')
//      5+n      8   position: the offset of the old bytes (OldBytes), the
//                   old length (OldLength), else 0
//     13+n      8   payload length m
//     21+n      m   payload: the directory's names at the start, each ended
//                   by '\n' (Listing); the old bytes (OldBytes); the name of
//                   the hard link that keeps the old file (Kept); else empty
//   21+n+m      4   end mark: kEntryEnd XOR the salt, XOR (with kChecksummed)
//                   the checksum of the entry's bytes before the mark
//
// After the commit (magic and salt zeroed and synced) the file is cut back
// to at most kKeptBytes, all zeros: it keeps no old bytes of the flush, and
// the next flush overwrites the head from the start.
//
// An entry is complete only with its end mark under this flush's salt: a
// torn entry, or a stale one of an earlier flush left past the end (a
// cut-back a crash stopped, or an older writer's journal, which was never
// cut), ends the replay.  The checksum
// tells a torn entry whose last sector reached the disk before a middle
// one (a power cut before the journal's sync writes sectors in any order);
// this writer always sets kChecksummed and kWordChecksum; a journal with
// kChecksummed alone (an older writer's) is checked by FNV-1a, and one
// without it by its end marks alone.  A rollback
// undoes the entries from the last to the first, so that the oldest copy of
// a range is the one left in place.
#pragma once

#include <array>
#include <span>
#include <cstdint>

namespace qv::journal {

inline constexpr const char* kJournalName = "table.journal";
/// A file replaced during a flush is kept, until its commit, under the
/// journal's name, this suffix and a number ("table.journal.keep0").
inline constexpr const char* kKeepSuffix = ".keep";
inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'V', 'J', '1'};
inline constexpr std::uint64_t kMagicAt = 0;
inline constexpr std::uint64_t kSaltAt = 4;
inline constexpr std::uint64_t kEntriesAt = 8;
/// Bytes cleared at the commit point: the magic and the salt.
inline constexpr std::uint64_t kClearedBytes = 8;
/// The most a committed journal keeps of its length (zeros): enough for the
/// entries of a small flush, which then overwrite it without changing the
/// file's length or blocks.
inline constexpr std::uint64_t kKeptBytes = std::uint64_t{256} << 10;
inline constexpr std::uint32_t kEntryEnd = 0x4A4E4C21;
inline constexpr std::uint32_t kChecksummed = 0x80000000;

inline constexpr std::uint32_t kWordChecksum = 0x40000000;

/// FNV-1a over `bytes`, continued from `hash` (start: kChecksumStart).
inline constexpr std::uint32_t kChecksumStart = 2166136261u;
template <class Bytes>
constexpr std::uint32_t checksum(const Bytes& bytes, std::uint32_t hash = kChecksumStart) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

/// The checksum of one entry, fed its bytes in pieces of any size: FNV-1a
/// (a byte at a time, for journals of older writers), or, with `words`,
/// eight bytes at a time (little-endian words; the last short word padded
/// with zeros, the length folded in), so that the old bytes of a large
/// overwrite cost a small part of their copy.
class EntryHash {
 public:
  explicit EntryHash(bool words) : words_(words) {}
  void add(std::span<const std::uint8_t> bytes) {
    if (!words_) {
      fnv_ = checksum(bytes, fnv_);
      return;
    }
    std::size_t at = 0;
    while (tail_count_ != 0 && at < bytes.size()) take_byte(bytes[at++]);
    const std::size_t whole = (bytes.size() - at) / 8 * 8;
    for (const std::size_t end = at + whole; at < end; at += 8) state_ = step(state_, load(bytes.data() + at));
    length_ += whole;
    while (at < bytes.size()) take_byte(bytes[at++]);
  }
  std::uint32_t value() const {
    if (!words_) return fnv_;
    std::uint64_t state = state_;
    if (tail_count_ > 0) state = step(state, tail_);
    state = step(state, length_);
    return static_cast<std::uint32_t>(state ^ (state >> 32));
  }

 private:
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  static constexpr std::uint64_t step(std::uint64_t state, std::uint64_t word) {
    state = (state ^ word) * kMultiplier;
    return state ^ (state >> 29);
  }
  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | p[k];
    return w;
  }
  void take_byte(std::uint8_t b) {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_count_);
    ++length_;
    if (++tail_count_ == 8) {
      state_ = step(state_, tail_);
      tail_ = 0;
      tail_count_ = 0;
    }
  }
  bool words_;
  std::uint32_t fnv_ = kChecksumStart;
  std::uint64_t state_ = kMultiplier;
  std::uint64_t tail_ = 0;
  unsigned tail_count_ = 0;
  std::uint64_t length_ = 0;
};

/// Bytes of an entry besides its name and payload.
inline constexpr std::uint64_t kEntryFixedBytes = 1 + 4 + 8 + 8 + 4;

enum class EntryKind : std::uint8_t {
  Listing = 1,    // the names in the directory when the flush began
  OldLength = 2,  // a file's length when the flush began: a rollback cuts it back
  OldBytes = 3,   // bytes of a file as they were before an overwrite
  Kept = 4,       // a file replaced by rename, kept under a hard link
};

/// A disk writes whole sectors of this size or leaves them as they were: a
/// write inside one sector cannot be torn by a power cut.
inline constexpr std::uint64_t kSectorBytes = 512;

}  // namespace qv::journal
