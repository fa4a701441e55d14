// The registry of open directories: one key however a directory is spelled,
// and an entry that lives exactly as long as something is attached to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "opendir/registry.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::opendir::DirKey;
using qv::testing::TempDir;

// Checks that a directory's key does not depend on its spelling, and that the registry's entry for
// a key lasts while an object is attached. Held objects belong to their callers and go with the
// last pointer, while Kept objects are owned by the registry too, until swapped out. The registry
// is shared by the whole process, so the tests compare entry_count with a figure taken at their
// start instead of with zero.
struct Held {
  int value = 0;
};
// A type apart from Held, so that one key can carry an object of each kind at once.
struct Kept {
  int value = 0;
};

// Restores the working directory when a test ends.
class InDirectory {
 public:
  // The old directory is saved in the initializer, before the body changes it.
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(DirKey, OneKeyForEverySpellingOfAnExistingDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t1";
  fs::create_directory(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  const DirKey key = DirKey::of(dir);
  EXPECT_EQ(key.path(), fs::canonical(dir));
  EXPECT_EQ(DirKey::of(tmp.path() / "link"), key);
  EXPECT_EQ(DirKey::of(dir / "." / ".." / "t1"), key);
  EXPECT_EQ(DirKey::of(fs::relative(dir)), key);
  EXPECT_FALSE(DirKey::of(tmp.path()) == key);
}

TEST(DirKey, MissingDirectoryHasTheKeyItWillHaveOnceMade) {
  TempDir tmp;
  // Canonical, so that a symlink in the temporary path itself cannot make the expected paths
  // differ.
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directory(real / "target");
  fs::create_directory_symlink(real / "target", real / "link");
  // Declared after tmp, so it is destroyed first and the working directory is left before tmp
  // goes.
  InDirectory in(real);
  // The existing link resolves to target, while in the missing rest "." drops out and "deeper/.."
  // cancels, leaving target/new/t1.
  const DirKey before = DirKey::of("link/new/./deeper/../t1");
  EXPECT_EQ(before.path(), real / "target" / "new" / "t1");
  fs::create_directories(real / "link" / "new" / "t1");
  EXPECT_EQ(DirKey::of(real / "target" / "new" / "t1"), before);
  // A relative spelling names what it names from the working directory of
  // the moment.
  fs::current_path(real / "target" / "new");
  EXPECT_EQ(DirKey::of("t1"), before);
  // From here the same text means target/new/link/new/t1, another directory.
  EXPECT_FALSE(DirKey::of("link/new/t1") == before);
}

TEST(Registry, HeldObjectIsSharedAndItsEntryGoesWithTheLastHolder) {
  TempDir tmp;
  const DirKey key = DirKey::of(tmp.path());
  const std::size_t entries = qv::opendir::entry_count();
  auto first = qv::opendir::hold<Held>(key);
  first->value = 7;
  // The pointer returned here is a temporary, gone at the end of the statement, so first is again
  // the only holder when it is reset below.
  EXPECT_EQ(qv::opendir::hold<Held>(DirKey::of(tmp.path() / ".")), first);
  EXPECT_EQ(qv::opendir::find_held<Held>(key), first);
  EXPECT_EQ(qv::opendir::entry_count(), entries + 1);
  first.reset();
  EXPECT_EQ(qv::opendir::find_held<Held>(key), nullptr);
  EXPECT_EQ(qv::opendir::entry_count(), entries);
  // A value of 0, not 7, shows that the old object was not brought back.
  EXPECT_EQ(qv::opendir::hold<Held>(key)->value, 0);  // made afresh
}

TEST(Registry, KeptObjectStaysUntilReleasedAndOnlyTheExpectedOneIsSwapped) {
  TempDir tmp;
  const DirKey key = DirKey::of(tmp.path());
  const std::size_t entries = qv::opendir::entry_count();
  auto kept = std::make_shared<Kept>();
  std::weak_ptr<Kept> watch = kept;
  // An expected value of nullptr means that nothing may be kept under the key yet.
  EXPECT_TRUE(qv::opendir::swap_kept<Kept>(key, nullptr, kept));
  EXPECT_FALSE(qv::opendir::swap_kept<Kept>(key, nullptr, std::make_shared<Kept>()));  // not empty any more
  auto user = kept;
  kept.reset();
  // The registry's, and the user's: more than two holders refuse a
  // conditional release.
  auto third = user;
  EXPECT_FALSE(qv::opendir::swap_kept<Kept>(key, user, nullptr, 2));
  third.reset();
  // With third gone, two holders remain, which is within the limit of 2.
  EXPECT_TRUE(qv::opendir::swap_kept<Kept>(key, user, nullptr, 2));
  EXPECT_EQ(qv::opendir::find_kept<Kept>(key), nullptr);
  EXPECT_EQ(qv::opendir::entry_count(), entries);
  user.reset();
  // Expiry after the last user lets go proves that the registry held no further reference.
  EXPECT_TRUE(watch.expired());
}

TEST(Registry, ReleasingAHeldObjectKeepsTheEntryOfAKeptOne) {
  TempDir tmp;
  const DirKey key = DirKey::of(tmp.path());
  const std::size_t entries = qv::opendir::entry_count();
  auto held = qv::opendir::hold<Held>(key);
  // The registry is the sole owner of this object, so it alone keeps the entry once held is reset.
  qv::opendir::keep<Kept>(key, std::make_shared<Kept>());
  held.reset();
  EXPECT_EQ(qv::opendir::entry_count(), entries + 1);
  ASSERT_NE(qv::opendir::find_kept<Kept>(key), nullptr);
  const auto all = qv::opendir::all_kept<Kept>();
  // Counted by key, as the list may also carry objects kept for other directories.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.first == key; }), 1);
  EXPECT_TRUE(qv::opendir::swap_kept<Kept>(key, qv::opendir::find_kept<Kept>(key), nullptr));
  EXPECT_EQ(qv::opendir::entry_count(), entries);
}

// Threads taking and letting go of one directory's held object at once
// always share the live one, and leave no entry behind.
TEST(Registry, ConcurrentHoldersShareOneObject) {
  TempDir tmp;
  const DirKey key = DirKey::of(tmp.path());
  const std::size_t entries = qv::opendir::entry_count();
  // Keeps the object alive throughout the first round, so each of the 8000 holds must return this
  // same pointer.
  auto anchor = qv::opendir::hold<Held>(key);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Mismatches are counted in an atomic and checked once after the join.
        if (qv::opendir::hold<Held>(key) != anchor) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  anchor.reset();
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      // With no anchor, each pointer dies at once, so the last release on one thread can meet a
      // new hold on another and the entry is made and dropped repeatedly.
      for (int i = 0; i < 2000; ++i) (void)qv::opendir::hold<Held>(key);
    });
  }
  for (std::thread& thread : churn) thread.join();
  EXPECT_EQ(qv::opendir::entry_count(), entries);
}

}  // namespace
