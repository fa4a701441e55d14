// Reading and writing keyword records as AipsIO objects.
//
//   reading: TableRecord::read, RecordDesc::read, read_record_data,
//            read_scalar_value, read_array (with their depth-counting cores)
//   writing: synced_desc, write_table_record, write_record_desc,
//            write_record_data_values, write_array_value, write_scalar_value
#include "record/binary.h"

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "record/layout.h"
#include "util/checked.h"
#include "util/format.h"

namespace qv::record {
namespace {

// Shared by the three recursive readers, which compare depth with the limit before they read a
// byte. The test is "greater than", so a record at depth kMaxNesting itself is still accepted.
RecordError too_deep() {
  return RecordError::msg(fmt::format("record nesting deeper than {} levels", kMaxNesting));
}

// The element count an array's shape calls for: the product of the axis
// lengths (1 for no axes).  Other writers also store an empty array as ndim 0
// with no elements.
bool shape_matches(std::span<const std::uint32_t> shape, std::uint64_t count) {
  // Without this case a shape of no axes would accept only a count of 1, the empty product. With
  // it, [] goes with 0 or 1 elements, while [2, 3] still needs exactly 6.
  if (shape.empty() && count == 0) return true;
  // When shape_product gives no product, the shape matches no count at all.
  auto product = shape_product(shape);
  return product && *product == count;
}

// The reader and the writer both report through this, so a bad array gives the same message in
// either direction.
RecordError count_mismatch(std::uint64_t count, std::span<const std::uint32_t> shape) {
  return RecordError::msg(fmt::format("array element count {} does not match shape [{}]", count,
                                      fmt::join(shape, ", ")));
}

// ---------------------------------------------------------------- reading

Result<RecordDesc, RecordError> read_desc(aipsio::Reader& in, int depth);
// read_record and read_values call each other, so a declaration has to come before the
// definitions.
Result<TableRecord, RecordError> read_record(aipsio::Reader& in, int depth);
Result<std::vector<RecordValue>, RecordError> read_values(aipsio::Reader& in,
                                                          const RecordDesc& desc, int depth);

// Reads one description object: the field count, then per field its name, type code, the extra
// part its type calls for, and perhaps a comment. Nothing marks where a field ends, so the reads
// must keep exactly this order. Record fields hold a whole nested description and recurse.
Result<RecordDesc, RecordError> read_desc(aipsio::Reader& in, int depth) {
  // The nesting comes from the input, so without this check a deeply nested description could use
  // up the thread's stack.
  if (depth > kMaxNesting) return too_deep();
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader header, in.read_object(false, kRecordDescType));
  QV_ASSIGN_OR_RETURN(std::int32_t count, in.read_i32());
  RecordDesc desc;
  // A zero or negative count gives an empty description. For a nested record this carries meaning:
  // read_values then expects the value to bring its own description.
  if (count < 1) return desc;
  // A field takes at least its name count and its type code: bound the
  // reservation by what the bytes left can hold.
  const std::uint64_t fits = in.remaining() / 8;
  // This limits only the memory set aside up front: a count of 1,000,000 with 80 bytes left
  // reserves 10 fields. The loop below still goes up to count.
  desc.fields.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(count), fits)));
  for (std::int32_t field_idx = 0; field_idx < count; ++field_idx) {
    RecordDescField field;
    QV_ASSIGN_OR_RETURN(field.name, in.read_string());
    QV_ASSIGN_OR_RETURN(std::int32_t code, in.read_i32());
    // The type decides which bytes follow the code, so an unknown code has to end the read here;
    // the start of the next field could not be found.
    QV_ASSIGN_OR_RETURN(field.data_type, DataType::from_i32(code));
    if (field.data_type == DataType::Table) {
      QV_ASSIGN_OR_RETURN(field.table_desc_name, in.read_string());
    } else if (field.data_type == DataType::Record) {
      QV_ASSIGN_OR_RETURN(field.sub_desc, read_desc(in, depth + 1));
    } else if (field.data_type.is_array()) {
      // This is the shape declared for the field. The value stores its own shape, and read_array
      // does not compare the two.
      QV_ASSIGN_OR_RETURN(field.shape, in.read_iposition());
    }
    // The version comes from this description's own header and covers all its fields. A nested
    // description has a header, and so a version, of its own.
    if (header.version >= kFirstVersionWithComments) {
      QV_ASSIGN_OR_RETURN(field.comment, in.read_string());
    }
    desc.fields.push_back(std::move(field));
  }
  return desc;
}

// Reads a self-describing record: header, description, record type, values. The description and
// the values get the same depth as the record because they belong to its level; only a nested
// record or a nested description adds one.
Result<TableRecord, RecordError> read_record(aipsio::Reader& in, int depth) {
  if (depth > kMaxNesting) return too_deep();
  // The type name is tested here and not by the reader call, so that a different object type
  // becomes the specific legacy keyword set error.
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader header, in.read_object_start(false));
  if (header.type_name != kTableRecordType) {
    return RecordError::legacy_keyword_set(header.type_name);
  }
  TableRecord record;
  // This must come before the values: their bytes carry no field names or type codes, and
  // read_values interprets them by the description alone.
  QV_ASSIGN_OR_RETURN(record.desc, read_desc(in, depth));
  QV_ASSIGN_OR_RETURN(record.record_type, in.read_i32());
  QV_ASSIGN_OR_RETURN(record.values, read_values(in, record.desc, depth));
  return record;
}

// Gives one value per field in field order, so values[i] belongs to desc.fields[i]. A failure in
// one field discards the values read before it.
Result<std::vector<RecordValue>, RecordError> read_values(aipsio::Reader& in,
                                                          const RecordDesc& desc, int depth) {
  // Needed besides the checks in read_desc and read_record: nested bare values recurse straight
  // into this function, and read_record_data can be given a description that was not read from the
  // input.
  if (depth > kMaxNesting) return too_deep();
  std::vector<RecordValue> values;
  values.reserve(desc.fields.size());  // the description is already in memory
  for (const RecordDescField& field : desc.fields) {
    const DataType type = field.data_type;
    if (type == DataType::Table) {
      QV_ASSIGN_OR_RETURN(std::string path, in.read_string());
      values.emplace_back(TableRef{std::move(path)});
    } else if (type == DataType::Record) {
      // RecordDesc::read always gives Record fields a sub-description; one
      // built in memory without it reads as an empty one.
      static const RecordDesc kNoFields;
      const RecordDesc& sub_desc = field.sub_desc ? *field.sub_desc : kNoFields;
      // A nested record is stored in one of two forms. With an empty sub-description the value is
      // a complete TableRecord object with its own header; otherwise the parent has already
      // described it and only the bare values follow. write_field_value makes the same choice when
      // writing.
      if (sub_desc.fields.empty()) {
        QV_ASSIGN_OR_RETURN(TableRecord sub, read_record(in, depth + 1));
        values.emplace_back(std::move(sub));
      } else {
        TableRecord sub;
        // The description is copied into the sub-record so that it can be used and written by
        // itself. The bare form stores no record type, so that member keeps its default.
        sub.desc = sub_desc;
        QV_ASSIGN_OR_RETURN(sub.values, read_values(in, sub_desc, depth + 1));
        values.emplace_back(std::move(sub));
      }
    } else if (type.is_array()) {
      // ArrayQuantity has no element type of its own and fails in read_array.
      QV_ASSIGN_OR_RETURN(ArrayValue array, read_array(in, type.element_type()));
      values.emplace_back(std::move(array));
    } else {
      QV_ASSIGN_OR_RETURN(RecordValue v, read_scalar_value(in, type));
      values.push_back(std::move(v));
    }
  }
  return values;
}

// n fixed-width elements.  When the bytes run out, the error names the first
// missing element, or the missing half of a complex pair.
template <class T>
Result<ArrayData, RecordError> read_fixed(aipsio::Reader& in, std::uint64_t n) {
  using Part = typename PartOf<T>::type;
  constexpr std::uint64_t kSize = sizeof(T);
  constexpr std::uint64_t kPart = sizeof(Part);
  const std::uint64_t left = in.remaining();
  // Dividing the bytes left, and not multiplying n, keeps a huge n from overflowing the
  // comparison. Three doubles with 20 bytes left fail, since 20 / 8 is 2.
  if (n > left / kSize) {
    // Moves past the whole parts that are present, so the error carries the position of the first
    // missing one. With 20 bytes left and 8-byte parts the position advances by 16.
    in.set_pos(in.pos() + left / kPart * kPart);
    return RecordError(in.truncated(kPart));
  }
  QV_ASSIGN_OR_RETURN(auto bytes, in.read_bytes(n * kSize));
  return ArrayData(load_run<T>(bytes.data(), n, in.little_endian()));
}

// Booleans are packed eight to a byte, lowest bit first, so 10 elements take 2 bytes. The size is
// checked before the output vector is allocated, so a false count cannot ask for more memory than
// the input justifies.
Result<ArrayData, RecordError> read_bools(aipsio::Reader& in, std::uint64_t n) {
  const std::uint64_t packed = bytes_for_bits(n);
  if (packed > in.remaining()) {
    // Goes to the end of the data so that the error points at the first missing byte.
    in.set_pos(in.pos() + in.remaining());
    return RecordError(in.truncated(1));
  }
  QV_ASSIGN_OR_RETURN(auto bytes, in.read_bytes(packed));
  std::vector<BoolElem> out(static_cast<std::size_t>(n));
  for (std::size_t idx = 0; idx < out.size(); ++idx) {
    // Element 9, for example, is bit 1 of byte 1.
    out[idx] = ((static_cast<unsigned>(bytes[idx / 8]) >> (idx % 8)) & 1u) != 0;
  }
  return ArrayData(std::move(out));
}

// Strings vary in length, so the total size cannot be checked in advance as in read_fixed; the
// first string that fails to read ends the array.
Result<ArrayData, RecordError> read_strings(aipsio::Reader& in, std::uint64_t n) {
  std::vector<std::string> out;
  // Each string takes at least its 4-byte count.
  out.reserve(static_cast<std::size_t>(std::min(n, in.remaining() / 4)));
  for (std::uint64_t idx = 0; idx < n; ++idx) {
    QV_ASSIGN_OR_RETURN(std::string s, in.read_string());
    out.push_back(std::move(s));
  }
  return ArrayData(std::move(out));
}

Result<ArrayData, RecordError> read_elements(aipsio::Reader& in, DataType element_type,
                                             std::uint64_t n) {
  switch (element_type) {
    case DataType::Bool: return read_bools(in, n);
    // Char elements are loaded as UChar data, so the array no longer tells the two apart. That is
    // why array_for accepts UChar data for a Char field.
    case DataType::Char:
    case DataType::UChar: return read_fixed<std::uint8_t>(in, n);
    case DataType::Short: return read_fixed<std::int16_t>(in, n);
    case DataType::UShort: return read_fixed<std::uint16_t>(in, n);
    case DataType::Int: return read_fixed<std::int32_t>(in, n);
    case DataType::UInt: return read_fixed<std::uint32_t>(in, n);
    case DataType::Int64: return read_fixed<std::int64_t>(in, n);
    case DataType::Float: return read_fixed<float>(in, n);
    case DataType::Double: return read_fixed<double>(in, n);
    case DataType::Complex: return read_fixed<std::complex<float>>(in, n);
    case DataType::DComplex: return read_fixed<std::complex<double>>(in, n);
    case DataType::String: return read_strings(in, n);
    default: return RecordError::unknown_data_type(data_type_code(element_type));
  }
}

// ---------------------------------------------------------------- writing

Result<void, RecordError> writer_state(const aipsio::Writer& out) {
  // The put calls used in this file return no status; the writer keeps its failure, and the write
  // functions ask for it once they have put everything.
  if (out.failure()) return RecordError::msg(*out.failure());
  return {};
}

// Mirrors the order in which read_desc reads and must change together with it. An error return
// leaves the object begun by write_record_desc without its end, so what has been put by then is
// not a complete description.
Result<void, RecordError> write_desc_body(aipsio::Writer& out, const RecordDesc& desc) {
  if (desc.fields.size() > std::numeric_limits<std::uint32_t>::max()) {
    return RecordError::msg("too many record fields");
  }
  out.put_u32(static_cast<std::uint32_t>(desc.fields.size()));
  for (const RecordDescField& field : desc.fields) {
    out.put_string(field.name);
    out.put_i32(data_type_code(field.data_type));
    if (field.data_type == DataType::Table) {
      // The reader takes a string here for every Table field, so an absent name is written as an
      // empty string and not left out.
      out.put_string(field.table_desc_name ? *field.table_desc_name : std::string());
    } else if (field.data_type == DataType::Record) {
      if (!field.sub_desc) return RecordError::msg("missing sub-desc");
      QV_TRY(write_record_desc(out, *field.sub_desc));
    } else if (field.data_type.is_array()) {
      // The shape is an object nested in the description, with its own start and end. A field with
      // no shape is written as one with zero axes, because the reader expects the object for every
      // array field.
      out.put_object_start(aipsio::kIPositionType, aipsio::kIPositionWriteVersion);
      const std::vector<std::int64_t> none;
      const std::vector<std::int64_t>& shape = field.shape ? *field.shape : none;
      out.put_u32(static_cast<std::uint32_t>(shape.size()));
      // The written IPosition is version 1: each axis keeps its low 32 bits.
      for (std::int64_t axis : shape) out.put_i32(static_cast<std::int32_t>(axis));
      out.put_object_end();
    }
    out.put_string(field.comment);
  }
  return {};
}

// An array value fits an array field when its elements are the field's element
// type (Char fields hold UChar data); anything else would be read back wrongly.
const ArrayValue* array_for(const RecordDescField& field, const RecordValue* value) {
  // A missing value and a value that is not an array both give null, which write_field_value
  // reports as a missing array.
  const ArrayValue* array = value ? value->as_array() : nullptr;
  if (!array) return nullptr;
  DataType want = field.data_type.element_type();
  if (want == DataType::Char) want = DataType::UChar;
  return array->data.element_type() == want ? array : nullptr;
}

// Writes one value in the form that read_values expects for the field's type. The text in missing
// is used only for an absent scalar or table value; records and arrays have their own messages.
Result<void, RecordError> write_field_value(aipsio::Writer& out, const RecordDescField& field,
                                            const RecordValue* value, const char* missing) {
  if (field.data_type == DataType::Record) {
    const TableRecord* sub = value ? value->as_record() : nullptr;
    if (!sub) return RecordError::msg("missing record value");
    // The nested record's own description picks the form: empty means a complete object, otherwise
    // bare values. The reader picks by the sub-description stored in the parent, so the two have
    // to agree, which synced_desc brings about.
    if (sub->desc.fields.empty()) return write_table_record(out, *sub);
    return write_record_data_values(out, *sub);
  }
  if (field.data_type.is_array()) {
    const ArrayValue* array = array_for(field, value);
    if (!array) return RecordError::msg(fmt::format("missing array value for {}", field.name));
    // The shape written is the one the value holds, not the one declared in the field.
    return write_array_value(out, array->shape, array->data);
  }
  if (!value) return RecordError::msg(missing);
  return write_scalar_value(out, field.data_type, *value);
}

template <class T>
void put_fixed(aipsio::Writer& out, const std::vector<T>& v) {
  out.byte_writer().put_run<T>(v);
}

template <class T>
const T& alt(const RecordValue& v) {
  // Dereferences without a test, so the caller must already have matched v.kind() to T, as the
  // switches in put_converted do.
  return *v.get_if<T>();
}

// Appends `v` as the bytes of `type` when the value's variant converts to it
// (narrowing keeps the low bits, widening sign- or zero-extends, floats round
// to nearest); false, with nothing appended, when it does not.
bool put_converted(aipsio::Writer& out, DataType type, const RecordValue& v) {
  using K = RecordValue::Kind;
  // The outer switch goes by the type to be stored, the inner ones by what the value holds. Each
  // accepted pair puts one value and returns true. A new pair must keep to the width of the stored
  // type, or every later field would be read from the wrong place.
  const K kind = v.kind();
  switch (type) {
    case DataType::Bool:
      switch (kind) {
        case K::Bool: out.put_bool(alt<bool>(v)); return true;
        // Any nonzero number is stored as true, so 2 reads back as true and not as 2.
        case K::UChar: out.put_bool(alt<std::uint8_t>(v) != 0); return true;
        case K::Int: out.put_bool(alt<std::int32_t>(v) != 0); return true;
        default: return false;
      }
    case DataType::Char:
    case DataType::UChar:
      switch (kind) {
        case K::Bool: out.put_bool(alt<bool>(v)); return true;
        case K::UChar: out.put_u8(alt<std::uint8_t>(v)); return true;
        // Keeps the low 8 bits: 300 is stored as 44 and -1 as 255.
        case K::Short: out.put_u8(static_cast<std::uint8_t>(alt<std::int16_t>(v))); return true;
        case K::Int: out.put_u8(static_cast<std::uint8_t>(alt<std::int32_t>(v))); return true;
        default: return false;
      }
    case DataType::Short:
    case DataType::UShort:
      switch (kind) {
        case K::Short: out.put_i16(alt<std::int16_t>(v)); return true;
        case K::UShort: out.put_u16(alt<std::uint16_t>(v)); return true;
        // Keeps the low 16 bits, for a signed or unsigned field alike: 70000 is stored as 4464.
        case K::Int: out.put_u16(static_cast<std::uint16_t>(alt<std::int32_t>(v))); return true;
        case K::UInt:
          // Short and UShort share this branch, but an unsigned 32-bit value is accepted only for
          // the unsigned field.
          if (type != DataType::UShort) return false;
          out.put_u16(static_cast<std::uint16_t>(alt<std::uint32_t>(v)));
          return true;
        default: return false;
      }
    case DataType::Int:
      switch (kind) {
        case K::Bool: out.put_i32(alt<bool>(v) ? 1 : 0); return true;
        case K::UChar: out.put_i32(alt<std::uint8_t>(v)); return true;
        case K::UShort: out.put_i32(alt<std::uint16_t>(v)); return true;
        case K::Short: out.put_i32(alt<std::int16_t>(v)); return true;
        case K::Int: out.put_i32(alt<std::int32_t>(v)); return true;
        default: return false;
      }
    case DataType::UInt:
      switch (kind) {
        // The same 32 bits are stored, so -1 reads back from a UInt field as 4294967295.
        case K::Int: out.put_i32(alt<std::int32_t>(v)); return true;
        case K::UInt: out.put_u32(alt<std::uint32_t>(v)); return true;
        default: return false;
      }
    case DataType::Float:
      switch (kind) {
        case K::Float: out.put_f32(alt<float>(v)); return true;
        case K::Double: out.put_f32(static_cast<float>(alt<double>(v))); return true;
        default: return false;
      }
    case DataType::Double:
      switch (kind) {
        case K::Float: out.put_f64(alt<float>(v)); return true;
        case K::Double: out.put_f64(alt<double>(v)); return true;
        default: return false;
      }
    case DataType::Complex:
      switch (kind) {
        case K::Complex: out.put_complex(alt<std::complex<float>>(v)); return true;
        case K::DComplex: {
          const std::complex<double> c = alt<std::complex<double>>(v);
          out.put_complex({static_cast<float>(c.real()), static_cast<float>(c.imag())});
          return true;
        }
        default: return false;
      }
    case DataType::DComplex:
      switch (kind) {
        case K::Complex: {
          const std::complex<float> c = alt<std::complex<float>>(v);
          out.put_dcomplex({c.real(), c.imag()});
          return true;
        }
        case K::DComplex: out.put_dcomplex(alt<std::complex<double>>(v)); return true;
        default: return false;
      }
    case DataType::String:
    case DataType::Table:
      switch (kind) {
        case K::String: out.put_string(alt<std::string>(v)); return true;
        // A table reference is stored as its path, in the same encoding as a string. The field's
        // type decides whether it reads back as a TableRef or as plain text.
        case K::Table: out.put_string(alt<TableRef>(v).path); return true;
        default: return false;
      }
    case DataType::Int64:
      switch (kind) {
        case K::Int: out.put_i64(alt<std::int32_t>(v)); return true;
        case K::Int64: out.put_i64(alt<std::int64_t>(v)); return true;
        default: return false;
      }
    default:
      // Record, the array types, Other and Quantity have no scalar encoding.
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- reading

Result<std::vector<RecordValue>, RecordError> read_record_data(aipsio::Reader& in,
                                                               const RecordDesc& desc) {
  // Reads bare values with no object header around them. The description supplied by the caller
  // must be the one the values were written with, and nesting is counted from 0 here.
  return read_values(in, desc, 0);
}

// The type alone selects how many bytes are taken and which kind of value results. Nothing in the
// bytes confirms the choice.
Result<RecordValue, RecordError> read_scalar_value(aipsio::Reader& in, DataType type) {
  switch (type) {
    case DataType::Bool: {
      QV_ASSIGN_OR_RETURN(bool v, in.read_bool());
      return RecordValue(v);
    }
    case DataType::Char:
    // Both types give a value of kind UChar; put_converted accepts that kind for either type when
    // it is written back.
    case DataType::UChar: {
      QV_ASSIGN_OR_RETURN(std::uint8_t v, in.read_u8());
      return RecordValue(v);
    }
    case DataType::Short: {
      QV_ASSIGN_OR_RETURN(std::int16_t v, in.read_i16());
      return RecordValue(v);
    }
    case DataType::UShort: {
      QV_ASSIGN_OR_RETURN(std::uint16_t v, in.read_u16());
      return RecordValue(v);
    }
    case DataType::Int: {
      QV_ASSIGN_OR_RETURN(std::int32_t v, in.read_i32());
      return RecordValue(v);
    }
    case DataType::UInt: {
      QV_ASSIGN_OR_RETURN(std::uint32_t v, in.read_u32());
      return RecordValue(v);
    }
    case DataType::Int64: {
      QV_ASSIGN_OR_RETURN(std::int64_t v, in.read_i64());
      return RecordValue(v);
    }
    case DataType::Float: {
      QV_ASSIGN_OR_RETURN(float v, in.read_f32());
      return RecordValue(v);
    }
    case DataType::Double: {
      QV_ASSIGN_OR_RETURN(double v, in.read_f64());
      return RecordValue(v);
    }
    case DataType::Complex: {
      QV_ASSIGN_OR_RETURN(std::complex<float> v, in.read_complex());
      return RecordValue(v);
    }
    case DataType::DComplex: {
      QV_ASSIGN_OR_RETURN(std::complex<double> v, in.read_dcomplex());
      return RecordValue(v);
    }
    case DataType::String: {
      QV_ASSIGN_OR_RETURN(std::string v, in.read_string());
      return RecordValue(std::move(v));
    }
    // Table ends up here as well: read_values handles table fields itself, before it calls this
    // function.
    default:
      return RecordError::unknown_data_type(data_type_code(type));
  }
}

Result<ArrayValue, RecordError> read_array(aipsio::Reader& in, DataType element_type) {
  // A type without elements of its own (ArrayQuantity, Record, ...) fails
  // before any byte is read.
  if (!ArrayData::empty_of(element_type) || element_type.is_array()) {
    return RecordError::unknown_data_type(data_type_code(element_type));
  }
  QV_ASSIGN_OR_RETURN(aipsio::ObjectHeader header, in.read_object_start(false));
  // Only the start of the type name is tested. How the elements are decoded follows from
  // element_type, which the caller takes from the field.
  if (!header.type_name.starts_with(kArrayTypePrefix)) {
    return RecordError(
        AipsIoError::unexpected_type(header.body_start, "Array<...>", header.type_name));
  }
  ArrayValue array;
  QV_ASSIGN_OR_RETURN(std::uint32_t ndim, in.read_u32());
  // Axes are stored as i32; their bits are taken as they stand.
  QV_ASSIGN_OR_RETURN(array.shape, in.read_u32s(ndim));
  if (header.version <= kLastVersionWithOrigin) {
    // Up to this version an origin of one 4-byte number per axis lies between the shape and the
    // count. It is not kept, but has to be skipped or the count would be read from it. The 64-bit
    // product cannot overflow for a 32-bit ndim.
    QV_TRY(in.skip(std::uint64_t{ndim} * 4));
  }
  QV_ASSIGN_OR_RETURN(std::uint32_t count, in.read_u32());
  // A count that disagrees with the shape would make an inconsistent value.
  if (!shape_matches(array.shape, count)) return count_mismatch(count, array.shape);
  // The count is not trusted for memory: each element reader checks it against, or limits its
  // reservation by, the bytes that are left.
  QV_ASSIGN_OR_RETURN(array.data, read_elements(in, element_type, count));
  return array;
}

// ---------------------------------------------------------------- writing

namespace {

// Per field, what record.get(field name) gives (the value of the first field
// of that name), found in one pass so that a record of many fields is
// written in linear time.
std::vector<const RecordValue*> values_by_name(const TableRecord& record) {
  // The keys are views of the names in record.desc and the results point into record.values, so
  // the record must stay unchanged while the returned pointers are in use.
  std::unordered_map<std::string_view, std::size_t> first;
  std::vector<const RecordValue*> out;
  out.reserve(record.desc.fields.size());
  for (std::size_t idx = 0; idx < record.desc.fields.size(); ++idx) {
    // emplace leaves an existing entry alone, so a repeated name yields the index of its first
    // field: names a, b, a give 0, 1, 0.
    const std::size_t at = first.emplace(record.desc.fields[idx].name, idx).first->second;
    // A record may hold fewer values than fields. The gap becomes a null pointer, which
    // write_field_value turns into an error.
    out.push_back(at < record.values.size() ? &record.values[at] : nullptr);
  }
  return out;
}

}  // namespace

// Returns a copy of the description in which each field holding a record takes that record's
// current description, at every level. Nested values are written by their own descriptions, so a
// stale sub-description in the parent would make the reader misread them.
RecordDesc synced_desc(const TableRecord& record) {
  RecordDesc desc = record.desc;
  const std::vector<const RecordValue*> values = values_by_name(record);
  for (std::size_t idx = 0; idx < desc.fields.size(); ++idx) {
    // Fields whose value is absent or not a record keep the sub-description they had.
    if (const TableRecord* sub = values[idx] ? values[idx]->as_record() : nullptr) {
      desc.fields[idx].sub_desc = synced_desc(*sub);
    }
  }
  return desc;
}

// Writes the complete form that read_record reads: object start, description, record type, values,
// object end. An error on the way returns before the end is put, so the output is then incomplete.
Result<void, RecordError> write_table_record(aipsio::Writer& out, const TableRecord& record) {
  const RecordDesc desc = synced_desc(record);
  const std::vector<const RecordValue*> values = values_by_name(record);
  out.put_object_start(kTableRecordType, kTableRecordVersion);
  QV_TRY(write_record_desc(out, desc));
  out.put_i32(record.record_type);
  // synced_desc keeps the number and order of the fields, so one index serves both the description
  // and the values.
  for (std::size_t idx = 0; idx < desc.fields.size(); ++idx) {
    QV_TRY(write_field_value(out, desc.fields[idx], values[idx], "missing field value"));
  }
  out.put_object_end();
  return writer_state(out);
}

Result<void, RecordError> write_record_desc(aipsio::Writer& out, const RecordDesc& desc) {
  out.put_object_start(kRecordDescType, kRecordDescVersion);
  QV_TRY(write_desc_body(out, desc));
  out.put_object_end();
  return writer_state(out);
}

// Writes the bare form, with no header, description or record type. It can be read back only with
// this record's description, which the enclosing record must already have stored.
Result<void, RecordError> write_record_data_values(aipsio::Writer& out,
                                                   const TableRecord& record) {
  for (const RecordDescField& field : record.desc.fields) {
    const RecordValue* value = record.get(field.name);
    if (!value) return RecordError::msg("missing nested value");
    QV_TRY(write_field_value(out, field, value, "missing nested value"));
  }
  return writer_state(out);
}

Result<void, RecordError> write_array_value(aipsio::Writer& out,
                                            std::span<const std::uint32_t> shape,
                                            const ArrayData& data) {
  const std::uint64_t count = data.size();
  // Checked before anything is put, so a refused array adds no bytes. read_array makes the same
  // test and would reject such an array.
  if (!shape_matches(shape, count)) {
    return count_mismatch(count, shape);
  }
  // The format stores both the element count and the number of axes in 32 bits, and the casts
  // below would silently cut off larger ones.
  if (count > std::numeric_limits<std::uint32_t>::max() ||
      shape.size() > std::numeric_limits<std::uint32_t>::max()) {
    return RecordError::msg(fmt::format("array of {} elements is too large to write", count));
  }
  out.put_object_start(kArrayType, kArrayVersion);
  out.put_u32(static_cast<std::uint32_t>(shape.size()));
  // Axis lengths are i32 in the format; the bits are kept as held.
  for (std::uint32_t axis : shape) out.put_i32(static_cast<std::int32_t>(axis));
  out.put_u32(static_cast<std::uint32_t>(count));
  std::visit(
      [&out](const auto& v) {
        using E = typename std::remove_cvref_t<decltype(v)>::value_type;
        // BoolElem is a type apart from the numeric elements, so this branch catches booleans and
        // packs them into bits, while uint8_t data goes through put_fixed one byte per element.
        if constexpr (std::is_same_v<E, BoolElem>) {
          std::uint8_t byte = 0;
          for (std::size_t idx = 0; idx < v.size(); ++idx) {
            if (v[idx]) byte = static_cast<std::uint8_t>(byte | (1u << (idx % 8)));
            // Each eighth element completes a byte. Ten elements put one byte at index 7 and leave
            // two bits for the final put.
            if (idx % 8 == 7) {
              out.put_u8(byte);
              byte = 0;
            }
          }
          // Puts the last, partly filled byte with its unused high bits zero. With 8 or 16
          // elements nothing is left over, and an extra byte here would shift all that follows.
          if (v.size() % 8 != 0) out.put_u8(byte);
        } else if constexpr (std::is_same_v<E, std::string>) {
          for (const std::string& s : v) out.put_string(s);
        } else {
          put_fixed(out, v);
        }
      },
      static_cast<const ArrayDataVariant&>(data));
  out.put_object_end();
  return writer_state(out);
}

Result<void, RecordError> write_scalar_value(aipsio::Writer& out, DataType type,
                                             const RecordValue& value) {
  // A failed conversion has put nothing, so the error leaves the output as it was. Success means
  // only that the conversion exists; a failure kept by the writer shows up when the caller checks
  // writer_state.
  if (put_converted(out, type, value)) return {};
  return RecordError::msg(
      fmt::format("cannot write a value of type {} as {}", value.data_type().name(), type.name()));
}

}  // namespace qv::record

namespace qv {

Result<TableRecord, RecordError> TableRecord::read(aipsio::Reader& in) {
  // The outermost record counts as depth 0, and each record nested in it adds one.
  return record::read_record(in, 0);
}

Result<RecordDesc, RecordError> RecordDesc::read(aipsio::Reader& in) {
  // Reads a description by itself, with the same nesting limit as one inside a record.
  return record::read_desc(in, 0);
}

}  // namespace qv
