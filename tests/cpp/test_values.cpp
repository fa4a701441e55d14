// The value model: data-type numberings, value types, arrays, records and
// their get/set/remove, equality.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "types/data_type.h"
#include "types/value.h"

namespace {

using qv::ArrayData;
using qv::ArrayValue;
using qv::DataType;
using qv::RecordValue;
using qv::TableRecord;
using qv::ValueType;

// Two numberings meet here. from_i32 and data_type_code use the external code, index() the dense
// position. Record has code 25 but index 13, while code 13 is ArrayBool, so a number passed in the
// wrong numbering can name a valid but different type.
TEST(DataType, CodesMapAcrossNumberings) {
  auto rec = DataType::from_i32(25);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, DataType::Record);
  EXPECT_EQ(rec->index(), 13);
  EXPECT_EQ(*DataType::from_i32(13), DataType::ArrayBool);
  EXPECT_EQ(qv::record::data_type_code(DataType::Record), 25);
  EXPECT_EQ(qv::record::data_type_code(DataType::ArrayBool), 13);
  // A code without a type comes back as an error that carries the number, so the caller can still
  // report it.
  for (std::int32_t code : {31, -1}) {
    auto bad = DataType::from_i32(code);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), qv::RecordError::unknown_data_type(code));
    EXPECT_EQ(bad.error().message(), "unknown DataType value " + std::to_string(code));
  }
  // Sends each dense index out to its external code and back. A type whose two mappings disagree
  // fails here. The loop variable is a std::uint8_t, so the loop ends only as long as kCount fits
  // in that type.
  for (std::uint8_t idx = 0; idx < DataType::kCount; ++idx) {
    const DataType t = DataType::from_index(idx);
    auto back = DataType::from_i32(qv::record::data_type_code(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->index(), idx);
  }
}

TEST(DataType, NamesAndElementTypes) {
  EXPECT_EQ(fmt::format("{}", DataType(DataType::ArrayDComplex)), "ArrayDComplex");
  EXPECT_EQ(DataType(DataType::Int64).name(), "Int64");
  EXPECT_EQ(DataType(DataType::ArrayChar).element_type(), DataType::Char);
  EXPECT_EQ(DataType(DataType::ArrayInt64).element_type(), DataType::Int64);
  // array_type goes from the element to the array, the opposite way to element_type: String gives
  // ArrayString, and ArrayChar gives Char.
  EXPECT_EQ(DataType(DataType::String).array_type(), DataType::ArrayString);
  EXPECT_TRUE(DataType(DataType::ArrayQuantity).is_array());
  EXPECT_FALSE(DataType(DataType::Record).is_array());
}

TEST(ValueType, NamesAreCaseInsensitive) {
  struct Case {
    const char* name;
    ValueType::Value type;
  };
  // Besides letter case, the table holds several spellings of one type: byte means UChar and
  // fcomplex means Complex.
  const Case good[] = {{"double", ValueType::Double}, {"Double", ValueType::Double},
                       {"DOUBLE", ValueType::Double}, {"uInteger", ValueType::UInt},
                       {"byte", ValueType::UChar},    {"fcomplex", ValueType::Complex},
                       {"Record", ValueType::Record}, {"boolean", ValueType::Bool}};
  for (const Case& c : good) {
    auto t = ValueType::from_type_name(c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.type) << c.name;
  }
  // Sized names such as int32 are refused, and so is the empty name. The message is built with the
  // debug format, which puts quotes around the name, so an empty one still shows.
  for (const char* bad : {"int32", "float64", "char", ""}) {
    auto t = ValueType::from_type_name(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), qv::RecordError::unknown_type_name(bad));
    EXPECT_EQ(t.error().message(), fmt::format("unknown table value type name: {:?}", bad));
  }
}

TEST(ShapeProduct, CountsAndOverflow) {
  EXPECT_EQ(qv::shape_product(std::vector<std::uint32_t>{2, 3}), 6u);
  // An empty shape gives the empty product, 1, not 0.
  EXPECT_EQ(qv::shape_product(std::vector<std::uint32_t>{}), 1u);
  // The largest two-axis product, (2^32 - 1) squared, still fits in 64 bits. One more factor of 2
  // does not, and then there is no value instead of a wrapped one. A negative axis gives no value
  // either.
  EXPECT_EQ(qv::shape_product(std::vector<std::uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu}),
            0xFFFFFFFE00000001ull);
  EXPECT_FALSE(qv::shape_product(std::vector<std::uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu, 2}));
  EXPECT_FALSE(qv::shape_product(std::vector<std::int64_t>{2, -1}));
}

TEST(RecordValue, ConvertingConstructionPicksTheExactVariant) {
  // A string literal is the delicate case: the language prefers turning a pointer into bool over
  // building a std::string, so without care "abc" would end up as Bool.
  const RecordValue i = 5, s = "abc", d = 2.0, f = 1.0f, b = true;
  EXPECT_EQ(i.kind(), RecordValue::Int);
  EXPECT_EQ(s.kind(), RecordValue::String);
  EXPECT_EQ(d.kind(), RecordValue::Double);
  EXPECT_EQ(f.kind(), RecordValue::Float);
  EXPECT_EQ(b.kind(), RecordValue::Bool);
  EXPECT_EQ(RecordValue(qv::TableRef{"T"}).data_type(), DataType::Table);
  EXPECT_EQ(RecordValue(std::uint8_t{1}).data_type(), DataType::UChar);
}

// elements() turns the flat data into one RecordValue per element, in storage order. The shape {2,
// 3} does not reorder them: index 0 holds 1 and index 5 holds 6.
TEST(ArrayValue, ElementsInDataOrder) {
  ArrayValue a{{2, 3}, ArrayData(std::vector<float>{1, 2, 3, 4, 5, 6})};
  auto e = a.elements();
  ASSERT_EQ(e.size(), 6u);
  for (std::size_t idx = 0; idx < e.size(); ++idx) {
    ASSERT_EQ(e[idx].kind(), RecordValue::Float);
    EXPECT_EQ(*e[idx].get_if<float>(), static_cast<float>(idx + 1));
  }
  ArrayValue b{{2}, ArrayData(std::vector<qv::BoolElem>{true, false})};
  EXPECT_EQ(b.elements(), (std::vector<RecordValue>{true, false}));
}

TEST(TableRecord, SetReplacesInPlaceAndAppends) {
  TableRecord r;
  ASSERT_TRUE(r.set("a", std::int32_t{1}));
  ASSERT_TRUE(r.set("b", std::string("x")));
  // Setting an existing name replaces the value and the data type at its old position: a goes from
  // Int to Double and stays field 0.
  ASSERT_TRUE(r.set("a", 2.0));
  ASSERT_EQ(r.desc.fields.size(), 2u);
  EXPECT_EQ(r.desc.fields[0].name, "a");
  EXPECT_EQ(r.desc.fields[0].data_type, DataType::Double);
  EXPECT_EQ(r.desc.fields[1].data_type, DataType::String);
  EXPECT_EQ(*r.get("a"), RecordValue(2.0));
  EXPECT_EQ(*r.get("b"), RecordValue(std::string("x")));
  // Field names are case-sensitive, and an absent field gives a null pointer.
  EXPECT_EQ(r.get("A"), nullptr);
}

TEST(TableRecord, SetKeepsOldSubDescForNonRecordValue) {
  TableRecord sub;
  ASSERT_TRUE(sub.set("x", std::int64_t{5}));
  TableRecord r;
  ASSERT_TRUE(r.set("s", sub));
  ASSERT_TRUE(r.desc.fields[0].sub_desc);
  EXPECT_EQ(*r.desc.fields[0].sub_desc, sub.desc);
  // Putting an Int over a record changes data_type but leaves the old sub_desc in place. A reader
  // must therefore go by data_type and not take a present sub_desc as proof of a nested record.
  ASSERT_TRUE(r.set("s", std::int32_t{3}));
  EXPECT_EQ(r.desc.fields[0].data_type, DataType::Int);
  ASSERT_TRUE(r.desc.fields[0].sub_desc);
  EXPECT_EQ(r.desc.fields[0].sub_desc->fields[0].data_type, DataType::Int64);
}

// The field type follows from the value: the element type picks the array type, and a TableRef
// becomes Table although it holds text.
TEST(TableRecord, ArrayFieldTypes) {
  TableRecord r;
  ASSERT_TRUE(r.set("i", ArrayValue{{1}, ArrayData(std::vector<std::int64_t>{4})}));
  ASSERT_TRUE(r.set("b", ArrayValue{{1}, ArrayData(std::vector<qv::BoolElem>{true})}));
  ASSERT_TRUE(r.set("t", qv::TableRef{"SUB"}));
  EXPECT_EQ(r.desc.fields[0].data_type, DataType::ArrayInt64);
  EXPECT_EQ(r.desc.fields[1].data_type, DataType::ArrayBool);
  EXPECT_EQ(r.desc.fields[2].data_type, DataType::Table);
}

TEST(TableRecord, RemoveKeepsOrder) {
  TableRecord r;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(r.set(name, std::string(name)));
  TableRecord before = r;
  // Removing an absent name succeeds and changes nothing.
  ASSERT_TRUE(r.remove("zz"));
  EXPECT_EQ(r, before);
  // The fields after b move up by one in both the description and the values, so get still pairs c
  // with its own value.
  ASSERT_TRUE(r.remove("b"));
  ASSERT_EQ(r.desc.fields.size(), 2u);
  EXPECT_EQ(r.desc.fields[0].name, "a");
  EXPECT_EQ(r.desc.fields[1].name, "c");
  EXPECT_EQ(*r.get("c"), RecordValue(std::string("c")));
}

// Fields and values are matched by position, so both lists must have the same length. Dropping a
// value by hand breaks that rule: b is field 1, but only value 0 is left.
TEST(TableRecord, MisalignedRecordRefusesEdits) {
  TableRecord r;
  ASSERT_TRUE(r.set("a", std::int32_t{1}));
  ASSERT_TRUE(r.set("b", std::int32_t{2}));
  r.values.pop_back();
  EXPECT_EQ(r.get("b"), nullptr);
  auto s = r.set("b", std::int32_t{3});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "field index 1 out of range: record holds 1 values");
  EXPECT_FALSE(r.remove("b"));
  // Appending is refused as well: the new value would land at index 1, which belongs to b. The
  // field count below shows that the refused edit did not grow the description.
  EXPECT_FALSE(r.set("c", std::int32_t{3}));
  EXPECT_EQ(r.desc.fields.size(), 2u);
}

// Values follow floating-point rules: NaN differs from itself, also inside complex numbers and
// arrays, and 0.0 equals -0.0. A record holding NaN is therefore unequal to its own copy.
TEST(Equality, FloatsCompareNumerically) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(RecordValue(nan), RecordValue(nan));
  EXPECT_EQ(RecordValue(0.0), RecordValue(-0.0));
  EXPECT_NE(RecordValue(std::complex<float>(1, NAN)), RecordValue(std::complex<float>(1, NAN)));
  EXPECT_NE(RecordValue(std::int32_t{1}), RecordValue(std::int64_t{1}));  // variant differs
  EXPECT_NE(RecordValue(std::string("p")), RecordValue(qv::TableRef{"p"}));
  TableRecord a, b;
  ASSERT_TRUE(a.set("x", ArrayValue{{1}, ArrayData(std::vector<double>{nan})}));
  ASSERT_TRUE(b.set("x", ArrayValue{{1}, ArrayData(std::vector<double>{nan})}));
  EXPECT_NE(a, b);
  // Both arrays are set to 1 next, so record_type is the only difference left. Records with 1 and
  // 0 there are unequal until it is put back.
  b.record_type = 1;
  ASSERT_TRUE(b.set("x", ArrayValue{{1}, ArrayData(std::vector<double>{1})}));
  ASSERT_TRUE(a.set("x", ArrayValue{{1}, ArrayData(std::vector<double>{1})}));
  EXPECT_NE(a, b);
  b.record_type = 0;
  EXPECT_EQ(a, b);
  // Copies are deep.
  TableRecord outer;
  ASSERT_TRUE(outer.set("sub", a));
  TableRecord copy = outer;
  // Edits the nested record through the pointer into the copy. If the two shared it, both would
  // change and still compare equal.
  ASSERT_TRUE(copy.get("sub")->as_record()->set("x", 5.0));
  EXPECT_NE(copy, outer);
}

}  // namespace

// Copies an 8 MB array value 300 times under a 1 GB address-space limit:
// 0 when std::bad_alloc comes out, 2 when every copy fitted.
int copy_past_the_limit() {
  const rlim_t limit = rlim_t{1} << 30;
  // Lowers the soft and the hard limit together, and an ordinary process cannot raise the hard
  // limit again. This function must therefore run in a process that ends afterwards.
  const rlimit as_limit{limit, limit};
  ::setrlimit(RLIMIT_AS, &as_limit);
  ArrayValue big;
  big.shape = {1000, 1000};
  big.data = ArrayData(std::vector<double>(1000000));
  const RecordValue cell(std::move(big));
  try {
    // The copies need 300 times 8 MB, about 2.4 GB, so one of them fails well before the end. The
    // exception leaves the vector constructor, which first destroys the copies already made.
    const std::vector<RecordValue> copies(300, cell);
    return 2;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Issue 39: a copy of array data whose allocation fails passes std::bad_alloc
// on (the binding makes it MemoryError) instead of crashing the process.
TEST(ArrayDataDeathTest, FailedCopyThrowsBadAlloc) {
  // The statement runs in a child process, so the address-space limit does not reach the other
  // tests. _Exit ends the child without running static destructors. A crash would end it by a
  // signal and not match exit code 0.
  EXPECT_EXIT(std::_Exit(copy_past_the_limit()), ::testing::ExitedWithCode(0), "");
}

TEST(ArrayData, CopiesAndAssignsEveryKind) {
  const ArrayData ints(std::vector<std::int32_t>{1, 2, 3});
  ArrayData copy(ints);
  EXPECT_EQ(copy, ints);
  const ArrayData texts(std::vector<std::string>{"a", "bc"});
  // The target held ints and now has to hold strings, so the assignment changes the stored kind as
  // well as the contents.
  copy = texts;
  EXPECT_EQ(copy, texts);
  const ArrayData& same = copy;
  copy = same;  // assigning a value to itself keeps it
  EXPECT_EQ(copy.kind(), ArrayData::String);
  // size() counts elements, not characters: "a" and "bc" make 2.
  EXPECT_EQ(copy.size(), 2u);
}
