// Table descriptions: the "TableDesc" object of table.dat, read from
// hand-built streams, and descriptions built from description dictionaries.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aipsio/writer.h"
#include "record/binary.h"
#include "record/json.h"
#include "tabledesc/tabledesc.h"

namespace {

using qv::ColumnKind;
using qv::DataType;
using qv::RecordValue;
using qv::TableDesc;
using qv::TableRecord;

// Names the string alternative outright, so the stored type never depends on which variant
// alternative an implicit conversion would pick.
RecordValue str(std::string s) { return RecordValue(std::in_place_type<std::string>, std::move(s)); }

// Fields are set in the order given. The list is taken by value so that each value can be moved
// into the record.
TableRecord record_of(std::vector<std::pair<std::string, RecordValue>> fields) {
  TableRecord r;
  // A refused field is reported as a test failure, but the loop goes on. EXPECT is used because a
  // gtest ASSERT cannot return from a function that yields a value.
  for (auto& [name, value] : fields) EXPECT_TRUE(r.set(name, std::move(value)));
  return r;
}

// One column description as the stream lays it out.
struct ColumnFixture {
  std::string class_name;
  std::string name;
  std::int32_t type_code;
  // A scalar fixture leaves this at -1, and the parser is expected to hand the same -1 back.
  std::int32_t ndim = -1;
  std::optional<std::vector<std::int64_t>> shape;  // written for array classes only
  // Selects the axis width: version 1 stores each axis in 32 bits, any other version in 64. An
  // axis above 2147483647 therefore needs version 2.
  std::uint32_t shape_version = 1;
  TableRecord keywords;
  // Left empty when a class writes nothing more, as for the scalar record column.
  std::function<void(qv::aipsio::Writer&)> class_part;  // after the class version
};

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// caller keeps writing.
void write_record(qv::aipsio::Writer& w, const TableRecord& r) {
  ASSERT_TRUE(qv::record::write_table_record(w, r));
}

// The order of the writes is the stream layout: a column has no object header of its own and its
// fields carry no tags, so a field moved or left out here shifts everything read after it.
void write_column(qv::aipsio::Writer& w, const ColumnFixture& c) {
  w.put_u32(1);
  w.put_string(c.class_name);
  w.put_u32(1);
  w.put_string(c.name);
  w.put_string("comment of " + c.name);
  w.put_string("StandardStMan");
  w.put_string("SSM");
  w.put_i32(c.type_code);
  w.put_i32(5);  // option
  w.put_i32(c.ndim);
  // The stream has no flag saying whether a shape follows. A fixture must set one for an array
  // class and leave it out for the others, or the bytes no longer match the class name.
  if (c.shape) {
    w.put_object_start("IPosition", c.shape_version);
    w.put_u32(static_cast<std::uint32_t>(c.shape->size()));
    for (std::int64_t v : *c.shape) {
      if (c.shape_version == 1) {
        w.put_i32(static_cast<std::int32_t>(v));
      } else {
        w.put_i64(v);
      }
    }
    w.put_object_end();
  }
  w.put_i32(16);  // maxlen
  write_record(w, c.keywords);
  // The class version, written for every class, including those with no class part after it.
  w.put_u32(1);
  // Calling an empty std::function throws, so the check is what lets a fixture omit the class
  // part.
  if (c.class_part) c.class_part(w);
}

// Builds a complete object followed by one marker byte, so the object itself is one byte shorter
// than the returned vector. The type name is a parameter so that a test can give an otherwise
// valid stream the wrong name.
std::vector<std::uint8_t> table_desc_stream(const std::vector<ColumnFixture>& columns,
                                            std::uint32_t version = 2, bool little = false,
                                            std::string type_name = "TableDesc") {
  qv::aipsio::Writer w(little);
  w.put_object_start(type_name, version);
  w.put_string("desc name");
  w.put_string("v1.0");
  w.put_string("a table");
  write_record(w, record_of({{"TKW", RecordValue(std::int32_t{3})}}));
  // A version 1 object goes straight from the table keywords to the column count.
  if (version != 1) write_record(w, record_of({{"PKW", str("p")}}));
  // The count is the only thing that says how many columns follow; there is no end mark in the
  // column list.
  w.put_u32(static_cast<std::uint32_t>(columns.size()));
  for (const auto& c : columns) write_column(w, c);
  w.put_object_end();
  w.put_u8(0xEE);  // a marker after the object: the cursor must stop before it
  return w.take();
}

// One column of each kind, so a single stream covers all three layouts. The type codes 5, 8 and 25
// are expected to read back as Int, Double and Record.
std::vector<ColumnFixture> three_columns() {
  ColumnFixture scalar{"ScalarColumnDesc<Int     >", "I", 5};
  scalar.keywords = record_of({{"unit", str("m")}});
  // The class part of a scalar column is its default value, written in the column's own type. This
  // 7 comes back as ColumnKind::scalar(7).
  scalar.class_part = [](qv::aipsio::Writer& w) { w.put_i32(7); };
  // The initialiser stops at the shape, so shape_version keeps its default of 1 and both axes are
  // written in 32 bits.
  ColumnFixture array{"ArrayColumnDesc<Double  >", "A", 8, 2, std::vector<std::int64_t>{3, 4}};
  // An array column carries a single byte here and no default value. The byte has to be consumed
  // for the next column to start at the right place.
  array.class_part = [](qv::aipsio::Writer& w) { w.put_u8(0); };
  ColumnFixture rec{"ScalarRecordColumnDesc", "R", 25};
  return {scalar, array, rec};
}

// The byte order must be the one the stream was written with, since the reader is told it and does
// not detect it here.
qv::Result<TableDesc, qv::TableDescError> parse(const std::vector<std::uint8_t>& bytes,
                                                bool little, std::uint64_t* end = nullptr) {
  qv::aipsio::Reader in(bytes.data(), bytes.size(), little);
  auto desc = qv::tabledesc::parse_table_desc(in);
  // Taken after parsing, whether or not it succeeded, so it shows where the parser left the
  // cursor.
  if (end) *end = in.pos();
  return desc;
}

TEST(TableDescObject, ReadsScalarArrayAndRecordColumnsInBothByteOrders) {
  for (bool little : {false, true}) {
    const auto bytes = table_desc_stream(three_columns(), 2, little);
    std::uint64_t end = 0;
    auto desc = parse(bytes, little, &end);
    // ASSERT rather than EXPECT: the lines below dereference the result, which holds no
    // description on failure.
    ASSERT_TRUE(desc) << desc.error().message();
    EXPECT_EQ(end, bytes.size() - 1);  // stopped at the marker
    EXPECT_EQ(desc->name, "desc name");
    EXPECT_EQ(desc->version, "v1.0");
    EXPECT_EQ(desc->comment, "a table");
    EXPECT_EQ(*desc->keywords.get("TKW"), RecordValue(std::int32_t{3}));
    EXPECT_EQ(*desc->private_keywords.get("PKW"), str("p"));
    ASSERT_EQ(desc->columns.size(), 3u);

    const auto& i = desc->columns[0];
    EXPECT_EQ(i.name, "I");
    EXPECT_EQ(i.comment, "comment of I");
    EXPECT_EQ(i.data_manager_type, "StandardStMan");
    EXPECT_EQ(i.data_manager_group, "SSM");
    EXPECT_EQ(i.data_type, DataType::Int);
    EXPECT_EQ(i.option, 5);
    EXPECT_EQ(i.ndim, -1);
    // A scalar column has no shape at all, which is distinct from a shape with zero axes.
    EXPECT_FALSE(i.shape);
    EXPECT_EQ(i.maxlen, 16);
    EXPECT_EQ(*i.keywords.get("unit"), str("m"));
    EXPECT_EQ(i.kind, ColumnKind::scalar(RecordValue(std::int32_t{7})));

    const auto& a = desc->columns[1];
    EXPECT_EQ(a.data_type, DataType::Double);
    EXPECT_EQ(a.ndim, 2);
    // Axes read from a stream keep their stored order. Those of a description dictionary are
    // reversed.
    EXPECT_EQ(a.shape, (std::vector<std::int64_t>{3, 4}));
    EXPECT_TRUE(a.kind.is_array());

    const auto& r = desc->columns[2];
    EXPECT_EQ(r.data_type, DataType::Record);
    EXPECT_FALSE(r.shape);
    EXPECT_TRUE(r.kind.is_scalar_record());
  }
}

// If the parser looked for a second record in a version 1 stream, it would take the column count
// for the start of that record.
TEST(TableDescObject, VersionOneHasNoPrivateKeywordsAndZeroColumnsIsEmpty) {
  auto v1 = parse(table_desc_stream(three_columns(), 1), false);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_TRUE(v1->private_keywords.empty());
  EXPECT_EQ(v1->columns.size(), 3u);
  auto none = parse(table_desc_stream({}), false);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->columns.empty());
}

// The class name must begin with "ScalarColumnDesc<" or "ArrayColumnDesc<". The bracket is part of
// the prefix, so the bare name is refused, while the text after the bracket is not checked and may
// be cut short or missing. A name that merely contains the prefix, as the Virtual one does, is
// refused.
TEST(TableDescObject, ClassNamesByPrefix) {
  struct Case {
    const char* class_name;
    bool array;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"ScalarColumnDesc<Int     >", false, nullptr},
      {"ScalarColumnDesc<Int", false, nullptr},
      {"ScalarColumnDesc<", false, nullptr},
      {"ArrayColumnDesc<Int  >", true, nullptr},
      {"ArrayColumnDesc<Int", true, nullptr},
      {"ScalarColumnDesc", false, "unknown column description class \"ScalarColumnDesc\""},
      {"ArrayColumnDesc", true, "unknown column description class \"ArrayColumnDesc\""},
      {"VirtualScalarColumnDesc<Int>", false,
       "unknown column description class \"VirtualScalarColumnDesc<Int>\""},
  };
  for (const auto& c : cases) {
    // Type code 5 is the same in all rows, so only the class name can change the outcome.
    ColumnFixture col{c.class_name, "C", 5};
    // The bytes have to follow the layout of the class under test, otherwise an accepted name
    // would still fail on misaligned fields.
    if (c.array) {
      col.ndim = 1;
      col.shape = std::vector<std::int64_t>{2};
      col.class_part = [](qv::aipsio::Writer& w) { w.put_u8(0); };
    } else {
      col.class_part = [](qv::aipsio::Writer& w) { w.put_i32(0); };
    }
    auto desc = parse(table_desc_stream({col}), false);
    if (c.error == nullptr) {
      ASSERT_TRUE(desc) << c.class_name << ": " << desc.error().message();
      EXPECT_EQ(desc->columns[0].kind.is_array(), c.array) << c.class_name;
    } else {
      ASSERT_FALSE(desc) << c.class_name;
      EXPECT_EQ(desc.error().kind, qv::TableDescErrorKind::UnknownColumnClass);
      EXPECT_EQ(desc.error().message(), c.error);
    }
  }
}

TEST(TableDescObject, ShapeObjectOfVersionTwo) {
  // 5000000000 does not fit 32 bits. Read at the wrong width it would come back as 705032704, its
  // low half, and the axes after it would shift.
  ColumnFixture col{"ArrayColumnDesc<Float>", "A", 7, 3, std::vector<std::int64_t>{2, 3, 5000000000}, 2};
  col.class_part = [](qv::aipsio::Writer& w) { w.put_u8(0); };
  auto desc = parse(table_desc_stream({col}), false);
  ASSERT_TRUE(desc) << desc.error().message();
  EXPECT_EQ(desc->columns[0].shape, (std::vector<std::int64_t>{2, 3, 5000000000}));
  EXPECT_EQ(desc->columns[0].data_type, DataType::Float);
}

TEST(TableDescObject, Errors) {
  // Everything but the type name is valid, so the error can only come from the name.
  auto wrong = parse(table_desc_stream({}, 2, false, "TableRecord"), false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, qv::TableDescErrorKind::UnexpectedType);
  EXPECT_EQ(wrong.error().message(), "unexpected object type \"TableRecord\", expected \"TableDesc\"");

  // The class name passes the prefix check even with X as its type, which leaves the type code 31
  // as the reason for the failure.
  ColumnFixture bad_type{"ScalarColumnDesc<X>", "C", 31};
  auto unknown = parse(table_desc_stream({bad_type}), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, qv::TableDescErrorKind::Record);
  EXPECT_EQ(unknown.error().message(), "unknown DataType value 31");

  // A scalar column of a type without a scalar encoding has no default value.
  ColumnFixture table_scalar{"ScalarColumnDesc<Table>", "T", 12};
  auto no_default = parse(table_desc_stream({table_scalar}), false);
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().message(), "unknown DataType value 12");

  // A column count far beyond the stream fails at the first missing column.
  qv::aipsio::Writer w;
  // Version 1 keeps the hand-written part short: a single keyword record comes before the count.
  w.put_object_start("TableDesc", 1);
  w.put_string("");
  w.put_string("");
  w.put_string("");
  write_record(w, TableRecord{});
  // No column follows. The parser must not rely on the count, for instance to reserve memory,
  // before it has read the columns themselves.
  w.put_u32(1000000000);
  w.put_object_end();
  const auto bytes = w.take();
  auto huge = parse(bytes, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, qv::TableDescErrorKind::AipsIo);
  // The count is the last item in the stream, so the first read of a column, 4 bytes, starts
  // exactly at the end. That is why the offset equals the buffer size.
  EXPECT_EQ(huge.error().message(), fmt::format("buffer too short: need 4 bytes at offset {}, have {}",
                                                bytes.size(), bytes.size()));
}

TEST(TableDescObject, EveryTruncationFails) {
  auto bytes = table_desc_stream(three_columns());
  // With the marker left in, the longest cut would be the complete object, which parses, and the
  // loop would fail on it.
  bytes.pop_back();  // the marker
  // Cuts run from 0, an empty buffer, to one byte short of the whole object, so each field
  // boundary and each position inside a field is tried.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto desc = parse(part, false);
    ASSERT_FALSE(desc) << cut;
    EXPECT_NE(desc.error().message().find("buffer too short"), std::string::npos)
        << cut << ": " << desc.error().message();
  }
  // The control: the uncut object parses, so the failures above are due to the cuts alone.
  EXPECT_TRUE(parse(bytes, false));
}

// ---- description dictionaries ---------------------------------------------

TEST(DescDict, ArrayColumnWithShape) {
  auto desc = TableDesc::from_desc_json(
      R"({"X": {"valueType": "double", "ndim": 2, "shape": [4, 3]}})");
  ASSERT_TRUE(desc) << desc.error().message();
  ASSERT_EQ(desc->columns.size(), 1u);
  const auto& x = desc->columns[0];
  EXPECT_EQ(x.name, "X");
  EXPECT_EQ(x.data_type, DataType::Double);
  EXPECT_TRUE(x.kind.is_array());
  EXPECT_EQ(x.ndim, 2);
  // The dictionary lists axes in the reverse of the stored order, so [4, 3] becomes {3, 4}.
  EXPECT_EQ(x.shape, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(x.data_manager_type, "StandardStMan");
  // With no group given, the group falls back to "StandardStMan", the same text as the default
  // manager type.
  EXPECT_EQ(x.data_manager_group, "StandardStMan");
  EXPECT_EQ(x.option, 0);
  EXPECT_EQ(x.maxlen, 0);
  EXPECT_TRUE(x.keywords.empty());
  // These texts belong to the table, and a dictionary of column entries has nothing to fill them
  // from.
  EXPECT_TRUE(desc->name.empty() && desc->version.empty() && desc->comment.empty());
}

// Covers the defaults and the loose parts of the input: type names match in any letter case, an
// unknown key such as "other" is ignored, and columns keep the order of the JSON text (S, R, C, T)
// rather than being sorted.
TEST(DescDict, ScalarAndRecordColumns) {
  auto desc = TableDesc::from_desc_json(
      R"({"S": {"valueType": "Double", "shape": [4, 3]},
          "R": {"valueType": "record"},
          "C": {"valueType": "COMPLEX", "comment": "c", "option": 5, "maxlen": 8,
                "dataManagerType": "IncrementalStMan", "dataManagerGroup": "",
                "keywords": {"unit": "Jy"}, "other": 1},
          "T": {"valueType": "string"}})");
  ASSERT_TRUE(desc) << desc.error().message();
  ASSERT_EQ(desc->columns.size(), 4u);
  const auto& s = desc->columns[0];
  // S has a shape but no ndim, and comes out as a scalar with a zero default. The shape is still
  // kept, reversed, and ndim stays -1.
  EXPECT_EQ(s.kind, ColumnKind::scalar(RecordValue(0.0)));
  EXPECT_EQ(s.shape, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(s.ndim, -1);
  const auto& r = desc->columns[1];
  EXPECT_EQ(r.data_type, DataType::Record);
  EXPECT_TRUE(r.kind.is_scalar_record());
  EXPECT_TRUE(r.keywords.empty());
  EXPECT_EQ(r.option, 0);
  EXPECT_EQ(r.ndim, -1);
  const auto& c = desc->columns[2];
  EXPECT_EQ(c.data_type, DataType::Complex);
  EXPECT_EQ(c.kind, ColumnKind::scalar(RecordValue(std::complex<float>{})));
  EXPECT_EQ(c.comment, "c");
  EXPECT_EQ(c.option, 5);
  EXPECT_EQ(c.maxlen, 8);
  EXPECT_EQ(c.data_manager_type, "IncrementalStMan");
  EXPECT_EQ(c.data_manager_group, "StandardStMan");  // empty: the default
  EXPECT_EQ(*c.keywords.get("unit"), str("Jy"));
  EXPECT_EQ(desc->columns[3].kind, ColumnKind::scalar(str("")));
}

// The only replacement is TiledShapeStMan without a shape, which becomes StandardStMan.
// TiledColumnStMan stays as it is with or without one.
TEST(DescDict, DataManagerFixUps) {
  struct Case {
    const char* dm;
    const char* shape;  // JSON text or nullptr
    const char* result;
  };
  const Case cases[] = {
      {"TiledShapeStMan", "[2]", "TiledShapeStMan"},
      {"TiledShapeStMan", nullptr, "StandardStMan"},
      {"TiledColumnStMan", "[2]", "TiledColumnStMan"},
      {"TiledColumnStMan", nullptr, "TiledColumnStMan"},
      // Kept as asked: table creation refuses them by name.
      {"TSMExpStMan", "[2]", "TSMExpStMan"},
      {"TiledCellStMan", "[2]", "TiledCellStMan"},
      {"TSMBoundedStMan", nullptr, "TSMBoundedStMan"},
      {"IncrementalStMan", nullptr, "IncrementalStMan"},
  };
  for (const auto& c : cases) {
    // A null shape omits the key altogether instead of writing a JSON null. The first row gives
    // {"A": {"valueType": "int", "ndim": 1, "dataManagerType": "TiledShapeStMan", "shape": [2]}}.
    std::string json = std::string(R"({"A": {"valueType": "int", "ndim": 1, "dataManagerType": ")") +
                       c.dm + "\"" + (c.shape ? std::string(", \"shape\": ") + c.shape : "") + "}}";
    auto desc = TableDesc::from_desc_json(json);
    ASSERT_TRUE(desc) << json;
    EXPECT_EQ(desc->columns[0].data_manager_type, c.result) << json;
  }
}

// A description integer past the 32 bits it is stored in is refused naming
// the column and the key, never cut to its low bits.
TEST(DescDict, IntegersPast32BitsAreRefused) {
  // The values are picked so that a cut would look plausible: 4294967297 is 2^32 + 1 and would
  // turn into 1, and -2147483649 is one below the smallest 32-bit value and would turn into
  // 2147483647. The shape axis is held to 32 bits here, although a version 2 shape in a stream may
  // go beyond.
  const struct {
    const char* entry;
    const char* message;
  } cases[] = {
      {R"("option": 4294967297)", "column C: option 4294967297 does not fit 32 bits"},
      {R"("maxlen": -2147483649)", "column C: maxlen -2147483649 does not fit 32 bits"},
      {R"("ndim": 4294967297)", "column C: ndim 4294967297 does not fit 32 bits"},
      {R"("ndim": 1, "shape": [5000000000])", "column C: shape axis 5000000000 does not fit 32 bits"},
  };
  for (const auto& c : cases) {
    auto desc = TableDesc::from_desc_json(std::string(R"({"C": {"valueType": "int", )") + c.entry + "}}");
    ASSERT_FALSE(desc) << c.entry;
    EXPECT_EQ(desc.error().message(), c.message);
  }
}

TEST(DescDict, ShapeForms) {
  using qv::ArrayValue;
  // Sends one shape value through the dictionary path as a record, not as JSON text, so element
  // types that JSON cannot express can be tried.
  const auto shape_of = [](RecordValue shape) {
    TableRecord entry = record_of({{"valueType", str("int")}, {"shape", std::move(shape)}});
    auto col = qv::tabledesc::column_from_desc_dict(
        "A", RecordValue(std::in_place_type<TableRecord>, std::move(entry)));
    EXPECT_TRUE(col);
    return col->shape;
  };
  const auto array = [](qv::ArrayData data) {
    // Read before the move on the next line, after which the size of data can no longer be relied
    // on.
    const auto n = static_cast<std::uint32_t>(data.size());
    return RecordValue(std::in_place_type<ArrayValue>, ArrayValue{{n}, std::move(data)});
  };
  EXPECT_EQ(shape_of(array(std::vector<std::int32_t>{4, 3, 2})), (std::vector<std::int64_t>{2, 3, 4}));
  // 2147483647 is the largest axis that fits, so the limit itself is accepted.
  EXPECT_EQ(shape_of(array(std::vector<std::int64_t>{2147483647, 3})),
            (std::vector<std::int64_t>{3, 2147483647}));
  // Unsigned and narrow integer arrays count by their values too.
  EXPECT_EQ(shape_of(array(std::vector<std::uint32_t>{4, 3})), (std::vector<std::int64_t>{3, 4}));
  // An empty list gives a shape that is present with zero axes, not a missing shape.
  EXPECT_EQ(shape_of(array(std::vector<std::int32_t>{})), (std::vector<std::int64_t>{}));
  // The form the JSON writer gives arrays: a record whose "array" field holds them.
  TableRecord written = record_of({{"shape", array(std::vector<std::int32_t>{2})},
                                   {"array", array(std::vector<std::int32_t>{4, 3})}});
  // The written record's own "shape" of [2] is just the length of the list. The axes come from
  // "array", so the result is {3, 4} and not {2}.
  EXPECT_EQ(shape_of(RecordValue(std::in_place_type<TableRecord>, written)),
            (std::vector<std::int64_t>{3, 4}));
  // A shape of another form, or of elements that are not integers, is
  // refused naming the column: never read as no shape or as zeros.
  const auto refusal = [](RecordValue shape) {
    TableRecord entry = record_of({{"valueType", str("int")}, {"shape", std::move(shape)}});
    auto col = qv::tabledesc::column_from_desc_dict(
        "A", RecordValue(std::in_place_type<TableRecord>, std::move(entry)));
    // Returning a plain word on success makes a missed refusal show up as a readable text
    // mismatch.
    return col ? std::string("accepted") : col.error().message();
  };
  // The element type decides, not the value: 4.0 is a whole number and is still refused.
  EXPECT_EQ(refusal(array(std::vector<double>{4.0, 3.0})), "column A: shape axis 4.0 is not an integer");
  EXPECT_EQ(refusal(RecordValue(std::int32_t{4})), "column A: shape 4 is not a list of integers");
  // A dict counts as a shape only through its "array" field, which this empty one lacks.
  EXPECT_EQ(refusal(RecordValue(std::in_place_type<TableRecord>)), "column A: shape a dict is not a list of integers");
}

TEST(DescDict, TableKeywords) {
  auto desc = TableDesc::from_desc_json(
      R"({"_keywords_": {"a": 1}, "_private_keywords_": {"p": "x"},
          "_define_hypercolumn_": {"h": {}}, "X": {"valueType": "int"}})");
  ASSERT_TRUE(desc) << desc.error().message();
  EXPECT_EQ(*desc->keywords.get("a"), RecordValue(std::int32_t{1}));
  EXPECT_EQ(*desc->private_keywords.get("p"), str("x"));
  // The three underscore keys are taken out of the column list, so X is the only column left.
  ASSERT_EQ(desc->columns.size(), 1u);
  EXPECT_EQ(desc->columns[0].name, "X");
  // Table keywords that are not a dict are dropped without an error, unlike a column entry that is
  // not a dict, which fails the whole description.
  auto ignored = TableDesc::from_desc_json(R"({"_keywords_": "text"})");
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->keywords.empty());
  EXPECT_TRUE(ignored->columns.empty());
}

// A bad column is reported with its name and the debug form of the value found, where None stands
// for a missing key and Some(...) for a value of the wrong type. One bad column fails the
// description even after a good one, as in the row with A and X. Broken JSON fails before any
// column is looked at, so its message names none.
TEST(DescDict, ErrorTexts) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"X": {"valueType": "float64"}})", "column X: bad valueType float64"},
      {R"({"X": {"valueType": ""}})", "column X: bad valueType "},
      {R"({"X": {}})", "column X: missing string valueType (None)"},
      {R"({"X": {"valueType": 5}})", "column X: missing string valueType (Some(Int(5)))"},
      {R"({"X": {"valueType": 2.5}})", "column X: missing string valueType (Some(Double(2.5)))"},
      {R"({"X": 3})", "column X: expected a desc dict, got Int(3)"},
      {R"({"X": "s"})", "column X: expected a desc dict, got String(\"s\")"},
      {R"({"A": {"valueType": "int"}, "X": [1]})",
       "column X: expected a desc dict, got Array({\"shape\":[1],\"array\":[1]})"},
      {R"({"X": {"valueType": "int"})", "JSON: expected `,` or `}` in object, found None"},
  };
  for (const auto& c : cases) {
    auto desc = TableDesc::from_desc_json(c.json);
    ASSERT_FALSE(desc) << c.json;
    EXPECT_EQ(desc.error().message(), c.message) << c.json;
  }
}

// These texts end up inside the error messages above, so a change of form changes those messages
// too. The tag shows the stored type, which tells Float from Double and UChar from Int.
TEST(DescDict, DebugForms) {
  using qv::record::debug_form;
  EXPECT_EQ(debug_form(RecordValue(true)), "Bool(true)");
  EXPECT_EQ(debug_form(RecordValue(std::uint8_t{9})), "UChar(9)");
  // A whole number keeps its ".0", so it cannot be taken for an integer.
  EXPECT_EQ(debug_form(RecordValue(2.0)), "Double(2.0)");
  EXPECT_EQ(debug_form(RecordValue(0.5f)), "Float(0.5)");
  EXPECT_EQ(debug_form(RecordValue(std::complex<double>(1.0, -0.5))), "DComplex(1.0, -0.5)");
  EXPECT_EQ(debug_form(str("a\"b")), "String(\"a\\\"b\")");
  EXPECT_EQ(debug_form(RecordValue(qv::TableRef{"./SUB"})), "Table(\"./SUB\")");
  // Only the outermost value is tagged. What is inside a record is written as plain JSON, so the
  // field reads 1 and not Int(1).
  EXPECT_EQ(debug_form(RecordValue(std::in_place_type<TableRecord>,
                                   record_of({{"x", RecordValue(std::int32_t{1})}}))),
            "Record({\"x\":1})");
}

// Each copy differs from the base in a single field, so an inequality can be put down to that
// field.
TEST(ColumnDescEquality, EveryFieldCounts) {
  auto base = qv::tabledesc::column_from_desc_dict(
      "A", RecordValue(std::in_place_type<TableRecord>, record_of({{"valueType", str("int")}})));
  ASSERT_TRUE(base);
  qv::ColumnDesc same = *base;
  EXPECT_EQ(same, *base);
  qv::ColumnDesc other_default = *base;
  // The base is an int column with the default 0, so a default of 1 is the whole difference.
  other_default.kind = ColumnKind::scalar(RecordValue(std::int32_t{1}));
  EXPECT_NE(other_default, *base);
  qv::ColumnDesc other_shape = *base;
  // The base has no shape. An empty shape must still compare unequal to a missing one.
  other_shape.shape = std::vector<std::int64_t>{};
  EXPECT_NE(other_shape, *base);
  // Array and scalar-record kinds carry no default: the variant decides.
  EXPECT_EQ(ColumnKind::array(), ColumnKind::array());
  EXPECT_NE(ColumnKind::array(), ColumnKind::scalar_record());
}

}  // namespace
