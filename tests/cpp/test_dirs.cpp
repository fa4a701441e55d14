// Directory walks that the table functions never reach from Python: a tree
// removal started on a symbolic link, a link listed where a file or a
// subdirectory is copied, and the exchange of two directories.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "datafile/dirs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::datafile::DirStream;

// The entry `name` as `dir` lists it.
std::optional<qv::datafile::DirEntry> listed(DirStream& dir, const std::string& name) {
  // The search consumes the stream: entries passed on the way are not seen again, and a second
  // search goes on from where this one stopped.
  for (;;) {
    auto entry = dir.next();
    // A failed read leaves entry without a value, while the end of the listing is a value holding
    // an empty optional. Both count as not found.
    if (!entry || !*entry) return std::nullopt;
    if ((*entry)->name == name) return **entry;
  }
}

TEST(RemoveTree, RemovesLinksAtTheTopAndInsideNeverTheirTargets) {
  qv::testing::TempDir tmp;
  const fs::path kept = tmp.path() / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "f") << "bytes";
  const fs::path tree = tmp.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "g") << "more";
  fs::create_directory_symlink(kept, tree / "sub" / "to_kept");
  fs::create_directory_symlink(kept, tmp.path() / "top_link");

  // Only the link itself may go. A walk that followed it would empty kept, which the size check at
  // the end would reveal.
  ASSERT_TRUE(qv::datafile::remove_tree(tmp.path() / "top_link"));
  // symlink_status looks at the name itself. Following it instead would report a leftover link as
  // absent whenever its target was gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "top_link")));
  ASSERT_TRUE(qv::datafile::remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // "bytes" has five characters, so the file behind both links is still complete.
  EXPECT_EQ(qv::testing::file_bytes(kept / "f").size(), 5u);
}

TEST(DirStream, CopyFileRefusesALinkAndOverwritesWithTheSourceMode) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "src");
  std::ofstream(tmp.path() / "src" / "f") << "bytes";
  // Read and write for the owner only, against full permissions on the target, so a mode that was
  // not carried over is visible.
  fs::permissions(tmp.path() / "src" / "f", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(tmp.path() / "src" / "f", tmp.path() / "src" / "link");
  const fs::path target = tmp.path() / "copy";
  // Sixteen characters against the source's five: without truncation, eleven old ones would remain
  // at the end.
  std::ofstream(target) << "older and longer";
  fs::permissions(target, fs::perms::all);

  auto dir = DirStream::open(tmp.path() / "src");
  ASSERT_TRUE(dir);
  auto refused = dir->copy_file("link", tmp.path() / "from_link");
  ASSERT_FALSE(refused);
  // ELOOP is the system's answer when a file is opened without following links and the name is
  // one.
  EXPECT_EQ(refused.error().value(), ELOOP);
  // The refusal must come before the target is created, or an empty file would be left behind.
  EXPECT_FALSE(fs::exists(tmp.path() / "from_link"));

  ASSERT_TRUE(dir->copy_file("f", target));
  EXPECT_EQ(qv::testing::file_bytes(target), qv::testing::file_bytes(tmp.path() / "src" / "f"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DirStream, ListsALinkAsOneAndNeverOpensItAsAChild) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "dir" / "real");
  fs::create_directory_symlink(tmp.path() / "dir" / "real", tmp.path() / "dir" / "link");
  auto dir = DirStream::open(tmp.path() / "dir");
  ASSERT_TRUE(dir);
  const auto link = listed(*dir, "link");
  ASSERT_TRUE(link);
  // The kind must describe the link, not the directory it leads to; a recursive walk that took it
  // for a directory would leave the tree.
  auto kind = dir->kind_of(*link);
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, qv::datafile::PathKind::Link);
  EXPECT_FALSE(dir->open_child("link"));
  EXPECT_TRUE(dir->open_child("real"));
}

TEST(ExchangePaths, SwapsTwoDirectoriesOrSaysTheSystemCannot) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "b");
  std::ofstream(tmp.path() / "a" / "in_a") << "a";
  auto exchanged = qv::datafile::exchange_paths(tmp.path() / "a", tmp.path() / "b");
  if (!exchanged) {
    const int why = exchanged.error().value();
    // Only errors that mean the kernel or file system lacks the operation lead to a skip; any
    // other one fails the test first.
    EXPECT_TRUE(why == EINVAL || why == ENOSYS || why == ENOTSUP) << exchanged.error().message();
    GTEST_SKIP() << "no atomic exchange here";
  }
  // Both sides are checked, because a copy or a one-way move would satisfy only one of them.
  EXPECT_TRUE(fs::exists(tmp.path() / "b" / "in_a"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "in_a"));
}

}  // namespace
