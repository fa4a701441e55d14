// make_exclusive_dir: an entry that already has a drawn name is never taken
// over.  Python cannot steer the drawn names, so this is tested here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "table/scratch_dir.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(MakeExclusiveDir, SkipsEveryExistingEntryAndMakesAPrivateDirectory) {
  qv::testing::TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  fs::create_directory(victim);
  std::ofstream(victim / "keep") << "x";
  fs::create_directory_symlink(victim, tmp.path() / "n0");          // a link to a directory
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "n1");   // a dangling link
  fs::create_directory(tmp.path() / "n2");                          // a directory
  std::ofstream(tmp.path() / "n3") << "y";                          // a file
  int drawn = 0;
  const auto made = qv::table::make_exclusive_dir(
      [&] { return tmp.path() / ("n" + std::to_string(drawn++)); });
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, tmp.path() / "n4");
  EXPECT_EQ(drawn, 5);
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nobody else may enter
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "n0"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "n1"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "n2"));
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "n3"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(victim), {}),
            std::vector<fs::path>{victim / "keep"});
}

TEST(MakeExclusiveDir, Failures) {
  qv::testing::TempDir tmp;
  int drawn = 0;
  const auto always_taken = qv::table::make_exclusive_dir([&] {
    ++drawn;
    return tmp.path();
  });
  ASSERT_FALSE(always_taken);
  EXPECT_EQ(always_taken.error().kind, qv::TableDirError::Kind::NoFreshDir);
  EXPECT_EQ(always_taken.error().message(), "File exists (os error 17)");
  EXPECT_EQ(drawn, 1000);
  const auto no_parent = qv::table::make_exclusive_dir([&] { return tmp.path() / "a" / "b"; });
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
