// The frame, reference names, site of a position, direction conversions
// through the observer astrometry, epoch and position conversions, and the
// position angle.
#include "measures/measures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "util/ascii.h"
#include "util/format.h"

namespace qv::measures {

namespace {

// These are the spellings normalize_dir_refer accepts after upper-casing, so entries must stay
// upper-case. Being listed does not make a reference convertible: convert_direction computes only
// between J2000 or ICRS and AZEL or AZELGEO, and GALACTIC, for example, passes the name check and
// converts only to itself.
constexpr std::array<std::string_view, 14> kDirectionRefers = {
    "APP",   "AZEL",  "ICRS",    "J2000",    "JMEAN",    "JTRUE",   "B1950",
    "BMEAN", "BTRUE", "AZELGEO", "APPARENT", "GALACTIC", "ECLIPTIC", "SUPERGALACTIC"};

// Accepted names, again wider than what convert_epoch computes: TDB passes normalize_epoch_refer,
// yet UTC to TDB ends as BadReference because TDB is neither in kTimeScales nor in
// kSiderealRefers.
constexpr std::array<std::string_view, 13> kEpochRefers = {"UTC", "TAI", "UT1",  "UT2",  "TDT",  "TCG",  "TDB",
                                                           "TCD", "GMST", "GAST", "LAST", "LMST", "GMST1"};

// The epoch scales converted with their offsets, and the sidereal ones.
constexpr std::array<std::pair<std::string_view, astro::TimeScale>, 4> kTimeScales = {{
    {"UTC", astro::TimeScale::UTC},
    {"TAI", astro::TimeScale::TAI},
    {"UT1", astro::TimeScale::UT1},
    {"UT2", astro::TimeScale::UT2},
}};
// Kept apart so that convert_epoch can tell a known but uncomputed sidereal target from a name it
// does not handle, and answer with a Conversion error that explains itself.
constexpr std::array<std::string_view, 5> kSiderealRefers = {"GMST", "GAST", "LAST", "LMST", "GMST1"};

// The match is exact, so callers upper-case a user's name first.
template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty result means the scale has no offset conversion here, not that the name is unknown.
std::optional<astro::TimeScale> time_scale_of(std::string_view name) {
  for (const auto& [scale_name, scale] : kTimeScales) {
    if (scale_name == name) return scale;
  }
  return std::nullopt;
}

MeasuresError bad_reference(std::string text) { return {MeasuresErrorKind::BadReference, std::move(text)}; }
MeasuresError conversion(std::string text) { return {MeasuresErrorKind::Conversion, std::move(text)}; }
// The text stays empty here; message() sees that astro is set and prints that error's message in
// its place.
MeasuresError conversion(astro::AstroError e) { return {MeasuresErrorKind::Conversion, {}, std::move(e)}; }
MeasuresError missing(std::string text) { return {MeasuresErrorKind::MissingFrame, std::move(text)}; }

// AZEL and AZELGEO share one computation, but converting one to the other is refused, since a
// horizontal target needs a J2000 or ICRS source.
bool is_horizontal(std::string_view refer) { return refer == "AZEL" || refer == "AZELGEO"; }
// ICRS values go through the same astrometry as J2000 ones, without a correction between the two.
bool is_j2000(std::string_view refer) { return refer == "J2000" || refer == "ICRS"; }

}  // namespace

std::string MeasuresError::message() const {
  switch (kind) {
    case MeasuresErrorKind::Quantity:
      return fmt::format("quantity error: {}", text);
    case MeasuresErrorKind::MissingFrame:
      return fmt::format("missing frame information: {}", text);
    case MeasuresErrorKind::BadReference:
      return fmt::format("bad reference type: {}", text);
    case MeasuresErrorKind::Conversion:
      return fmt::format("conversion error: {}", astro ? astro->message() : text);
  }
  // Reached only for a kind outside the enumerators; each listed kind returns above.
  return text;
}

MeasuresError qerr(std::string text) { return {MeasuresErrorKind::Quantity, std::move(text)}; }

Result<std::string, MeasuresError> normalize_dir_refer(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (!is_one_of(upper, kDirectionRefers)) return bad_reference(std::move(upper));
  return upper;
}

Result<std::string, MeasuresError> normalize_epoch_refer(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (!is_one_of(upper, kEpochRefers)) return bad_reference(std::move(upper));
  return upper;
}

Result<std::string, MeasuresError> normalize_position_refer(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (upper != "WGS84" && upper != "ITRF") return bad_reference(std::move(upper));
  return upper;
}

// The comparison is case-sensitive, so the measure must hold a normalised reference: "wgs84" is
// refused.
Result<astro::Site, MeasuresError> site_of(const Measure& position) {
  if (position.refer == "WGS84") return astro::Site{position.m0, position.m1, position.m2};
  if (position.refer == "ITRF") return astro::itrf_to_geodetic(position.m0, position.m1, position.m2);
  return bad_reference(position.refer);
}

Result<Measure, MeasuresError> convert_epoch(const Measure& epoch, std::string_view target) {
  const std::string to = ascii_upper(target);
  // The identity test comes before the look-ups, so references without a conversion, such as TDB
  // to TDB or GMST to GMST, still succeed.
  if (epoch.refer == to) return Measure{epoch.refer, epoch.m0, 0, 0, MeasureKind::Epoch};
  const auto from_scale = time_scale_of(epoch.refer);
  if (from_scale) {
    if (auto to_scale = time_scale_of(to)) {
      auto mjd = astro::convert_time_scale(epoch.m0, *from_scale, *to_scale);
      if (!mjd) return conversion(std::move(mjd).error());
      return Measure{to, *mjd, 0, 0, MeasureKind::Epoch};
    }
  }
  // The source must be a known scale or sidereal name too; UTC to LAST and GMST to LAST both get
  // the long explanation below, while TDB to LAST falls through to BadReference.
  const bool from_sidereal_capable = from_scale || is_one_of(epoch.refer, kSiderealRefers);
  if (from_sidereal_capable && is_one_of(to, kSiderealRefers)) {
    // Not a frame the caller left out: no sidereal time is computed here at
    // all, so a position in the frame (do_frame) changes nothing.
    return conversion(fmt::format("epoch {} to {}: sidereal times (GMST, GAST, LAST, LMST, GMST1) are not "
                                  "computed here, whatever the frame holds (a position set with do_frame does not "
                                  "help); epochs convert between UTC, TAI, UT1 and UT2",
                                  epoch.refer, to));
  }
  return bad_reference(to);
}

Result<Measure, MeasuresError> convert_position(const Measure& position, std::string_view target) {
  std::string to = ascii_upper(target);
  // ITRF to WGS84 is refused here, although site_of does that step internally when a direction
  // conversion needs the observer's site.
  if ((position.refer == "ITRF" && to == "ITRF") || (position.refer == "WGS84" && to == "WGS84")) {
    Measure out = position;
    out.refer = std::move(to);
    return out;
  }
  return bad_reference(std::move(to));
}

// The measure arrives by value, so passing an element of frame() is harmless even though the erase
// moves or destroys the held ones. A replaced kind goes to the end of the order.
void Measures::do_frame(Measure m) {
  std::erase_if(frame_, [&](const Measure& held) { return held.kind == m.kind; });
  frame_.push_back(std::move(m));
}

// The pointer leads into frame_ and is valid until the next do_frame, which may erase or
// reallocate.
const Measure* Measures::first_of(MeasureKind kind) const {
  for (const Measure& m : frame_) {
    if (m.kind == kind) return &m;
  }
  return nullptr;
}

Result<Measure, MeasuresError> Measures::convert_direction(const Measure& m, std::string_view target) const {
  QV_ASSIGN_OR_RETURN(std::string to, normalize_dir_refer(target));
  // Identity is settled before the frame is looked at, so it works with an empty frame.
  if (to == m.refer) return m;
  const bool to_horizontal = is_horizontal(to);
  const bool from_horizontal = is_horizontal(m.refer);
  if (!to_horizontal && !from_horizontal) {
    return conversion(fmt::format("direction {} -> {} is not in the supported subset", m.refer, to));
  }
  // After the check above at least one side is horizontal. These two tests require the other side
  // to be J2000 or ICRS, so AZEL to AZELGEO and B1950 to AZEL both stop here.
  if (to_horizontal && !is_j2000(m.refer)) {
    return conversion(fmt::format("{} -> {}: only J2000/ICRS direction inputs are supported", m.refer, to));
  }
  if (!to_horizontal && !is_j2000(to)) {
    return conversion(fmt::format("AZEL -> {}: only J2000/ICRS direction outputs are supported", to));
  }
  // The messages say AZEL whichever way the conversion goes.
  const Measure* position = first_of(MeasureKind::Position);
  // The position is tested first, so an empty frame reports the missing position and not the
  // missing epoch.
  if (position == nullptr) return missing("position frame required for AZEL");
  const Measure* epoch = first_of(MeasureKind::Epoch);
  if (epoch == nullptr) return missing("epoch frame required for AZEL");
  QV_ASSIGN_OR_RETURN(astro::Site site, site_of(*position));
  // The epoch's value serves as a UTC date whatever its own reference.
  auto converted = to_horizontal ? astro::j2000_to_azel(site, epoch->m0, m.m0, m.m1)
                                 : astro::azel_to_j2000(site, epoch->m0, m.m0, m.m1);
  if (!converted) return conversion(std::move(converted).error());
  return Measure{std::move(to), converted->first, converted->second, 0, MeasureKind::Direction};
}

Result<double, MeasuresError> Measures::posangle(const Measure& m0, const Measure& m1) const {
  if (m0.kind != MeasureKind::Direction || m1.kind != MeasureKind::Direction) {
    return conversion("posangle takes direction measures");
  }
  Measure other = m1;
  // A frame is needed only when the references differ; a failed conversion is returned as the
  // error of the whole call.
  if (m1.refer != m0.refer) {
    QV_ASSIGN_OR_RETURN(other, convert_direction(m1, m0.refer));
  }
  const double dlon = other.m0 - m0.m0;
  // This is the spherical bearing formula with both arguments divided by cos(other.m1). The result
  // runs from -pi to pi, is 0 toward increasing latitude and grows toward increasing longitude.
  // From (0, 0) to (0.1, 0) it is atan2(sin 0.1, 0) = pi/2; from (0, 0) to (0, 0.1) it is atan2(0,
  // tan 0.1) = 0.
  return std::atan2(std::sin(dlon), std::tan(other.m1) * std::cos(m0.m1) - std::sin(m0.m1) * std::cos(dlon));
}

}  // namespace qv::measures
