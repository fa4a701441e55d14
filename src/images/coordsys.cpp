// CoordinateSystem: reading the coords record (from_record), pixel <-> world
// conversion (to_world, to_pixel) and the helpers both use.  The FITS header
// reading (from_fits) lives beside the FITS reader in fits.cpp.
#include "images/coordsys.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace qv::images {

// ---------------------------------------------------------------------------
// Errors

CoordError CoordError::unsupported_projection(std::string projection) {
  // Each factory sets the kind and the members message() prints for that kind; the rest keep their
  // defaults. Some members serve several kinds: text holds a projection here, but a reason or a
  // list of coordinate names elsewhere. A new kind therefore needs its factory and its case in
  // message() changed together.
  return CoordError{.kind = Kind::UnsupportedProjection, .text = std::move(projection)};
}

CoordError CoordError::unsupported_system(std::string reason) {
  return CoordError{.kind = Kind::UnsupportedSystem, .text = std::move(reason)};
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

CoordError CoordError::setter_item_count(std::string setter, std::uint64_t given, std::uint64_t coordinates,
                                         std::string names) {
  // The list of names travels in text and the number of coordinates in takes, which is where the
  // SetterItemCount case of message() looks for them.
  return CoordError{.kind = Kind::SetterItemCount, .text = std::move(names), .setter = std::move(setter),
                    .given = given, .takes = coordinates};
}

CoordError CoordError::setter_item_length(std::string setter, std::uint64_t item, std::uint64_t given,
                                          std::uint64_t takes, std::string coordinate, std::string names) {
  // Here field carries the name of the coordinate the item was meant for, not a record key as in
  // record_field, and takes is that one coordinate's value count, not the number of coordinates.
  return CoordError{.kind = Kind::SetterItemLength, .text = std::move(names), .field = std::move(coordinate),
                    .setter = std::move(setter), .item = item, .given = given, .takes = takes};
}

std::string CoordError::message() const {
  switch (kind) {
    case Kind::UnsupportedProjection:
      return fmt::format("unsupported direction projection {} (SIN is implemented)",
                         quote_text(text));
    case Kind::UnsupportedSystem:
      return fmt::format("unsupported world coordinate system: {}", text);
    case Kind::OutsideHemisphere:
      return fmt::format("world coordinate is outside the projection hemisphere (r = {:.6f})", r);
    case Kind::RecordField:
      return fmt::format("coordinate record field {}: expected {}", field, expected);
    case Kind::VectorLength:
      return fmt::format("pixel/world vector length {}, image has {} axes", length, naxes);
    case Kind::SetterItemCount:
      return fmt::format("{}: {} items for {} coordinates ({}); give at most one item per coordinate, "
                         "in that order",
                         setter, given, takes, text);
    case Kind::SetterItemLength:
      return fmt::format("{}: item {} is for coordinate {}, which takes {} value{}, not {} (the items are "
                         "for {}, in that order; a shorter list sets the last of them)",
                         setter, item, field, takes, takes == 1 ? "" : "s", given, text);
  }
  return "coordinate error";  // unreachable: every kind is listed
}

// The explicit return type keeps this a reference into the coordinate; a deduced one would copy
// the string and return a reference to a temporary. The result lives as long as the coordinate and
// is invalid once it is moved or destroyed. Each alternative of value must have a member called
// name.
const std::string& Coordinate::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, value);
}

// ---------------------------------------------------------------------------
// Editing

namespace {

// The values of `field` of a coordinate, writable when the coordinate is.
template <class Coord>
auto field_span(Coord& coordinate, CoordField field) {
  using Value = std::conditional_t<std::is_const_v<Coord>, const double, double>;
  // The span views the coordinate's own storage, so writing through it edits the coordinate. A
  // direction gives exactly two values from its fixed arrays. A per-axis coordinate gives as many
  // as its vector holds, and the span dangles once that vector is resized.
  if (auto* dir = std::get_if<Coordinate::Direction>(&coordinate.value)) {
    Value* values = field == CoordField::Crpix ? dir->crpix : field == CoordField::Crval ? dir->crval : dir->cdelt;
    return std::span<Value>(values, 2);
  }
  auto& per = std::get<Coordinate::PerAxis>(coordinate.value);
  auto& values = field == CoordField::Crpix ? per.crpix : field == CoordField::Crval ? per.crval : per.cdelt;
  return std::span<Value>(values);
}

}  // namespace

// Gives one list of values per coordinate, the last coordinate first, and returns whether any
// value really changed. Values are taken as they are, in the coordinate's own unit, with no
// conversion. The work runs in two passes over the items: the first checks lengths, the second
// writes.
Result<bool, CoordError> CoordinateSystem::set_values(std::string_view setter, CoordField field,
                                                      std::span<const std::vector<double>> items) {
  // The coordinates in the order of the items, for the refusals.
  auto names = [this] {
    std::string out;
    // Walking backwards puts the names in the order in which the items are matched, so the nth
    // name in a refusal belongs to the nth item of a full list.
    for (auto it = coordinates.rbegin(); it != coordinates.rend(); ++it) {
      out += (out.empty() ? "" : ", ") + it->name();
    }
    return out;
  };
  // This has to come before the loops: with more items than coordinates, the index count - 1 -
  // item would run past the end of the vector.
  if (items.size() > coordinates.size()) {
    return CoordError::setter_item_count(std::string(setter), items.size(), coordinates.size(), names());
  }
  // Item j is for coordinate n - 1 - j: every item is checked before any
  // value is set, so a refusal leaves the system as it was.
  const std::size_t count = items.size();
  for (std::size_t item = 0; item < count; ++item) {
    // The n of the comment above is the number of items, not of coordinates. With three
    // coordinates and two items, item 0 goes to coordinates[1] and item 1 to coordinates[0], while
    // coordinates[2] stays untouched.
    const Coordinate& target = coordinates[count - 1 - item];
    const std::size_t takes = field_span(target, field).size();
    if (items[item].size() != takes) {
      return CoordError::setter_item_length(std::string(setter), item, items[item].size(), takes, target.name(),
                                            names());
    }
  }
  bool changed = false;
  for (std::size_t item = 0; item < count; ++item) {
    Coordinate& target = coordinates[count - 1 - item];
    std::span<double> values = field_span(target, field);
    if (std::ranges::equal(values, items[item])) continue;  // a NaN on either side differs
    // The first pass has proved the lengths equal, so this copy stays inside the span and no
    // vector changes size.
    std::ranges::copy(items[item], values.begin());
    changed = true;
    // A Stokes coordinate's names are those of its planes' codes, which
    // the edit has just moved: names kept from before would contradict them.
    auto* per = std::get_if<Coordinate::PerAxis>(&target.value);
    if (per != nullptr && per->name.starts_with("stokes") && !per->stokes.empty()) {
      // The number of names is kept and only their text is worked out again. If crval moves from 1
      // to 2 with crpix 0, cdelt 1 and pc 1, three names I, Q, U become Q, U, V.
      per->stokes = coordsys::stokes_plane_names(*per, per->stokes.size());
    }
  }
  // to_record() prefers a stored record to the coordinates, so keeping it would write the old
  // values back. Once dropped, the record is generated from the coordinates, and fields the
  // coordinates do not model are gone. An edit that changes nothing therefore keeps the record.
  if (changed) record.reset();
  return changed;
}

// ---------------------------------------------------------------------------
// Helpers

namespace coordsys {

std::span<const double> field_values(const Coordinate& coordinate, CoordField field) {
  return field_span(coordinate, field);
}

// Brings the numeric kinds a record may hold to one list of doubles: a scalar becomes a list of
// one, an array is flattened without its shape. Other kinds give none, which callers must keep
// apart from an empty array. A 64-bit integer beyond 2^53 may be rounded.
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

double per_axis_world(const Coordinate::PerAxis& per, std::size_t pos, double pixel) {
  // A list too short for this position falls back to the neutral value of its term, so a
  // coordinate with missing entries still converts: no offset, a step and scale of 1.
  auto at = [pos](const std::vector<double>& values, double fallback) {
    return pos < values.size() ? values[pos] : fallback;
  };
  // With crpix 1, cdelt 1000, pc 1 and crval 1.415e9, pixel 3 gives (3 - 1) * 1000 + 1.415e9 =
  // 1.415002e9. The ToPixel branch of convert() inverts this formula, so both must change
  // together.
  return (pixel - at(per.crpix, 0.0)) * at(per.cdelt, 1.0) * at(per.pc, 1.0) + at(per.crval, 0.0);
}

namespace {

struct StokesName {
  std::int64_t code;
  std::string_view name;
};

// The codes FITS names; every other code is "S" and its number.
constexpr StokesName kStokesNames[] = {
    {1, "I"},   {2, "Q"},   {3, "U"},   {4, "V"},   {-1, "RR"}, {-2, "LL"},
    {-3, "RL"}, {-4, "LR"}, {-5, "XX"}, {-6, "YY"}, {-7, "XY"}, {-8, "YX"},
};

}  // namespace

std::string stokes_name(std::int64_t code) {
  for (const StokesName& entry : kStokesNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  return fmt::format("S{}", code);
}

// Reads what stokes_name writes, after dropping NUL padding and outer white space. The match is
// case-sensitive.
std::optional<std::int64_t> stokes_code(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  name = unicode::trim_white_space(name);
  for (const StokesName& entry : kStokesNames) {
    if (entry.name == name) return entry.code;
  }
  // A name outside the table must be S followed by a whole number: "S12" gives 12 and "S-9" gives
  // -9. A bare "S", "S+3", "S3x" or a number beyond 64 bits gives none, as from_chars accepts no
  // plus sign and must stop exactly at the end.
  if (name.size() < 2 || name.front() != 'S') return std::nullopt;
  std::int64_t code = 0;
  const char* end = name.data() + name.size();
  const auto [stop, ec] = std::from_chars(name.data() + 1, end, code);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return code;
}

std::int64_t stokes_plane_code(const Coordinate::PerAxis& per, std::uint64_t plane) {
  // World values are doubles, so they are rounded to the nearest code: 2.9999999 counts as 3,
  // which is U. Saturating matters because converting an out-of-range double to an integer
  // directly is undefined behaviour.
  return numeric::saturating_to_i64(std::round(per_axis_world(per, 0, static_cast<double>(plane))));
}

std::vector<std::string> stokes_plane_names(const Coordinate::PerAxis& per, std::uint64_t count) {
  // Without a reference value there is no code to compute, so the answer is the single name I,
  // whatever count asks for.
  if (per.crval.empty()) return {"I"};
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(std::min(count, kMaxStokesNames)));
  // The cap bounds the work and memory when count comes from a huge axis length, so the result may
  // hold fewer names than count.
  for (std::uint64_t plane = 0; plane < count && plane < kMaxStokesNames; ++plane) {
    names.push_back(stokes_name(stokes_plane_code(per, plane)));
  }
  return names;
}

double angle_to_radians(std::string_view unit, double value) {
  constexpr double kDegree = 0.017453292519943295;
  unit = unicode::trim_white_space(unit);
  if (unit == "deg" || unit == "degree" || unit == "degrees") return value * kDegree;
  if (unit == "arcmin" || unit == "'") return value * kDegree / 60.0;
  if (unit == "arcsec" || unit == "\"") return value * kDegree / 3600.0;
  // Any unit not listed above, the empty one included, leaves the value unchanged, that is, it is
  // taken as radians already.
  return value;
}

double longpole_of(const Coordinate::Direction& dir) {
  // An explicit value wins over the default. The result is in degrees whatever units the direction
  // has, as sincos_degrees expects. direction_record writes this same result, so a generated
  // record states the pole that the conversions use.
  if (dir.longpole) return *dir.longpole;
  // The reference point of a zenithal projection is the native pole; the
  // celestial pole lies at native longitude 180 unless the reference point
  // is the celestial north pole itself.
  return angle_to_radians(dir.units[1], dir.crval[1]) >= std::numbers::pi / 2 ? 0.0 : 180.0;
}

// Works in place on string values, on strings inside arrays and, by recursion, on sub-records at
// any depth. NULs in the middle of a text stay, and field names are not touched.
void strip_nul_padding(TableRecord& record) {
  auto strip = [](std::string& text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
  };
  for (RecordValue& value : record.values) {
    if (std::string* text = value.get_if<std::string>()) strip(*text);
    if (TableRecord* sub = value.as_record()) strip_nul_padding(*sub);
    if (ArrayValue* array = value.as_array()) {
      if (std::vector<std::string>* texts = array->data.get_if<std::string>()) {
        for (std::string& text : *texts) strip(text);
      }
    }
  }
}

std::string spectral_si_unit(std::string_view ctype) {
  // The first four characters carry the axis type; what follows, as in "VELO-LSR", does not affect
  // the unit. A shorter text is compared whole and so matches none of the types.
  const std::string_view type = ctype.substr(0, 4);
  if (type == "FREQ") return "Hz";
  if (type == "ENER") return "J";
  if (type == "WAVN") return "/m";
  if (type == "VRAD" || type == "VOPT" || type == "VELO" || type == "FELO") return "m/s";
  if (type == "WAVE" || type == "AWAV") return "m";
  return "";  // ZOPT, BETA: dimensionless
}

namespace {

// The FITS standard's spectral reference frames and the model's names.
constexpr std::pair<std::string_view, std::string_view> kSpecsys[] = {
    {"TOPOCENT", "TOPO"}, {"GEOCENTR", "GEO"},     {"BARYCENT", "BARY"},  {"LSRK", "LSRK"},  {"LSRD", "LSRD"},
    {"GALACTOC", "GALACTO"}, {"LOCALGRP", "LGROUP"}, {"CMBDIPOL", "CMB"}, {"SOURCE", "REST"},
};

}  // namespace

// The match is exact, so padding must be removed beforehand. Both columns of the table are free of
// duplicates, so this and specsys_of_spectral_system undo each other for every listed pair, for
// instance SOURCE and REST. The returned views point at literals and stay valid.
std::optional<std::string_view> spectral_system_of_specsys(std::string_view specsys) {
  for (const auto& [fits, model] : kSpecsys) {
    if (fits == specsys) return model;
  }
  return std::nullopt;
}

std::optional<std::string_view> specsys_of_spectral_system(std::string_view system) {
  for (const auto& [fits, model] : kSpecsys) {
    if (model == system) return fits;
  }
  return std::nullopt;
}

std::string spectral_ctype(const Coordinate::PerAxis& per) { return per.ctype.empty() ? "FREQ" : per.ctype; }

std::string spectral_unit(const Coordinate::PerAxis& per) {
  // An explicit unit wins; otherwise it follows from the axis type. With neither type nor unit
  // set, spectral_ctype supplies FREQ and the unit is Hz.
  return per.unit.empty() ? spectral_si_unit(spectral_ctype(per)) : per.unit;
}

}  // namespace coordsys

// ---------------------------------------------------------------------------
// from_record

namespace {

// No prefix here begins another one, which is why from_record can stop at the first that matches.
// A prefix added later has to keep that property.
constexpr std::string_view kPrefixes[] = {"direction", "stokes", "spectral", "linear"};

// The number of a coordinate field name after its prefix: an optional "+",
// then one or more digits, fitting 64 bits.
std::optional<std::uint64_t> coordinate_number(std::string_view rest) {
  // The plus sign is taken off by hand because from_chars refuses it. "stokes+1" and "stokes01"
  // thus both give the number 1, while a bare "stokes" or a number too large for 64 bits gives
  // none and the field is passed over.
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

// A field of the coords record recognised as a coordinate. It owns nothing: prefix views a literal
// and sub points into the record being read, which must outlive the entry.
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

// Builds a direction from its sub-record. crval and cdelt are required and must have at least two
// values; the other fields have a fallback when absent. Each refusal names the coordinate so that
// a record with several of them can be searched.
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
  // Refused while reading, before the projection's parameters are looked at, since their meaning
  // depends on the projection. A missing or non-text projection has already become SIN.
  if (dir.projection != "SIN") return CoordError::unsupported_projection(dir.projection);
  // A matrix of any other size is ignored rather than refused, and dir.pc keeps its initial value.
  if (std::optional<std::vector<double>> pc = numeric_field(sub, "pc"); pc && pc->size() == 4) {
    std::copy(pc->begin(), pc->end(), dir.pc);
  }
  // SIN's two parameters (xi, eta); none or [0, 0] is the plain orthographic
  // projection.  Anything else would be computed as some other projection.
  if (std::optional<std::vector<double>> params = numeric_field(sub, "projection_parameters")) {
    if (params->size() == 2) {
      dir.xi_eta[0] = (*params)[0];
      dir.xi_eta[1] = (*params)[1];
    } else if (!params->empty()) {
      return CoordError::record_field(name + ".projection_parameters", "two values (xi, eta)");
    }
  }
  if (std::optional<std::vector<double>> longpole = numeric_field(sub, "longpole");
      longpole && longpole->size() == 1) {
    dir.longpole = longpole->front();
  }
  if (crval->size() < 2 || cdelt->size() < 2) {
    return CoordError::record_field(name + ".crval/cdelt", "two values (long, lat)");
  }
  for (std::size_t idx = 0; idx < 2; ++idx) {
    dir.crval[idx] = (*crval)[idx];
    dir.cdelt[idx] = (*cdelt)[idx];
    // A crpix that is absent or too short is filled with 0 for each missing value, unlike crval
    // and cdelt, whose absence is an error.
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
    // The map says which pixel axes the longitude and latitude lie on. A map with one entry moves
    // the longitude axis alone. The numbers are not compared with the image here; convert() does
    // that before it indexes with them.
    dir.axes[0] = (*pixelmap)[0];
    if (pixelmap->size() >= 2) dir.axes[1] = (*pixelmap)[1];
  }
  dir.name = std::move(name);
  return Coordinate{std::move(dir)};
}

// Builds a stokes, spectral or linear coordinate. Its values come from the sub-record itself or,
// failing that, from its "wcs" sub-record; afterwards all lists are brought to the length of
// crval.
Result<Coordinate, CoordError> read_per_axis(const TableRecord& sub, std::string name,
                                             const std::optional<std::vector<std::uint64_t>>& pixelmap) {
  Coordinate::PerAxis per;
  std::optional<std::vector<double>> crval = numeric_field(sub, "crval");
  std::optional<std::vector<double>> cdelt = numeric_field(sub, "cdelt");
  // Both must be present at this level for it to be used; with one alone, the four lists are all
  // taken from wcs, so that values of the two places are not mixed.
  if (crval && cdelt) {
    per.crval = std::move(*crval);
    per.cdelt = std::move(*cdelt);
    // The fallbacks are sized by per.crval, which is why crval is moved in first.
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
  // A list of the wrong length is replaced as a whole, not padded: two crval values with crpix {5}
  // give crpix {0, 0}. With an empty crval every list becomes empty and the coordinate converts no
  // axis.
  if (per.crpix.size() != n) per.crpix.assign(n, 0.0);
  if (per.cdelt.size() != n) per.cdelt.assign(n, 1.0);
  if (per.pc.size() != n) per.pc.assign(n, 1.0);
  // A map that does not fit the number of values cannot be matched position by position, so the
  // axes are then numbered 0 to n - 1.
  if (pixelmap && pixelmap->size() == n) {
    per.axes = *pixelmap;
  } else {
    per.axes.resize(n);
    for (std::size_t idx = 0; idx < n; ++idx) per.axes[idx] = idx;
  }
  if (const std::vector<std::string>* stokes = string_array_field(sub, "stokes")) {
    per.stokes = *stokes;
  }
  if (name.starts_with("spectral")) {
    // The axis type and unit of a spectral coordinate that is not a plain
    // frequency in Hz; older records hold "FREQ" padded with NULs and "Hz".
    const RecordValue* wcs_value = sub.get("wcs");
    const TableRecord* wcs = wcs_value == nullptr ? nullptr : wcs_value->as_record();
    const RecordValue* ctype = wcs == nullptr ? nullptr : wcs->get("ctype");
    if (ctype != nullptr && ctype->as_string() != nullptr) {
      // trim_white_space works on a view of the temporary that strip_trailing_nuls returns. The
      // temporary lives until the end of this statement, so the std::string has to be made within
      // it; holding the view in a variable would leave it dangling.
      per.ctype = std::string(unicode::trim_white_space(strip_trailing_nuls(*ctype->as_string())));
    }
    // A frequency axis keeps its values in Hz whatever display unit a record
    // names; only another axis type takes its unit from the record.
    const RecordValue* unit = sub.get("unit");
    // An empty type also counts as frequency, matching the default in spectral_ctype. per.unit
    // then stays empty and spectral_unit answers Hz.
    if (!per.ctype.empty() && !per.ctype.starts_with("FREQ") && unit != nullptr && unit->as_string() != nullptr) {
      per.unit = strip_trailing_nuls(*unit->as_string());
    }
    if (const RecordValue* restfreq = sub.get("restfreq")) {
      if (std::optional<std::vector<double>> value = coordsys::f64s(*restfreq); value && value->size() == 1) {
        per.restfreq = value->front();
      }
    }
    if (const RecordValue* system = sub.get("system"); system != nullptr && system->as_string() != nullptr) {
      per.system = strip_trailing_nuls(*system->as_string());
    }
  }
  per.name = std::move(name);
  return Coordinate{std::move(per)};
}

}  // namespace

// Collects the coordinate fields, orders them by number, then reads each with the pixelmap of the
// same number. The first coordinate that cannot be read ends the call with its error, so no
// partial system is returned.
Result<CoordinateSystem, CoordError> CoordinateSystem::from_record(const TableRecord& coords,
                                                                   std::uint64_t naxes) {
  std::vector<Entry> entries;
  // Names and values sit in two parallel vectors; the shorter one bounds the loop, so that a
  // record whose vectors differ in length is not read past its end.
  const std::size_t count = std::min(coords.desc.fields.size(), coords.values.size());
  for (std::size_t field_idx = 0; field_idx < count; ++field_idx) {
    const std::string_view field = coords.desc.fields[field_idx].name;
    for (std::string_view prefix : kPrefixes) {
      if (!field.starts_with(prefix)) continue;
      std::optional<std::uint64_t> number = coordinate_number(field.substr(prefix.size()));
      const TableRecord* sub = coords.values[field_idx].as_record();
      // A field that has the prefix but no proper number, or that holds no sub-record, is skipped
      // without an error.
      if (number && sub != nullptr) entries.push_back(Entry{prefix, *number, sub});
      break;
    }
  }
  // Sorting by value puts linear10 after linear2, which sorting by text would not. Being stable,
  // it keeps entries of equal number in record order; such entries, say direction0 and stokes0,
  // also share pixelmap0.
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
  // The whole record is kept, with the fields nothing here interprets, so that to_record() can
  // give them back for as long as no value is edited.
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

// sin and cos of an angle in degrees, exact at multiples of 90 (the usual
// native longitudes of the pole), so that the common case rounds exactly
// as the plain orthographic formulas do.
void sincos_degrees(double deg, double& sin_out, double& cos_out) {
  // remainder brings any angle to one of the four exact cases: 270 becomes -90 and 540 becomes
  // -180. Without them, sin of 180 degrees would come out near 1.2e-16 instead of 0 and mix a
  // trace of one axis into the other.
  const double reduced = std::remainder(deg, 360.0);  // in [-180, 180]
  if (reduced == 0.0) { sin_out = 0.0; cos_out = 1.0; return; }
  if (reduced == 90.0) { sin_out = 1.0; cos_out = 0.0; return; }
  if (reduced == 180.0 || reduced == -180.0) { sin_out = 0.0; cos_out = -1.0; return; }
  if (reduced == -90.0) { sin_out = -1.0; cos_out = 0.0; return; }
  const double rad = reduced * (std::numbers::pi / 180.0);
  sin_out = std::sin(rad);
  cos_out = std::cos(rad);
}

// A SIN direction in radians: the reference point, the increments, the PC
// matrix, SIN's parameters and the native longitude of the celestial pole.
//
// Pixel to world: the intermediate coordinates (X, Y) = cdelt * PC * (p -
// crpix) (FITS order), the native spherical (phi, theta) of the SIN
// projection with its parameters (xi, eta) (Calabretta & Greisen 2002,
// eq. 41-44), then the spherical rotation with the pole at native
// longitude phi_p (eq. 2).  With xi = eta = 0 and phi_p = 180 these reduce to
// the plain orthographic formulas, and are computed as such.
struct SinFrame {
  double alpha0, delta0, dalpha, ddelta;
  // The PC matrix row by row: l uses a and b, m uses c and d.
  double a, b, c, d;
  double xi, eta;
  double sin_pole, cos_pole;  // of phi_p

  // Each crval and cdelt is converted with the unit of its own axis. crpix is left out because it
  // is in pixels and is applied by the callers.
  explicit SinFrame(const Coordinate::Direction& dir)
      : alpha0(coordsys::angle_to_radians(dir.units[0], dir.crval[0])),
        delta0(coordsys::angle_to_radians(dir.units[1], dir.crval[1])),
        dalpha(coordsys::angle_to_radians(dir.units[0], dir.cdelt[0])),
        ddelta(coordsys::angle_to_radians(dir.units[1], dir.cdelt[1])),
        a(dir.pc[0]), b(dir.pc[1]), c(dir.pc[2]), d(dir.pc[3]),
        xi(dir.xi_eta[0]), eta(dir.xi_eta[1]) {
    sincos_degrees(coordsys::longpole_of(dir), sin_pole, cos_pole);
  }

  bool slant() const { return xi != 0.0 || eta != 0.0; }
};

Result<void, CoordError> direction_to_world(const Coordinate::Direction& dir,
                                            std::span<const double> pixel,
                                            std::vector<double>& world) {
  const SinFrame f(dir);
  const double px = pixel[dir.axes[0]] - dir.crpix[0];
  const double py = pixel[dir.axes[1]] - dir.crpix[1];
  const double l = f.dalpha * (f.a * px + f.b * py);
  const double m = f.ddelta * (f.c * px + f.d * py);
  const double r2 = l * l + m * m;
  double n = 0.0;  // sin(theta)
  if (!f.slant()) {
    // The horizon itself, r2 equal to 1, counts as outside. direction_to_pixel refuses it too, so
    // the two directions accept the same points.
    if (r2 >= 1.0) return CoordError::outside_hemisphere(std::sqrt(r2));
    n = std::sqrt(1.0 - r2);
  } else {
    // sin(theta) solves a quadratic; the root nearer the pole is taken.
    const double qa = f.xi * f.xi + f.eta * f.eta + 1.0;
    // This is half the linear coefficient, so the roots are (-qb ± root) / qa without the usual
    // factors 2 and 4. The equation comes from putting l - xi * (1 - n) and m - eta * (1 - n) into
    // x² + y² + n² = 1.
    const double qb = f.xi * (l - f.xi) + f.eta * (m - f.eta);
    const double qc = (l - f.xi) * (l - f.xi) + (m - f.eta) * (m - f.eta) - 1.0;
    const double disc = qb * qb - qa * qc;
    if (disc < 0.0) return CoordError::outside_hemisphere(std::sqrt(r2));
    const double root = std::sqrt(disc);
    const double s1 = (-qb + root) / qa;
    const double s2 = (-qb - root) / qa;
    // With xi 0.1, eta 0 and l = m = 0, qa is 1.01, qb -0.01, qc -0.99 and disc 1. The roots are 1
    // and about -0.98; the larger is taken, which is the reference point itself.
    n = std::max(s1, s2);
    constexpr double kTolerance = 1e-13;
    // A root past 1 by less than the tolerance is rounding and becomes 1; one further out is no
    // sine, so the other root is tried. The range check below still applies to the result.
    if (n > 1.0) n = n - 1.0 < kTolerance ? 1.0 : std::min(s1, s2);
    if (n < -1.0 && n + 1.0 > -kTolerance) n = -1.0;
    if (n > 1.0 || n < -1.0) return CoordError::outside_hemisphere(std::sqrt(r2));
  }
  // cos(theta) sin(phi) and -cos(theta) cos(phi) of the projection.
  const double z = 1.0 - n;
  const double xs = f.slant() ? l - f.xi * z : l;
  const double ys = f.slant() ? m - f.eta * z : m;
  // cos(theta) sin(phi - phi_p) and cos(theta) cos(phi - phi_p).
  const double cs = xs * f.cos_pole + ys * f.sin_pole;
  // With the pole at 180, sin_pole is 0 and cos_pole is -1, so cs is -l and cc is m, and the
  // rotation below turns into the plain orthographic formulas.
  const double cc = -ys * f.cos_pole + xs * f.sin_pole;
  // Rounding can carry the sum slightly beyond 1 near a celestial pole, and asin would then return
  // NaN.
  const double s = std::clamp(n * std::sin(f.delta0) + cc * std::cos(f.delta0), -1.0, 1.0);
  // atan2 keeps the quadrant. The result is the reference longitude plus an offset between -pi and
  // pi and is not reduced to one turn, so it may be negative or exceed 2 pi.
  world[dir.axes[0]] = f.alpha0 + std::atan2(-cs, n * std::cos(f.delta0) - cc * std::sin(f.delta0));
  world[dir.axes[1]] = std::asin(s);
  return {};
}

// Inverse of direction_to_world: it takes radians and undoes the steps in reverse order, first the
// rotation, then the projection, the increments, the matrix and the reference pixel.
Result<void, CoordError> direction_to_pixel(const Coordinate::Direction& dir,
                                            std::span<const double> world,
                                            std::vector<double>& pixel) {
  const SinFrame f(dir);
  const double alpha = world[dir.axes[0]];
  const double delta = world[dir.axes[1]];
  // This local is the longitude difference from the reference point, whereas f.dalpha below is the
  // pixel increment. It enters through sin and cos, so a longitude given a whole turn away leads
  // to the same pixel up to rounding.
  const double dalpha = alpha - f.alpha0;
  // sin(theta), cos(theta) sin(phi - phi_p), cos(theta) cos(phi - phi_p).
  const double n = std::sin(f.delta0) * std::sin(delta) +
                   std::cos(f.delta0) * std::cos(delta) * std::cos(dalpha);
  const double cs = -std::cos(delta) * std::sin(dalpha);
  const double cc = std::cos(f.delta0) * std::sin(delta) -
                    std::sin(f.delta0) * std::cos(delta) * std::cos(dalpha);
  // cos(theta) sin(phi) and cos(theta) cos(phi).
  const double xs = cs * f.cos_pole + cc * f.sin_pole;
  // Despite its name it includes the factor cos(theta), like xs. With the pole at 180 it equals
  // -cc, so m below becomes cc.
  const double cos_phi = cc * f.cos_pole - cs * f.sin_pole;
  // The projection's far side: theta at or below -atan(xi sin phi - eta cos phi),
  // which for the orthographic case is the horizon.
  if (n + f.xi * xs - f.eta * cos_phi <= 0.0) return CoordError::outside_hemisphere(delta);
  const double z = 1.0 - n;
  const double l = f.slant() ? xs + f.xi * z : xs;
  const double m = f.slant() ? -cos_phi + f.eta * z : -cos_phi;
  const double det = f.a * f.d - f.b * f.c;
  // The threshold is the smallest normal double, so this refuses a determinant that is zero or
  // subnormal, by which the formulas below could not usefully divide. It makes no judgement on a
  // matrix that is merely close to singular.
  if (std::fabs(det) < std::numeric_limits<double>::min()) {
    return CoordError::record_field("direction.pc", "an invertible 2x2 matrix");
  }
  const double u = l / f.dalpha;
  const double v = m / f.ddelta;
  // These two lines multiply by the inverse of the PC matrix, (d, -b; -c, a) / det. For the
  // identity matrix they reduce to u + crpix[0] and v + crpix[1].
  pixel[dir.axes[0]] = (f.d * u - f.b * v) / det + dir.crpix[0];
  pixel[dir.axes[1]] = (f.a * v - f.c * u) / det + dir.crpix[1];
  return {};
}

enum class Way { ToWorld, ToPixel };

Result<std::vector<double>, CoordError> convert(const CoordinateSystem& csys,
                                                std::span<const double> in, Way way) {
  QV_TRY(csys.convertible());
  if (in.size() != csys.naxes) return CoordError::vector_length(in.size(), csys.naxes);
  // An axis that no coordinate covers keeps 0.0 in the result, in both directions. Results go to a
  // separate vector because a direction needs both of its input values intact for each output.
  std::vector<double> out(in.size(), 0.0);
  for (const Coordinate& coord : csys.coordinates) {
    if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
      const std::uint64_t top = std::max(dir->axes[0], dir->axes[1]);
      // The error gives the vector length the coordinate would need: axis 3 in an image of two
      // axes is reported as length 4 against 2. The check protects the unchecked indexing in the
      // two direction functions.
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
        out[at] = coordsys::per_axis_world(per, pos, in[at]);
      } else {
        // With crval 1.415e9, cdelt 1000, pc 1 and crpix 1, the world value 1.415002e9 gives 2 + 1
        // = pixel 3.
        out[at] = (in[at] - per.crval[pos]) / (per.cdelt[pos] * per.pc[pos]) + per.crpix[pos];
      }
    }
  }
  return out;
}

}  // namespace

// Decides from the system alone, before any vector is seen, whether conversions can be computed;
// convert() asks it first. from_record already refuses other projections, so the loop matters for
// coordinates that were filled in some other way.
Result<void, CoordError> CoordinateSystem::convertible() const {
  if (!unsupported.empty()) return CoordError::unsupported_system(unsupported);
  for (const Coordinate& coord : coordinates) {
    const auto* dir = std::get_if<Coordinate::Direction>(&coord.value);
    if (dir != nullptr && dir->projection != "SIN") return CoordError::unsupported_projection(dir->projection);
  }
  return {};
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_world(
    std::span<const double> pixel) const {
  return convert(*this, pixel, Way::ToWorld);
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_pixel(
    std::span<const double> world) const {
  return convert(*this, world, Way::ToPixel);
}

}  // namespace qv::images
