// Image tables and FITS files written: create_table_image, put_data, tofits.
#include "images/write.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "table/create.h"
#include "table/store.h"
#include "table/table.h"
#include "tsm/tsm_file.h"
#include "table/writable.h"
#include "tabledesc/tabledesc.h"
#include "util/format.h"

namespace qv::images::write {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Pixels by the value rule

namespace {

// A cell's shape (NumPy order) as the pixel positions count it.
std::vector<std::uint64_t> wide_shape(const std::vector<std::uint32_t>& shape) {
  return {shape.begin(), shape.end()};
}

}  // namespace

Result<ArrayValue, ImageError> raster_as(DataType element, ArrayValue raster) {
  const DataType given = raster.data.element_type();
  Result<ArrayData, tabledesc::FitError> fitted =
      tabledesc::fit_array_data(element, std::move(raster.data), kPixelsFrom);
  if (!fitted) return ImageError::unfit(fitted.error(), given, wide_shape(raster.shape));
  return ArrayValue{std::move(raster.shape), std::move(*fitted)};
}

namespace {

// ---------------------------------------------------------------------------
// Image table layout

std::string map_desc_json(std::span<const std::uint64_t> shape) {
  return fmt::format(
      R"({{"map": {{"valueType": "float", "dataManagerType": "TiledShapeStMan", )"
      R"("dataManagerGroup": "map", "option": 0, "ndim": {}, "shape": [{}], "_c_order": true}}}})",
      shape.size(), fmt::join(shape, ", "));
}

constexpr std::string_view kLogtableDesc =
    R"({"TIME": {"valueType": "double", "dataManagerType": "StandardStMan", )"
    R"("dataManagerGroup": "SSM", "option": 0, "comment": "MJD in seconds", )"
    R"("keywords": {"UNIT": "s", "MEASURE_TYPE": "EPOCH", "MEASURE_REFERENCE": "UTC"}}, )"
    R"("PRIORITY": {"valueType": "string", "dataManagerType": "StandardStMan", )"
    R"("dataManagerGroup": "SSM", "option": 0, "maxlen": 9}, )"
    R"("MESSAGE": {"valueType": "string", "dataManagerType": "StandardStMan", )"
    R"("dataManagerGroup": "SSM", "option": 0}, )"
    R"("LOCATION": {"valueType": "string", "dataManagerType": "StandardStMan", )"
    R"("dataManagerGroup": "SSM", "option": 0}, )"
    R"("OBJECT_ID": {"valueType": "string", "dataManagerType": "StandardStMan", )"
    R"("dataManagerGroup": "SSM", "option": 0}})";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a target path holds, not following a symbolic link; a failure to
// tell is the step `step` failing at the path.
enum class Held : std::uint8_t { Nothing, Link, File, Directory, Special };

Result<Held, ImageError> held_at(const std::string& path, std::string_view step) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return ImageError::step(path, std::string(step), ec);
  if (!fs::exists(status)) return Held::Nothing;
  if (fs::is_symlink(status)) return Held::Link;
  if (fs::is_regular_file(status)) return Held::File;
  return fs::is_directory(status) ? Held::Directory : Held::Special;
}

// What a writer may replace at a target path: nothing there, or an image
// table.  Anything else, a plain file, a directory that is no table, a
// table of another type such as a MeasurementSet, is the user's and is
// refused untouched.  A symbolic link is refused whatever it points to: the
// link is not an image, and removing what it points to would delete files
// that live elsewhere.
Result<bool, ImageError> replaceable(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const Held held, held_at(path, "cannot replace existing image"));
  std::error_code ec;
  std::string_view what;
  if (held == Held::Nothing) {
    return false;
  } else if (held == Held::Link) {
    what = "a symbolic link";
  } else if (held == Held::File) {
    what = "a file";
  } else if (held == Held::Special) {
    what = "a special file";
  } else if (Image::is_image_table(path)) {
    return true;
  } else if (fs::exists(fs::path(path) / "table.dat", ec)) {
    what = "a table that is not an image";
  } else {
    what = "a directory that is not an image table";
  }
  return ImageError::at_path(path, fmt::format("cannot replace existing image: the path holds {}; only an "
                                               "image table is replaced",
                                               what));
}

// Writes the whole image table into the directory `dir` (not existing yet).
Result<void, ImageError> build_table(const fs::path& dir, const std::string& path,
                                     std::span<const std::uint64_t> shape,
                                     const CoordinateSystem& csys, const ImageMeta& meta) {
  Result<TableDesc, TableDescError> desc = TableDesc::from_desc_json(map_desc_json(shape));
  if (!desc) return ImageError::step(path, "image descriptor", std::move(desc).error());
  WritableTable main = WritableTable::create(dir, std::move(*desc));
  // The one cell is left at its default, the zero raster of the column's
  // shape, which the flush writes out without holding it; only an image of
  // no axes (one pixel, whose column has no shape to give) is put.
  main.set_nrow(1);
  if (shape.empty()) QV_TRY(main.putcell(0, 0, RecordValue(ArrayValue{{}, ArrayData(std::vector<float>{0.0F})})));
  main.putkeyword("coords", RecordValue(csys.record ? *csys.record
                                                    : CoordinateSystem::completed_record(csys.coordinates)));
  main.putkeyword("imageinfo", RecordValue(meta.imageinfo.empty() ? ImageMeta::default_info() : meta.imageinfo));
  main.putkeyword("units", RecordValue(meta.unit));
  main.putkeyword("miscinfo", RecordValue(meta.miscinfo));
  Result<TableDesc, TableDescError> log_desc = TableDesc::from_desc_json(kLogtableDesc);
  if (!log_desc) return ImageError::step(path, "logtable descriptor", std::move(log_desc).error());
  const fs::path log_dir = dir / "logtable";
  {
    auto site = table::NewTableSite::at(log_dir);
    if (!site) return ImageError::write_at(path, WriteTableError(std::move(site).error()));
    WritableTable log = WritableTable::create(site->build_dir(), std::move(*log_desc));
    QV_TRY(log.flush());
    if (auto finished = site->finish(""); !finished) {
      return ImageError::write_at(path, WriteTableError(std::move(finished).error()));
    }
  }
  main.putkeyword("logtable", RecordValue(TableRef{log_dir.string()}));  // stored relative
  QV_TRY(main.flush());
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// create_table_image

namespace {

// What fills a new image table's raster in its private directory before the
// directory takes the target's place: nothing (the zeros stay) or the pixels
// of a copy.
using RasterFill = std::function<Result<void, ImageError>(const fs::path& built)>;

Result<void, ImageError> create_filled(const std::string& path, std::span<const std::uint64_t> shape,
                                       const CoordinateSystem& csys, const ImageMeta& meta, const RasterFill& fill) {
  if (csys.naxes != shape.size()) {
    return ImageError::at_path(path, fmt::format("the coordinate system has {} axes, the shape {}",
                                                 csys.naxes, shape.size()));
  }
  // An image table keeps only what the conversions compute.
  QV_TRY(csys.convertible());
  // The zero raster is written out: refuse a shape whose bytes cannot be
  // counted, or that the file system has no room for, before anything is
  // written.
  std::uint64_t count = 1;
  for (std::uint64_t len : shape) {
    if (len > std::numeric_limits<std::uint32_t>::max() ||
        (len != 0 && count > (std::numeric_limits<std::uint64_t>::max() / sizeof(float)) / len)) {
      return ImageError::at_path(path, fmt::format("image shape [{}] is too large", fmt::join(shape, ", ")));
    }
    count *= len;
  }
  const fs::path parent = fs::absolute(fs::path(path)).parent_path();
  if (auto free = datafile::free_bytes(parent); free && count * sizeof(float) > *free) {
    return ImageError::at_path(path, fmt::format("image shape [{}] needs {} bytes, and the file system holding {} "
                                                 "has {} bytes free",
                                                 fmt::join(shape, ", "), count * sizeof(float), parent.string(),
                                                 *free));
  }
  QV_ASSIGN_OR_RETURN(bool exists, replaceable(path));
  // Built where the site says and, over an image table, put in its place
  // whole when complete (with its table.info naming the type Image).
  auto site = table::NewTableSite::at(fs::path(path));
  if (!site) return ImageError::write_at(path, WriteTableError(std::move(site).error()));
  const fs::path& built = site->build_dir();
  Result<void, ImageError> done = build_table(built, path, shape, csys, meta);
  if (done && fill) done = fill(built);
  if (done) {
    if (auto finished = site->finish(kImageType); !finished) {
      done = ImageError::write_at(path, WriteTableError(std::move(finished).error()));
    }
  }
  if (!done && !exists) {
    // A new image that could not be made leaves nothing at its path.
    std::error_code ec;
    fs::remove_all(built, ec);
  }
  return done;
}

}  // namespace

Result<void, ImageError> create_table_image(const std::string& path,
                                            std::span<const std::uint64_t> shape,
                                            const CoordinateSystem& csys, const ImageMeta& meta) {
  return create_filled(path, shape, csys, meta, nullptr);
}

// ---------------------------------------------------------------------------
// put_data

namespace {

// A raster is written in three steps: the table opened and its raster
// column found, the raster's shape checked against the stored cell's, the
// pixels stored through a writable table and flushed.
struct RasterTarget {
  // The directory's writer slot, taken before the table is read: no other
  // writer of this process changes it until the raster is stored.
  lockfile::WriterSlot::Owner owner = 0;
  lockfile::SlotHold slot;
  table::Table snapshot;
  std::uint64_t column = 0;

  // The raster's own element type, which every pixel is stored as.
  DataType element() const { return snapshot.desc().columns[column].data_type; }
};

Result<RasterTarget, ImageError> open_raster(const std::string& path) {
  // A store of this process that holds the slot for changes of its own (of
  // this very thread, maybe) is flushed first when idle, not waited for.
  const lockfile::WriterSlot::Owner owner = lockfile::WriterSlot::new_owner();
  lockfile::SlotHold slot = table::take_writer_slot(table::StoresHeld(), table::absolute_dir(path), owner);
  if (slot.interrupted()) {
    return ImageError::write_at(path, WriteTableError::lower(LockFileError::refused(
                                          LockFileErrorKind::Interrupted, table::absolute_dir(path).string(), true)));
  }
  QV_ASSIGN_OR_RETURN(table::Table snapshot,
                      table::Table::open_with_lock(path, false, LockOptions::no_lock()));
  const std::optional<std::uint64_t> column = raster_column(snapshot);
  if (!column) return ImageError::at_path(path, "no raster (array) column in the image table");
  return RasterTarget{owner, std::move(slot), std::move(snapshot), *column};
}

// The cells of a column of a fixed shape have that shape (opening the table
// checks the stored ones against it), so its pixels are not read for the
// check; another column's row 0 is read.  A cell that cannot be read, or
// has no axes, is not checked.
Result<void, ImageError> check_raster_shape(const RasterTarget& target, std::span<const std::uint32_t> shape) {
  std::vector<std::uint32_t> stored;
  if (const std::vector<std::int64_t>* fixed = target.snapshot.desc().columns[target.column].fixed_shape()) {
    for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
      stored.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
    }
  } else if (Result<RecordValue, TableReadError> cell = target.snapshot.getcell(target.column, 0); cell) {
    if (const ArrayValue* array = cell->as_array()) stored = array->shape;
  }
  if (!stored.empty() && !std::equal(shape.begin(), shape.end(), stored.begin(), stored.end())) {
    return ImageError::shape_mismatch({shape.begin(), shape.end()}, {stored.begin(), stored.end()});
  }
  return {};
}

// Stores row 0 of the raster column with `put` (given the writable table and
// the column) and flushes.
template <class Put>
Result<void, ImageError> store_raster(const RasterTarget& target, const std::string& path, Put&& put) {
  Result<WritableTable, WriteTableError> attached =
      WritableTable::create_with_lock(table::absolute_dir(path), target.snapshot.desc(), LockOptions::no_lock());
  if (!attached) return ImageError::write_at(path, std::move(attached).error());
  WritableTable writable = std::move(*attached);
  writable.share_writer_owner(target.owner);  // its flush writes under the slot the target holds
  writable.load_nrow(target.snapshot.nrow());
  QV_TRY(put(writable, target.column));
  QV_TRY(writable.flush());
  return {};
}

}  // namespace

Result<void, ImageError> put_data(const std::string& path, const ArrayValue& raster) {
  QV_ASSIGN_OR_RETURN(const RasterTarget target, open_raster(path));
  QV_TRY(check_raster_shape(target, raster.shape));
  QV_ASSIGN_OR_RETURN(ArrayValue pixels, raster_as(target.element(), raster));
  return store_raster(target, path, [&](WritableTable& writable, std::uint64_t column) {
    return writable.putcell(column, 0, RecordValue(std::move(pixels)));
  });
}

namespace {

// The elements of `src` as T, each cast as NumPy casts (the caller has
// checked that T holds every one).
template <class T, class S>
std::vector<T> values_as(std::span<const S> src) {
  return std::vector<T>(src.begin(), src.end());
}

// The elements of `src` cast to T as NumPy casts, straight into the bytes
// a buffered cell holds (one buffer, not a list of values and then its
// bytes).
template <class T, class S>
std::vector<std::uint8_t> cast_bytes(std::span<const S> src) {
  std::vector<std::uint8_t> bytes(src.size() * sizeof(T));
  for (std::size_t i = 0; i < src.size(); ++i) {
    const T v = static_cast<T>(src[i]);
    std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
  return bytes;
}

// Float and Double rasters, the kinds image tables hold, take the pixels
// as bytes where the column keeps its cells columnar; any other raster
// (integers, say) takes one cell converted by the value rule.
template <class S>
Result<void, ImageError> put_typed_pixels(const RasterTarget& target, const std::string& path,
                                          const std::vector<std::uint32_t>& cell_shape, std::span<const S> pixels) {
  const DataType element = target.element();
  if (element != DataType::Float && element != DataType::Double) {
    QV_ASSIGN_OR_RETURN(ArrayValue cell, raster_as(element, ArrayValue{cell_shape, ArrayData(values_as<S>(pixels))}));
    return store_raster(target, path, [&](WritableTable& writable, std::uint64_t column) {
      return writable.putcell(column, 0, RecordValue(std::move(cell)));
    });
  }
  if (std::optional<std::size_t> bad = tabledesc::first_unfit(element, pixels, kPixelsFrom)) {
    tabledesc::FitError e = tabledesc::element_error(element, pixels[*bad], kPixelsFrom);
    e.element = *bad;
    return ImageError::unfit(e, ArrayData(std::vector<S>{}).element_type(), wide_shape(cell_shape));
  }
  auto put_as = [&](auto tag, WritableTable& writable, std::uint64_t column) -> Result<void, WriteTableError> {
    using T = decltype(tag);
    // Same-type pixels are written from where they lie: the writable table
    // is this call's own and is flushed and dropped before it returns, so
    // the caller's array outlives the cells it lends.  Others are cast
    // into one buffer of the stored type.
    std::optional<RunBytes> bytes;
    if constexpr (std::is_same_v<T, S>) {
      bytes = RunBytes::lent(std::as_bytes(pixels).empty()
                                 ? std::span<const std::uint8_t>()
                                 : std::span(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size_bytes()));
    } else {
      bytes = RunBytes(cast_bytes<T>(pixels));
    }
    QV_ASSIGN_OR_RETURN(bool stored, writable.putcol_cells(column, 0, 1, std::move(*bytes), cell_shape));
    if (stored) return {};
    return writable.putcell(column, 0, RecordValue(ArrayValue{cell_shape, ArrayData(values_as<T>(pixels))}));
  };
  return store_raster(target, path, [&](WritableTable& writable, std::uint64_t column) {
    if (element == DataType::Float) return put_as(float{}, writable, column);
    return put_as(double{}, writable, column);
  });
}

}  // namespace

Result<void, ImageError> put_pixels(const std::string& path, std::span<const std::uint32_t> shape,
                                    PixelSpan pixels) {
  QV_ASSIGN_OR_RETURN(const RasterTarget target, open_raster(path));
  QV_TRY(check_raster_shape(target, shape));
  const std::vector<std::uint32_t> cell_shape(shape.begin(), shape.end());
  return std::visit([&](auto span) { return put_typed_pixels(target, path, cell_shape, span); }, pixels);
}

// ---------------------------------------------------------------------------
// FITS

std::string FloatCard::float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.9E}", value);  // exponent already signed, at least two digits
}

namespace {

constexpr std::size_t kCard = 80;
constexpr std::size_t kBlock = 2880;

std::string card(std::string_view keyword, std::string_view value) {
  return fmt::format("{:<8}= {:>20}", keyword, value);
}

std::string string_card(std::string_view keyword, std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return fmt::format("{:<8}= {:<20}", keyword, quoted);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The FITS axis types of a direction's frame (RA/DEC unless the frame is
// galactic, ecliptic or supergalactic) and the RADESYS and EQUINOX cards
// that name an equatorial frame.
struct SkyTypes {
  std::string_view lon, lat;
  std::string_view radesys;  // empty: no card
  double equinox = 0.0;      // 0: no card
};

SkyTypes sky_types(std::string_view system) {
  const std::string name = upper(system);
  if (name == "GALACTIC") return {"GLON", "GLAT", "", 0.0};
  if (name == "ECLIPTIC") return {"ELON", "ELAT", "", 0.0};
  if (name == "SUPERGALACTIC") return {"SLON", "SLAT", "", 0.0};
  if (name == "J2000") return {"RA", "DEC", "FK5", 2000.0};
  if (name == "B1950") return {"RA", "DEC", "FK4", 1950.0};
  if (name == "ICRS") return {"RA", "DEC", "ICRS", 0.0};
  return {"RA", "DEC", "", 0.0};  // no frame named: RA/DEC, no frame cards
}

// Whether FITS has a name for a direction's frame.  A frame it has none for
// (AZEL, APP, JMEAN, ...) written as RA/DEC would be read back as another
// place on the sky, so such a system is refused, not written.
bool fits_names_frame(std::string_view system) {
  const SkyTypes types = sky_types(system);
  return system.empty() || !types.radesys.empty() || types.lon != "RA";
}

// A celestial CTYPE: the type padded with '-' to four characters, '-', the
// projection code ("RA---SIN", "GLAT-CAR"); the type alone without one.
std::string sky_ctype(std::string_view type, std::string_view projection) {
  if (projection.empty()) return std::string(type);
  std::string out(type);
  out.resize(4, '-');
  return out + "-" + std::string(projection);
}

// The WCS cards of each pixel axis (type, value, increment, pixel, unit),
// then those of the direction: its PC matrix when it is not the identity,
// its frame, SIN's parameters and pole, and the cards kept as read.
void wcs_cards(const CoordinateSystem& csys, std::uint64_t d, std::vector<std::string>& cards) {
  constexpr double kToDegrees = 180.0 / std::numbers::pi;
  const Coordinate::Direction* direction = nullptr;
  double restfreq = 0.0;
  std::string_view specsys;  // the first spectral axis's frame
  for (std::uint64_t c = 0; c < d; ++c) {
    const std::uint64_t k = c + 1;
    for (const Coordinate& coord : csys.coordinates) {
      if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
        const int idx = dir->axes[0] == c ? 0 : dir->axes[1] == c ? 1 : -1;
        if (idx < 0) continue;
        const SkyTypes types = sky_types(dir->system);
        cards.push_back(string_card(fmt::format("CTYPE{}", k),
                                    sky_ctype(idx == 0 ? types.lon : types.lat, dir->projection)));
        cards.push_back(FloatCard::float_card(
            fmt::format("CRVAL{}", k),
            coordsys::angle_to_radians(dir->units[idx], dir->crval[idx]) * kToDegrees));
        cards.push_back(FloatCard::float_card(
            fmt::format("CDELT{}", k),
            coordsys::angle_to_radians(dir->units[idx], dir->cdelt[idx]) * kToDegrees));
        cards.push_back(FloatCard::float_card(fmt::format("CRPIX{}", k), dir->crpix[idx] + 1.0));
        cards.push_back(string_card(fmt::format("CUNIT{}", k), "deg"));
        if (direction == nullptr && dir->axes[0] < d && dir->axes[1] < d) direction = dir;
        break;
      }
      const auto& per = std::get<Coordinate::PerAxis>(coord.value);
      std::size_t pos = 0;
      while (pos < per.axes.size() && per.axes[pos] != c) ++pos;
      if (pos == per.axes.size()) continue;
      std::string ctype = fmt::format("LINEAR{}", c);
      std::string unit;
      if (per.name.starts_with("stokes")) ctype = "STOKES";
      if (per.name.starts_with("spectral")) {
        ctype = coordsys::spectral_ctype(per);
        unit = coordsys::spectral_unit(per);
        if (restfreq == 0.0) restfreq = per.restfreq;
        if (specsys.empty()) specsys = coordsys::specsys_of_spectral_system(per.system).value_or("");
      }
      auto at = [&](const std::vector<double>& values, double fallback) {
        return pos < values.size() ? values[pos] : fallback;
      };
      cards.push_back(string_card(fmt::format("CTYPE{}", k), ctype));
      cards.push_back(FloatCard::float_card(fmt::format("CRVAL{}", k), at(per.crval, 0.0)));
      cards.push_back(FloatCard::float_card(fmt::format("CDELT{}", k), at(per.cdelt, 1.0)));
      cards.push_back(FloatCard::float_card(fmt::format("CRPIX{}", k), at(per.crpix, 0.0) + 1.0));
      cards.push_back(string_card(fmt::format("CUNIT{}", k), unit));
      // A per-axis scale is the diagonal of the FITS PC matrix.
      if (at(per.pc, 1.0) != 1.0) {
        cards.push_back(FloatCard::float_card(fmt::format("PC{}_{}", k, k), at(per.pc, 1.0)));
      }
      break;
    }
  }
  if (restfreq != 0.0) cards.push_back(FloatCard::float_card("RESTFRQ", restfreq));
  if (!specsys.empty()) cards.push_back(string_card("SPECSYS", specsys));
  if (direction == nullptr) return;
  const Coordinate::Direction& dir = *direction;
  const std::uint64_t fits_axis[2] = {dir.axes[0] + 1, dir.axes[1] + 1};
  const bool identity = dir.pc[0] == 1.0 && dir.pc[1] == 0.0 && dir.pc[2] == 0.0 && dir.pc[3] == 1.0;
  if (!identity) {
    for (std::size_t row = 0; row < 2; ++row) {
      for (std::size_t col = 0; col < 2; ++col) {
        cards.push_back(
            FloatCard::float_card(fmt::format("PC{}_{}", fits_axis[row], fits_axis[col]), dir.pc[row * 2 + col]));
      }
    }
  }
  const SkyTypes types = sky_types(dir.system);
  if (!types.radesys.empty()) cards.push_back(string_card("RADESYS", types.radesys));
  if (types.equinox != 0.0) cards.push_back(FloatCard::float_card("EQUINOX", types.equinox));
  if (dir.projection == "SIN") {
    for (std::size_t m = 1; m <= 2; ++m) {
      if (dir.xi_eta[m - 1] != 0.0) {
        cards.push_back(FloatCard::float_card(fmt::format("PV{}_{}", fits_axis[1], m), dir.xi_eta[m - 1]));
      }
    }
    // The pole is written when it is not where the standard puts it anyway.
    Coordinate::Direction defaulted = dir;
    defaulted.longpole.reset();
    if (dir.longpole && *dir.longpole != coordsys::longpole_of(defaulted)) {
      cards.push_back(FloatCard::float_card("LONPOLE", *dir.longpole));
    }
  }
  for (const KeptCard& kept : dir.kept) {
    if (const double* number = std::get_if<double>(&kept.value)) {
      cards.push_back(FloatCard::float_card(kept.keyword, *number));
    } else {
      cards.push_back(string_card(kept.keyword, std::get<std::string>(kept.value)));
    }
  }
}

// FITS gives a Stokes plane no name, only its code CRVAL + CDELT x (plane -
// CRPIX).  A table whose stored names agree with the codes of its axis
// (plane by plane, as far as it names planes) is written as it holds them.
// One whose names say otherwise, as names I, V over codes 1, 2 do, is
// written with the codes of its names, which FITS can hold only when they
// are one arithmetic step; otherwise, or for a name with no code, the text
// of the refusal.  `planes` is the axis length.
Result<void, std::string> stokes_as_named(Coordinate::PerAxis& per, std::uint64_t planes) {
  if (per.stokes.empty() || per.crval.empty() || planes == 0) return {};
  const auto named = static_cast<std::size_t>(std::min<std::uint64_t>(per.stokes.size(), planes));
  const std::span<const std::string> names(per.stokes.data(), named);
  std::vector<std::optional<std::int64_t>> name_codes;
  std::vector<std::int64_t> axis_codes;
  for (std::size_t plane = 0; plane < named; ++plane) {
    name_codes.push_back(coordsys::stokes_code(names[plane]));
    axis_codes.push_back(coordsys::stokes_plane_code(per, plane));
  }
  if (std::equal(name_codes.begin(), name_codes.end(), axis_codes.begin())) return {};
  if (named < planes) {
    return fmt::format("its names {} name {} of its {} planes and contradict their codes {}",
                       fmt::join(names, ", "), named, planes, fmt::join(axis_codes, ", "));
  }
  std::vector<std::int64_t> codes;
  for (std::size_t plane = 0; plane < named; ++plane) {
    if (!name_codes[plane]) return fmt::format("its name '{}' is no Stokes code", names[plane]);
    codes.push_back(*name_codes[plane]);
  }
  Coordinate::PerAxis rewritten = per;
  const std::size_t n = rewritten.crval.size();
  rewritten.crpix.resize(n, 0.0);
  rewritten.cdelt.resize(n, 1.0);
  rewritten.pc.resize(n, 1.0);
  rewritten.crval[0] = static_cast<double>(codes[0]);
  rewritten.crpix[0] = 0.0;
  rewritten.cdelt[0] = named >= 2 ? static_cast<double>(codes[1]) - static_cast<double>(codes[0]) : 1.0;
  rewritten.pc[0] = 1.0;
  // The values written must give every plane the code of its name back.
  bool step = rewritten.cdelt[0] != 0.0;
  for (std::size_t plane = 0; step && plane < named; ++plane) {
    step = coordsys::stokes_plane_code(rewritten, plane) == codes[plane];
  }
  if (!step) {
    return fmt::format("its names {} (codes {}) are not one step of codes, the only form FITS holds",
                       fmt::join(names, ", "), fmt::join(codes, ", "));
  }
  per = std::move(rewritten);
  return {};
}

// The coordinate system tofits writes: the image's own, each Stokes axis
// with the codes its names give (stokes_as_named).
Result<CoordinateSystem, ImageError> fits_system(const Image& image) {
  CoordinateSystem csys = image.csys();
  const std::vector<std::uint64_t>& shape = image.shape();
  for (Coordinate& coord : csys.coordinates) {
    auto* per = std::get_if<Coordinate::PerAxis>(&coord.value);
    if (per == nullptr || !per->name.starts_with("stokes") || per->axes.empty() || per->axes[0] >= shape.size()) {
      continue;
    }
    if (Result<void, std::string> fitted = stokes_as_named(*per, shape[shape.size() - 1 - per->axes[0]]);
        !fitted) {
      return ImageError::at_path(image.path(), "the Stokes axis cannot be written to FITS: " + fitted.error());
    }
  }
  return csys;
}

void beam_cards(const TableRecord& imageinfo, std::vector<std::string>& cards) {
  const RecordValue* beam_value = imageinfo.get("restoringbeam");
  const TableRecord* beam = beam_value == nullptr ? nullptr : beam_value->as_record();
  if (beam == nullptr) return;
  struct Field {
    std::string_view name, keyword;
    bool arcsec;  // written as degrees
  };
  for (const Field& f : {Field{"major", "BMAJ", true}, Field{"minor", "BMIN", true},
                         Field{"positionangle", "BPA", false}}) {
    const RecordValue* q = beam->get(f.name);
    const TableRecord* rec = q == nullptr ? nullptr : q->as_record();
    const RecordValue* value = rec == nullptr ? nullptr : rec->get("value");
    const double* number = value == nullptr ? nullptr : value->get_if<double>();
    if (number == nullptr) continue;
    cards.push_back(FloatCard::float_card(f.keyword, f.arcsec ? *number / 3600.0 : *number));
  }
}

// Swaps each `width`-byte element of `bytes` into big-endian order.
void to_big_endian(std::span<std::uint8_t> bytes, std::uint64_t width) {
  if constexpr (std::endian::native == std::endian::big) return;
  std::uint8_t* at = bytes.data();
  const std::uint8_t* end = at + bytes.size();
  if (width == 4) {
    for (; at != end; at += 4) {
      std::uint32_t bits;
      std::memcpy(&bits, at, 4);
      bits = __builtin_bswap32(bits);
      std::memcpy(at, &bits, 4);
    }
  } else {
    for (; at != end; at += 8) {
      std::uint64_t bits;
      std::memcpy(&bits, at, 8);
      bits = __builtin_bswap64(bits);
      std::memcpy(at, &bits, 8);
    }
  }
}

}  // namespace

std::string FloatCard::float_card(std::string_view keyword, double value) {
  return card(keyword, float_text(value));
}

namespace {

// Whether fill_raster converts pixels of `type` to Float: the real numbers
// and Bool, as raster_as does.
bool fills_as_float(DataType type) {
  switch (type) {
    case DataType::Bool: case DataType::UChar: case DataType::Short: case DataType::UShort:
    case DataType::Int: case DataType::UInt: case DataType::Int64: case DataType::Float: case DataType::Double:
      return true;
    default:
      return false;
  }
}

// The pixels of `raster` as Float, piece by piece, into the raster of the
// image table just built in `built` (private until it is swapped in): the
// zero raster's bytes are overwritten where they lie in its tile file, so
// that memory stays bounded by a piece.  Pixels of another type are
// converted by the value rule on the way (raster_as: integers and Bool to
// the nearest float); a pixel Float cannot hold refuses the copy (the
// built table is then dropped).
Result<void, ImageError> fill_raster(const fs::path& built, const std::string& path, const RasterReader& raster,
                                     std::span<const std::uint64_t> shape) {
  auto layout_error = [&](const std::string& why) {
    return ImageError::at_path(path, "cannot place the raster in the new image table: " + why);
  };
  // The new table has one column in one tiled manager, number 0, written
  // little-endian with the cell in one contiguous range.
  fs::path tile_path;
  std::uint64_t offset = 0;
  {
    Result<tsm::TsmFile, TsmError> file = tsm::TsmFile::open(built, 0, false);
    if (!file) return layout_error(file.error().message());
    Result<std::optional<tsm::Placement>, TsmError> place = file->cell_place(DataType::Float, 0);
    if (!place) return layout_error(place.error().message());
    const auto* cell = *place ? std::get_if<tsm::TiledCell::Contiguous>(&(*place)->cell.form) : nullptr;
    if (cell == nullptr) return layout_error("the raster cell is not one range of its file");
    for (const tsm::TsmTileFile& tiles : file->tile_files()) {
      if (tiles.seq == cell->file_seq) tile_path = tiles.path;
    }
    if (tile_path.empty()) return layout_error("the raster cell's file is not open");
    offset = cell->offset;
  }
  Result<datafile::UniqueFd, FileIoError> fd = datafile::open_rw(tile_path);
  if (!fd) return layout_error(fd.error().message());
  const DataType given = raster.element_type();
  std::vector<std::uint8_t> in;
  std::vector<float> out;
  for (const RasterPiece& piece : raster.pieces()) {
    in.resize(static_cast<std::size_t>(piece.count * raster.element_size()));
    QV_TRY(raster.read(piece, in));
    auto convert = [&](auto tag) -> Result<void, ImageError> {
      using S = decltype(tag);
      const std::span<const S> values(reinterpret_cast<const S*>(in.data()), static_cast<std::size_t>(piece.count));
      if (std::optional<std::size_t> bad = tabledesc::first_unfit(DataType::Float, values, kPixelsFrom)) {
        tabledesc::FitError e = tabledesc::element_error(DataType::Float, values[*bad], kPixelsFrom);
        e.element = piece.first + *bad;
        return ImageError::unfit(e, given, shape);
      }
      out.assign(values.begin(), values.end());
      return {};
    };
    switch (given) {
      case DataType::Float: QV_TRY(convert(float{})); break;
      case DataType::Double: QV_TRY(convert(double{})); break;
      case DataType::Bool: QV_TRY(convert(bool{})); break;
      case DataType::UChar: QV_TRY(convert(std::uint8_t{})); break;
      case DataType::Short: QV_TRY(convert(std::int16_t{})); break;
      case DataType::UShort: QV_TRY(convert(std::uint16_t{})); break;
      case DataType::Int: QV_TRY(convert(std::int32_t{})); break;
      case DataType::UInt: QV_TRY(convert(std::uint32_t{})); break;
      case DataType::Int64: QV_TRY(convert(std::int64_t{})); break;
      default: return layout_error(fmt::format("pixels of type {} are not converted here", given));
    }
    if constexpr (std::endian::native == std::endian::big) {
      for (float& value : out) value = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(value)));
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(out.data()),
                                              out.size() * sizeof(float));
    if (auto written = datafile::write_all_at(fd->get(), offset + piece.first * sizeof(float), bytes); !written) {
      return ImageError::step(path, "cannot write the raster", written.error());
    }
  }
  if (auto synced = datafile::sync_fd(fd->get()); !synced) {
    return ImageError::step(path, "cannot write the raster", synced.error());
  }
  return {};
}

// The refusal of the value rule when Float never holds pixels of the kind
// `given` (complex values): asked of one zero of the kind, so that such a
// raster is refused before any of it is read or anything is made.
std::optional<ImageError> kind_refused(DataType given) {
  auto ask = [&](auto zero) -> std::optional<ImageError> {
    const std::span<const decltype(zero)> one(&zero, 1);
    if (!tabledesc::first_unfit(DataType::Float, one, kPixelsFrom)) return std::nullopt;
    return ImageError::unfit(tabledesc::element_error(DataType::Float, zero, kPixelsFrom), given, {});
  };
  switch (given) {
    case DataType::Complex: return ask(std::complex<float>{});
    case DataType::DComplex: return ask(std::complex<double>{});
    default: return std::nullopt;
  }
}

// What tofits may overwrite at its target: nothing there, an empty file,
// or a file that begins as every FITS file does ("SIMPLE  =").  Anything
// else, a text, a table directory, a special file, is the user's and is
// refused untouched; so is a symbolic link, as the image writers refuse one.
Result<void, ImageError> fits_replaceable(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const Held held, held_at(path, "cannot create FITS"));
  std::string_view what;
  if (held == Held::Nothing) {
    return {};
  } else if (held == Held::Link) {
    what = "a symbolic link";
  } else if (held == Held::Directory) {
    what = "a directory";
  } else if (held == Held::Special) {
    what = "a special file";
  } else {
    constexpr std::string_view kSignature = "SIMPLE  =";
    Result<datafile::UniqueFd, std::error_code> file = datafile::open_read(path);
    if (!file) return ImageError::step(path, "cannot create FITS", file.error());
    std::array<std::uint8_t, kSignature.size()> head{};
    Result<std::uint64_t, std::error_code> got = datafile::read_at(file->get(), 0, head);
    if (!got) return ImageError::step(path, "cannot create FITS", got.error());
    if (*got == 0) return {};
    if (*got == head.size() && std::equal(head.begin(), head.end(), kSignature.begin())) return {};
    what = "a file that is not FITS";
  }
  return ImageError::at_path(path, fmt::format("cannot create FITS: the path holds {}; only a FITS file is "
                                               "overwritten",
                                               what));
}

// save_as_table's refusal of the pixels told as saveas's own, naming the
// target, rather than as a putdata the caller never made.
ImageError as_saveas(ImageError e, const std::string& path) {
  using Kind = ImageError::Kind;
  if (e.kind == Kind::BadPixel || e.kind == Kind::InvalidType || e.kind == Kind::ShapeMismatch) {
    e.op = fmt::format("saveas {}", path);
  }
  return e;
}

Result<void, ImageError> save_pixels(const Image& image, const std::string& path) {
  // An image table keeps only what the conversions compute.
  QV_TRY(image.csys().convertible());
  if (std::optional<DataType> declared = image.declared_element_type()) {
    if (std::optional<ImageError> refused = kind_refused(*declared)) return *std::move(refused);
  }
  QV_ASSIGN_OR_RETURN(RasterReader raster, RasterReader::open(image));
  const DataType element = raster.element_type();
  std::optional<ArrayValue> whole = raster.take_whole();
  if (std::optional<ImageError> refused = kind_refused(element)) return *std::move(refused);
  if (!whole && fills_as_float(element)) {
    // A large raster is copied a piece at a time into the new table.
    return create_filled(path, image.shape(), image.csys(), ImageMeta::from_image(image),
                         [&](const fs::path& built) { return fill_raster(built, path, raster, image.shape()); });
  }
  if (!whole) {
    QV_ASSIGN_OR_RETURN(whole, image.getdata());
  }
  ArrayValue pixels = std::move(*whole);
  // A new image table stores Float: pixels it cannot hold are refused before
  // anything is made.
  QV_ASSIGN_OR_RETURN(pixels, raster_as(DataType::Float, std::move(pixels)));
  QV_TRY(create_table_image(path, image.shape(), image.csys(), ImageMeta::from_image(image)));
  return put_data(path, pixels);
}

}  // namespace

Result<void, ImageError> save_as_table(const Image& image, const std::string& path) {
  Result<void, ImageError> saved = save_pixels(image, path);
  if (!saved) return as_saveas(std::move(saved).error(), path);
  return saved;
}

Result<void, ImageError> tofits(const Image& image, const std::string& path) {
  QV_TRY(fits_replaceable(path));
  QV_ASSIGN_OR_RETURN(const RasterReader raster, RasterReader::open(image));
  const DataType element = raster.element_type();
  if (element != DataType::Float && element != DataType::Double) {
    return ImageError::at_path(image.path(), "only numeric rasters export to FITS");
  }
  if (!image.csys().unwritable.empty()) {
    return ImageError::at_path(image.path(), "the world coordinates cannot be written to FITS as read: " +
                                                 image.csys().unwritable);
  }
  for (const Coordinate& coord : image.csys().coordinates) {
    const auto* dir = std::get_if<Coordinate::Direction>(&coord.value);
    if (dir != nullptr && !fits_names_frame(dir->system)) {
      return ImageError::at_path(image.path(), fmt::format("the world coordinates cannot be written to FITS as "
                                                           "read: FITS has no name for the direction frame '{}'",
                                                           dir->system));
    }
  }
  QV_ASSIGN_OR_RETURN(const CoordinateSystem csys, fits_system(image));
  const std::vector<std::uint64_t>& shape = image.shape();
  const std::uint64_t d = shape.size();
  // A Double raster is written as doubles, so that every value reads back
  // as stored; a Float raster as singles.
  const std::uint64_t width = element == DataType::Double ? 8 : 4;
  std::vector<std::string> cards;
  cards.push_back(card("SIMPLE", "T"));
  cards.push_back(card("BITPIX", width == 8 ? "-64" : "-32"));
  cards.push_back(card("NAXIS", fmt::format("{}", d)));
  for (std::uint64_t k = 1; k <= d; ++k) {
    cards.push_back(card(fmt::format("NAXIS{}", k), fmt::format("{}", shape[d - k])));
  }
  cards.push_back(card("EXTEND", "T"));
  wcs_cards(csys, d, cards);
  const ImageMeta meta = ImageMeta::from_image(image);
  if (!meta.unit.empty()) cards.push_back(string_card("BUNIT", meta.unit));
  beam_cards(meta.imageinfo, cards);
  cards.emplace_back("END");

  std::string header;
  for (const std::string& text : cards) {
    std::string laid = text.substr(0, kCard);
    laid.resize(kCard, ' ');
    header += laid;
  }
  header.resize(header.size() + (kBlock - header.size() % kBlock) % kBlock, ' ');

  // The pixels go out a piece at a time, converted to big-endian on the
  // way, so that memory stays bounded by a piece whatever the raster's size.
  std::optional<ImageError> read_failed;
  auto fill = [&](const datafile::FileOut& file) -> Result<void, std::error_code> {
    datafile::StreamOut out(file);
    QV_TRY(out.put(bytes_of(header)));
    std::vector<std::uint8_t> piece_bytes;
    std::uint64_t data_len = 0;
    for (const RasterPiece& piece : raster.pieces()) {
      piece_bytes.resize(static_cast<std::size_t>(piece.count * width));
      if (Result<void, ImageError> got = raster.read(piece, piece_bytes); !got) {
        read_failed = std::move(got).error();
        return std::make_error_code(std::errc::io_error);
      }
      to_big_endian(piece_bytes, width);
      QV_TRY(out.put(piece_bytes));
      data_len += piece_bytes.size();
    }
    if (data_len > 0) QV_TRY(out.zeros((kBlock - data_len % kBlock) % kBlock));
    return out.finish();
  };
  if (Result<void, std::error_code> written = datafile::write_atomic_with(path, fill); !written) {
    if (read_failed) return std::move(*read_failed);
    return ImageError::step(path, "cannot create FITS", written.error());
  }
  return {};
}

}  // namespace qv::images::write
