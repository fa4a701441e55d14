// One data manager of a table as the column set of table.dat lists it: its
// type name, its sequence number and its private data.  The private data is
// kept as its format parsed it when the format's entry parses it (a
// StandardStMan's bucket layout), else as the bytes read, to be written back
// unchanged.  The parsed form is opaque here: only the format that parsed it
// reads it, and it says how to write it back and compare it (BlobForm).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qv::ssm {
struct StandardStMan;
}  // namespace qv::ssm

namespace qv::storage {

/// What the engine may do with a parsed private blob without knowing its
/// type; one static instance per format that parses its blob.
struct BlobForm {
  /// The blob's bytes as table.dat holds them.
  std::vector<std::uint8_t> (*bytes)(const void* parsed) = nullptr;
  /// Whether two parsed blobs of this form are equal.
  bool (*same)(const void* a, const void* b) = nullptr;
};

/// A private blob as its format parsed it.
struct ParsedBlob {
  std::shared_ptr<const void> value;
  const BlobForm* form = nullptr;

  std::vector<std::uint8_t> bytes() const { return form->bytes(value.get()); }
  bool operator==(const ParsedBlob& o) const {
    if (form != o.form) return false;
    if (value == o.value) return true;
    return value != nullptr && o.value != nullptr && form->same(value.get(), o.value.get());
  }
};

/// The private data of one data manager: parsed by its format, or the bytes
/// of any other manager, kept to be written back unchanged.
using DataManagerBlob = std::variant<ParsedBlob, std::vector<std::uint8_t>>;

/// The bytes of a private blob as table.dat holds them.
inline std::vector<std::uint8_t> blob_bytes(const DataManagerBlob& blob) {
  if (const auto* parsed = std::get_if<ParsedBlob>(&blob)) return parsed->bytes();
  return std::get<std::vector<std::uint8_t>>(blob);
}

/// One data manager of the column set.
struct DataManager {
  std::string type_name;  // "StandardStMan", "IncrementalStMan", "TiledShapeStMan", ...
  std::uint32_t seq = 0;  // sequence number N: its files are table.f<N>...
  DataManagerBlob blob;

  /// The parsed blob when it is of `form`, else nullptr.
  const void* parsed(const BlobForm& form) const {
    const auto* p = std::get_if<ParsedBlob>(&blob);
    return p != nullptr && p->form == &form ? p->value.get() : nullptr;
  }
  /// The parsed StandardStMan blob, or nullptr for any other blob (for the
  /// callers that inspect one; defined by the StandardStMan folder, which
  /// alone knows the type).
  const ssm::StandardStMan* standard_stman() const;

  bool operator==(const DataManager&) const = default;
};

}  // namespace qv::storage
