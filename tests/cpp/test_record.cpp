// Binary keyword records: round trips, the legacy layouts the reader accepts,
// the packed Bool arrays, scalar conversion and the failures of both sides.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aipsio/aipsio.h"
#include "record/binary.h"
#include "types/value.h"

namespace {

using qv::ArrayData;
using qv::ArrayValue;
using qv::DataType;
using qv::RecordDesc;
using qv::RecordError;
using qv::RecordValue;
using qv::TableRecord;
using qv::aipsio::Reader;
using qv::aipsio::Writer;
using Bytes = std::vector<std::uint8_t>;
namespace record = qv::record;

// Writes a record as a complete object, big-endian unless little is set. A failure is recorded
// without ending the test, and the bytes written so far are returned.
Bytes write(const TableRecord& r, bool little = false) {
  Writer w(little);
  auto ok = record::write_table_record(w, r);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  return w.take();
}

// Hands the result back unchecked, so tests can examine errors as well. The byte order is not
// detected: it must be the one used for writing. Callers pass temporary buffers and use the record
// afterwards, so the bytes need to last only for the call.
qv::Result<TableRecord, RecordError> read(const Bytes& b, bool little = false) {
  Reader r(b.data(), b.size(), little);
  return TableRecord::read(r);
}

// Fields come back in the order they were set, so index 0 is i, 1 is s and 2 is a. The shape {2,
// 3} has to match the six elements, or writing is refused.
TableRecord sample() {
  TableRecord r;
  EXPECT_TRUE(r.set("i", std::int32_t{7}));
  EXPECT_TRUE(r.set("s", std::string("x")));
  EXPECT_TRUE(r.set("a", ArrayValue{{2, 3}, ArrayData(std::vector<double>{1, 2, 3, 4, 5, 6})}));
  return r;
}

TEST(BinaryRecord, RoundTripsScalarsStringsAndArrays) {
  for (bool little : {false, true}) {
    const Bytes b = write(sample(), little);
    auto back = read(b, little);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->desc.fields.size(), 3u);
    EXPECT_EQ(back->desc.fields[0].data_type, DataType::Int);
    EXPECT_EQ(back->desc.fields[1].data_type, DataType::String);
    EXPECT_EQ(back->desc.fields[2].data_type, DataType::ArrayDouble);
    // sample() is built afresh for the comparison, so the expected values never passed through the
    // writer.
    EXPECT_EQ(back->values, sample().values);
    EXPECT_EQ(back->get("a")->as_array()->shape, (std::vector<std::uint32_t>{2, 3}));
    // Description written as version 2, comments empty; no shape was given.
    Reader r(b.data(), b.size(), little);
    // Walks the bytes by hand to see the version actually written, which the decoded record does
    // not show. The outer object must be opened first, since the description is nested at its
    // start.
    ASSERT_TRUE(r.read_object(false, "TableRecord"));
    auto desc_header = r.read_object(false, "RecordDesc");
    ASSERT_TRUE(desc_header);
    EXPECT_EQ(desc_header->version, 2u);
    for (const auto& f : back->desc.fields) EXPECT_EQ(f.comment, "");
    // The shape of an array travels with its value, as checked above. The description keeps an
    // empty shape because set() was given no fixed one.
    EXPECT_EQ(back->desc.fields[2].shape, std::vector<std::int64_t>{});
  }
}

TEST(BinaryRecord, ArraysOfEveryElementTypeRoundTrip) {
  // One array per element type with values near the edges of the range, such as 65535 for UShort
  // and 1 << 40 for Int64, which a wrong width or sign would change. The last entry has an axis of
  // length 0 and no elements.
  const std::vector<ArrayValue> arrays = {
      {{3}, ArrayData(std::vector<qv::BoolElem>{true, false, true})},
      {{2}, ArrayData(std::vector<std::uint8_t>{0, 255})},
      {{2}, ArrayData(std::vector<std::int16_t>{-300, 7})},
      {{2}, ArrayData(std::vector<std::uint16_t>{65535, 1})},
      {{1, 2}, ArrayData(std::vector<std::int32_t>{-5, 1 << 30})},
      {{2}, ArrayData(std::vector<std::uint32_t>{0xFFFFFFFFu, 3})},
      {{2}, ArrayData(std::vector<std::int64_t>{-1, 1ll << 40})},
      {{2}, ArrayData(std::vector<float>{1.5f, -0.0f})},
      {{2}, ArrayData(std::vector<double>{1e300, -2.5})},
      {{1}, ArrayData(std::vector<std::complex<float>>{{1, -2}})},
      {{2}, ArrayData(std::vector<std::complex<double>>{{1, -2}, {3, 4}})},
      {{2, 1}, ArrayData(std::vector<std::string>{"", "ünï"})},
      {{0}, ArrayData(std::vector<double>{})},
  };
  for (bool little : {false, true}) {
    TableRecord r;
    for (std::size_t idx = 0; idx < arrays.size(); ++idx) {
      ASSERT_TRUE(r.set("f" + std::to_string(idx), arrays[idx]));
    }
    auto back = read(write(r, little), little);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->values, r.values);
    for (std::size_t idx = 0; idx < arrays.size(); ++idx) {
      // The type in the description must follow from the element type held by the array, since no
      // type is passed to set().
      EXPECT_EQ(back->desc.fields[idx].data_type, arrays[idx].data.array_type());
    }
  }
}

TEST(BinaryRecord, BoolArraysArePackedLeastSignificantBitFirst) {
  // Ten bits take two bytes. Bit 0 is the lowest bit of the first byte, giving 0x01, and bit 9 is
  // the second lowest of the second byte, giving 0x02. Packing from the highest bit would give
  // 0x80 and 0x40.
  std::vector<qv::BoolElem> bits(10, false);
  bits[0] = bits[9] = true;
  Writer w;
  ASSERT_TRUE(record::write_array_value(w, std::vector<std::uint32_t>{10}, ArrayData(bits)));
  const Bytes b = w.take();
  // ... u32 ndim, i32 axis, u32 count, then two element bytes.
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[b.size() - 2], 0x01);
  EXPECT_EQ(b[b.size() - 1], 0x02);
  EXPECT_EQ(b.size(), 4 + 4 + 11 + 4 + 4 + 4 + 4 + 2);
  Reader r(b.data(), b.size(), false);
  // The element type is passed in by the caller. In a full record it comes from the field's
  // description, which is read before the values.
  auto back = record::read_array(r, DataType::Bool);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->data.get_if<qv::BoolElem>(), bits);
}

TEST(BinaryRecord, SubRecordsKeepTheirForm) {
  TableRecord inner;
  ASSERT_TRUE(inner.set("v", 2.5f));
  inner.record_type = 9;  // values-only form carries no record type
  TableRecord empty;
  empty.record_type = 4;  // a complete nested record keeps it
  TableRecord r;
  ASSERT_TRUE(r.set("full", inner));
  ASSERT_TRUE(r.set("empty", empty));
  auto back = read(write(r));
  ASSERT_TRUE(back) << back.error().message();
  const TableRecord* full = back->get("full")->as_record();
  ASSERT_NE(full, nullptr);
  // The 9 set above is lost and reads back as 0: the fields of this sub-record are described in
  // the parent, and only its values are written.
  EXPECT_EQ(full->record_type, 0);
  EXPECT_EQ(*full->get("v"), RecordValue(2.5f));
  const TableRecord* e = back->get("empty")->as_record();
  ASSERT_NE(e, nullptr);
  // A sub-record without fields takes the other route and is written as a whole nested record,
  // which is why its type 4 survives.
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(e->record_type, 4);
}

TEST(BinaryRecord, SyncedDescFollowsCurrentSubRecords) {
  TableRecord inner;
  ASSERT_TRUE(inner.set("v", std::int32_t{1}));
  TableRecord r;
  ASSERT_TRUE(r.set("sub", inner));
  // Edit the sub-record in place: the stored sub_desc is now stale.
  ASSERT_TRUE(r.get("sub")->as_record()->set("w", std::string("new")));
  // set() recorded the description of the sub-record as it was then, with v alone. Editing the
  // value through get() does not reach that copy.
  EXPECT_EQ(r.desc.fields[0].sub_desc->fields.size(), 1u);
  // synced_desc builds the description from the values as they are now, so it sees both v and w.
  EXPECT_EQ(record::synced_desc(r).fields[0].sub_desc->fields.size(), 2u);
  auto back = read(write(r));
  ASSERT_TRUE(back) << back.error().message();
  // The writer has to use the synced description. With the stale one, w would have no entry
  // telling the reader that it is there.
  EXPECT_EQ(*back->get("sub")->as_record()->get("w"), RecordValue(std::string("new")));
}

// A record with one field "x" of type `code` whose value bytes are zeros
// ending in 3, its description written at `desc_version` with the comment "c"
// when that version carries comments.
Bytes one_field_record(std::uint32_t desc_version, std::int32_t code, std::uint64_t value_bytes) {
  // Written by hand, because the normal writer offers neither old description versions nor unknown
  // type codes. With 4 value bytes the value is 00 00 00 03, an Int of 3; with 8 it is an Int64 of
  // 3.
  Writer w;
  w.put_object_start("TableRecord", 1);
  w.put_object_start("RecordDesc", desc_version);
  w.put_i32(1);
  w.put_string("x");
  w.put_i32(code);
  if (code == 28) {  // ArrayQuantity carries a shape
    w.put_object_start("IPosition", 1);
    w.put_u32(0);
    w.put_object_end();
  }
  // Only added from version 2 on. The reader has to make the same choice by version, or it would
  // take the bytes after the type code for the length of a comment.
  if (desc_version >= 2) w.put_string("c");
  w.put_object_end();
  w.put_i32(0);
  for (std::uint64_t idx = 0; idx < value_bytes; ++idx) w.put_u8(static_cast<std::uint8_t>(idx == value_bytes - 1 ? 3 : 0));
  w.put_object_end();
  return w.take();
}

TEST(BinaryRecord, CommentsOnlyFromVersionTwo) {
  // Code 5 is Int. Both versions must give the same value, which holds only if the reader ends the
  // description at the right byte in each.
  auto v1 = read(one_field_record(1, 5, 4));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->desc.fields[0].comment, "");
  EXPECT_EQ(*v1->get("x"), RecordValue(std::int32_t{3}));
  auto v2 = read(one_field_record(2, 5, 4));
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(v2->desc.fields[0].comment, "c");
  EXPECT_EQ(v1->values, v2->values);
}

TEST(BinaryRecord, ScalarCodes) {
  auto i64 = read(one_field_record(2, 29, 8));  // Int64 reads 8 bytes
  ASSERT_TRUE(i64) << i64.error().message();
  EXPECT_EQ(*i64->get("x"), RecordValue(std::int64_t{3}));
  // Sixteen value bytes are supplied, so the refusal comes from the type code and not from running
  // out of data.
  for (std::int32_t code : {26, 27, 28}) {
    auto bad = read(one_field_record(2, code, 16));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown DataType value " + std::to_string(code));
  }
  auto unknown = read(one_field_record(2, 31, 4));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), RecordError::unknown_data_type(31));
}

TEST(BinaryRecord, ReaderRefusals) {
  // The outer object name alone decides here: the body is empty, and the message names the legacy
  // object instead of a plain type mismatch.
  Writer legacy;
  legacy.put_object_start("KeywordSet", 1);
  legacy.put_object_end();
  auto l = read(legacy.take());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "unsupported legacy keyword set object \"KeywordSet\"");

  // Both objects are left open on purpose of the case: reading fails at the inner name, before
  // anything after it is needed. The object error is carried inside the RecordError.
  Writer wrong_desc;
  wrong_desc.put_object_start("TableRecord", 1);
  wrong_desc.put_object_start("TableDesc", 2);
  auto d = read(wrong_desc.take());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, qv::RecordErrorKind::AipsIo);
  EXPECT_EQ(d.error().aipsio.kind, qv::AipsIoErrorKind::UnexpectedType);
}

// Builds an array object from parts that need not agree: count is written as given, whatever the
// shape or the number of elements. Elements are written as 4-byte integers, which some tests then
// read as another type.
Bytes array_object(std::string_view name, std::uint32_t version, std::vector<std::int32_t> shape,
                   std::uint32_t count, std::vector<std::int32_t> elements) {
  Writer w;
  w.put_object_start(name, version);
  w.put_u32(static_cast<std::uint32_t>(shape.size()));
  for (auto axis : shape) w.put_i32(axis);
  // Up to version 2 an origin, one integer per axis, stands between the shape and the count. Zeros
  // are written for it.
  if (version <= 2) {
    for (std::size_t idx = 0; idx < shape.size(); ++idx) w.put_i32(0);
  }
  w.put_u32(count);
  for (auto e : elements) w.put_i32(e);
  w.put_object_end();
  return w.take();
}

TEST(BinaryRecord, ArrayObjectNamesAndOrigin) {
  const Bytes old = array_object("Array", 2, {2}, 2, {5, 6});
  Reader r(old.data(), old.size(), false);
  auto a = record::read_array(r, DataType::Int);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a->data.get_if<std::int32_t>(), (std::vector<std::int32_t>{5, 6}));
  // Nothing is left over, so the origin was skipped with the right length and both elements were
  // read from the right place.
  EXPECT_EQ(r.remaining(), 0u);

  const Bytes arr = array_object("Arr", 3, {1}, 1, {5});
  Reader r2(arr.data(), arr.size(), false);
  auto bad = record::read_array(r2, DataType::Int);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unexpected object type at offset 15: expected \"Array<...>\", found \"Arr\"");

  // A new reader is needed because the first one has used up the bytes. The array object is well
  // formed here, so the error is about the requested type.
  Reader r3(old.data(), old.size(), false);
  EXPECT_EQ(record::read_array(r3, DataType::ArrayQuantity).error(),
            RecordError::unknown_data_type(28));
}

TEST(BinaryRecord, ArrayCountMustMatchShape) {
  struct Case {
    std::vector<std::int32_t> shape;
    std::uint32_t count;
    bool ok;
  };
  // An empty shape goes with a count of 0 or 1, but not 2. Any axis of 0 makes the expected count
  // 0, so {0, 4} is accepted with no elements.
  const Case cases[] = {
      {{2, 3}, 6, true}, {{}, 0, true}, {{}, 1, true}, {{0, 4}, 0, true},
      {{2, 3}, 5, false}, {{2, 3}, 7, false}, {{}, 2, false},
      {{-1, -1, 4}, 0, false},  // axes of 2^32-1 overflow 64 bits: never a match
  };
  for (const Case& c : cases) {
    // As many elements are written as count claims, so a refusal can only come from comparing
    // count with the shape.
    const Bytes b = array_object("Array<void>", 3, c.shape, c.count,
                                 std::vector<std::int32_t>(c.count, 1));
    Reader r(b.data(), b.size(), false);
    auto a = record::read_array(r, DataType::Int);
    EXPECT_EQ(static_cast<bool>(a), c.ok) << c.count;
  }
  const Bytes b = array_object("Array<void>", 3, {2, 3}, 5, {1, 2, 3, 4, 5});
  Reader r(b.data(), b.size(), false);
  EXPECT_EQ(record::read_array(r, DataType::Int).error().message(),
            "array element count 5 does not match shape [2, 3]");
  // The writer applies the same rule as the reader, so it does not produce an array that could not
  // be read back.
  Writer w;
  auto wr = record::write_array_value(w, std::vector<std::uint32_t>{4},
                                      ArrayData(std::vector<double>{1, 2}));
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().message(), "array element count 2 does not match shape [4]");
}

TEST(BinaryRecord, HugeCountsFailAtFirstMissingElement) {
  // A billion elements claimed, two present.
  const Bytes b = array_object("Array<void>", 3, {1000000000}, 1000000000u, {1, 2});
  // The two elements end exactly at the end of the data, so the third is missing at this offset.
  // Reading must get that far and stop there; the claimed billion Int elements would take 4 GB.
  const std::uint64_t first_missing = b.size();
  Reader r(b.data(), b.size(), false);
  auto a = record::read_array(r, DataType::Int);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), RecordError(qv::AipsIoError::truncated(4, first_missing, b.size())));
  // Complex: the missing half of the second pair.
  const Bytes c = array_object("Array<void>", 3, {2}, 2, {0, 0, 0});
  Reader rc(c.data(), c.size(), false);
  EXPECT_EQ(record::read_array(rc, DataType::Complex).error(),
            RecordError(qv::AipsIoError::truncated(4, c.size(), c.size())));
  // The same 12 bytes read as pairs of doubles: the first real part takes 8, and the imaginary
  // part then needs 8 where only 4 are left. That puts the failure 4 bytes before the end.
  Reader rd(c.data(), c.size(), false);
  EXPECT_EQ(record::read_array(rd, DataType::DComplex).error(),
            RecordError(qv::AipsIoError::truncated(8, c.size() - 4, c.size())));
  // Bool: a missing packed byte.
  Writer w;
  // Two billion bits would need 250 million packed bytes. One is present, so the failure is at the
  // second, with a need of one byte.
  w.put_object_start("Array<void>", 3);
  w.put_u32(1);
  w.put_i32(2000000000);
  w.put_u32(2000000000u);
  w.put_u8(0xFF);
  const Bytes bb = w.take();
  Reader rb(bb.data(), bb.size(), false);
  EXPECT_EQ(record::read_array(rb, DataType::Bool).error(),
            RecordError(qv::AipsIoError::truncated(1, bb.size(), bb.size())));
  // A description claiming 2^31-1 fields.
  Writer dw;
  // The field count is the last thing in the data. The loop over the fields must fail on the first
  // 4 bytes of the first field, without making room for 2^31 - 1 of them.
  dw.put_object_start("RecordDesc", 2);
  dw.put_i32(0x7FFFFFFF);
  const Bytes db = dw.take();
  Reader rdesc(db.data(), db.size(), false);
  EXPECT_EQ(RecordDesc::read(rdesc).error(),
            RecordError(qv::AipsIoError::truncated(4, db.size(), db.size())));
}

TEST(BinaryRecord, EveryTruncationFailsCleanly) {
  // Adds a complex value, a nested record and a table reference to the sample, so that the cuts
  // below also fall inside these forms.
  TableRecord r = sample();
  TableRecord sub;
  ASSERT_TRUE(sub.set("z", std::complex<double>(1, 2)));
  ASSERT_TRUE(r.set("sub", sub));
  ASSERT_TRUE(r.set("t", qv::TableRef{"SUB"}));
  const Bytes full = write(r);
  // The whole buffer must be readable first; otherwise the failures below would prove nothing
  // about the cuts.
  ASSERT_TRUE(read(full));
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // Each prefix, from empty up to one byte short, is copied into a vector of its own size, so
    // the bytes cut off are not lying behind its end.
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    auto back = read(part);
    ASSERT_FALSE(back) << cut;
    EXPECT_EQ(back.error().kind, qv::RecordErrorKind::AipsIo) << cut;
  }
}

TEST(BinaryRecord, DeepNestingIsRefused) {
  TableRecord r;
  ASSERT_TRUE(r.set("leaf", std::int32_t{1}));
  // Each pass wraps the record in a new one, moving it in and back out, which gives 150 levels
  // around the leaf. Writing them succeeds; it is the reader that enforces the limit of 100.
  for (int level = 0; level < 150; ++level) {
    TableRecord outer;
    ASSERT_TRUE(outer.set("r", std::move(r)));
    r = std::move(outer);
  }
  auto back = read(write(r));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "record nesting deeper than 100 levels");
}

// The bare value bytes in big-endian order, with no object header around them, so cases can list
// exactly what is expected.
Bytes scalar_bytes(DataType type, const RecordValue& v) {
  Writer w;
  auto ok = record::write_scalar_value(w, type, v);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  return w.take();
}

TEST(ScalarCodec, ConversionsOfTheTable) {
  struct Case {
    DataType type;
    RecordValue value;
    Bytes bytes;  // big-endian
  };
  // Narrowing keeps the low bits: 300 becomes 300 - 256 = 44, and 0x12345 becomes 0x2345. Widening
  // follows the source type: the Short -2 keeps its sign, while the UShort 0xFFFE becomes 65534.
  // Any nonzero integer is a true Bool.
  const Case cases[] = {
      {DataType::Bool, RecordValue(std::int32_t{5}), {1}},
      {DataType::Bool, RecordValue(std::uint8_t{0}), {0}},
      {DataType::UChar, RecordValue(std::int32_t{300}), {44}},
      {DataType::Char, RecordValue(std::int16_t{-1}), {0xFF}},
      {DataType::Short, RecordValue(std::uint16_t{0xFFFF}), {0xFF, 0xFF}},
      {DataType::Short, RecordValue(std::int32_t{0x12345}), {0x23, 0x45}},
      {DataType::UShort, RecordValue(std::uint32_t{0x10002}), {0x00, 0x02}},
      {DataType::Int, RecordValue(std::int16_t{-2}), {0xFF, 0xFF, 0xFF, 0xFE}},
      {DataType::Int, RecordValue(std::uint16_t{0xFFFE}), {0x00, 0x00, 0xFF, 0xFE}},
      {DataType::Int, RecordValue(true), {0, 0, 0, 1}},
      {DataType::UInt, RecordValue(std::int32_t{-1}), {0xFF, 0xFF, 0xFF, 0xFF}},
      {DataType::Float, RecordValue(1.5), {0x3F, 0xC0, 0, 0}},
      {DataType::Double, RecordValue(1.5f), {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {DataType::Complex, RecordValue(std::complex<double>(1.5, -2)),
       {0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0}},
      {DataType::DComplex, RecordValue(std::complex<float>(1.5f, 0)),
       {0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {DataType::String, RecordValue(qv::TableRef{"ab"}), {0, 0, 0, 2, 'a', 'b'}},
      {DataType::Table, RecordValue(std::string("c")), {0, 0, 0, 1, 'c'}},
      {DataType::Int64, RecordValue(std::int32_t{-1}), Bytes(8, 0xFF)},
  };
  for (const Case& c : cases) EXPECT_EQ(scalar_bytes(c.type, c.value), c.bytes) << c.type.name();
}

TEST(ScalarCodec, UnconvertibleValuesFailAndWriteNothing) {
  struct Case {
    DataType type;
    RecordValue value;
    const char* message;
  };
  // The pair of types decides, not the value: a UShort of 5 would fit a UChar and is still
  // refused. Records and arrays are refused even for their own type, since this function writes
  // scalars only.
  const Case cases[] = {
      {DataType::UChar, RecordValue(std::uint16_t{5}), "cannot write a value of type UShort as UChar"},
      {DataType::Int, RecordValue(1.5), "cannot write a value of type Double as Int"},
      {DataType::Short, RecordValue(std::uint32_t{1}), "cannot write a value of type UInt as Short"},
      {DataType::String, RecordValue(std::int32_t{1}), "cannot write a value of type Int as String"},
      {DataType::Record, RecordValue(TableRecord{}), "cannot write a value of type Record as Record"},
      {DataType::ArrayInt,
       RecordValue(ArrayValue{{1}, ArrayData(std::vector<std::int32_t>{1})}),
       "cannot write a value of type ArrayInt as ArrayInt"},
  };
  for (const Case& c : cases) {
    Writer w;
    auto r = record::write_scalar_value(w, c.type, c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    // The check has to come before any output, so a refused value leaves no partial bytes in the
    // stream.
    EXPECT_TRUE(w.bytes().empty());
  }
}

TEST(BinaryRecord, TableFieldsAndWriterRefusals) {
  TableRecord r;
  ASSERT_TRUE(r.set("t", qv::TableRef{"ANTENNA"}));
  auto back = read(write(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->desc.fields[0].table_desc_name, std::string());
  // The table name travels as the field's value and comes back as a TableRef, not as a plain
  // string.
  EXPECT_EQ(*back->get("t"), RecordValue(qv::TableRef{"ANTENNA"}));

  struct Case {
    DataType type;
    RecordValue value;
    const char* message;
  };
  // An array of Float under an ArrayDouble field counts as missing, just like a scalar: the writer
  // does not convert array elements.
  const Case cases[] = {
      {DataType::ArrayDouble, RecordValue(1.0), "missing array value for f"},
      {DataType::ArrayDouble, RecordValue(ArrayValue{{1}, ArrayData(std::vector<float>{1})}),
       "missing array value for f"},
      {DataType::Record, RecordValue(std::int32_t{1}), "missing record value"},
  };
  for (const Case& c : cases) {
    TableRecord bad;
    ASSERT_TRUE(bad.set("f", c.value));
    // set() picks a type that fits the value, so the mismatch has to be forced into the
    // description afterwards.
    bad.desc.fields[0].data_type = c.type;
    // Without a sub-description the writer would stop earlier with "missing sub-desc", as the case
    // below shows, and never reach the value.
    if (c.type == DataType::Record) bad.desc.fields[0].sub_desc = RecordDesc{};
    Writer w;
    auto res = record::write_table_record(w, bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
  }
  TableRecord no_sub;
  ASSERT_TRUE(no_sub.set("f", std::int32_t{1}));
  no_sub.desc.fields[0].data_type = DataType::Record;
  Writer w;
  EXPECT_EQ(record::write_record_desc(w, no_sub.desc).error().message(), "missing sub-desc");
  TableRecord missing;
  ASSERT_TRUE(missing.set("f", std::int32_t{1}));
  // The description still lists one field while no value is left. The top-level writer and the one
  // for nested values each detect this and report it in their own words.
  missing.values.clear();
  Writer w2;
  EXPECT_EQ(record::write_table_record(w2, missing).error().message(), "missing field value");
  Writer w3;
  EXPECT_EQ(record::write_record_data_values(w3, missing).error().message(),
            "missing nested value");
}

}  // namespace
