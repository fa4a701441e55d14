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
// replay_tree() does the same for a tree of directories under a root (the
// parent of a table's directory), for what makes, exchanges and removes
// directories (see "trees" below).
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/dirs.h"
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
    case FileOpKind::MakeDir:  // of a tree (replay_tree); none in one directory
    case FileOpKind::RemoveDir:
    case FileOpKind::Exchange:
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

// The data units of the pending writes and length changes.
inline void data_units(const std::map<std::uint64_t, std::vector<PendingData>>& pending, std::vector<Unit>& units) {
  for (const auto& [ino, list] : pending) {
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
}

// The data units first, then the directory changes in their order.
inline std::vector<Unit> units_of(const Disk& disk) {
  std::vector<Unit> units;
  data_units(disk.pending, units);
  for (std::size_t k = 0; k < disk.dir_pending.size(); ++k) units.push_back({0, k, true, 0, 0});
  return units;
}

// The bytes of the files, by inode, where the data units marked in `done`
// reached the disk.
inline std::map<std::uint64_t, Bytes> files_of(const std::map<std::uint64_t, Bytes>& durable,
                                               const std::map<std::uint64_t, std::vector<PendingData>>& pending,
                                               const std::vector<Unit>& units, const std::vector<bool>& done) {
  std::map<std::uint64_t, Bytes> files = durable;
  std::map<std::uint64_t, std::vector<PendingData>> chosen;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!done[u] || units[u].dir) continue;
    const PendingData& p = pending.at(units[u].ino)[units[u].pending];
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
  return files;
}

// The files of the directory in the state where the units marked in `done`
// reached the disk.
inline std::map<std::string, Bytes> state_of(const Disk& disk, const std::vector<Unit>& units,
                                             const std::vector<bool>& done) {
  std::map<std::string, std::uint64_t> names = disk.names;
  std::map<std::uint64_t, Bytes> files = files_of(disk.durable, disk.pending, units, done);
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
// nothing and everything; then every subset where the units are few, else
// each in-order prefix of the directory changes short of all of them with
// all, a sample and none of the data, and `samples` random subsets.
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
  // The data all or partly done first: a name change lost under writes
  // that stand is the state most likely to mix two tables, and a point
  // whose share of the budget runs out checks its first choices only.
  if (first_dir < units.size()) {
    for (int data : {1, 2, 0}) {
      for (std::size_t prefix = 0; prefix < units.size() - first_dir; ++prefix) {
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

// Walks `ops` on a model of a disk (`model`: step(op), units(), write(scratch,
// units, done)) and checks the states at every point.  Of a run of writes,
// every fourth point is checked (the states before a write are also states
// after it, that write not done).
template <typename Model>
Outcome replay_model(Model& model, const std::vector<FileOp>& ops, const StateCheck& check,
                     const fs::path& scratch, std::chrono::milliseconds budget, std::size_t max_states) {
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
    if (point > 0) model.step(ops[point - 1]);
    if (next == points.size() || points[next] != point) continue;
    ++next;
    const auto share_end =
        start + budget * static_cast<std::int64_t>(next) / static_cast<std::int64_t>(points.size());
    ++outcome.points;
    const std::vector<Unit> units = model.units();
    const std::vector<std::vector<bool>> choices = choices_at(units, rng, per_point);
    for (std::size_t c = 0; c < choices.size(); ++c) {
      // The point's share of the budget spent: its first two states are
      // checked all the same.
      if (c >= 2 && std::chrono::steady_clock::now() > share_end) break;
      model.write(scratch, units, choices[c]);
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

// Replays `ops` from the directory `before` held and checks the states at
// every point.
inline Outcome replay(const Files& before, const std::vector<FileOp>& ops, const StateCheck& check,
                      const fs::path& scratch, std::chrono::milliseconds budget, std::size_t max_states = 1200) {
  struct OneDirectory {
    Disk disk;
    void step(const FileOp& op) { crash::step(disk, op); }
    std::vector<Unit> units() const { return units_of(disk); }
    void write(const fs::path& dir, const std::vector<Unit>& units, const std::vector<bool>& done) const {
      write_state(dir, state_of(disk, units, done));
    }
  } model;
  for (const auto& [name, file] : before) {
    model.disk.names[name] = file.first;
    model.disk.live[name] = file.first;
    model.disk.durable[file.first] = file.second;
  }
  return replay_model(model, ops, check, scratch, budget, max_states);
}

// ------------------------------------------------------------------ trees
//
// The same model for a tree of directories under a root (the parent of a
// table's directory), for what makes, exchanges and removes directories.
// Every directory's names are on disk once that directory is synced; before
// that, any subset of its pending changes may be.  A directory made is a
// change of its parent's names, so its own names, synced, are out of reach
// until its parent is synced too.  A rename or an exchange is a change of
// the directory of its target name, on disk once that one is synced (for a
// rename across directories, the removal of the source name with it).

// A tree as found on disk: its directories and regular files by path
// relative to the root ("" the root itself), with their inodes.
struct Tree {
  std::uint64_t root = 0;
  std::map<std::string, std::uint64_t> dirs;
  Files files;
};

inline std::uint64_t inode_of(const fs::path& path) { return datafile::path_status(path)->ino; }

inline Tree tree_files(const fs::path& root) {
  Tree tree;
  tree.root = inode_of(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      tree.dirs[rel] = inode_of(entry.path());
    } else if (entry.is_regular_file()) {
      tree.files[rel] = {inode_of(entry.path()), file_bytes(entry.path())};
    }
  }
  return tree;
}

// One change of a directory's names, its paths resolved to the directories
// (by inode) and the inode it names, as the program saw them.
struct NameChange {
  FileOpKind kind;
  std::uint64_t dir = 0;
  std::string name;
  std::uint64_t to_dir = 0;  // Rename, Link, Exchange
  std::string to_name;
  std::uint64_t ino = 0;     // Create, MakeDir; Exchange: what `name` named
  std::uint64_t to_ino = 0;  // Exchange: what `to_name` named (0: nothing)
  // The directory whose sync makes it durable.
  std::uint64_t home() const {
    return kind == FileOpKind::Rename || kind == FileOpKind::Link || kind == FileOpKind::Exchange ? to_dir : dir;
  }
};

using Names = std::map<std::uint64_t, std::map<std::string, std::uint64_t>>;  // directory -> name -> inode

// The same rules as apply_dir: a rename or link of a name not there (its
// creation not on disk) does nothing.  An exchange links each name to what
// the other named when it was made, as the file system records it.
inline void apply_names(Names& names, const NameChange& c) {
  switch (c.kind) {
    case FileOpKind::Create:
    case FileOpKind::MakeDir:
      names[c.dir][c.name] = c.ino;
      break;
    case FileOpKind::Rename:
    case FileOpKind::Link: {
      auto& from = names[c.dir];
      const auto it = from.find(c.name);
      if (it == from.end()) break;
      const std::uint64_t ino = it->second;
      if (c.kind == FileOpKind::Rename) from.erase(it);
      names[c.to_dir][c.to_name] = ino;
      break;
    }
    case FileOpKind::Exchange: {
      const auto link = [&](std::uint64_t dir, const std::string& name, std::uint64_t ino) {
        if (ino == 0) {
          names[dir].erase(name);
        } else {
          names[dir][name] = ino;
        }
      };
      link(c.dir, c.name, c.to_ino);
      link(c.to_dir, c.to_name, c.ino);
      break;
    }
    case FileOpKind::Remove:
    case FileOpKind::RemoveDir:
      names[c.dir].erase(c.name);
      break;
    default:
      break;
  }
}

struct TreeDisk {
  fs::path root_path;
  std::uint64_t root = 0;
  std::map<std::uint64_t, Bytes> durable;                     // files by inode
  std::map<std::uint64_t, std::vector<PendingData>> pending;  // by inode
  Names names;                                                // durable
  Names live;                                                 // as the program sees them
  std::set<std::uint64_t> dir_inodes;                         // the inodes that are directories
  std::vector<NameChange> dir_pending;                        // name changes not synced

  // The directory (inode) and name `path` has in the live tree; nothing
  // outside the root or under a missing directory.
  std::optional<std::pair<std::uint64_t, std::string>> locate(const fs::path& path) const {
    const fs::path rel = path.lexically_relative(root_path);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::uint64_t dir = root;
    std::vector<std::string> parts;
    for (const fs::path& part : rel) parts.push_back(part.string());
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto d = live.find(dir);
      if (d == live.end()) return std::nullopt;
      const auto it = d->second.find(parts[k]);
      if (it == d->second.end()) return std::nullopt;
      dir = it->second;
    }
    return std::pair{dir, parts.back()};
  }
  std::optional<std::uint64_t> dir_inode(const fs::path& path) const {
    if (path.lexically_relative(root_path) == ".") return root;
    const auto at = locate(path);
    if (!at) return std::nullopt;
    const auto d = live.find(at->first);
    if (d == live.end()) return std::nullopt;
    const auto it = d->second.find(at->second);
    if (it == d->second.end()) return std::nullopt;
    return it->second;
  }

  void step(const FileOp& op) {
    switch (op.kind) {
      case FileOpKind::Write:
        pending[op.file].push_back({false, op.offset, 0, op.bytes});
        return;
      case FileOpKind::SetLength:
        pending[op.file].push_back({true, 0, op.length, {}});
        return;
      case FileOpKind::Sync: {
        Bytes& file = durable[op.file];
        for (const PendingData& p : pending[op.file]) apply_data(file, p);
        pending.erase(op.file);
        return;
      }
      case FileOpKind::SyncDir: {
        const std::optional<std::uint64_t> dir = dir_inode(op.path);
        if (!dir) return;
        std::vector<NameChange> kept;
        for (const NameChange& c : dir_pending) {
          if (c.home() == *dir) {
            apply_names(names, c);
          } else {
            kept.push_back(c);
          }
        }
        dir_pending = std::move(kept);
        return;
      }
      default:
        break;
    }
    const auto at = locate(op.path);
    if (!at) return;
    NameChange c{op.kind, at->first, at->second};
    if (op.kind == FileOpKind::Create || op.kind == FileOpKind::MakeDir) {
      // An inode number may be taken again once its file or directory is gone.
      c.ino = op.file;
      pending.erase(op.file);
      if (op.kind == FileOpKind::Create) {
        durable[op.file] = Bytes();
        dir_inodes.erase(op.file);
      } else {
        durable.erase(op.file);
        live.erase(op.file);
        names.erase(op.file);
        dir_inodes.insert(op.file);
      }
      // The file system frees an inode with the removal of its last name,
      // before it gives the number again: no name left on disk names it.
      for (auto& [dir, entries] : names) std::erase_if(entries, [&](const auto& e) { return e.second == op.file; });
    }
    if (op.kind == FileOpKind::Rename || op.kind == FileOpKind::Link || op.kind == FileOpKind::Exchange) {
      const auto to = locate(op.to);
      if (!to) return;
      c.to_dir = to->first;
      c.to_name = to->second;
    }
    if (op.kind == FileOpKind::Exchange) {
      const auto named = [&](std::uint64_t dir, const std::string& name) -> std::uint64_t {
        const auto d = live.find(dir);
        if (d == live.end()) return 0;
        const auto it = d->second.find(name);
        return it == d->second.end() ? 0 : it->second;
      };
      c.ino = named(c.dir, c.name);
      c.to_ino = named(c.to_dir, c.to_name);
    }
    apply_names(live, c);
    dir_pending.push_back(std::move(c));
  }

  std::vector<Unit> units() const {
    std::vector<Unit> units;
    data_units(pending, units);
    for (std::size_t k = 0; k < dir_pending.size(); ++k) units.push_back({0, k, true, 0, 0});
    return units;
  }

  // Writes the state where the units marked in `done` reached the disk at
  // `at` (the root): what the root reaches, files and directories.
  void write(const fs::path& at, const std::vector<Unit>& units, const std::vector<bool>& done) const {
    Names state = names;
    const std::map<std::uint64_t, Bytes> files = files_of(durable, pending, units, done);
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (done[u] && units[u].dir) apply_names(state, dir_pending[units[u].pending]);
    }
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::create_directories(at);
    std::vector<std::pair<std::uint64_t, fs::path>> todo{{root, at}};
    std::set<std::uint64_t> seen{root};
    while (!todo.empty()) {
      const auto [dir, path] = todo.back();
      todo.pop_back();
      const auto d = state.find(dir);
      if (d == state.end()) continue;
      for (const auto& [name, ino] : d->second) {
        if (dir_inodes.count(ino) != 0) {
          if (!seen.insert(ino).second) continue;
          fs::create_directory(path / name);
          todo.emplace_back(ino, path / name);
          continue;
        }
        std::ofstream out(path / name, std::ios::binary);
        if (const auto f = files.find(ino); f != files.end()) {
          out.write(reinterpret_cast<const char*>(f->second.data()), static_cast<std::streamsize>(f->second.size()));
        }
      }
    }
  }
};

// Replays `ops` from the tree `before` (under `root`, the path the
// operations name) and checks the states at every point, written at
// `scratch` in the root's place.
inline Outcome replay_tree(const Tree& before, const fs::path& root, const std::vector<FileOp>& ops,
                           const StateCheck& check, const fs::path& scratch, std::chrono::milliseconds budget,
                           std::size_t max_states = 1200) {
  TreeDisk model;
  model.root_path = root;
  model.root = before.root;
  model.names[before.root];
  // Directories before files, parents before children (by path order).
  for (const auto& [rel, ino] : before.dirs) {
    const auto at = model.locate(root / rel);
    if (!at) continue;
    model.names[at->first][at->second] = ino;
    model.names[ino];
    model.dir_inodes.insert(ino);
    model.live = model.names;
  }
  for (const auto& [rel, file] : before.files) {
    const auto at = model.locate(root / rel);
    if (!at) continue;
    model.names[at->first][at->second] = file.first;
    model.durable[file.first] = file.second;
  }
  model.live = model.names;
  return replay_model(model, ops, check, scratch, budget, max_states);
}

}  // namespace qv::testing::crash
