// Lexical path handling for subtable names.  Paths split into components the
// POSIX way: a leading "/" is the root; components are separated by one or
// more "/"; empty components and a trailing "/" vanish; "." is kept only as the
// first component of a relative path.
#include "record/subtable.h"

#include <optional>
#include <vector>

#include "util/utf8.h"

namespace qv::record {
namespace {

struct Components {
  bool rooted = false;                 // the path starts with "/"
  std::vector<std::string_view> rest;  // the components after the root
};

Components split(std::string_view path) {
  Components c;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') c.rooted = true;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i == start) break;
    const std::string_view part = path.substr(start, i - start);
    // "." survives only at the start of a relative path.
    if (part == "." && (c.rooted || !c.rest.empty())) continue;
    c.rest.push_back(part);
  }
  return c;
}

std::string join_components(bool rooted, const std::vector<std::string_view>& parts) {
  std::string out = rooted ? "/" : "";
  for (std::size_t idx = 0; idx < parts.size(); ++idx) {
    if (idx != 0) out.push_back('/');
    out.append(parts[idx]);
  }
  return out;
}

bool is_name(std::string_view part) { return part != "." && part != ".."; }

// The path without its last component; nothing for the empty path and "/".
std::optional<std::string> parent_of(std::string_view path) {
  Components c = split(path);
  if (c.rest.empty()) return std::nullopt;
  c.rest.pop_back();
  return join_components(c.rooted, c.rest);
}

std::string parent_or_dot(std::string_view path) {
  auto p = parent_of(path);
  return p ? *p : std::string(".");
}

// The last component when it is a name; empty otherwise.
std::string_view last_name(std::string_view path) {
  const Components c = split(path);
  if (c.rest.empty() || !is_name(c.rest.back())) return {};
  return c.rest.back();
}

std::string join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

std::string lexical_normalize(std::string_view path) {
  const Components c = split(path);
  std::vector<std::string_view> out;
  for (std::string_view part : c.rest) {
    if (part == ".") continue;
    if (part == "..") {
      // Never climb above the start or above the root.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return join_components(c.rooted, out);
}

std::string resolve_subtable(std::string_view stored, std::string_view parent) {
  std::size_t dots = 0;
  std::string_view rest = stored;
  while (rest.size() >= 2 && rest.substr(0, 2) == "./") {
    rest.remove_prefix(2);
    ++dots;
  }
  std::string joined;
  if (dots >= 1) {
    if (!rest.empty() && rest[0] == '/') return utf8_lossy(lexical_normalize(rest));
    joined = dots == 1 ? join(parent_or_dot(parent), rest) : join(parent, rest);
  } else if (!stored.empty() && stored[0] == '/') {
    joined = std::string(stored);
  } else {
    const Components s = split(stored);
    const std::string_view own = last_name(parent);
    // A stored name that already starts with the table's own directory name
    // is relative to the directory that contains the table.
    if (!s.rest.empty() && !own.empty() && s.rest.front() == own) {
      joined = join(parent_or_dot(parent), stored);
    } else {
      joined = join(parent, stored);
    }
  }
  return utf8_lossy(lexical_normalize(joined));
}

}  // namespace qv::record
