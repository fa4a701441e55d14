// Subtable paths: turning the stored text of a Table keyword into the directory
// it designates, and the purely textual path normalisation that resolution and
// the table registries' keys are built on.  Nothing here touches the file
// system: symbolic links are not followed and no directory needs to exist.
#pragma once

#include <string>
#include <string_view>

namespace qv::record {

/// Removes "." components and resolves ".." against the preceding name,
/// textually; ".." never climbs above the start of a relative path or above
/// "/".  Repeated and trailing "/" vanish.  "/a/b/../c/./d/" gives "/a/c/d",
/// "a/../../b" gives "b", the empty path gives the empty path.
std::string lexical_normalize(std::string_view path);

/// The directory a stored subtable name designates, given the owning table's
/// directory `parent`:
///   "./name"        relative to the directory that contains the table
///   "././name"      relative to the table itself (any number of "./" >= 2)
///   "/abs", "./abs" absolute
///   "table/name"    when the first component is the table's own directory
///                   name, relative to the directory containing it
///   "name"          relative to the table itself
/// The result is lexically normalised; bytes that are not UTF-8 become U+FFFD.
std::string resolve_subtable(std::string_view stored, std::string_view parent);

}  // namespace qv::record
