// The registry of open directories: one entry per table directory that some
// part of the process is using, under one key, to which each layer above
// attaches its own object (the flush gate, the attached table.lock, the
// shared writable store, the in-process writer slot).
//
//   const opendir::DirKey key = opendir::DirKey::of(dir);
//   std::shared_ptr<Gate> gate = opendir::hold<Gate>(key);   // one per directory
//
// Two kinds of attachment:
// - held: the object lives while its users hold it and no longer.  The
//   registry hands out the shared pointer and keeps only a weak one; when the
//   last user lets go, the object goes, and with it the entry if nothing else
//   is attached.  (The flush gate, the lock file, the writer slot.)
// - kept: the registry holds the object until it is released, whether or not
//   anybody else does.  (The writable store, which keeps buffered writes for
//   the next writable open.)
//
// Thread-safe.  The registry's mutex is held only for a look-up or a swap:
// never while an attached object is made, checked or destroyed, so an
// object's own destructor may use the registry.  It is the innermost lock of
// the process: code holding it takes no other.
#pragma once

#include <filesystem>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qv::opendir {

/// The key of a table directory, however its path is spelled: the realpath
/// form (absolute, symbolic links, "." and ".." resolved) while the
/// directory exists; otherwise the key it will have once made: the existing
/// part of its absolute path resolved so, the rest as text (a relative path
/// joined to the working directory).  A directory replaced under the same
/// path keeps its key: the layers above check the identity of what they
/// attached themselves.
class DirKey {
 public:
  static DirKey of(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  friend bool operator==(const DirKey& a, const DirKey& b) { return a.path_ == b.path_; }
  friend bool operator<(const DirKey& a, const DirKey& b) { return a.path_ < b.path_; }

 private:
  explicit DirKey(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

namespace detail {

using Erased = std::shared_ptr<void>;

// Type-erased forms of the operations below; `type` tells the attachments of
// one entry apart.
Erased find_held(const DirKey& key, std::type_index type);
Erased attach_held(const DirKey& key, std::type_index type, Erased object);
Erased hold_or_make(const DirKey& key, std::type_index type, Erased (*make)());
Erased find_kept(const DirKey& key, std::type_index type);
Erased swap_kept(const DirKey& key, std::type_index type, const void* expected, Erased fresh, long max_users,
                 bool* swapped);
std::vector<std::pair<DirKey, Erased>> all_kept(std::type_index type);

}  // namespace detail

/// The held object of type T of the directory, or null.
template <class T>
std::shared_ptr<T> find_held(const DirKey& key) {
  return std::static_pointer_cast<T>(detail::find_held(key, typeid(T)));
}

/// Attaches `object` as the held object of type T of the directory, in place
/// of any other, and returns the pointer its users share: when the last copy
/// goes, `object` is dropped and the entry with it if nothing else is
/// attached.
template <class T>
std::shared_ptr<T> attach_held(const DirKey& key, std::shared_ptr<T> object) {
  return std::static_pointer_cast<T>(detail::attach_held(key, typeid(T), std::move(object)));
}

/// The held object of type T of the directory; a default-made one, attached,
/// when there is none.  Every caller gets the same object while any holds it.
template <class T>
std::shared_ptr<T> hold(const DirKey& key) {
  auto make = []() -> detail::Erased { return std::make_shared<T>(); };
  return std::static_pointer_cast<T>(detail::hold_or_make(key, typeid(T), make));
}

/// The kept object of type T of the directory, or null.
template <class T>
std::shared_ptr<T> find_kept(const DirKey& key) {
  return std::static_pointer_cast<T>(detail::find_kept(key, typeid(T)));
}

/// Puts `fresh` (null: nothing) in place of the kept object of type T of the
/// directory when that is `expected` (null: none) and, with `max_users` not
/// 0, at most `max_users` references to it exist (the registry's own
/// included), all in one step; returns whether it did.  `fresh` null leaves
/// the entry to go when nothing else is attached.  The object given up is
/// dropped after the registry's mutex is let go.
template <class T>
bool swap_kept(const DirKey& key, const std::shared_ptr<T>& expected, std::shared_ptr<T> fresh,
               long max_users = 0) {
  bool swapped = false;
  detail::Erased replaced =
      detail::swap_kept(key, typeid(T), expected.get(), std::move(fresh), max_users, &swapped);
  return swapped;
}

/// Keeps `fresh` as the object of type T of the directory, whatever was kept
/// before.
template <class T>
void keep(const DirKey& key, std::shared_ptr<T> fresh) {
  for (;;) {
    std::shared_ptr<T> now = find_kept<T>(key);
    if (swap_kept<T>(key, now, fresh)) return;
  }
}

/// Every kept object of type T with its directory's key, in key order.
template <class T>
std::vector<std::pair<DirKey, std::shared_ptr<T>>> all_kept() {
  std::vector<std::pair<DirKey, std::shared_ptr<T>>> out;
  for (auto& [key, object] : detail::all_kept(typeid(T))) {
    out.emplace_back(key, std::static_pointer_cast<T>(std::move(object)));
  }
  return out;
}

/// The number of directories with an entry; for tests.
std::size_t entry_count();

}  // namespace qv::opendir
