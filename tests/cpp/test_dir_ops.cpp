// Directory copy failures that the Python functions cannot reach (their
// checks refuse such paths first), and the texts of every error kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "table/dir_ops.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::TableDirError;
using Kind = TableDirError::Kind;

TEST(TableDirError, MessagePerKind) {
  // The braces fill the error in the order kind, path, second path or reference, and then the
  // system's text or, for RefOutside, the enclosing root.
  struct Case {
    TableDirError error;
    const char* text;
  };
  // Each kind uses only some of the fields: RefOutside needs all three strings, while CannotList
  // prints the system's text alone. Quotation marks around the path belong to the create, read and
  // copy messages, not to the delete message.
  const Case cases[] = {
      {{Kind::NoTable, "/t", "", ""}, "Table /t does not exist"},
      {{Kind::Exists, "/t", "", ""}, "Table /t already exists"},
      {{Kind::TargetInside, "/a", "/a/b", ""},
       "cannot copy /a into /a/b: the target lies inside the source"},
      {{Kind::RefOutside, "/a/m", "../x", "/a"},
       "cannot copy /a/m: subtable reference ../x leads outside /a"},
      {{Kind::CannotCreate, "/t", "", "Not a directory"}, "cannot create \"/t\": Not a directory"},
      {{Kind::CannotRead, "/s", "", "No such file or directory"},
       "cannot read \"/s\": No such file or directory"},
      {{Kind::CannotCopyTo, "/t/f", "", "Is a directory"}, "cannot copy to \"/t/f\": Is a directory"},
      {{Kind::CannotList, "", "", "Input/output error"}, "Input/output error"},
      {{Kind::CannotDelete, "/t", "", "Not a directory"}, "cannot delete /t: Not a directory"},
  };
  // EXPECT lets the loop go on, so one run shows each kind whose text differs.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(CopyDir, MissingSourceIsCannotRead) {
  qv::testing::TempDir tmp;
  const std::string source = (tmp.path() / "missing").string();
  const std::string target = (tmp.path() / "copy").string();
  auto copied = qv::table::copy_dir(source, target);
  ASSERT_FALSE(copied);
  // The kind and the path must both point to the source, although the target does not exist
  // either.
  EXPECT_EQ(copied.error().kind, Kind::CannotRead);
  EXPECT_EQ(copied.error().message(),
            "cannot read \"" + source + "\": No such file or directory");
}

TEST(CopyDir, FileOntoDirectoryIsCannotCopyTo) {
  qv::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "src");
  std::ofstream(tmp.path() / "src" / "f") << "bytes";
  fs::create_directories(tmp.path() / "dst" / "f");  // a directory where the file goes
  // The existing target directory is accepted, so the copy gets as far as the entry f. The error
  // then names that entry inside the target, not the target itself.
  auto copied = qv::table::copy_dir((tmp.path() / "src").string(), (tmp.path() / "dst").string());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(),
            "cannot copy to \"" + (tmp.path() / "dst" / "f").string() + "\": Is a directory");
}

}  // namespace
