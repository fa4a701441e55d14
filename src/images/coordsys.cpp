// CoordinateSystem: reading the coords record (from_record), pixel <-> world
// conversion (to_world, to_pixel) and the helpers both use.  The FITS header
// reading (from_fits) lives beside the FITS reader in fits.cpp.
#include "images/coordsys.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace qv::images {

// ---------------------------------------------------------------------------
// Errors

CoordError CoordError::unsupported_projection(std::string projection) {
  return CoordError{.kind = Kind::UnsupportedProjection, .text = std::move(projection)};
}

CoordError CoordError::outside_hemisphere(double r) {
  return CoordError{.kind = Kind::OutsideHemisphere, .r = r};
}

CoordError CoordError::record_field(std::string field, std::string expected) {
  return CoordError{.kind = Kind::RecordField, .field = std::move(field), .expected = std::move(expected)};
}

CoordError CoordError::vector_length(std::uint64_t length, std::uint64_t naxes) {
  return CoordError{.kind = Kind::VectorLength, .length = length, .naxes = naxes};
}

std::string CoordError::message() const {
  switch (kind) {
    case Kind::UnsupportedProjection:
      return fmt::format("unsupported direction projection {} (SIN is implemented)",
                         quote_text(text));
    case Kind::OutsideHemisphere:
      return fmt::format("world coordinate is outside the projection hemisphere (r = {:.6f})", r);
    case Kind::RecordField:
      return fmt::format("coordinate record field {}: expected {}", field, expected);
    case Kind::VectorLength:
      return fmt::format("pixel/world vector length {}, image has {} axes", length, naxes);
  }
  return "coordinate error";  // unreachable: every kind is listed
}

const std::string& Coordinate::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, value);
}

// ---------------------------------------------------------------------------
// Helpers

namespace coordsys {

std::optional<std::vector<double>> f64s(const RecordValue& value) {
  switch (value.kind()) {
    case RecordValue::Int: return std::vector<double>{static_cast<double>(*value.get_if<std::int32_t>())};
    case RecordValue::Int64:
      return std::vector<double>{static_cast<double>(*value.get_if<std::int64_t>())};
    case RecordValue::Float: return std::vector<double>{static_cast<double>(*value.get_if<float>())};
    case RecordValue::Double: return std::vector<double>{*value.get_if<double>()};
    case RecordValue::Array: {
      const ArrayData& data = value.as_array()->data;
      auto widen = [](const auto& elements) {
        std::vector<double> out;
        out.reserve(elements.size());
        for (auto v : elements) out.push_back(static_cast<double>(v));
        return out;
      };
      if (const auto* v = data.get_if<std::int32_t>()) return widen(*v);
      if (const auto* v = data.get_if<std::int64_t>()) return widen(*v);
      if (const auto* v = data.get_if<float>()) return widen(*v);
      if (const auto* v = data.get_if<double>()) return *v;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::vector<std::string> stokes_letters(std::int64_t first_code, std::uint64_t count) {
  std::vector<std::string> names;
  for (std::uint64_t pos = 0; pos < count; ++pos) {
    const std::int64_t code = numeric::wrapping_add(first_code, static_cast<std::int64_t>(pos));
    switch (code) {
      case 1: names.emplace_back("I"); break;
      case 2: names.emplace_back("Q"); break;
      case 3: names.emplace_back("U"); break;
      case 4: names.emplace_back("V"); break;
      default: names.push_back(fmt::format("S{}", code)); break;
    }
  }
  return names;
}

double angle_to_radians(std::string_view unit, double value) {
  constexpr double kDegree = 0.017453292519943295;
  unit = unicode::trim_white_space(unit);
  if (unit == "deg" || unit == "degree" || unit == "degrees") return value * kDegree;
  if (unit == "arcmin" || unit == "'") return value * kDegree / 60.0;
  if (unit == "arcsec" || unit == "\"") return value * kDegree / 3600.0;
  return value;
}

}  // namespace coordsys

// ---------------------------------------------------------------------------
// from_record

namespace {

constexpr std::string_view kPrefixes[] = {"direction", "stokes", "spectral", "linear"};

// The number of a coordinate field name after its prefix: an optional "+",
// then one or more digits, fitting 64 bits.
std::optional<std::uint64_t> coordinate_number(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return number;
}

struct Entry {
  std::string_view prefix;
  std::uint64_t number;
  const TableRecord* sub;
};

std::string strip_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::optional<std::vector<double>> numeric_field(const TableRecord& rec, std::string_view key) {
  const RecordValue* value = rec.get(key);
  if (value == nullptr) return std::nullopt;
  return coordsys::f64s(*value);
}

const std::vector<std::string>* string_array_field(const TableRecord& rec, std::string_view key) {
  const RecordValue* value = rec.get(key);
  if (value == nullptr || value->as_array() == nullptr) return nullptr;
  return value->as_array()->data.get_if<std::string>();
}

Result<Coordinate, CoordError> read_direction(const TableRecord& sub, std::string name,
                                              const std::optional<std::vector<std::uint64_t>>& pixelmap) {
  Coordinate::Direction dir;
  std::optional<std::vector<double>> crval = numeric_field(sub, "crval");
  if (!crval) return CoordError::record_field(name + ".crval", "a numeric array");
  std::vector<double> crpix = numeric_field(sub, "crpix").value_or(std::vector<double>{});
  std::optional<std::vector<double>> cdelt = numeric_field(sub, "cdelt");
  if (!cdelt) return CoordError::record_field(name + ".cdelt", "a numeric array");
  const RecordValue* projection = sub.get("projection");
  dir.projection = projection != nullptr && projection->as_string() != nullptr
                       ? strip_trailing_nuls(*projection->as_string())
                       : std::string("SIN");
  if (dir.projection != "SIN") return CoordError::unsupported_projection(dir.projection);
  if (std::optional<std::vector<double>> pc = numeric_field(sub, "pc"); pc && pc->size() == 4) {
    std::copy(pc->begin(), pc->end(), dir.pc);
  }
  if (crval->size() < 2 || cdelt->size() < 2) {
    return CoordError::record_field(name + ".crval/cdelt", "two values (long, lat)");
  }
  for (std::size_t idx = 0; idx < 2; ++idx) {
    dir.crval[idx] = (*crval)[idx];
    dir.cdelt[idx] = (*cdelt)[idx];
    dir.crpix[idx] = idx < crpix.size() ? crpix[idx] : 0.0;
  }
  if (const std::vector<std::string>* units = string_array_field(sub, "units")) {
    for (std::size_t idx = 0; idx < 2 && idx < units->size(); ++idx) dir.units[idx] = (*units)[idx];
  }
  const RecordValue* system = sub.get("system");
  if (system != nullptr && system->as_string() != nullptr) {
    dir.system = strip_trailing_nuls(*system->as_string());
  }
  if (pixelmap && !pixelmap->empty()) {
    dir.axes[0] = (*pixelmap)[0];
    if (pixelmap->size() >= 2) dir.axes[1] = (*pixelmap)[1];
  }
  dir.name = std::move(name);
  return Coordinate{std::move(dir)};
}

Result<Coordinate, CoordError> read_per_axis(const TableRecord& sub, std::string name,
                                             const std::optional<std::vector<std::uint64_t>>& pixelmap) {
  Coordinate::PerAxis per;
  std::optional<std::vector<double>> crval = numeric_field(sub, "crval");
  std::optional<std::vector<double>> cdelt = numeric_field(sub, "cdelt");
  if (crval && cdelt) {
    per.crval = std::move(*crval);
    per.cdelt = std::move(*cdelt);
    per.crpix = numeric_field(sub, "crpix").value_or(std::vector<double>(per.crval.size(), 0.0));
    per.pc = numeric_field(sub, "pc").value_or(std::vector<double>(per.crval.size(), 1.0));
  } else {
    const RecordValue* wcs_value = sub.get("wcs");
    const TableRecord* wcs = wcs_value == nullptr ? nullptr : wcs_value->as_record();
    if (wcs == nullptr) {
      return CoordError::record_field(name + ".crval", "a numeric array or a wcs sub-record");
    }
    per.crval = numeric_field(*wcs, "crval").value_or(std::vector<double>{});
    per.crpix = numeric_field(*wcs, "crpix").value_or(std::vector<double>{});
    per.cdelt = numeric_field(*wcs, "cdelt").value_or(std::vector<double>{});
    per.pc = numeric_field(*wcs, "pc").value_or(std::vector<double>{1.0});
  }
  // Every per-axis list has one entry per axis from here on; the
  // conversions index all of them by the same position.
  const std::size_t n = per.crval.size();
  if (per.crpix.size() != n) per.crpix.assign(n, 0.0);
  if (per.cdelt.size() != n) per.cdelt.assign(n, 1.0);
  if (per.pc.size() != n) per.pc.assign(n, 1.0);
  if (pixelmap && pixelmap->size() == n) {
    per.axes = *pixelmap;
  } else {
    per.axes.resize(n);
    for (std::size_t idx = 0; idx < n; ++idx) per.axes[idx] = idx;
  }
  if (const std::vector<std::string>* stokes = string_array_field(sub, "stokes")) {
    per.stokes = *stokes;
  }
  per.name = std::move(name);
  return Coordinate{std::move(per)};
}

}  // namespace

Result<CoordinateSystem, CoordError> CoordinateSystem::from_record(const TableRecord& coords,
                                                                   std::uint64_t naxes) {
  std::vector<Entry> entries;
  const std::size_t count = std::min(coords.desc.fields.size(), coords.values.size());
  for (std::size_t field_idx = 0; field_idx < count; ++field_idx) {
    const std::string_view field = coords.desc.fields[field_idx].name;
    for (std::string_view prefix : kPrefixes) {
      if (!field.starts_with(prefix)) continue;
      std::optional<std::uint64_t> number = coordinate_number(field.substr(prefix.size()));
      const TableRecord* sub = coords.values[field_idx].as_record();
      if (number && sub != nullptr) entries.push_back(Entry{prefix, *number, sub});
      break;
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.number < b.number; });

  CoordinateSystem csys;
  for (const Entry& entry : entries) {
    std::string name = fmt::format("{}{}", entry.prefix, entry.number);
    std::optional<std::vector<std::uint64_t>> pixelmap;
    if (const RecordValue* map = coords.get(fmt::format("pixelmap{}", entry.number))) {
      if (std::optional<std::vector<double>> values = coordsys::f64s(*map)) {
        pixelmap.emplace();
        for (double v : *values) pixelmap->push_back(numeric::saturating_to_u64(v));
      }
    }
    Result<Coordinate, CoordError> coord =
        entry.prefix == "direction" ? read_direction(*entry.sub, std::move(name), pixelmap)
                                    : read_per_axis(*entry.sub, std::move(name), pixelmap);
    if (!coord) return std::move(coord).error();
    csys.coordinates.push_back(std::move(*coord));
  }
  csys.record = coords;
  csys.naxes = naxes;
  return csys;
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// The message number of an axis beyond the system: the axis index plus 1,
// saturating so that an absurd axis from a record cannot wrap to 0.
std::uint64_t axis_count_for(std::uint64_t axis) {
  return axis == std::numeric_limits<std::uint64_t>::max() ? axis : axis + 1;
}

// The direction's reference and increments in radians, and its PC matrix.
struct SinFrame {
  double alpha0, delta0, dalpha, ddelta;
  double a, b, c, d;

  explicit SinFrame(const Coordinate::Direction& dir)
      : alpha0(coordsys::angle_to_radians(dir.units[0], dir.crval[0])),
        delta0(coordsys::angle_to_radians(dir.units[1], dir.crval[1])),
        dalpha(coordsys::angle_to_radians(dir.units[0], dir.cdelt[0])),
        ddelta(coordsys::angle_to_radians(dir.units[1], dir.cdelt[1])),
        a(dir.pc[0]), b(dir.pc[1]), c(dir.pc[2]), d(dir.pc[3]) {}
};

Result<void, CoordError> direction_to_world(const Coordinate::Direction& dir,
                                            std::span<const double> pixel,
                                            std::vector<double>& world) {
  const SinFrame f(dir);
  const double x = (pixel[dir.axes[0]] - dir.crpix[0]) * f.dalpha;
  const double y = (pixel[dir.axes[1]] - dir.crpix[1]) * f.ddelta;
  const double l = f.a * x + f.b * y;
  const double m = f.c * x + f.d * y;
  const double r2 = l * l + m * m;
  if (r2 >= 1.0) return CoordError::outside_hemisphere(std::sqrt(r2));
  const double n = std::sqrt(1.0 - r2);
  const double s = std::clamp(std::sin(f.delta0) * n + std::cos(f.delta0) * m, -1.0, 1.0);
  world[dir.axes[0]] = f.alpha0 + std::atan2(l, std::cos(f.delta0) * n - std::sin(f.delta0) * m);
  world[dir.axes[1]] = std::asin(s);
  return {};
}

Result<void, CoordError> direction_to_pixel(const Coordinate::Direction& dir,
                                            std::span<const double> world,
                                            std::vector<double>& pixel) {
  const SinFrame f(dir);
  const double alpha = world[dir.axes[0]];
  const double delta = world[dir.axes[1]];
  const double dalpha = alpha - f.alpha0;
  const double s = std::sin(f.delta0) * std::sin(delta) +
                   std::cos(f.delta0) * std::cos(delta) * std::cos(dalpha);
  if (s <= 0.0) return CoordError::outside_hemisphere(delta);
  const double l = std::cos(delta) * std::sin(dalpha);
  const double m = std::cos(f.delta0) * std::sin(delta) -
                   std::sin(f.delta0) * std::cos(delta) * std::cos(dalpha);
  const double det = f.a * f.d - f.b * f.c;
  if (std::fabs(det) < std::numeric_limits<double>::min()) {
    return CoordError::record_field("direction.pc", "an invertible 2x2 matrix");
  }
  const double x = (f.d * l - f.b * m) / det;
  const double y = (f.a * m - f.c * l) / det;
  pixel[dir.axes[0]] = x / f.dalpha + dir.crpix[0];
  pixel[dir.axes[1]] = y / f.ddelta + dir.crpix[1];
  return {};
}

enum class Way { ToWorld, ToPixel };

Result<std::vector<double>, CoordError> convert(const CoordinateSystem& csys,
                                                std::span<const double> in, Way way) {
  if (in.size() != csys.naxes) return CoordError::vector_length(in.size(), csys.naxes);
  std::vector<double> out(in.size(), 0.0);
  for (const Coordinate& coord : csys.coordinates) {
    if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
      const std::uint64_t top = std::max(dir->axes[0], dir->axes[1]);
      if (top >= csys.naxes) return CoordError::vector_length(axis_count_for(top), csys.naxes);
      QV_TRY(way == Way::ToWorld ? direction_to_world(*dir, in, out)
                                 : direction_to_pixel(*dir, in, out));
      continue;
    }
    const auto& per = std::get<Coordinate::PerAxis>(coord.value);
    // The lists have one entry per axis (from_record and from_fits make them
    // so); the shortest bounds the loop should a hand-made one differ.
    const std::size_t n = std::min({per.axes.size(), per.crval.size(), per.crpix.size(),
                                    per.cdelt.size(), per.pc.size()});
    for (std::size_t pos = 0; pos < n; ++pos) {
      const std::uint64_t k = per.axes[pos];
      if (k >= csys.naxes) return CoordError::vector_length(axis_count_for(k), csys.naxes);
      const auto at = static_cast<std::size_t>(k);
      if (way == Way::ToWorld) {
        out[at] = (in[at] - per.crpix[pos]) * per.cdelt[pos] * per.pc[pos] + per.crval[pos];
      } else {
        out[at] = (in[at] - per.crval[pos]) / (per.cdelt[pos] * per.pc[pos]) + per.crpix[pos];
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<double>, CoordError> CoordinateSystem::to_world(
    std::span<const double> pixel) const {
  return convert(*this, pixel, Way::ToWorld);
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_pixel(
    std::span<const double> world) const {
  return convert(*this, world, Way::ToPixel);
}

}  // namespace qv::images
