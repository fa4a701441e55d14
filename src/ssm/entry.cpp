// The StandardStMan entry: opening and checking its files, its blob in
// table.dat, its description, the building of new files, the in-place patch
// and growth, each handed to this folder's own code.
#include <functional>
#include "ssm/entry.h"

#include <algorithm>

#include "ssm/builder.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm/grow.h"
#include "ssm/layout.h"
#include "ssm/patch.h"
#include "storage/cell_reads.h"
#include "util/format.h"

namespace qv {

const ssm::StandardStMan* storage::DataManager::standard_stman() const {
  return static_cast<const ssm::StandardStMan*>(parsed(ssm::kBlobForm));
}

namespace ssm {

using storage::as_storage;
using storage::BuiltManager;
using storage::ColumnSource;
using storage::DataManager;
using storage::DataManagerBlob;
using storage::descs_of;
using storage::DmDescription;
using storage::FlushCarry;
using storage::RebuiltManager;
using storage::StorageError;

namespace {

std::vector<std::uint8_t> blob_bytes(const void* parsed) {
  return write_standard_stman(*static_cast<const StandardStMan*>(parsed));
}
bool same_blob(const void* a, const void* b) {
  return *static_cast<const StandardStMan*>(a) == *static_cast<const StandardStMan*>(b);
}

storage::ParsedBlob parsed_blob(StandardStMan blob) {
  return storage::ParsedBlob{std::make_shared<const StandardStMan>(std::move(blob)), &kBlobForm};
}

}  // namespace

const storage::BlobForm kBlobForm{blob_bytes, same_blob};

namespace {

Result<storage::ParsedBlob, ColumnSetError> parse_blob(std::span<const std::uint8_t> bytes,
                                                       std::string_view type_name) {
  QV_ASSIGN_OR_RETURN(StandardStMan blob, parse_standard_stman(bytes, type_name));
  return parsed_blob(std::move(blob));
}

std::optional<std::string_view> ssm_unstorable(const ColumnDesc&) { return std::nullopt; }

Result<PatchOutcome, StorageError> ssm_patch(const std::filesystem::path& dir,
                                             const DataManager& dm,
                                             std::span<const ColumnEdits> cols, std::uint64_t,
                                             bool big_endian, FlushCarry& carry, journal::FlushWriter& writer) {
  return as_storage(ssm::patch_columns(dir, dm.seq, dm.standard_stman(), cols, big_endian, carry.kept, writer));
}

// Growth writes defaults into the new rows; the written cells follow by the
// patch of the next flush step (fixed-shape indirect arrays get no default
// record where a written cell follows).
Result<bool, StorageError> ssm_grow(const std::filesystem::path& dir, const DataManager& dm,
                                    std::span<const ColumnEdits> cols, std::uint64_t old_nrow,
                                    std::uint64_t new_nrow, bool big_endian, bool check_only,
                                    FlushCarry& carry, journal::FlushWriter& writer) {
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return false;
  return as_storage(ssm::ssm_grow(dir, dm.seq, big_endian, *blob, descs_of(cols), old_nrow, new_nrow,
                                  check_only, carry.kept, writer, cols));
}

// Direct arrays must lie inline in the buckets: the older layout that keeps
// references there is not patched.
bool ssm_patchable(const std::filesystem::path& dir, const DataManager& dm,
                   std::span<const ColumnDesc* const> columns, bool big_endian) {
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return true;
  std::vector<std::size_t> direct;  // slots
  for (std::size_t slot = 0; slot < columns.size(); ++slot) {
    if (ssm::is_direct_array(*columns[slot])) direct.push_back(slot);
  }
  if (direct.empty()) return true;
  auto file = ssm::StandardStManFile::open(dir, dm.seq, big_endian);
  if (!file) return true;  // unreadable: counts as inline; the flush reports it later
  for (const std::size_t k : direct) {
    if (!file->direct_cells_inline(*blob, k, *columns[k])) return false;
  }
  return true;
}

// ---- Opening and checking the files of a snapshot

std::optional<std::uint64_t> ssm_rows_held(const void* files) {
  std::optional<std::uint64_t> fewest;
  for (const ssm::SsmIndex& index : static_cast<const ssm::StandardStManFile*>(files)->indices()) {
    if (!fewest || index.rows_covered() < *fewest) fewest = index.rows_covered();
  }
  return fewest;
}
bool ssm_rows_deferred(const void* files) {
  return !static_cast<const ssm::StandardStManFile*>(files)->indices_parsed();
}

// A fixed-width text must lie inside one bucket of its file: its maxlen
// sizes every read and growth of the column.
Result<void, TableDatError> ssm_check_column(const std::filesystem::path& dir, const void* files,
                                             const DataManager& dm, const ColumnDesc& column,
                                             std::uint64_t slot) {
  if (column.kind.is_array() || column.data_type != DataType::String || column.maxlen < 1) return {};
  const ssm::StandardStMan* blob = dm.standard_stman();
  if (blob == nullptr) return {};
  const auto& file = *static_cast<const ssm::StandardStManFile*>(files);
  const std::uint64_t offset = slot < blob->offsets.size() ? blob->offsets[slot] : 0;
  const std::uint64_t bucket = file.header().bucket_size;
  const std::uint64_t room = std::min<std::uint64_t>(offset < bucket ? bucket - offset : 0, file.data().size());
  if (static_cast<std::uint64_t>(column.maxlen) > room) {
    return TableDatError::storage(fmt::format("{}: maxlen {} of column {} exceeds the {} bytes a cell of table.f{} can hold",
                                              dir.string(), column.maxlen, column.name, room, dm.seq));
  }
  return {};
}

std::optional<std::string_view> ssm_unreadable(const DataManager* dm) {
  if (dm == nullptr || dm->standard_stman() == nullptr) return "no spec";
  return std::nullopt;
}

// ---- Reading

// Every column the raw fill takes (fixed-width cells, Bool bits inline or in
// array records): its walk places each kind.
bool ssm_raw_serves(const ColumnDesc&) { return true; }

void ssm_drop_pages(const void* files) {
  const auto& file = *static_cast<const ssm::StandardStManFile*>(files);
  file.data().drop_pages();
  if (file.array_file()) file.array_file()->drop_pages();
}

Result<DmDescription, TableDatError> ssm_describe(const void* files, const DataManager& dm) {
  const SsmHeader& h = static_cast<const ssm::StandardStManFile*>(files)->header();
  const ssm::StandardStMan* blob = dm.standard_stman();
  return DmDescription{DmSpec{DmSpec::StandardStMan{h.cache_size, h.bucket_size, h.cache_size, h.index_length}},
                       blob != nullptr ? std::optional{blob->name} : std::nullopt};
}

// ---- Building the files of a new table

// The array file written from its records, piece by piece.
BuiltManager::SideFile array_side_file(ssm::SsmArrayFile file) {
  return BuiltManager::SideFile{"i", {}, [file = std::move(file)](const datafile::FileOut& out) {
                                  return file.write_to(out);
                                }};
}

// The data file written straight from the encoded columns, piece by piece.
std::function<Result<void, std::error_code>(const datafile::FileOut&)> streamed(ssm::SsmDataFile file) {
  return [file = std::move(file)](const datafile::FileOut& out) { return file.write_to(out); };
}

Result<BuiltManager, TableCreateError> ssm_build(std::string_view, std::uint32_t, const std::string& name,
                                                 std::uint64_t nrow, const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& positions) {
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built, ssm::build_ssm_data(nrow, name, desc, values, positions));
  BuiltManager out{.blob = ssm::write_standard_stman(built.blob), .data = {},
                   .write_data = streamed(std::move(built.data_file))};
  if (built.array_file) out.extra = array_side_file(std::move(*built.array_file));
  return out;
}

Result<BuiltManager, TableCreateError> ssm_build_encoded(std::uint32_t, const std::string& name, std::uint64_t nrow,
                                                         const TableDesc& desc,
                                                         const std::vector<std::vector<RecordValue>>& values,
                                                         const std::vector<std::size_t>& positions,
                                                         const EncodedColumns& encoded,
                                                         const StreamedColumns* fills) {
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built,
                      ssm::build_ssm_data(nrow, name, desc, values, positions, &encoded, fills));
  BuiltManager out{.blob = ssm::write_standard_stman(built.blob), .data = {},
                   .write_data = streamed(std::move(built.data_file))};
  if (built.array_file) out.extra = array_side_file(std::move(*built.array_file));
  return out;
}

// ---- Rebuilding the files of an existing manager

Result<RebuiltManager, StorageError> ssm_rebuild(const DataManager& dm, std::uint64_t nrow,
                                                 const TableDesc& desc,
                                                 const std::vector<std::vector<RecordValue>>& values,
                                                 const std::vector<std::size_t>& cols, bool,
                                                 journal::FlushWriter&, const StreamedColumns* fills) {
  const std::string name = dm.standard_stman() != nullptr ? dm.standard_stman()->name : dm.type_name;
  // The columns' cells are asked for a stretch of rows at a time as the
  // files are written, a bucket or two of texts held.
  QV_ASSIGN_OR_RETURN(ssm::SsmBuild built,
                      as_storage(ssm::build_ssm_data(nrow, name, desc, values, cols, nullptr, fills)));
  RebuiltManager out{.data = {}, .write_data = streamed(std::move(built.data_file)),
                     .blob = DataManagerBlob(parsed_blob(std::move(built.blob)))};
  if (built.array_file) out.extra = array_side_file(std::move(*built.array_file));
  return out;
}

}  // namespace

const storage::StorageManagerOps& standard_stman_entry() {
  static constexpr storage::StorageManagerOps kEntry{
      .type_name = "StandardStMan", .writable = true, .tiled = false, .reader_name = "StandardStMan",
      .parse_blob = parse_blob,
      .open = storage::open_files<StandardStManFile>, .rows_held = ssm_rows_held,
      .rows_deferred = ssm_rows_deferred,
      .check_column = ssm_check_column,
      .check_lengths = storage::check_file_lengths<StandardStManFile>, .unreadable = ssm_unreadable, .read_cell = ssm_read_cell,
      .read_cells = ssm_read_cells, .record_text = ssm_record_text, .raw_serves = ssm_raw_serves, .cell_shape = ssm_cell_shape,
      .raw_copy = ssm_raw_copy,
      .raw_counts_bits = true,
      .raw_texts = ssm_raw_texts,
      .drop_pages = ssm_drop_pages, .describe = ssm_describe, .build = ssm_build, .builds_defaults = true,
      .build_encoded = ssm_build_encoded, .takes_encoded = takes_encoded_cells, .unstorable = ssm_unstorable,
      .patchable = ssm_patchable, .patch = ssm_patch, .rebuild = ssm_rebuild, .rebuild_takes_fills = true,
      .patches_slices = patches_slices, .grow = ssm_grow};
  return kEntry;
}

}  // namespace ssm
}  // namespace qv
