// The registered storage managers: the table engine calls a readable entry's
// reading operations without checking them, so a registration must be whole.
#include <gtest/gtest.h>

#include <string>

#include "table/storage_manager.h"

namespace qv::table {
namespace {

// The loop walks the registry itself, so a newly registered manager is held to these checks
// without a change here.
TEST(StorageManagerRegistry, ReadableEntriesCarryEveryReadingOperation) {
  ASSERT_FALSE(storage_managers().empty());
  for (const StorageManagerOps& ops : storage_managers()) {
    SCOPED_TRACE(std::string(ops.type_name));
    // Compared by address: if two entries shared a type name, the lookup could return just one of
    // them and the other would fail here.
    EXPECT_EQ(find_storage_manager(ops.type_name), &ops);
    ASSERT_NE(ops.open, nullptr);
    EXPECT_NE(ops.rows_held, nullptr);
    EXPECT_NE(ops.read_cell, nullptr);
    EXPECT_NE(ops.read_cells, nullptr);
    EXPECT_NE(ops.raw_serves, nullptr);
    EXPECT_NE(ops.raw_copy, nullptr);
    EXPECT_NE(ops.drop_pages, nullptr);
    EXPECT_FALSE(ops.reader_name.empty());
    EXPECT_NE(ops.unstorable, nullptr);
    // An entry that cannot be written may leave grow null; TiledCellStMan in the next test is such
    // a read-only entry.
    if (ops.writable) {
      EXPECT_NE(ops.grow, nullptr);
    }
  }
}

TEST(StorageManagerRegistry, UnknownTypeHasNoEntry) {
  EXPECT_EQ(find_storage_manager("TiledStMan"), nullptr);
  EXPECT_EQ(find_storage_manager(""), nullptr);
  const StorageManagerOps* ssm = find_storage_manager("StandardStMan");
  ASSERT_NE(ssm, nullptr);
  EXPECT_FALSE(ssm->tiled);
  const StorageManagerOps* cell = find_storage_manager("TiledCellStMan");
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->tiled);
  // Registered for reading alone, unlike TiledStMan above, which has no entry.
  EXPECT_FALSE(cell->writable);
  EXPECT_EQ(cell->describe, nullptr);
}

}  // namespace
}  // namespace qv::table
