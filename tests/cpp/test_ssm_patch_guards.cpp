// The StandardStMan patch answers each fault of the files one way, whatever
// the kind of the written column: a row past the index and a column the
// manager's blob does not list are errors, with nothing written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ssm/standard_stman.h"
#include "table/create.h"
#include "table/table_dat.h"
#include "table/writable.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::ArrayData;
using qv::ArrayValue;
using qv::ColumnDesc;
using qv::ColumnKind;
using qv::DataType;
using qv::LockOptions;
using qv::RecordValue;
using qv::TableDesc;
using qv::WritableTable;
using qv::testing::TempDir;
using qv::testing::file_bytes;
using qv::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { Scalar, DirectArray, FixedIndirectArray, FreeIndirectArray };

ColumnDesc column_of(Kind kind) {
  ColumnDesc c;
  c.name = "X";
  c.data_type = DataType::Int;
  c.data_manager_type = "StandardStMan";
  if (kind == Kind::Scalar) {
    c.kind = ColumnKind::scalar(RecordValue(std::int32_t{0}));
    return c;
  }
  c.kind = ColumnKind::array();
  c.ndim = 1;
  if (kind != Kind::FreeIndirectArray) c.shape = std::vector<std::int64_t>{3};
  if (kind == Kind::DirectArray) c.option = 1;
  return c;
}

RecordValue cell_of(Kind kind, std::int32_t v) {
  if (kind == Kind::Scalar) return RecordValue(v);
  return RecordValue(ArrayValue{{3}, ArrayData(std::vector<std::int32_t>{v, v, v})});
}

// A table of an Int column "A" and the column "X" of `kind`, 10 rows; then
// table.dat rewritten with `nrow` rows and the manager's blob passed
// through `change`.
template <class Change>
TableDesc make_table(const fs::path& dir, Kind kind, std::uint64_t nrow, Change change) {
  TableDesc desc;
  desc.name = "t";
  ColumnDesc a = column_of(Kind::Scalar);
  a.name = "A";
  desc.columns = {a, column_of(kind)};
  std::vector<std::vector<RecordValue>> values(2);
  for (std::int32_t row = 0; row < 10; ++row) {
    values[0].push_back(RecordValue(row));
    values[1].push_back(cell_of(kind, row));
  }
  auto created = qv::table::create_table(dir, desc, values);
  EXPECT_TRUE(created) << created.error().message();
  auto parsed = qv::table::parse_table_dat(file_bytes(dir / "table.dat"));
  EXPECT_TRUE(parsed);
  const qv::table::DataManager& dm = parsed->column_set.data_managers.at(0);
  qv::ssm::StandardStMan blob = *dm.standard_stman();
  change(blob);
  auto dat = qv::table::build_table_dat_with_seq_count(
      false, nrow, parsed->desc, {{dm.type_name, qv::ssm::write_standard_stman(blob), dm.seq}}, {0, 0}, 1);
  EXPECT_TRUE(dat);
  write_file(dir / "table.dat", *dat);
  return parsed->desc;
}

// The data files of the manager, by name.
std::map<std::string, Bytes> data_files(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const char* name : {"table.f0", "table.f0i"}) {
    if (fs::exists(dir / name)) out[name] = file_bytes(dir / name);
  }
  return out;
}

// Writes X at `rows` through a writer of `nrow` rows; returns the flush's error text.
std::string flush_error(const fs::path& dir, const TableDesc& desc, std::uint64_t nrow,
                        std::initializer_list<std::uint64_t> rows, Kind kind) {
  auto made = WritableTable::create_with_lock(dir, desc, LockOptions::no_lock());
  EXPECT_TRUE(made) << made.error().message();
  WritableTable t = std::move(*made);
  t.load_nrow(nrow);
  for (const std::uint64_t row : rows) EXPECT_TRUE(t.putcell(1, row, cell_of(kind, 7)));
  auto flushed = t.flush();
  return flushed ? std::string("flushed") : flushed.error().message();
}

class SsmPatchGuards : public ::testing::TestWithParam<Kind> {};

TEST_P(SsmPatchGuards, ARowPastTheIndexIsAnErrorForEveryColumnKind) {
  TempDir dir;
  const TableDesc desc = make_table(dir.path(), GetParam(), 40, [](qv::ssm::StandardStMan&) {});
  const auto before = data_files(dir.path());
  EXPECT_EQ(flush_error(dir.path(), desc, 40, {2, 35}, GetParam()), "storage error: SSM row 35 out of range");
  EXPECT_EQ(data_files(dir.path()), before);
}

TEST_P(SsmPatchGuards, AColumnTheBlobDoesNotListIsAnErrorForEveryColumnKind) {
  TempDir dir;
  const TableDesc desc = make_table(dir.path(), GetParam(), 10, [](qv::ssm::StandardStMan& blob) {
    blob.offsets.pop_back();
    blob.index_map.pop_back();
  });
  const auto before = data_files(dir.path());
  EXPECT_EQ(flush_error(dir.path(), desc, 10, {2}, GetParam()), "storage error: SSM spec has no column 1");
  EXPECT_EQ(data_files(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SsmPatchGuards,
                         ::testing::Values(Kind::Scalar, Kind::DirectArray, Kind::FixedIndirectArray,
                                           Kind::FreeIndirectArray));

}  // namespace
