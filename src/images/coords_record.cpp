// The coords record as image tables keep it (completed_record, to_record)
// and the coordinate system of a new image (default_for).
//
// The record is a format other programs read: its keys, their order, value
// kinds and defaults are fixed.  Records are ordered; `set` appends a new
// key and replaces an existing one in place.
#include <algorithm>
#include <initializer_list>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>

#include "images/coordsys.h"
#include "util/format.h"

namespace qv::images {

namespace {

// Sets a field of a record built here; such a record keeps its invariant,
// so `set` cannot fail.
void put(TableRecord& record, std::string_view name, RecordValue value) {
  (void)record.set(name, std::move(value));
}

RecordValue text(std::string_view value) { return RecordValue(std::string(value)); }

RecordValue doubles(std::vector<double> values, std::vector<std::uint32_t> shape = {}) {
  ArrayValue array;
  array.shape = shape.empty() ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(values.size())}
                              : std::move(shape);
  array.data = std::move(values);
  return RecordValue(std::move(array));
}

RecordValue texts(std::vector<std::string> values) {
  ArrayValue array;
  array.shape = {static_cast<std::uint32_t>(values.size())};
  array.data = std::move(values);
  return RecordValue(std::move(array));
}

template <class T, class Axes>
RecordValue integers(const Axes& axes) {
  std::vector<T> values;
  for (std::uint64_t axis : axes) values.push_back(static_cast<T>(axis));  // truncated as stored
  ArrayValue array;
  array.shape = {static_cast<std::uint32_t>(values.size())};
  array.data = std::move(values);
  return RecordValue(std::move(array));
}

TableRecord quantity(double value, std::string_view unit) {
  TableRecord q;
  put(q, "value", value);
  put(q, "unit", text(unit));
  return q;
}

// A measure record: "type", "refer", then the components in the order given.
TableRecord measure(std::string_view type, std::string_view refer,
                    std::initializer_list<std::pair<std::string_view, TableRecord>> components) {
  TableRecord m;
  put(m, "type", text(type));
  put(m, "refer", text(refer));
  for (const auto& [name, value] : components) put(m, name, value);
  return m;
}

// The name's kind: the name without its trailing number.
std::string_view kind_of(std::string_view name) {
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '+')) {
    name.remove_suffix(1);
  }
  return name;
}

// The name of a coordinate's sub-record in a generated record: its kind
// followed by its position, the number that "pixelmap{i}" carries too.
std::string position_name(const Coordinate& coord, std::size_t position) {
  if (std::holds_alternative<Coordinate::Direction>(coord.value)) {
    return fmt::format("direction{}", position);
  }
  return fmt::format("{}{}", kind_of(coord.name()), position);
}

TableRecord direction_record(const Coordinate::Direction& dir) {
  TableRecord sub;
  put(sub, "system", text(dir.system));
  put(sub, "projection", text(dir.projection));
  put(sub, "units", texts({dir.units[0], dir.units[1]}));
  put(sub, "projection_parameters", doubles({dir.xi_eta[0], dir.xi_eta[1]}));
  put(sub, "axes", texts({"Right Ascension", "Declination"}));
  put(sub, "conversionSystem", text(dir.system));
  put(sub, "longpole", coordsys::longpole_of(dir));
  put(sub, "latpole", 0.0);
  put(sub, "crval", doubles({dir.crval[0], dir.crval[1]}));
  put(sub, "crpix", doubles({dir.crpix[0], dir.crpix[1]}));
  put(sub, "cdelt", doubles({dir.cdelt[0], dir.cdelt[1]}));
  put(sub, "pc", doubles({dir.pc[0], dir.pc[1], dir.pc[2], dir.pc[3]}, {2, 2}));
  return sub;
}

TableRecord per_axis_record(const Coordinate::PerAxis& per) {
  TableRecord sub;
  const bool named = !per.stokes.empty();
  if (named) {
    put(sub, "axes", texts({"Stokes"}));
    put(sub, "pc", doubles({per.pc.empty() ? 1.0 : per.pc.front()}, {1, 1}));
  }
  put(sub, "crval", doubles(per.crval));
  put(sub, "crpix", doubles(per.crpix));
  put(sub, "cdelt", doubles(per.cdelt));
  if (named) put(sub, "stokes", texts(per.stokes));
  return sub;
}

// The sub-record under the first top-level key starting with `prefix`.
TableRecord* first_sub(TableRecord& record, std::string_view prefix) {
  for (std::size_t idx = 0; idx < record.desc.fields.size() && idx < record.values.size(); ++idx) {
    if (record.desc.fields[idx].name.starts_with(prefix)) return record.values[idx].as_record();
  }
  return nullptr;
}

std::optional<double> first_number(const TableRecord& sub, std::string_view key) {
  const RecordValue* value = sub.get(key);
  if (value == nullptr) return std::nullopt;
  std::optional<std::vector<double>> numbers = coordsys::f64s(*value);
  if (!numbers || numbers->empty()) return std::nullopt;
  return numbers->front();
}

// The first Stokes coordinate, when its sub-record carries no names, gets
// them from its own planes' codes, and its own pc (a 1 in its place would
// move every plane's world value).
void complete_stokes(TableRecord& record, const Coordinate::PerAxis* stokes) {
  TableRecord* sub = first_sub(record, "stokes");
  if (sub == nullptr || sub->get("axes") != nullptr) return;
  std::vector<std::string> names = {"I"};
  double pc = 1.0;
  if (stokes != nullptr) {
    // The record does not know the axis length: one name per world value,
    // as many as the coordinate holds.
    names = coordsys::stokes_plane_names(*stokes, stokes->crval.size());
    if (!stokes->pc.empty()) pc = stokes->pc.front();
  }
  put(*sub, "axes", texts({"Stokes"}));
  put(*sub, "pc", doubles({pc}, {1, 1}));
  put(*sub, "stokes", texts(std::move(names)));
}

// The first coordinate of a kind ("stokes", "spectral"), none when there is
// none.
const Coordinate::PerAxis* first_of_kind(const std::vector<Coordinate>& coordinates, std::string_view kind) {
  for (const Coordinate& coord : coordinates) {
    const auto* per = std::get_if<Coordinate::PerAxis>(&coord.value);
    if (per != nullptr && per->name.starts_with(kind)) return per;
  }
  return nullptr;
}

// The first spectral coordinate's type, unit and rest frequency go into the
// record's spectral defaults (a frequency axis: FREQ, Hz, 0).
void complete_spectral(TableRecord& record, const Coordinate::PerAxis* spectral) {
  TableRecord* sub = first_sub(record, "spectral");
  if (sub == nullptr) return;
  const std::string ctype = spectral != nullptr ? coordsys::spectral_ctype(*spectral) : "FREQ";
  const std::string unit = spectral != nullptr ? coordsys::spectral_unit(*spectral) : "Hz";
  const double restfreq = spectral != nullptr ? spectral->restfreq : 0.0;
  auto put_missing = [&](std::string_view key, RecordValue value) {
    if (sub->get(key) == nullptr) put(*sub, key, std::move(value));
  };
  if (sub->get("wcs") == nullptr) {
    TableRecord wcs;
    put(wcs, "crval", first_number(*sub, "crval").value_or(1.415e9));
    put(wcs, "crpix", first_number(*sub, "crpix").value_or(0.0));
    put(wcs, "cdelt", first_number(*sub, "cdelt").value_or(1000.0));
    put(wcs, "pc", 1.0);
    put(wcs, "ctype", text(ctype));
    put(*sub, "wcs", std::move(wcs));
  }
  put_missing("version", std::int32_t{2});
  put_missing("system", text(spectral != nullptr && !spectral->system.empty() ? spectral->system : "LSRK"));
  put_missing("restfreq", restfreq);
  put_missing("restfreqs", doubles({restfreq}));
  put_missing("velType", std::int32_t{0});
  put_missing("nativeType", std::int32_t{0});
  put_missing("velUnit", text("km/s"));
  put_missing("waveUnit", text("mm"));
  put_missing("formatUnit", text(""));
  put_missing("unit", text(unit));
  put_missing("name", text(ctype.starts_with("FREQ") ? "Frequency" : ctype));
  if (sub->get("conversion") == nullptr) {
    TableRecord conversion;
    put(conversion, "direction",
        measure("direction", "J2000",
                {{"m1", quantity(std::numbers::pi / 2, "rad")}, {"m0", quantity(0.0, "rad")}}));
    put(conversion, "position",
        measure("position", "ITRF",
                {{"m2", quantity(0.0, "m")}, {"m1", quantity(0.0, "rad")}, {"m0", quantity(0.0, "rad")}}));
    put(conversion, "epoch", measure("epoch", "LAST", {{"m0", quantity(0.0, "d")}}));
    put(conversion, "system", text("LSRK"));
    put(*sub, "conversion", std::move(conversion));
  }
}

// A coordinate's pixel axes, in its own order.
std::vector<std::uint64_t> axes_of(const Coordinate& coord) {
  if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
    return {dir->axes[0], dir->axes[1]};
  }
  return std::get<Coordinate::PerAxis>(coord.value).axes;
}

}  // namespace

TableRecord CoordinateSystem::completed_record(const std::vector<Coordinate>& coordinates) {
  TableRecord record;
  for (std::size_t pos = 0; pos < coordinates.size(); ++pos) {
    const Coordinate& coord = coordinates[pos];
    if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
      put(record, position_name(coord, pos), direction_record(*dir));
    } else {
      put(record, position_name(coord, pos), per_axis_record(std::get<Coordinate::PerAxis>(coord.value)));
    }
    put(record, fmt::format("pixelmap{}", pos), integers<std::int32_t>(axes_of(coord)));
  }
  for (std::size_t pos = 0; pos < coordinates.size(); ++pos) {
    const Coordinate& coord = coordinates[pos];
    const std::vector<std::uint64_t> axes = axes_of(coord);
    std::vector<double> crval;
    if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
      crval = {dir->crval[0], dir->crval[1]};
    } else {
      crval = std::get<Coordinate::PerAxis>(coord.value).crval;
    }
    put(record, fmt::format("worldmap{}", pos), integers<std::int32_t>(axes));
    put(record, fmt::format("worldreplace{}", pos), doubles(std::move(crval)));
    put(record, fmt::format("pixelreplace{}", pos), doubles(std::vector<double>(axes.size(), 0.0)));
  }
  put(record, "telescope", text("UNKNOWN"));
  put(record, "observer", text("UNKNOWN"));
  put(record, "obsdate", measure("epoch", "UTC", {{"m0", quantity(0.0, "d")}}));
  TableRecord pointing;
  put(pointing, "value", doubles({0.0, 0.0}));
  put(pointing, "initial", true);
  put(record, "pointingcenter", std::move(pointing));
  put(record, "telescopeposition",
      measure("position", "ITRF",
              {{"m0", quantity(0.0, "rad")}, {"m1", quantity(0.0, "rad")}, {"m2", quantity(0.0, "m")}}));
  complete_stokes(record, first_of_kind(coordinates, "stokes"));
  complete_spectral(record, first_of_kind(coordinates, "spectral"));
  return record;
}

TableRecord CoordinateSystem::to_record() const {
  TableRecord out = record ? *record : completed_record(coordinates);
  coordsys::strip_nul_padding(out);
  for (std::size_t pos = 0; pos < coordinates.size(); ++pos) {
    const Coordinate& coord = coordinates[pos];
    const std::string key = record ? coord.name() : position_name(coord, pos);
    RecordValue* value = out.get(key);
    if (value == nullptr || value->as_record() == nullptr) continue;
    std::vector<std::uint64_t> axes = axes_of(coord);
    // An axis outside the image has no NumPy number; such a coordinate
    // gets none rather than a wrapped one.
    bool fits = true;
    for (std::uint64_t& axis : axes) {
      fits = fits && axis < naxes;
      if (fits) axis = naxes - 1 - axis;
    }
    if (!fits) continue;
    std::sort(axes.begin(), axes.end());
    put(*value->as_record(), "_image_axes", integers<std::int64_t>(axes));
  }
  return out;
}

CoordinateSystem CoordinateSystem::default_for(std::span<const std::uint64_t> shape) {
  CoordinateSystem csys;
  const std::size_t d = shape.size();
  csys.naxes = d;
  auto length = [&](std::size_t axis) { return shape[d - 1 - axis]; };
  auto per_axis = [](std::string name, double crval, double crpix, double cdelt, std::uint64_t axis) {
    Coordinate::PerAxis per;
    per.name = std::move(name);
    per.crval = {crval};
    per.crpix = {crpix};
    per.cdelt = {cdelt};
    per.pc = {1.0};
    per.axes = {axis};
    return Coordinate{std::move(per)};
  };
  if (d == 1) {
    csys.coordinates.push_back(per_axis("spectral0", 1.415e9, 0.0, 1000.0, 0));
    return csys;
  }
  if (d == 0) return csys;
  Coordinate::Direction dir;
  dir.name = "direction0";
  dir.system = "J2000";
  dir.projection = "SIN";
  dir.units[0] = "'";
  dir.units[1] = "'";
  dir.crpix[0] = static_cast<double>(length(0) / 2);
  dir.crpix[1] = static_cast<double>(length(1) / 2);
  dir.cdelt[0] = -1.0;
  dir.cdelt[1] = 1.0;
  csys.coordinates.push_back(Coordinate{std::move(dir)});
  if (d >= 3) {
    Coordinate stokes = per_axis("stokes1", 1.0, 0.0, 1.0, 2);
    auto& per = std::get<Coordinate::PerAxis>(stokes.value);
    per.stokes = coordsys::stokes_plane_names(per, std::max<std::uint64_t>(length(2), 1));
    csys.coordinates.push_back(std::move(stokes));
  }
  if (d >= 4) csys.coordinates.push_back(per_axis("spectral2", 1.415e9, 1.0, 1000.0, 3));
  for (std::size_t axis = 4; axis < d; ++axis) {
    csys.coordinates.push_back(per_axis(fmt::format("linear{}", axis - 1), 0.0,
                                        static_cast<double>(length(axis) / 2), 1.0, axis));
  }
  return csys;
}

}  // namespace qv::images
