// Image: opening by path, image tables, and the four read operations
// (getdata, unit, miscinfo, imageinfo) over the three sources.
#include "images/image.h"

#include <algorithm>
#include <cstring>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "datafile/datafile.h"
#include "table/raw_fill.h"
#include "util/error_text.h"
#include "util/format.h"

namespace qv::images {

// ---------------------------------------------------------------------------
// Errors

ImageError ImageError::no_image(std::string path) {
  return ImageErrorFields{.kind = Kind::NoImage, .path = std::move(path)};
}

ImageError ImageError::at_path(std::string path, std::string text) {
  return ImageErrorFields{.kind = Kind::Path, .path = std::move(path), .text = std::move(text)};
}

// The two step() overloads differ only in what goes into `inner`: a table description error here,
// a system error code in the next one. message() prints either as path, then step, then the inner
// text.
ImageError ImageError::step(std::string path, std::string step, TableDescError e) {
  return ImageErrorFields{.kind = Kind::Step, .path = std::move(path), .text = std::move(step), .inner = std::move(e)};
}

ImageError ImageError::step(std::string path, std::string step, std::error_code e) {
  return ImageErrorFields{.kind = Kind::Step, .path = std::move(path), .text = std::move(step), .inner = e};
}

// Starts from the error built out of `inner` and then overwrites kind and path. The inner error
// has to stay a WriteTableError, because message() takes it out with std::get for this kind.
ImageError ImageError::write_at(std::string path, WriteTableError inner) {
  ImageError e(std::move(inner));
  e.kind = Kind::WriteAt;
  e.path = std::move(path);
  return e;
}

// `count` is the number of axes of the image; `axis` is printed as it was passed, with no shift
// between 0-based and 1-based counting.
ImageError ImageError::regrid_axis(std::uint64_t axis, std::uint64_t count) {
  return ImageErrorFields{.kind = Kind::RegridAxis, .axis = axis, .count = count};
}

ImageError ImageError::shape_mismatch(std::vector<std::uint64_t> given,
                                      std::vector<std::uint64_t> stored) {
  ImageError e;
  e.kind = Kind::ShapeMismatch;
  e.given = std::move(given);
  e.stored = std::move(stored);
  return e;
}

// `type_name` is what the caller gave and `stores` what the image holds. `op` stays empty here,
// and message() then names the operation "putdata".
ImageError ImageError::invalid_type(std::string type_name, std::string stores) {
  return ImageErrorFields{.kind = Kind::InvalidType, .text = std::move(type_name), .stores = std::move(stores)};
}

// Turns a failed value check into an error in image terms. A wrong kind of element concerns the
// whole array and becomes InvalidType; other failures become BadPixel, with the position in
// `given` and the reason in `text`.
ImageError ImageError::unfit(const tabledesc::FitError& e, DataType given, std::span<const std::uint64_t> shape) {
  if (e.kind == tabledesc::FitErrorKind::WrongKind) {
    return invalid_type(std::string(given.element_type().name()), std::string(e.target.element_type().name()));
  }
  // The pixel by its place in the raster, as the caller indexes it, rather
  // than by its place in the flat list of elements.
  std::vector<std::uint64_t> pixel(shape.size(), 0);
  // A failure that names no element is reported at the first pixel, all indices 0.
  std::uint64_t rest = e.element.value_or(0);
  // Peels the indices off from the last axis, the one that varies fastest. With shape [2, 3, 4]
  // and element 17: 17 % 4 = 1 leaves 4, 4 % 3 = 1 leaves 1, 1 % 2 = 1, so the pixel is [1, 1, 1],
  // and 1*12 + 1*4 + 1 = 17.
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    // A zero-length axis would make the modulo divide by zero; the axes not yet reached keep index
    // 0.
    if (shape[axis] == 0) break;
    pixel[axis] = rest % shape[axis];
    rest /= shape[axis];
  }
  tabledesc::FitError why = e;
  // The flat element number is dropped from the copy, as the pixel list now gives the position.
  why.element.reset();
  std::string text = why.message();
  // The value rule speaks of columns; a raster is an image's.
  if (const std::size_t at = text.find(" column"); at != std::string::npos) text.replace(at, 7, " image");
  return ImageErrorFields{.kind = Kind::BadPixel, .text = std::move(text), .given = std::move(pixel)};
}

// Which fields are read depends on `kind`, so each factory above must fill the ones its case
// prints. The last group of kinds has no text of its own and passes on that of `inner`.
std::string ImageError::message() const {
  switch (kind) {
    case Kind::NoImage:
      return fmt::format("{}: no such image (not an image table directory or a FITS file)", path);
    case Kind::Path: return fmt::format("{}: {}", path, text);
    case Kind::WriteAt: return fmt::format("{}: {}", path, std::get<WriteTableError>(inner).message());
    case Kind::Step: return fmt::format("{}: {}: {}", path, text, message_of(inner));
    case Kind::RegridAxis:
      return fmt::format("regrid axis {} is out of range (the image has {} axes)", axis, count);
    case Kind::ShapeMismatch:
      return fmt::format("{}: array shape [{}] does not match the image [{}]", op.empty() ? "putdata" : op,
                         fmt::join(given, ", "), fmt::join(stored, ", "));
    case Kind::InvalidType:
      return fmt::format("{}: invalid data type Array<{}> for an image that stores {}", op.empty() ? "putdata" : op,
                         text, stores);
    case Kind::BadPixel:
      return fmt::format("{}: pixel [{}]: {}", op.empty() ? "putdata" : op, fmt::join(given, ", "), text);
    case Kind::WriteTable:
    case Kind::TableDat:
    case Kind::TableRead:
    case Kind::Fits:
    case Kind::Coord:
      return message_of(inner, "image error");  // these kinds always carry their error
  }
  return "image error";  // unreachable: every kind is listed
}

// ---------------------------------------------------------------------------
// Image tables

namespace {

constexpr std::string_view kNotArray = "the raster cell is not an array";

// Sets a field of a record this module builds; such a record always keeps
// its invariant, so `set` cannot fail.
void put(TableRecord& record, std::string_view name, RecordValue value) {
  (void)record.set(name, std::move(value));
}

// Returns a pointer into the snapshot's description, null when the keyword is absent. It must not
// outlive the snapshot, so callers that hand a record out copy it first.
const RecordValue* table_keyword(const TableImage& table, std::string_view name) {
  return table.snapshot->desc().keywords.get(name);
}

// The element type of a raster column that the raw fill can copy straight
// from the mapped data file into a caller's buffer, without building the
// cell value on the way; none when its storage does not allow it.  The cell
// read at open must hold exactly the column's fixed shape, so that a
// description claiming a larger shape never sizes a buffer.
std::optional<DataType> raw_element_type(const TableImage& image) {
  const table::Table& snapshot = *image.snapshot;
  // With no rows there is no cell 0 for raw_fill to copy.
  if (snapshot.nrow() == 0 || !snapshot.raw_column_supported(image.raster_column)) {
    return std::nullopt;
  }
  const ColumnDesc& desc = snapshot.desc().columns[image.raster_column];
  const std::optional<std::uint64_t> per_cell = table::raw_cell_elements(desc);
  std::uint64_t count = 1;
  for (std::uint64_t len : image.shape) count *= len;  // checked when the cell was read
  // The description's element count has to equal the product of image.shape: getdata() sizes its
  // buffer by that shape, while raw_fill() goes by the column. A type without a raw element size
  // cannot be copied as bytes either.
  if (!per_cell || *per_cell != count || !table::raw_element_size(desc.data_type)) return std::nullopt;
  return desc.data_type;
}

// Copies the cell of row 0 into `dest`. The column must have passed raw_element_type(), and `dest`
// must hold the whole raster in the column's own element type.
Result<void, ImageError> raw_fill(const TableImage& image, std::span<std::uint8_t> dest) {
  const table::Table& snapshot = *image.snapshot;
  const ColumnDesc& desc = snapshot.desc().columns[image.raster_column];
  std::uint64_t cells_done = 0;
  // The fallback of 1 keeps the division below defined. The elements per cell come from the
  // buffer: 400 bytes of 4-byte elements ask for 100.
  const std::uint64_t element_size = table::raw_element_size(desc.data_type).value_or(1);
  QV_TRY(table::raw_copy_column(table::raw_copy_request(snapshot, image.raster_column, 0, 1, dest.size() / element_size,
                                                       element_size, dest, &cells_done)));
  return {};
}

}  // namespace

// The first array column in description order is taken as the raster; later array columns are
// ignored, and a table of scalars gives none.
std::optional<std::uint64_t> raster_column(const table::Table& table) {
  const std::vector<ColumnDesc>& columns = table.desc().columns;
  for (std::size_t col_idx = 0; col_idx < columns.size(); ++col_idx) {
    if (columns[col_idx].kind.is_array()) return col_idx;
  }
  return std::nullopt;
}

// Opens the table without a lock, picks the raster column, finds the raster's shape as cheaply as
// the storage allows, and then builds the coordinate system, which needs the number of axes. A
// failure at any step returns before an image exists.
Result<TableImage, ImageError> TableImage::open(std::string path) {
  QV_ASSIGN_OR_RETURN(table::Table opened,
                      table::Table::open_with_lock(path, true, LockOptions::no_lock()));
  TableImage image;
  // Held as a shared pointer to const, so copies of the TableImage share one opened table.
  image.snapshot = std::make_shared<const table::Table>(std::move(opened));
  const std::optional<std::uint64_t> raster = images::raster_column(*image.snapshot);
  if (!raster) return ImageError::at_path(path, "no raster (array) column in the image table");
  image.raster_column = *raster;
  // A tiled raster column gives the shape without its cell being read (a
  // large raster would be read whole for it): a fixed shape, which the
  // opening checked the tiles' header against, or the shape of the
  // hypercube that holds row 0, whose tiles placing the cell checks against
  // its file.  Other managers' cells are read, which checks their stored
  // shape.
  const ColumnDesc& column = image.snapshot->desc().columns[*raster];
  const std::vector<std::int64_t>* fixed = column.fixed_shape();
  // A table without rows has no row 0 to place, so it takes the getcell() path below, even when
  // its column is tiled.
  const bool tiled = column.data_manager_type.starts_with("Tiled") && image.snapshot->nrow() > 0;
  std::optional<std::vector<std::uint64_t>> stored;
  if (tiled && fixed == nullptr) {
    // A failed placement, or one that yields no shape, is not reported here. `stored` stays empty
    // and the cell is read instead, so an error of that read is what the caller sees.
    if (auto placed = image.snapshot->stored_cell_shape(*raster, 0); placed && *placed && !(*placed)->empty()) {
      stored = std::move(**placed);
    }
  }
  // A negative length would turn into a huge unsigned one; such a description goes on to the cell
  // read.
  if (fixed != nullptr && tiled &&
      std::all_of(fixed->begin(), fixed->end(), [](std::int64_t len) { return len >= 0; })) {
    // A fixed shape of [100, 50, 4] becomes [4, 50, 100], with the last axis varying fastest, as
    // getdata() and raster_pieces() expect.
    image.shape.assign(fixed->rbegin(), fixed->rend());  // stored order reversed: C order
  } else if (stored) {
    image.shape = std::move(*stored);
  } else {
    // Reads the whole raster just for its shape; the pixels are dropped at the end of this block.
    // An error in reading row 0 makes the open fail.
    QV_ASSIGN_OR_RETURN(RecordValue cell, image.snapshot->getcell(*raster, 0));
    const ArrayValue* array = cell.as_array();
    if (array == nullptr) return ImageError::at_path(path, std::string(kNotArray));
    image.shape.assign(array->shape.begin(), array->shape.end());
  }
  const RecordValue* coords = table_keyword(image, "coords");
  if (coords == nullptr || coords->as_record() == nullptr) {
    return ImageError::at_path(path, "the image table has no coords keyword");
  }
  // The axis count comes from the raster, not from the record, so the shape has to be settled
  // before this step.
  QV_ASSIGN_OR_RETURN(image.csys,
                      CoordinateSystem::from_record(*coords->as_record(), image.shape.size()));
  // Moved last, because the error returns above still use `path`.
  image.path = std::move(path);
  return image;
}

// ---------------------------------------------------------------------------
// Image

Result<Image, ImageError> Image::open(const std::string& path) {
  // A status that cannot be read counts as "not a directory" / "not a
  // regular file"; it is not reported itself.
  std::error_code ec;
  const std::filesystem::path where(path);
  // A directory that is not an image table falls through both tests, as it is no regular file, and
  // ends as NoImage.
  if (std::filesystem::is_directory(where, ec) && is_image_table(where)) {
    QV_ASSIGN_OR_RETURN(TableImage table, TableImage::open(path));
    return Image(std::move(table));
  }
  // Any regular file is handed to the FITS reader, so a file of another format gives that reader's
  // error rather than NoImage.
  if (std::filesystem::is_regular_file(where, ec)) {
    QV_ASSIGN_OR_RETURN(FitsImageInfo fits, FitsImageInfo::open(path));
    return Image(std::move(fits));
  }
  return ImageError::no_image(path);
}

// Decides by the first line of table.info alone, without opening the table. A missing or
// unreadable file counts as "not an image table", not as an error.
bool Image::is_image_table(const std::filesystem::path& dir) {
  const std::filesystem::path info = dir / "table.info";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(info, ec)) return false;
  Result<std::vector<std::uint8_t>, std::error_code> bytes = datafile::read_file(info);
  if (!bytes) return false;
  std::string_view line(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Without a newline, find() returns npos and the whole file is taken as the line.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
  // The 7 is the length of "Type = ". The prefix test must come first, since substr(7) throws on a
  // shorter line.
  return line.starts_with("Type = ") && line.substr(7) == kImageType;
}

// The type in which getdata_into() can fill a buffer, and the test for whether it may be called.
// An in-memory image gives none, a table depends on its storage, and a FITS image has a type in
// each case.
std::optional<DataType> Image::direct_element_type() const {
  if (const Table* table = std::get_if<Table>(&source_)) return raw_element_type(*table);
  if (const Fits* fits = std::get_if<Fits>(&source_)) return fits->element_type();
  return std::nullopt;
}

// Unlike direct_element_type(), this also answers for in-memory images and for tables that the raw
// fill cannot serve, as it asks what is stored and not how it can be read.
std::optional<DataType> Image::declared_element_type() const {
  if (const Memory* memory = std::get_if<Memory>(&source_)) return memory->data.data.element_type();
  if (const Table* table = std::get_if<Table>(&source_)) {
    const auto& columns = table->snapshot->desc().columns;
    // The index is checked against the description before use; a column out of range gives none.
    if (table->raster_column >= columns.size()) return std::nullopt;
    return columns[table->raster_column].data_type.element_type();
  }
  // Reached by FITS images alone, the other two sources having returned above.
  return direct_element_type();
}

// Call it only when direct_element_type() gave a type, with `dest` holding exactly the image's
// pixels in that type. For an in-memory image std::get would throw.
Result<void, ImageError> Image::getdata_into(std::span<std::uint8_t> dest) const {
  if (const Table* table = std::get_if<Table>(&source_)) return raw_fill(*table, dest);
  QV_TRY(std::get<Fits>(source_).decode_into(dest));
  return {};
}

// Takes one of three ways: a copy of the array in memory, a direct fill of a new buffer for FITS
// and for raw-readable tables, or the cell read through the table for the rest.
Result<ArrayValue, ImageError> Image::getdata() const {
  if (const Memory* memory = std::get_if<Memory>(&source_)) return memory->data;
  if (std::optional<DataType> type = direct_element_type()) {
    std::optional<ArrayData> data = ArrayData::empty_of(*type);
    if (const Fits* fits = std::get_if<Fits>(&source_)) {
      // Refused before anything is allocated for the pixels.
      QV_TRY(fits->pixel_count());
    }
    const std::vector<std::uint64_t>& dims = shape();
    std::uint64_t count = 1;
    for (std::uint64_t len : dims) count *= len;  // checked at open
    // The visit recovers the concrete vector behind the variant, so that it can be resized and
    // then handed on as plain bytes.
    Result<void, ImageError> filled = std::visit(
        [&](auto& elements) -> Result<void, ImageError> {
          using T = typename std::remove_cvref_t<decltype(elements)>::value_type;
          // The visitor is compiled for every alternative, strings included, and the bytes of
          // std::string objects must not be overwritten with file data.
          if constexpr (std::is_same_v<T, std::string>) {
            return ImageError::at_path(path(), std::string(kNotArray));  // never filled directly
          } else {
            elements.resize(static_cast<std::size_t>(count));
            return getdata_into(std::span(reinterpret_cast<std::uint8_t*>(elements.data()),
                                          elements.size() * sizeof(T)));
          }
        },
        static_cast<ArrayDataVariant&>(data.value()));
    QV_TRY(std::move(filled));
    ArrayValue out;
    // Array shapes hold 32-bit lengths. For FITS, pixel_count() has already refused an axis that
    // does not fit.
    for (std::uint64_t len : dims) out.shape.push_back(static_cast<std::uint32_t>(len));
    out.data = std::move(*data);
    return out;
  }
  const Table& table = std::get<Table>(source_);
  QV_ASSIGN_OR_RETURN(RecordValue cell, table.snapshot->getcell(table.raster_column, 0));
  ArrayValue* array = cell.as_array();
  if (array == nullptr) return ImageError::at_path(table.path, std::string(kNotArray));
  // The array is moved out of the local cell, which avoids a second copy of the pixels.
  return std::move(*array);
}

// A missing unit, or a "units" keyword that is not a string, gives an empty string and not an
// error.
std::string Image::unit() const {
  std::string raw;
  if (const Table* table = std::get_if<Table>(&source_)) {
    const RecordValue* units = table_keyword(*table, "units");
    if (units != nullptr && units->as_string() != nullptr) raw = *units->as_string();
  } else if (const Fits* fits = std::get_if<Fits>(&source_)) {
    raw = fits->image.header.string_of("BUNIT").value_or("");
  } else {
    raw = std::get<Memory>(source_).meta.unit;
  }
  // A fixed-width text field of another writer may come NUL-padded.
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

// Returns a copy the caller may change. A FITS image has no such record and gives an empty one.
TableRecord Image::miscinfo() const {
  if (const Table* table = std::get_if<Table>(&source_)) {
    const RecordValue* info = table_keyword(*table, "miscinfo");
    // Copied before the padding is stripped, as the snapshot is const and may be shared.
    TableRecord out = info != nullptr && info->as_record() != nullptr ? *info->as_record() : TableRecord();
    coordsys::strip_nul_padding(out);
    return out;
  }
  if (std::holds_alternative<Fits>(source_)) return TableRecord();
  return std::get<Memory>(source_).meta.miscinfo;
}

namespace {

TableRecord quantity(double value, std::string unit) {
  TableRecord q;
  put(q, "value", value);
  put(q, "unit", std::move(unit));
  return q;
}

}  // namespace

// Tables give their stored record, or an empty one when it is missing. FITS images get the default
// record plus a beam from the header, and in-memory images fall back to the default when theirs is
// empty.
TableRecord Image::imageinfo() const {
  if (const Table* table = std::get_if<Table>(&source_)) {
    const RecordValue* info = table_keyword(*table, "imageinfo");
    TableRecord out = info != nullptr && info->as_record() != nullptr ? *info->as_record() : TableRecord();
    coordsys::strip_nul_padding(out);
    return out;
  }
  if (const Fits* fits = std::get_if<Fits>(&source_)) {
    const FitsHeader& header = fits->image.header;
    TableRecord beam;
    if (std::optional<double> bmaj = header.f64_of("BMAJ")) {
      // The header gives the beam axes in degrees: a BMAJ of 0.002 becomes 7.2 arcsec. The
      // position angle below stays in degrees.
      put(beam, "major", quantity(*bmaj * 3600.0, "arcsec"));
    }
    if (std::optional<double> bmin = header.f64_of("BMIN")) {
      put(beam, "minor", quantity(*bmin * 3600.0, "arcsec"));
    }
    if (std::optional<double> bpa = header.f64_of("BPA")) {
      put(beam, "positionangle", quantity(*bpa, "deg"));
    }
    TableRecord info = ImageMeta::default_info();
    // One of the three cards is enough for a beam record, which then holds just the fields found;
    // without them the key is left out.
    if (!beam.empty()) put(info, "restoringbeam", std::move(beam));
    return info;
  }
  const TableRecord& info = std::get<Memory>(source_).meta.imageinfo;
  return info.empty() ? ImageMeta::default_info() : info;
}

// Works without a case per source because all three have a `shape` member. The reference points
// into this image and ends with it; csys() follows the same pattern.
const std::vector<std::uint64_t>& Image::shape() const {
  return std::visit([](const auto& s) -> const std::vector<std::uint64_t>& { return s.shape; },
                    source_);
}

const CoordinateSystem& Image::csys() const {
  return std::visit([](const auto& s) -> const CoordinateSystem& { return s.csys; }, source_);
}

// An in-memory image has no path, so its error messages begin with an empty one.
std::string Image::path() const {
  if (const Table* table = std::get_if<Table>(&source_)) return table->path;
  if (const Fits* fits = std::get_if<Fits>(&source_)) return fits->image.path;
  return std::string();
}

// ---------------------------------------------------------------------------
// ImageMeta

ImageMeta ImageMeta::from_image(const Image& image) {
  ImageMeta meta;
  meta.unit = image.unit();
  meta.imageinfo = image.imageinfo();
  meta.miscinfo = image.miscinfo();
  return meta;
}

TableRecord ImageMeta::default_info() {
  TableRecord info;
  put(info, "imagetype", std::string("Intensity"));
  put(info, "objectname", std::string());
  return info;
}

// ---------------------------------------------------------------------------
// Reading a raster a piece at a time

std::vector<RasterPiece> raster_pieces(std::span<const std::uint64_t> shape, std::uint64_t max_elements) {
  // A limit of 0 counts as 1, so that a piece can hold at least one element.
  max_elements = std::max<std::uint64_t>(max_elements, 1);
  const std::size_t d = shape.size();
  std::vector<RasterPiece> pieces;
  // A raster without axes is a single element: one piece with empty corners.
  if (d == 0) {
    pieces.push_back({0, 1, {}, {}});
    return pieces;
  }
  // An axis of length 0 means no pixels and so no pieces. It also keeps `inner` from becoming 0
  // and being divided by below.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return pieces;
  // The axis the boxes cut: the first whose whole axes after it fit in a
  // piece, where a piece takes `step` indices of it.
  std::size_t cut = d - 1;
  std::uint64_t inner = 1;  // elements of the whole axes after `cut`
  // With shape [4, 100, 200] and a limit of 1000, the last axis fits whole (200), but 200 * 100
  // does not, so `cut` is 1 and `inner` 200. `step` is then 1000 / 200 = 5, which gives 20 boxes
  // for each of the 4 outer indices. The loop stops at axis 0 even if everything fits.
  while (cut > 0 && inner * shape[cut] <= max_elements) {
    inner *= shape[cut];
    --cut;
  }
  const std::uint64_t step = std::max<std::uint64_t>(1, max_elements / inner);
  std::vector<std::uint64_t> outer(cut, 0);  // the index on each axis before `cut`
  std::uint64_t first = 0;
  for (;;) {
    for (std::uint64_t from = 0; from < shape[cut]; from += step) {
      // The last box of an axis may be shorter: length 7 with a step of 3 gives [0, 3), [3, 6) and
      // [6, 7).
      const std::uint64_t to = std::min(shape[cut], from + step);
      RasterPiece piece;
      // `first` is the piece's offset in the flat raster. Since the axes after `cut` are whole and
      // those before it are fixed, the box is one unbroken run of elements; RasterReader::read()
      // relies on this when it reads by offset and count.
      piece.first = first;
      piece.count = (to - from) * inner;
      for (std::size_t axis = 0; axis < d; ++axis) {
        if (axis < cut) {
          piece.blc.push_back(static_cast<std::int64_t>(outer[axis]));
          piece.trc.push_back(static_cast<std::int64_t>(outer[axis]));
        } else if (axis == cut) {
          piece.blc.push_back(static_cast<std::int64_t>(from));
          // `trc` is inclusive, whereas `to` is one past the end.
          piece.trc.push_back(static_cast<std::int64_t>(to - 1));
        } else {
          piece.blc.push_back(0);
          piece.trc.push_back(static_cast<std::int64_t>(shape[axis]) - 1);
        }
      }
      first += piece.count;
      pieces.push_back(std::move(piece));
    }
    // Steps the outer indices like an odometer, the last one first: with outer lengths [2, 3], [0,
    // 2] wraps to [1, 0]. When `axis` reaches 0 all of them have wrapped, or there were none, and
    // the raster is done.
    std::size_t axis = cut;
    while (axis > 0 && ++outer[axis - 1] == shape[axis - 1]) {
      outer[axis - 1] = 0;
      --axis;
    }
    if (axis == 0) break;
  }
  return pieces;
}

namespace {

// The element type of a table image's raster that the raw fill serves box by
// box, though not whole (a column whose cells may differ in shape): its
// stored cell is the raster's shape.  None otherwise.
std::optional<DataType> sliced_element_type(const Image& image) {
  // Null for FITS and in-memory images, which this path does not serve.
  const auto* table = std::get_if<Image::Table>(&image.source());
  if (table == nullptr) return std::nullopt;
  const table::Table& snapshot = *table->snapshot;
  const std::uint64_t col = table->raster_column;
  if (snapshot.nrow() == 0 || col >= snapshot.desc().columns.size() || !snapshot.raw_cell_supported(col)) {
    return std::nullopt;
  }
  const DataType type = snapshot.desc().columns[col].data_type;
  auto stored = snapshot.stored_cell_shape(col, 0);
  // The boxes are cut from image.shape, so the stored cell must have that very shape. A failed
  // shape lookup also gives none, and the raster is then read whole.
  if (!stored || !*stored || **stored != table->shape || !table::raw_element_size(type)) return std::nullopt;
  return type;
}

}  // namespace

// Chooses between reading piece by piece and reading once. A raster of more than kPieceElements
// with a type the raw fill can serve is cut into pieces and read on demand; others are loaded here
// in full, and read() copies out of that array.
Result<RasterReader, ImageError> RasterReader::open(const Image& image) {
  std::uint64_t count = 1;
  for (std::uint64_t len : image.shape()) count *= len;  // checked at open
  std::optional<DataType> direct = image.direct_element_type();
  // The box-by-box route is looked up only for a large raster; a small one is read whole anyway.
  if (!direct && count > kPieceElements) direct = sliced_element_type(image);
  if (direct && count > kPieceElements &&
      !image.shape().empty()) {
    if (const auto* fits = std::get_if<Image::Fits>(&image.source())) {
      // Refuses a file whose data does not match its axes now, before the caller starts on the
      // pieces.
      QV_TRY(fits->pixel_count());
    }
    RasterReader reader(image, *direct);
    reader.element_size_ = table::raw_element_size(*direct).value_or(0);
    reader.pieces_ = raster_pieces(image.shape(), kPieceElements);
    return reader;
  }
  QV_ASSIGN_OR_RETURN(ArrayValue whole, image.getdata());
  RasterReader reader(image, whole.data.element_type());
  reader.element_size_ = table::raw_element_size(reader.element_).value_or(0);
  // With the full count as the limit there is a single piece: shape [2, 3] gives `inner` 3 and a
  // step of 2, one box of 6 elements. An empty raster gives no pieces, whatever the limit.
  reader.pieces_ = raster_pieces(image.shape(), count == 0 ? 1 : count);
  reader.whole_ = std::move(whole);
  return reader;
}

Result<void, ImageError> RasterReader::read(const RasterPiece& piece, std::span<std::uint8_t> dest) const {
  if (whole_) {
    return std::visit(
        [&](const auto& elements) -> Result<void, ImageError> {
          using T = typename std::remove_cvref_t<decltype(elements)>::value_type;
          if constexpr (std::is_same_v<T, std::string>) {
            return ImageError::at_path(image_->path(), "a String raster has no bytes to copy");
          } else {
            // The offset is tested before the subtraction, which is unsigned: with 10 elements and
            // a first of 12, 10 - 12 would wrap to a huge number and let the piece pass.
            if (piece.first > elements.size() || piece.count > elements.size() - piece.first ||
                dest.size() != piece.count * sizeof(T)) {
              return ImageError::at_path(image_->path(), "the raster holds fewer pixels than its shape");
            }
            // An empty span may hold a null pointer, which memcpy must not be given even for 0
            // bytes.
            if (!dest.empty()) std::memcpy(dest.data(), elements.data() + piece.first, dest.size());
            return {};
          }
        },
        static_cast<const ArrayDataVariant&>(whole_->data));
  }
  // The decoder takes the number of pixels from the size of `dest`; piece.count is not passed on.
  if (const auto* fits = std::get_if<Image::Fits>(&image_->source())) {
    QV_TRY(fits->decode_range_into(piece.first, dest));
    return {};
  }
  // Only a table image can get here: open() gives an in-memory image no direct type, so its array
  // is in `whole_`.
  const TableImage& table = std::get<Image::Table>(image_->source());
  // The table is addressed by the box corners and not by the flat offset; a box outside the shape
  // gives no slice.
  const std::optional<storage::RawSlice> slice = table::raw_slice_of(table.shape, piece.blc, piece.trc, {});
  if (!slice) return ImageError::at_path(table.path, "a piece of the raster lies outside it");
  std::uint64_t cells_done = 0;
  table::RawCopyRequest request = table::raw_copy_request(*table.snapshot, table.raster_column, 0, 1, piece.count,
                                                          element_size_, dest, &cells_done);
  // The request just points at the local `slice`, which must stay alive until the copy below has
  // finished. Without it the request would stand for a whole cell.
  request.slice = &*slice;
  QV_TRY(table::raw_copy_column(request));
  return {};
}

}  // namespace qv::images
