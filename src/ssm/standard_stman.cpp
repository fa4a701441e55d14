// Reader and writer of the StandardStMan blob.
#include "ssm/standard_stman.h"

#include "aipsio/writer.h"
#include "ssm/file.h"

namespace qv::ssm {

// Passing false to read_object_start expects no magic, because a nested object carries none. The
// count sits before the values, so a block of 3 columns consumes the count and then exactly three
// u32s, which lets parse_standard_stman read the second block straight after the first.
Result<std::vector<std::uint32_t>, ColumnSetError> read_block_u32(aipsio::Reader& in) {
  QV_ASSIGN_OR_RETURN(auto head, in.read_object_start(false));
  if (head.type_name != aipsio::kBlockType) {
    return ColumnSetError::unexpected_type(std::string(aipsio::kBlockType), head.type_name);
  }
  QV_ASSIGN_OR_RETURN(std::uint32_t count, in.read_u32());
  QV_ASSIGN_OR_RETURN(auto values, in.read_u32s(count));
  return values;
}

// The fields are read in the order write_standard_stman puts them: name, offsets, index map. Both
// blocks have the same type name, so swapping the two reads would go undetected.
Result<StandardStMan, ColumnSetError> parse_standard_stman(std::span<const std::uint8_t> bytes,
                                                           std::string_view dm_type) {
  aipsio::Reader in(bytes, /*little_endian=*/false);
  QV_ASSIGN_OR_RETURN(auto head, in.read_object_start(true));
  if (head.type_name != kSsmBlobType) {
    return ColumnSetError::blob_type(std::string(dm_type), head.type_name);
  }
  StandardStMan blob;
  QV_ASSIGN_OR_RETURN(blob.name, in.read_string());
  QV_ASSIGN_OR_RETURN(blob.offsets, read_block_u32(in));
  QV_ASSIGN_OR_RETURN(blob.index_map, read_block_u32(in));
  return blob;
}

// The magic is put separately, ahead of the outer object only; the object must stay open until
// both blocks are inside it.
std::vector<std::uint8_t> write_standard_stman(const StandardStMan& blob) {
  aipsio::Writer out(/*little_endian=*/false);
  out.put_u32(aipsio::kMagic);
  out.put_object_start(kSsmBlobType, kSsmBlobVersion);
  out.put_string(blob.name);
  out.put_block(blob.offsets);
  out.put_block(blob.index_map);
  out.put_object_end();
  return out.take();
}

}  // namespace qv::ssm
