// The states a power cut may leave on disk, built from a record of the file
// operations a program made (datafile::OpRecorder), for the crash-state
// tests.
//
// The model of a disk: a file's writes and length changes are on disk once
// the file is synced; before that, any subset of them may be, a sector
// (512 bytes) at a time.  A change of a directory's names (creation,
// rename, link, removal) is on disk once the directory is synced; before
// that, any subset of them may be (which includes every in-order prefix, what
// a journaling file system leaves).  So every point between two operations
// gives a set of states: everything synced, plus a choice of what was not.
//
// replay() walks the record from the directory as it was, builds states at
// each point (nothing pending and everything pending; every in-order prefix
// of the pending directory changes, with none, all or a sample of the
// pending data; then random subsets, or all of them where the units are
// few), writes each out and hands it to the caller's check.  The time is
// bounded: each point has its share of the budget, so that the last points
// (a commit and what follows it) are reached however slow the machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/op_recorder.h"
#include "temp_dir.h"

namespace qv::testing::crash {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using datafile::FileOp;
using datafile::FileOpKind;

inline constexpr std::uint64_t kSector = 512;

struct Recorder final : datafile::OpRecorder {
  std::vector<FileOp> ops;
  void record(const FileOp& op) override { ops.push_back(op); }
};

// A change of a file's bytes that is not on disk until the file is synced.
struct PendingData {
  bool set_length = false;
  std::uint64_t offset = 0;  // of a write
  std::uint64_t length = 0;  // the new length
  Bytes bytes;
};

struct Disk {
  std::map<std::uint64_t, Bytes> durable;                     // by inode
  std::map<std::uint64_t, std::vector<PendingData>> pending;  // by inode
  std::map<std::string, std::uint64_t> names;                 // durable directory
  std::vector<FileOp> dir_pending;                            // directory changes not synced
  std::map<std::string, std::uint64_t> live;                  // the directory as the program sees it
};

inline void apply_data(Bytes& file, const PendingData& p) {
  if (p.set_length) {
    file.resize(static_cast<std::size_t>(p.length), 0);
    return;
  }
  const std::uint64_t end = p.offset + p.bytes.size();
  if (file.size() < end) file.resize(static_cast<std::size_t>(end), 0);
  std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(p.offset));
}

inline void apply_dir(std::map<std::string, std::uint64_t>& names, const FileOp& op) {
  const std::string from = op.path.filename().string();
  const std::string to = op.to.filename().string();
  switch (op.kind) {
    case FileOpKind::Create:
      names[from] = op.file;
      break;
    case FileOpKind::Rename:
      if (auto it = names.find(from); it != names.end()) {
        const std::uint64_t ino = it->second;
        names.erase(it);
        names[to] = ino;
      }
      break;
    case FileOpKind::Link:
      if (auto it = names.find(from); it != names.end()) names[to] = it->second;
      break;
    case FileOpKind::Remove:
      names.erase(from);
      break;
    default:
      break;
  }
}

inline void step(Disk& disk, const FileOp& op) {
  switch (op.kind) {
    case FileOpKind::Write:
      disk.pending[op.file].push_back({false, op.offset, 0, op.bytes});
      break;
    case FileOpKind::SetLength:
      disk.pending[op.file].push_back({true, 0, op.length, {}});
      break;
    case FileOpKind::Sync: {
      Bytes& file = disk.durable[op.file];
      for (const PendingData& p : disk.pending[op.file]) apply_data(file, p);
      disk.pending.erase(op.file);
      break;
    }
    case FileOpKind::SyncDir:
      for (const FileOp& d : disk.dir_pending) apply_dir(disk.names, d);
      disk.dir_pending.clear();
      break;
    case FileOpKind::Create:
      disk.durable.emplace(op.file, Bytes());
      [[fallthrough]];
    case FileOpKind::Rename:
    case FileOpKind::Link:
    case FileOpKind::Remove:
      apply_dir(disk.live, op);
      disk.dir_pending.push_back(op);
      break;
  }
}

// One choice a power cut makes: a sector of a pending write, a pending
// length change, or a pending directory change, each done or not.
struct Unit {
  std::uint64_t ino = 0;
  std::size_t pending = 0;  // index into disk.pending[ino], or into dir_pending
  bool dir = false;
  std::uint64_t from = 0, to = 0;  // the sector's bytes within the write
};

// The data units first, then the directory changes in their order.
inline std::vector<Unit> units_of(const Disk& disk) {
  std::vector<Unit> units;
  for (const auto& [ino, list] : disk.pending) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const PendingData& p = list[k];
      if (p.set_length) {
        units.push_back({ino, k, false, 0, 0});
        continue;
      }
      for (std::uint64_t at = p.offset; at < p.offset + p.bytes.size();) {
        const std::uint64_t end = std::min<std::uint64_t>((at / kSector + 1) * kSector, p.offset + p.bytes.size());
        units.push_back({ino, k, false, at - p.offset, end - p.offset});
        at = end;
      }
    }
  }
  for (std::size_t k = 0; k < disk.dir_pending.size(); ++k) units.push_back({0, k, true, 0, 0});
  return units;
}

// The files of the directory in the state where the units marked in `done`
// reached the disk.
inline std::map<std::string, Bytes> state_of(const Disk& disk, const std::vector<Unit>& units,
                                             const std::vector<bool>& done) {
  std::map<std::string, std::uint64_t> names = disk.names;
  std::map<std::uint64_t, Bytes> files = disk.durable;
  std::map<std::uint64_t, std::vector<PendingData>> chosen;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!done[u] || units[u].dir) continue;
    const PendingData& p = disk.pending.at(units[u].ino)[units[u].pending];
    PendingData piece = p;
    if (!p.set_length) {
      piece.offset = p.offset + units[u].from;
      piece.bytes.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(units[u].from),
                         p.bytes.begin() + static_cast<std::ptrdiff_t>(units[u].to));
    }
    chosen[units[u].ino].push_back(std::move(piece));
  }
  for (const auto& [ino, list] : chosen) {
    for (const PendingData& p : list) apply_data(files[ino], p);
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (done[u] && units[u].dir) apply_dir(names, disk.dir_pending[units[u].pending]);
  }
  std::map<std::string, Bytes> out;
  for (const auto& [name, ino] : names) out[name] = files[ino];
  return out;
}

inline void write_state(const fs::path& dir, const std::map<std::string, Bytes>& files) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// The regular files of a directory: name -> (inode, bytes).
using Files = std::map<std::string, std::pair<std::uint64_t, Bytes>>;

inline Files directory_files(const fs::path& dir) {
  Files out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto ino = datafile::file_stamp(entry.path())->ino;
    out[entry.path().filename().string()] = {ino, file_bytes(entry.path())};
  }
  return out;
}

// The choices of what reached the disk at one point.  The first two are
// nothing and everything; then each in-order prefix of the directory
// changes with none, all and a sample of the data; then every subset where
// the units are few, else `samples` random ones.
inline std::vector<std::vector<bool>> choices_at(const std::vector<Unit>& units, std::mt19937_64& rng,
                                                 std::size_t samples) {
  constexpr std::size_t kExhaustiveUnits = 6;  // up to 2^6 states at a point: all of them
  std::vector<std::vector<bool>> choices;
  choices.emplace_back(units.size(), false);
  if (units.empty()) return choices;
  choices.emplace_back(units.size(), true);
  const std::size_t first_dir = static_cast<std::size_t>(
      std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.dir; }) - units.begin());
  if (units.size() <= kExhaustiveUnits) {
    for (std::uint64_t mask = 1; mask + 1 < (1ull << units.size()); ++mask) {
      std::vector<bool> done(units.size());
      for (std::size_t u = 0; u < units.size(); ++u) done[u] = ((mask >> u) & 1) != 0;
      choices.push_back(std::move(done));
    }
    return choices;
  }
  if (first_dir < units.size()) {
    for (std::size_t prefix = 0; prefix <= units.size() - first_dir; ++prefix) {
      for (int data = 0; data < 3; ++data) {
        std::vector<bool> done(units.size());
        for (std::size_t u = 0; u < first_dir; ++u) done[u] = data == 1 || (data == 2 && (rng() & 1) != 0);
        for (std::size_t u = first_dir; u < first_dir + prefix; ++u) done[u] = true;
        choices.push_back(std::move(done));
      }
    }
  }
  for (std::size_t k = 0; k < samples; ++k) {
    std::vector<bool> done(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) done[u] = (rng() & 1) != 0;
    choices.push_back(std::move(done));
  }
  return choices;
}

struct Outcome {
  std::size_t states = 0;
  std::size_t points = 0;
  std::vector<std::string> failures;  // the first few
};

// What the caller checks of a state written at `dir`, the state built at
// `point` (the number of operations done): nothing when it is right, else
// why not.
using StateCheck = std::function<std::optional<std::string>(std::size_t point, const fs::path& dir)>;

// Replays `ops` from the directory `before` held and checks the states at
// every point.  Of a run of writes, every fourth point is checked (the
// states before a write are also states after it, that write not done).
inline Outcome replay(const Files& before, const std::vector<FileOp>& ops, const StateCheck& check,
                      const fs::path& scratch, std::chrono::milliseconds budget, std::size_t max_states = 1200) {
  Disk disk;
  for (const auto& [name, file] : before) {
    disk.names[name] = file.first;
    disk.live[name] = file.first;
    disk.durable[file.first] = file.second;
  }
  Outcome outcome;
  std::mt19937_64 rng(45);
  std::vector<std::size_t> points;
  for (std::size_t point = 0; point <= ops.size(); ++point) {
    if (point > 0 && point < ops.size() && ops[point].kind == ops[point - 1].kind &&
        ops[point].kind == FileOpKind::Write && point % 4 != 0) {
      continue;
    }
    points.push_back(point);
  }
  const std::size_t per_point = std::max<std::size_t>(4, max_states / points.size());
  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;  // into points
  for (std::size_t point = 0; point <= ops.size(); ++point) {
    if (point > 0) step(disk, ops[point - 1]);
    if (next == points.size() || points[next] != point) continue;
    ++next;
    const auto share_end =
        start + budget * static_cast<std::int64_t>(next) / static_cast<std::int64_t>(points.size());
    ++outcome.points;
    const std::vector<Unit> units = units_of(disk);
    const std::vector<std::vector<bool>> choices = choices_at(units, rng, per_point);
    for (std::size_t c = 0; c < choices.size(); ++c) {
      // The point's share of the budget spent: its first two states are
      // checked all the same.
      if (c >= 2 && std::chrono::steady_clock::now() > share_end) break;
      write_state(scratch, state_of(disk, units, choices[c]));
      ++outcome.states;
      std::optional<std::string> failed = check(point, scratch);
      if (!failed || outcome.failures.size() >= 5) continue;
      const std::string what = point < ops.size() ? std::to_string(static_cast<int>(ops[point].kind)) : "end";
      outcome.failures.push_back("before operation " + std::to_string(point) + " of " + std::to_string(ops.size()) +
                                 " (kind " + what + "), " + std::to_string(units.size()) +
                                 " pending units: " + *failed);
    }
  }
  return outcome;
}

}  // namespace qv::testing::crash
