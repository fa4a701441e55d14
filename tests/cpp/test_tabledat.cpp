// table.dat: the writer's exact bytes, parse(build(x)) == x, the parse errors
// of malformed files, the old and wide column-set forms, and the in-place
// row-count patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aipsio/writer.h"
#include "ssm/standard_stman.h"
#include "datafile/datafile.h"
#include "table/table_dat_nrow.h"
#include "tabledesc/create_error.h"
#include "table/table_dat.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using testing_columns::array_column;
using testing_columns::record_column;

// Passes dm for both manager arguments of the shared helper, so a test names the storage manager
// once. It defaults to StandardStMan, and column C of the fixture overrides it.
ColumnDesc scalar_column(std::string name, DataType type, RecordValue def, std::string dm = "StandardStMan") {
  return testing_columns::scalar_column(std::move(name), type, std::move(def), dm, dm);
}

// The same record is attached to the table and to column A, so one round trip covers keywords at
// both levels.
TableRecord keywords() {
  TableRecord rec;
  EXPECT_TRUE(rec.set("UNIT", RecordValue(std::string("Jy"))));
  EXPECT_TRUE(rec.set("SCALE", RecordValue(2.5)));
  return rec;
}

// A description with a scalar Int and an array Double column in one
// StandardStMan, a String column in an IncrementalStMan (raw blob) and a
// record column.
struct Fixture {
  TableDesc desc;
  std::vector<table::DmBlob> managers;
  // One entry per column, in column order: the sequence number of the manager that stores it. {0,
  // 0, 1, 0, 0} binds C to the IncrementalStMan and the other four to the StandardStMan.
  std::vector<std::uint32_t> seqs;
  // Kept next to its serialized form in managers, so the round trip can compare the decoded blob
  // with the source value.
  ssm::StandardStMan ssm;
  // Eleven bytes that the reader hands back undecoded. As the last manager blob it also ends the
  // file, which the truncation tests rely on.
  Bytes ism_blob{0xBE, 0xBE, 0xBE, 0xBE, 0, 0, 0, 3, 'I', 'S', 'M'};
};

Fixture make_fixture() {
  Fixture f;
  f.desc.name = "fixture";
  f.desc.version = "1";
  f.desc.comment = "a test table";
  f.desc.keywords = keywords();
  f.desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{7})));
  f.desc.columns.push_back(array_column("B", DataType::Double, std::vector<std::int64_t>{3, 2}));
  f.desc.columns.push_back(scalar_column("C", DataType::String, RecordValue(std::string()), "IncrementalStMan"));
  f.desc.columns.push_back(record_column("D"));
  f.desc.columns.push_back(array_column("E", DataType::Float, std::nullopt));
  f.desc.columns[0].keywords = keywords();
  f.ssm = {"StandardStMan", {0, 128, 896, 1280}, {0, 0, 0, 0}};
  f.managers.push_back({"StandardStMan", ssm::write_standard_stman(f.ssm), 0});
  f.managers.push_back({"IncrementalStMan", f.ism_blob, 1});
  f.seqs = {0, 0, 1, 0, 0};
  return f;
}

// Writes little-endian files with a sequence count of 2, matching the two managers. A failed build
// is recorded as a non-fatal failure and gives empty bytes, so callers that load from fixed
// offsets depend on it succeeding.
Bytes build(const Fixture& f, std::uint64_t nrow) {
  auto bytes = table::build_table_dat_with_seq_count(false, nrow, f.desc, f.managers, f.seqs, 2);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

// Needles should be ASCII. Elements are compared as integers, and where char is signed a byte of
// 0x80 or more is negative and equals no uint8_t.
bool contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Returns the first match, so needles carry a length or version prefix to keep them from matching
// elsewhere. With no match it records a failure and returns hay.size().
std::uint64_t find(const Bytes& hay, const Bytes& needle) {
  auto at = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(at, hay.end());
  return static_cast<std::uint64_t>(at - hay.begin());
}

TEST(TableDatWriter, ClassNamesArePaddedToEightWithoutBracket) {
  struct Case {
    ColumnDesc col;
    std::string name;
  };
  const std::vector<Case> cases = {
      {scalar_column("i", DataType::Int, RecordValue(std::int32_t{0})), "ScalarColumnDesc<Int     "},
      {array_column("d", DataType::Double, std::nullopt), "ArrayColumnDesc<double  "},
      {array_column("z", DataType::DComplex, std::nullopt), "ArrayColumnDesc<DComplex"},
      {scalar_column("c", DataType::Char, RecordValue(std::uint8_t{0})), "ScalarColumnDesc<uChar   "},
      {scalar_column("u", DataType::UInt, RecordValue(std::uint32_t{0})), "ScalarColumnDesc<uInt    "},
      {scalar_column("l", DataType::Int64, RecordValue(std::int64_t{0})), "ScalarColumnDesc<Int64   "},
      {record_column("r"), "ScalarRecordColumnDesc"},
  };
  // Each case gets a table with a single column, so the name found in the bytes can only come from
  // that column. The name function and the writer's output are both held to the same string.
  for (const Case& c : cases) {
    EXPECT_EQ(table::column_class_name(c.col), c.name);
    TableDesc desc;
    desc.columns.push_back(c.col);
    // The column refers to sequence number 0 while no manager is given, and the writer is expected
    // to accept that. It keeps the output down to the description under test.
    auto bytes = table::build_table_dat_with_seq_count(false, 1, desc, {}, {0}, 0);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The class name is written as an AipsIO string: its length, then itself.
    Bytes framed(4);
    // For the Int case this is 00 00 00 19 followed by 25 characters. Since the length is part of
    // the search, one extra space or a closing bracket in the written name would make it fail.
    store_be<std::uint32_t>(framed.data(), static_cast<std::uint32_t>(c.name.size()));
    framed.insert(framed.end(), c.name.begin(), c.name.end());
    // The position is not needed; the expectation inside find is the check.
    find(*bytes, framed);
  }
  // "ScalarColumnDesc<" has 17 characters and the padded type name 8. This guards the expected
  // strings above against a lost trailing space.
  EXPECT_EQ(std::string("ScalarColumnDesc<Int     ").size(), 25u);
}

// The offsets follow from an unpadded layout: magic at 0, length at 4, string length at 8, five
// characters at 12, and then u32 fields at 17, 21 and 25. None of the last three is aligned.
TEST(TableDatWriter, HeaderFieldsAtTheirOffsets) {
  Fixture f = make_fixture();
  const Bytes bytes = build(f, 70);
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data()), 0xBEBEBEBEu);
  // The length counts its own four bytes but not the magic before it.
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 4), bytes.size() - 4);  // object length
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 8), 5u);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 17), "Table");
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 17), 2u);   // version
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 21), 70u);  // row count
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 25), 1u);   // little-endian data files
  EXPECT_TRUE(contains(bytes, "PlainTable"));
}

TEST(TableDatWriter, RowCountBoundaryOfTheV2ColumnSet) {
  Fixture f = make_fixture();
  const Bytes bytes = build(f, 4294967295u);
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 17), 2u);
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + 21), 0xFFFFFFFFu);
  // The pair locates both copies of the row count: first is the one in the file header, second the
  // one in the column set.
  auto fields = table::table_dat_nrow_fields(bytes);
  ASSERT_TRUE(fields);
  EXPECT_EQ(load_be<std::uint32_t>(bytes.data() + fields->second.offset), 0xFFFFFFFFu);
  auto dat = table::parse_table_dat(bytes);
  ASSERT_TRUE(dat) << dat.error().message();
  EXPECT_EQ(dat->nrow, 4294967295u);
  EXPECT_EQ(dat->column_set.nrow, 4294967295u);

  // One row more needs a 33rd bit. Cut to 32 bits it would be stored as 0, so the writer has to
  // refuse it.
  auto wide = table::build_table_dat_with_seq_count(false, 4294967296u, f.desc, f.managers, f.seqs, 2);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "row count exceeds the u32 range of a v2 ColumnSet");
}

TEST(TableDatRoundTrip, ParseGivesBackWhatWasBuilt) {
  Fixture f = make_fixture();
  auto dat = table::parse_table_dat(build(f, 70));
  ASSERT_TRUE(dat) << dat.error().message();
  EXPECT_EQ(dat->table_type, "PlainTable");
  EXPECT_EQ(dat->nrow, 70u);
  EXPECT_FALSE(dat->big_endian);
  // A column without a fixed shape is written with an empty IPosition and
  // read back with an empty shape.
  TableDesc want = f.desc;
  want.columns[4].shape = std::vector<std::int64_t>{};
  // Compares the whole description at once, including table and column keywords, the default of A
  // and the record column D.
  EXPECT_EQ(dat->desc, want);
  const table::ColumnSet& cs = dat->column_set;
  EXPECT_EQ(cs.version, 2u);
  EXPECT_EQ(cs.nrow, 70u);
  // Only the version 3 form carries the extra pair.
  EXPECT_FALSE(cs.extra);
  EXPECT_EQ(cs.seq_count, 2u);
  ASSERT_EQ(cs.data_managers.size(), 2u);
  EXPECT_EQ(cs.data_managers[0].type_name, "StandardStMan");
  EXPECT_EQ(cs.data_managers[0].seq, 0u);
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(cs.data_managers[0].standard_stman(), nullptr);
  EXPECT_EQ(*cs.data_managers[0].standard_stman(), f.ssm);
  EXPECT_EQ(cs.data_managers[1].type_name, "IncrementalStMan");
  EXPECT_EQ(cs.data_managers[1].seq, 1u);
  // A manager other than the StandardStMan keeps its blob as raw bytes. std::get throws if the
  // variant holds the decoded alternative instead, which also fails the test.
  EXPECT_EQ(std::get<Bytes>(cs.data_managers[1].blob), f.ism_blob);
  ASSERT_EQ(cs.columns.size(), 5u);
  const std::vector<std::uint32_t> seqs = {cs.columns[0].dm_seq, cs.columns[1].dm_seq, cs.columns[2].dm_seq,
                                           cs.columns[3].dm_seq, cs.columns[4].dm_seq};
  EXPECT_EQ(seqs, f.seqs);
  EXPECT_EQ(cs.columns[1].name, "B");
  // Scalar entries have no shape; array entries carry the fixed shape, an
  // empty one when the column has none.
  EXPECT_FALSE(cs.columns[0].shape);
  EXPECT_EQ(cs.columns[1].shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(cs.columns[4].shape, std::vector<std::int64_t>{});

  // Big-endian flag and an empty table.
  TableDesc empty;
  // The smallest input: no columns, managers or rows. It is also the one build here that sets the
  // big-endian flag.
  auto none = table::build_table_dat_with_seq_count(true, 0, empty, {}, {}, 0);
  ASSERT_TRUE(none);
  auto back = table::parse_table_dat(*none);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->big_endian);
  EXPECT_EQ(back->nrow, 0u);
  EXPECT_TRUE(back->desc.columns.empty());
  EXPECT_TRUE(back->column_set.data_managers.empty());
}

// Replaces the bytes [at, at + old_len) by `with`.
Bytes splice(Bytes bytes, std::uint64_t at, std::uint64_t old_len, const Bytes& with) {
  // Erasing first leaves at pointing to the spot where the new bytes belong, so the two lengths
  // may differ. Object lengths stored earlier in the file are not adjusted, and callers that
  // expect a successful parse rely on the reader accepting that.
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + old_len));
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  return bytes;
}

Bytes be32(std::uint32_t v) {
  Bytes b(4);
  store_be<std::uint32_t>(b.data(), v);
  return b;
}

TEST(TableDatReader, OldAndWideColumnSetForms) {
  Fixture f = make_fixture();
  const Bytes bytes = build(f, 70);
  auto fields = table::table_dat_nrow_fields(bytes);
  ASSERT_TRUE(fields);
  // In version 2 the i32 marker sits directly before the u32 count, so the two together are the 8
  // bytes replaced below.
  const std::uint64_t marker_at = fields->second.offset - 4;
  EXPECT_EQ(load_be<std::int32_t>(bytes.data() + marker_at), -2);

  // Old form: the marker is the row count and no count follows.
  const Bytes old_form = splice(bytes, marker_at, 8, be32(7));
  // The file header still says 70 while the column set now says 7, so this also pins that the
  // reader does not demand equal counts.
  auto old_dat = table::parse_table_dat(old_form);
  ASSERT_TRUE(old_dat) << old_dat.error().message();
  EXPECT_EQ(old_dat->column_set.version, 1u);
  EXPECT_EQ(old_dat->column_set.nrow, 7u);
  EXPECT_EQ(old_dat->column_set.seq_count, 2u);
  auto old_fields = table::table_dat_nrow_fields(old_form);
  ASSERT_TRUE(old_fields);
  // With no marker in front, the count itself occupies the marker's position. A patch must write
  // there and not 4 bytes later.
  EXPECT_EQ(old_fields->second, (table::NrowField{marker_at, 4}));

  // Version 3: a u64 row count and two i32.
  Bytes wide = be32(static_cast<std::uint32_t>(-3));
  // The first eight bytes are 2^32, the smallest count that does not fit a u32. Then come 5 and FF
  // FF FF FE, which is -2 as an i32. With the marker this makes 20 bytes in place of 8.
  for (std::uint8_t b : Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFE}) wide.push_back(b);
  const Bytes v3 = splice(bytes, marker_at, 8, wide);
  auto v3_dat = table::parse_table_dat(v3);
  ASSERT_TRUE(v3_dat) << v3_dat.error().message();
  EXPECT_EQ(v3_dat->column_set.version, 3u);
  EXPECT_EQ(v3_dat->column_set.nrow, 4294967296u);
  EXPECT_EQ(v3_dat->column_set.extra, std::make_pair(5, -2));
  EXPECT_EQ(v3_dat->column_set.seq_count, 2u);
  auto v3_fields = table::table_dat_nrow_fields(v3);
  ASSERT_TRUE(v3_fields);
  // The count follows the marker as in version 2, but is 8 bytes wide.
  EXPECT_EQ(v3_fields->second, (table::NrowField{marker_at + 4, 8}));
}

TEST(TableDatReader, ArrayEntryWithoutShapeFlag) {
  TableDesc desc;
  desc.columns.push_back(array_column("X", DataType::Int, std::vector<std::int64_t>{4}));
  auto bytes = table::build_table_dat_with_seq_count(false, 1, desc, {}, {0}, 0);
  ASSERT_TRUE(bytes);
  // The entry: u32 2, "X", u32 data version, u32 sequence number, then the
  // flag byte 1 and the IPosition {4}.  A flag of 0 has no IPosition after it.
  const std::uint64_t at = find(*bytes, Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'X'}) + 9 + 8;
  // Confirms that the offset arithmetic landed on the flag before the file is cut there.
  ASSERT_EQ((*bytes)[at], 1);
  auto with_shape = table::parse_table_dat(*bytes);
  ASSERT_TRUE(with_shape);
  EXPECT_EQ(with_shape->column_set.columns[0].shape, std::vector<std::int64_t>{4});
  // Everything from the flag on can be dropped because this entry ends the file: there is one
  // column and no manager blob.
  const Bytes no_shape = splice(*bytes, at, bytes->size() - at, Bytes{0});
  auto dat = table::parse_table_dat(no_shape);
  ASSERT_TRUE(dat) << dat.error().message();
  EXPECT_FALSE(dat->column_set.columns[0].shape);
}

// Each input breaks one thing in an otherwise valid file, so the exact message shows which check
// stopped the parse. Messages that quote offsets depend on the fixture's layout.
TEST(TableDatReader, MalformedFilesFailWithTheirMessages) {
  Fixture f = make_fixture();
  const Bytes good = build(f, 70);
  Bytes v1 = good;
  store_be<std::uint32_t>(v1.data() + 17, 1);
  Bytes flag2 = good;
  store_be<std::uint32_t>(flag2.data() + 25, 2);
  // The length prefix grows from 5 to 6 along with the name. The string therefore reads correctly,
  // and the parse fails on the type and not on misplaced fields.
  Bytes root = splice(good, 8, 9, Bytes{0, 0, 0, 6, 'T', 'a', 'b', 'l', 'e', 'X'});
  Bytes plain = good;
  const std::uint64_t entry = find(good, Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'A'});
  // The entry begins with its class version, so overwriting the first u32 turns 2 into 3 and
  // leaves the name intact.
  store_be<std::uint32_t>(plain.data() + entry, 3);

  // A StandardStMan blob whose second block is named "Blocks".
  aipsio::Writer w(false);
  w.put_u32(0xBEBEBEBE);
  w.put_object_start("SSM", 2);
  w.put_string("StandardStMan");
  // This first block is well formed, so the parse has to get past it and fail on the second one.
  w.put_object_start("Block", 1);
  w.put_u32(0);
  w.put_object_end();
  w.put_object_start("Blocks", 1);
  w.put_u32(0);
  w.put_object_end();
  w.put_object_end();
  Fixture g = make_fixture();
  // Only the blob changes. The manager is still called "StandardStMan", which is what makes the
  // reader decode the bytes.
  g.managers[0].blob = w.take();
  const Bytes blocks = build(g, 70);

  // A blob that is not an "SSM" object at all.
  aipsio::Writer x(false);
  x.put_u32(0xBEBEBEBE);
  x.put_object_start("ISM", 3);
  x.put_object_end();
  Fixture h = make_fixture();
  h.managers[0].blob = x.take();
  const Bytes not_ssm = build(h, 70);

  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // The two cuts show how the numbers arise. With 23 bytes left, the u32 at offset 21 would end at
  // 25. With the last byte gone, the 11-byte ism_blob still starts at size - 11 but only 10 of its
  // bytes remain.
  const std::vector<Case> cases = {
      {"version 1", v1, "unsupported table.dat version 1 (versions up to 3 are supported)"},
      {"flag 2", flag2, "invalid endianness flag 2 in table.dat (expected 0 or 1)"},
      {"root TableX", root, "table.dat root object has type \"TableX\", expected \"Table\""},
      {"PlainColumn 3", plain, "unsupported PlainColumn class version 3"},
      {"Blocks", blocks, "unexpected object type \"Blocks\", expected \"Block\""},
      {"not SSM", not_ssm, "data-manager blob has type \"ISM\", expected \"SSM\" for \"StandardStMan\""},
      {"bad magic", Bytes{0, 0, 0, 0, 0, 0, 0, 0},
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000"},
      {"cut in row count", Bytes(good.begin(), good.begin() + 23),
       "buffer too short: need 4 bytes at offset 21, have 23"},
      {"cut in last blob", Bytes(good.begin(), good.end() - 1),
       fmt::format("buffer too short: need 11 bytes at offset {}, have {}", good.size() - 11, good.size() - 1)},
  };
  for (const Case& c : cases) {
    auto dat = table::parse_table_dat(c.bytes);
    ASSERT_FALSE(dat) << c.what;
    EXPECT_EQ(dat.error().message(), c.message) << c.what;
  }
  // Callers can tell errors apart without reading the text: the kind names the failure and number
  // holds the rejected version.
  auto dat = table::parse_table_dat(v1);
  ASSERT_FALSE(dat);
  EXPECT_EQ(dat.error().kind, TableDatError::Kind::Version);
  EXPECT_EQ(dat.error().number, 1u);
}

TEST(TableDatReader, EveryPrefixAndByteFlipFailsCleanly) {
  Fixture f = make_fixture();
  const Bytes good = build(f, 70);
  // Every cut short of the end lands inside a field the reader needs.
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(table::parse_table_dat(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len))))
        << "prefix of " << len << " bytes";
  }
  // Flipped bytes may parse or fail, but never read outside the input.
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    // XOR with 0xFF inverts all eight bits, so the byte is sure to change. A zero high byte of a
    // length becomes 0xFF, which turns small sizes into huge ones.
    bad[at] ^= 0xFF;
    (void)table::parse_table_dat(bad);
    (void)table::table_dat_nrow_fields(bad);
  }
}

class TableDatDir : public ::testing::Test {
 protected:
  // A failed read is reported and gives empty bytes, so the comparison in the calling test fails
  // as well.
  Bytes read(const fs::path& p) {
    auto b = datafile::read_file(p);
    EXPECT_TRUE(b);
    return b ? *b : Bytes{};
  }
  // Must stay declared before dir_, whose initializer calls path() on it; members are initialized
  // in declaration order.
  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

using TableDatPatch = TableDatDir;

TEST_F(TableDatPatch, ChangesExactlyTheTwoRowCounts) {
  Fixture f = make_fixture();
  const Bytes before = build(f, 70);
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", before));
  EXPECT_TRUE(table::table_dat_nrow_fits(dir_, 1000));
  ASSERT_TRUE(table::patch_table_dat_nrow(dir_, 1000));
  const Bytes after = read(dir_ / "table.dat");
  // Has to be fatal, since the loop below indexes both buffers up to before.size().
  ASSERT_EQ(after.size(), before.size());
  // Located in the old bytes, yet valid for the new ones too, because the patch overwrites values
  // without moving anything.
  auto fields = table::table_dat_nrow_fields(before);
  ASSERT_TRUE(fields);
  std::vector<std::uint64_t> changed;
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i]) changed.push_back(i);
  }
  // 70 -> 1000 changes the two low bytes of each u32 field (00 46 -> 03 E8).
  const std::uint64_t cs = fields->second.offset;
  EXPECT_EQ(changed, (std::vector<std::uint64_t>{23, 24, cs + 2, cs + 3}));
  EXPECT_EQ(fields->first, (table::NrowField{21, 4}));
  EXPECT_EQ(fields->second.width, 4u);
  EXPECT_EQ(load_be<std::uint32_t>(after.data() + 21), 1000u);
  EXPECT_EQ(load_be<std::uint32_t>(after.data() + cs), 1000u);
  auto dat = table::parse_table_dat(after);
  ASSERT_TRUE(dat);
  EXPECT_EQ(dat->nrow, 1000u);
  EXPECT_EQ(dat->column_set.nrow, 1000u);
}

TEST_F(TableDatPatch, WideCountsDoNotFitAVersion2File) {
  Fixture f = make_fixture();
  const Bytes before = build(f, 70);
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", before));
  // The limit is inclusive: 2^32 - 1 still fits the 4-byte fields, and one more does not.
  EXPECT_TRUE(table::table_dat_nrow_fits(dir_, 4294967295u));
  EXPECT_FALSE(table::table_dat_nrow_fits(dir_, 4294967296u));
  // The patch makes its own range check, so it refuses even when the caller skips
  // table_dat_nrow_fits. The later comparison with before shows that neither count was touched.
  auto patched = table::patch_table_dat_nrow(dir_, 4294967296u);
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().message(), (dir_ / "table.dat").string() + ": 4294967296 rows do not fit");
  EXPECT_EQ(read(dir_ / "table.dat"), before);

  auto missing = table::patch_table_dat_nrow(dir_ / "nothing", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir_ / "nothing" / "table.dat").string() + ": No such file or directory");
  // The yes-or-no query has no error channel, so a file that cannot be read counts as not fitting.
  EXPECT_FALSE(table::table_dat_nrow_fits(dir_ / "nothing", 5));

  // Forty bytes keep the header count at offset 21 but lose the one in the column set. Both must
  // be found before anything is patched, so the call fails as a whole.
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", Bytes(before.begin(), before.begin() + 40)));
  auto cut = table::patch_table_dat_nrow(dir_, 5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), (dir_ / "table.dat").string() + ": cannot locate the row count");
}

}  // namespace
}  // namespace qv
