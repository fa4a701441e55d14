// Creations of tables at paths in this process, and whether a table read at
// a path before one was replaced by it.
//
// Every way of making a table at a path (NewTableSite, which the table
// factory, TaQL's CREATE TABLE and SELECT INTO, MeasurementSets and images
// go through; a copy or rename to a path) counts two steps there: one when
// it begins, before anything at the path is touched, and one when the new
// table is in place or the creation failed.  A reader or writer notes the
// counts before it reads a table; a count that moved since, or was odd then
// (a creation running), means that what it read belongs to a table no longer
// at its path, or half to each.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::table {

/// The creations this process had counted at a directory and those that
/// replace what lies below the directories above it (a subtable goes with
/// the table it lies in), and at all paths together, at one moment.
struct CreationMark {
  std::uint64_t all = 0;
  std::uint64_t here = 0;  // the steps at the directory and above it, summed
  bool running = false;    // one of them was begun and had not ended
};

/// One step of a creation at `dir`: its beginning or its end.  One that
/// `replaces_below` (a table built aside to take the path's place) also
/// replaces the tables inside the directory; one made in a directory that
/// holds only subtables leaves them what they were.
void count_creation_step(const std::filesystem::path& dir, bool replaces_below);

/// The counts now, for `dir`.
CreationMark creation_mark(const std::filesystem::path& dir);

/// Whether a table read at `dir` when `mark` was taken was (or was being)
/// replaced by a creation since: no creation anywhere since is seen at the
/// cost of one load.  A mark found current takes the count of all paths now,
/// so that the next check is one load again.
bool replaced_since(CreationMark& mark, const std::filesystem::path& dir);

}  // namespace qv::table
