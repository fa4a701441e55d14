// Coordinate systems read from coords records and FITS headers, the
// conversions' failures, and in-memory images: the cases Python cannot build
// or see yet.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "images/coordsys.h"
#include "images/fits.h"
#include "images/image.h"
#include "temp_dir.h"
#include "types/value.h"

namespace {

using qv::ArrayValue;
using qv::RecordValue;
using qv::TableRecord;
using qv::images::Coordinate;
using qv::images::CoordinateSystem;
using qv::images::FitsHeader;

// Checks how coordinate systems are read from records and FITS headers, how they convert between
// pixel and world values, and how images hand out their pixels. Small builders make the nested
// records, header cards and files; each test passes them to from_record, from_fits or an Image and
// looks at the fields or the exact error text. Reading a record can fail with an error, whereas
// from_fits returns a system directly and notes what it can't convert in its unsupported text.
// Some faults in a record come out later, when a conversion is asked for.
RecordValue doubles(std::vector<double> v) {
  // The length is read before v is moved from, and becomes the single axis of the array.
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, std::move(v)};
}

RecordValue texts(std::vector<std::string> v) {
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, std::move(v)};
}

TableRecord record(std::vector<std::pair<std::string, RecordValue>> fields) {
  TableRecord rec;
  // A field the record turns down fails the test here, so that a test can't pass on a record that
  // lacks it.
  for (auto& [name, value] : fields) EXPECT_TRUE(rec.set(name, std::move(value)));
  return rec;
}

TableRecord direction(std::vector<std::pair<std::string, RecordValue>> extra = {}) {
  // These two fields of two values each are enough for a direction to be accepted; the tests add
  // others through extra to see them read or defaulted.
  std::vector<std::pair<std::string, RecordValue>> fields = {
      {"crval", doubles({0.0, 0.0})}, {"cdelt", doubles({-1.0, 1.0})}};
  for (auto& field : extra) fields.push_back(std::move(field));
  return record(std::move(fields));
}

// One value per list makes this a one-axis coordinate, which also serves as a stokes or linear
// record in the tests.
TableRecord spectral() { return record({{"crval", doubles({1.4e9})}, {"cdelt", doubles({1e3})}}); }

std::vector<std::string> names_of(const CoordinateSystem& csys) {
  std::vector<std::string> names;
  for (const Coordinate& c : csys.coordinates) names.push_back(c.name());
  return names;
}

std::string error_of(const TableRecord& coords, std::uint64_t naxes = 2) {
  auto csys = CoordinateSystem::from_record(coords, naxes);
  // Success gives "ok", so that accepted and rejected records can be compared in the same way.
  return csys ? std::string("ok") : csys.error().message();
}

TEST(CoordsRecord, CoordinatesAreOrderedByNumber) {
  // The part of a key after the kind is read as an unsigned number: "+0" gives 0 and "01" gives 1.
  // A key with no digits, other characters, a minus sign or a number past 64 bits is passed over
  // without an error, and so is linear3, whose value is not a record.
  TableRecord coords = record({{"spectral2", spectral()},
                               {"direction+0", direction()},
                               {"stokes01", spectral()},
                               {"direction", direction()},
                               {"directionX", direction()},
                               {"direction-1", direction()},
                               {"direction+", direction()},
                               {"linear99999999999999999999", spectral()},
                               {"linear3", 5.0}});
  auto csys = CoordinateSystem::from_record(coords, 4);
  ASSERT_TRUE(csys) << csys.error().message();
  EXPECT_EQ(names_of(*csys), (std::vector<std::string>{"direction0", "stokes1", "spectral2"}));
  EXPECT_EQ(csys->naxes, 4u);
  ASSERT_TRUE(csys->record);
  // The source record is kept whole, including the fields that were passed over.
  EXPECT_EQ(*csys->record, coords);
}

TEST(CoordsRecord, ProjectionMustBeSin) {
  // The projection is compared exactly, so lower case or a leading space is refused and quoted
  // back unchanged.
  auto with = [](std::string projection) {
    return record({{"direction0", direction({{"projection", std::move(projection)}})}});
  };
  EXPECT_EQ(error_of(with("TAN")), "unsupported direction projection \"TAN\" (SIN is implemented)");
  EXPECT_EQ(error_of(with("sin")), "unsupported direction projection \"sin\" (SIN is implemented)");
  EXPECT_EQ(error_of(with(" SIN")), "unsupported direction projection \" SIN\" (SIN is implemented)");
  // Trailing NUL bytes are dropped before the comparison. The explicit length 5 is needed because
  // a plain literal would end at the first NUL.
  EXPECT_EQ(error_of(with(std::string("SIN\0\0", 5))), "ok");
}

TEST(CoordsRecord, DirectionFieldsAndDefaults) {
  TableRecord coords = record(
      {{"direction0", direction({{"crpix", doubles({7.0})},
                                 {"pc", doubles({0.0, 1.0, -1.0, 0.0})},
                                 {"units", texts({"deg"})},
                                 {"system", std::string("J2000\0", 6)}})},
       {"pixelmap0", ArrayValue{{2}, std::vector<std::int32_t>{3, 2}}}});
  auto csys = CoordinateSystem::from_record(coords, 4);
  ASSERT_TRUE(csys) << csys.error().message();
  const auto& dir = std::get<Coordinate::Direction>(csys->coordinates[0].value);
  EXPECT_EQ(dir.crpix[0], 7.0);
  // Only one crpix and one unit were given; the missing second entries fall back to 0 and "rad"
  // rather than failing.
  EXPECT_EQ(dir.crpix[1], 0.0);
  EXPECT_EQ(std::vector<double>(dir.pc, dir.pc + 4), (std::vector<double>{0.0, 1.0, -1.0, 0.0}));
  EXPECT_EQ(dir.units[0], "deg");
  EXPECT_EQ(dir.units[1], "rad");
  EXPECT_EQ(dir.system, "J2000");
  EXPECT_EQ(dir.projection, "SIN");
  // The pixelmap gives the image axis of each coordinate axis, longitude first, and 32-bit
  // integers are accepted for it.
  EXPECT_EQ(dir.axes[0], 3u);
  EXPECT_EQ(dir.axes[1], 2u);

  // A pc of nine values is not a 2x2 matrix, so it is set aside as a whole and the identity used.
  auto nine = CoordinateSystem::from_record(
      record({{"direction0", direction({{"pc", doubles(std::vector<double>(9, 2.0))}})}}), 2);
  ASSERT_TRUE(nine);
  const auto& identity = std::get<Coordinate::Direction>(nine->coordinates[0].value);
  EXPECT_EQ(std::vector<double>(identity.pc, identity.pc + 4), (std::vector<double>{1, 0, 0, 1}));
}

TEST(CoordsRecord, FieldErrors) {
  // 16-bit integers don't count as numeric here while 32-bit ones do, as the first two checks
  // show.
  const RecordValue shorts = ArrayValue{{2}, std::vector<std::int16_t>{0, 0}};
  const RecordValue ints = ArrayValue{{2}, std::vector<std::int32_t>{1, 2}};
  EXPECT_EQ(error_of(record({{"direction0", record({{"crval", shorts}, {"cdelt", doubles({1, 1})}})}})),
            "coordinate record field direction0.crval: expected a numeric array");
  EXPECT_EQ(error_of(record({{"direction0", record({{"crval", ints}, {"cdelt", doubles({1, 1})}})}})),
            "ok");
  EXPECT_EQ(error_of(record({{"direction0", record({{"crval", ints}, {"cdelt", std::string("x")}})}})),
            "coordinate record field direction0.cdelt: expected a numeric array");
  // A scalar passes as a numeric array of one value, so the complaint is about the count and names
  // both fields.
  EXPECT_EQ(error_of(record({{"direction7", record({{"crval", 1.0}, {"cdelt", doubles({1, 1})}})}})),
            "coordinate record field direction7.crval/cdelt: expected two values (long, lat)");
  // The field that is missing is cdelt, but the message names crval, since a per-axis coordinate
  // needs either the pair or a wcs sub-record.
  EXPECT_EQ(error_of(record({{"spectral1", record({{"crval", doubles({1.4e9})}})}})),
            "coordinate record field spectral1.crval: expected a numeric array or a wcs sub-record");
}

TEST(CoordsRecord, PerAxisListsFollowCrval) {
  // The spectral record below has a crval but no cdelt, so its values come from this sub-record,
  // with scalars read as lists of one.
  TableRecord wcs = record({{"crval", 5.0}, {"crpix", 2.0}, {"cdelt", 0.5}});
  TableRecord coords = record(
      {{"linear0", record({{"crval", doubles({1, 2})}, {"cdelt", doubles({1, 2, 3})},
                           {"pc", doubles({1, 0, 0, 1})}})},
       {"pixelmap0", doubles({4.9, -2.0})},
       {"spectral1", record({{"crval", doubles({1.0})}, {"wcs", wcs},
                             {"stokes", texts({"I"})}})},
       {"pixelmap1", doubles({0, 1})}});
  auto csys = CoordinateSystem::from_record(coords, 5);
  ASSERT_TRUE(csys) << csys.error().message();
  const auto& linear = std::get<Coordinate::PerAxis>(csys->coordinates[0].value);
  // The two crval values set the axis count. An absent crpix becomes zeros, and the cdelt of three
  // and pc of four values don't match the count, so both become ones.
  EXPECT_EQ(linear.crpix, (std::vector<double>{0, 0}));
  EXPECT_EQ(linear.cdelt, (std::vector<double>{1, 1}));
  EXPECT_EQ(linear.pc, (std::vector<double>{1, 1}));
  // Map entries are cut to whole numbers and negative ones become 0: 4.9 gives 4 and -2.0 gives 0.
  EXPECT_EQ(linear.axes, (std::vector<std::uint64_t>{4, 0}));
  const auto& spec = std::get<Coordinate::PerAxis>(csys->coordinates[1].value);
  EXPECT_EQ(spec.crval, (std::vector<double>{5.0}));
  EXPECT_EQ(spec.crpix, (std::vector<double>{2.0}));
  EXPECT_EQ(spec.cdelt, (std::vector<double>{0.5}));
  EXPECT_EQ(spec.pc, (std::vector<double>{1.0}));
  EXPECT_EQ(spec.axes, (std::vector<std::uint64_t>{0}));  // a 2-value map for 1 axis is not used
  // The stokes list is still taken from the outer record when the axis values come from wcs.
  EXPECT_EQ(spec.stokes, (std::vector<std::string>{"I"}));
}

TEST(CoordsRecord, StokesNamesAndCodes) {
  using qv::images::coordsys::stokes_code;
  using qv::images::coordsys::stokes_name;
  // Codes with no name of their own become "S" followed by the number. The smallest 64-bit value
  // is included because it has no positive counterpart, so code that negated it would overflow.
  const std::vector<std::pair<std::int64_t, std::string>> table = {
      {1, "I"},   {2, "Q"},   {3, "U"},   {4, "V"},   {-1, "RR"}, {-2, "LL"}, {-3, "RL"},
      {-4, "LR"}, {-5, "XX"}, {-6, "YY"}, {-7, "XY"}, {-8, "YX"}, {0, "S0"},  {5, "S5"},
      {-9, "S-9"}, {std::numeric_limits<std::int64_t>::min(), "S-9223372036854775808"}};
  for (const auto& [code, name] : table) {
    EXPECT_EQ(stokes_name(code), name);
    EXPECT_EQ(stokes_code(name), code) << name;
  }
  // Going from name to code and back need not return the same name: "S-5" gives -5, whose name is
  // "XX".
  EXPECT_EQ(stokes_code("S-5"), -5);  // a number after S stands for itself
  EXPECT_EQ(stokes_code(std::string("XX\0\0", 4)), -5);
  // Names are case-sensitive, the number after S takes no plus sign or trailing text, and one too
  // large for 64 bits gives no code instead of a wrapped one.
  for (const char* other : {"", "S", "S+1", "S1x", "i", "Foo", "S99999999999999999999"}) {
    EXPECT_EQ(stokes_code(other), std::nullopt) << other;
  }
}

TEST(Conversion, AngleUnits) {
  using qv::images::coordsys::angle_to_radians;
  // Blanks around a unit are ignored but its case is not, so "DEG" is unknown and the value passes
  // through as radians. The expected values are written as products and quotients because they are
  // compared exactly, without a tolerance.
  EXPECT_EQ(angle_to_radians(" deg ", 180.0), 180.0 * 0.017453292519943295);
  EXPECT_EQ(angle_to_radians("DEG", 2.0), 2.0);
  EXPECT_EQ(angle_to_radians("'", 60.0), 60.0 * 0.017453292519943295 / 60.0);
  EXPECT_EQ(angle_to_radians("\"", 1.0), 0.017453292519943295 / 3600.0);
  EXPECT_EQ(angle_to_radians("", 1.5), 1.5);
}

TEST(Conversion, SingularPcFailsOnlyToPixel) {
  // The determinant is 1 * 4 - 2 * 2 = 0. Going to world only multiplies by the matrix, but going
  // back to pixels needs its inverse, so the record is accepted and just that direction fails.
  auto csys = CoordinateSystem::from_record(
      record({{"direction0", direction({{"crpix", doubles({50, 50})},
                                        {"units", texts({"'", "'"})},
                                        {"pc", doubles({1, 2, 2, 4})}})}}),
      2);
  ASSERT_TRUE(csys);
  const double pixel[2] = {49.0, 50.0};
  auto world = csys->to_world(pixel);
  ASSERT_TRUE(world);
  auto back = csys->to_pixel(*world);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(),
            "coordinate record field direction.pc: expected an invertible 2x2 matrix");
}

TEST(Conversion, ArcminuteDirectionAndSpectralAxis) {
  auto csys = CoordinateSystem::from_record(
      record({{"direction0", direction({{"crpix", doubles({50, 50})}, {"units", texts({"'", "'"})}})},
              {"spectral1", record({{"crval", doubles({1.415e9})}, {"crpix", doubles({1})},
                                    {"cdelt", doubles({1000})}})},
              {"pixelmap1", doubles({2})}}),
      4);
  ASSERT_TRUE(csys);
  const double pixel[4] = {49.0, 50.0, 3.0, 7.0};
  auto world = csys->to_world(pixel);
  ASSERT_TRUE(world);
  // Pixel 49 is one step from reference 50, and -1 * -1' gives an offset of one arcminute, about
  // 2.90888209e-4 radians. The expected value is slightly larger because the SIN projection takes
  // the arcsine of the offset.
  EXPECT_EQ((*world)[0], 2.9088821276801875e-4);
  EXPECT_EQ((*world)[1], 0.0);
  // The pixelmap puts the spectral axis on image axis 2: 1.415e9 + (3 - 1) * 1000 = 1.415002e9.
  EXPECT_EQ((*world)[2], 1.415002e9);
  EXPECT_EQ((*world)[3], 0.0);  // no coordinate names axis 3
  const double freq[4] = {0.0, 0.0, 1.415e9, 0.0};
  auto back = csys->to_pixel(freq);
  ASSERT_TRUE(back);
  // The reference frequency maps back to the reference pixel, 1.
  EXPECT_EQ((*back)[2], 1.0);
}

TEST(Conversion, AxesBeyondTheSystemNeverWrap) {
  struct Case {
    std::vector<double> pixelmap;
    std::string message;
  };
  // The length reported is the highest mapped axis plus one, so axis 5 needs 6. For 1e30 the axis
  // is capped at the largest 64-bit value and adding one must stay there; wrapping to 0 would let
  // the bad axis through. A negative entry becomes axis 0, which is valid.
  const Case cases[] = {
      {{5, 1}, "pixel/world vector length 6, image has 4 axes"},
      {{1e30, 1}, "pixel/world vector length 18446744073709551615, image has 4 axes"},
      {{-3, 1}, "ok"},
  };
  for (const Case& c : cases) {
    auto csys = CoordinateSystem::from_record(
        record({{"direction0", direction()}, {"pixelmap0", doubles(c.pixelmap)}}), 4);
    // The system itself is built even with an axis out of range; it is the conversions that
    // refuse.
    ASSERT_TRUE(csys);
    const double v[4] = {0, 0, 0, 0};
    auto world = csys->to_world(v);
    EXPECT_EQ(world ? std::string("ok") : world.error().message(), c.message);
    auto pixel = csys->to_pixel(v);
    EXPECT_EQ(pixel ? std::string("ok") : pixel.error().message(), c.message);
  }
  auto csys = CoordinateSystem::from_record(record({{"linear0", spectral()}}), 4);
  ASSERT_TRUE(csys);
  // The vector must match the image's four axes, even though the one coordinate needs just axis 0.
  const double three[3] = {0, 0, 0};
  EXPECT_EQ(csys->to_world(three).error().message(), "pixel/world vector length 3, image has 4 axes");
}

// ---------------------------------------------------------------------------
// FITS headers

FitsHeader header(std::vector<std::pair<std::string, qv::images::CardValue>> cards) {
  FitsHeader h;
  for (auto& [key, value] : cards) h.store(key, value);
  return h;
}

// These helpers fix the type held by a card, which matters because an integer, a double and a
// string are looked up differently.
qv::images::CardValue str(const char* s) { return {std::string(s)}; }
qv::images::CardValue num(double v) { return {v}; }
qv::images::CardValue integer(std::int64_t v) { return {v}; }

TEST(FitsWcs, CubeCoordinatesFollowAxisOrder) {
  FitsHeader h = header({{"CTYPE1", str("RA---TAN")}, {"CTYPE2", str("DEC--TAN")},
                         {"CTYPE3", str("FREQ")}, {"CTYPE4", str("STOKES")},
                         {"NAXIS4", integer(4)}, {"CRVAL4", num(1.0)}, {"CRPIX2", num(3.0)},
                         {"PC1_2", num(0.5)}, {"CTYPE5", str("OTHER")}});
  // Six axes are asked for while only five have a CTYPE, so the last becomes a plain linear axis.
  CoordinateSystem csys = CoordinateSystem::from_fits(h, 6);
  // The list follows the image axes, not the number in the name, so spectral2 comes before
  // stokes1. A system read from a record is ordered by number instead.
  EXPECT_EQ(names_of(csys),
            (std::vector<std::string>{"direction0", "spectral2", "stokes1", "linear1", "linear2"}));
  EXPECT_FALSE(csys.record);
  EXPECT_EQ(csys.naxes, 6u);
  const auto& dir = std::get<Coordinate::Direction>(csys.coordinates[0].value);
  // A TAN projection is kept here, though the same name in a coords record is an error.
  EXPECT_EQ(dir.projection, "TAN");
  EXPECT_EQ(dir.system, "ICRS");
  // FITS counts pixels from 1 and the coordinates from 0, so CRPIX2 = 3 is stored as 2.
  EXPECT_EQ(dir.crpix[1], 2.0);
  // With no CDELT1 or CUNIT1 card the step is one degree, stored in radians.
  EXPECT_EQ(dir.cdelt[0], M_PI / 180.0);
  // PC1_2 lands in the second slot, which shows the matrix is stored row by row; the other entries
  // keep their identity values.
  EXPECT_EQ(std::vector<double>(dir.pc, dir.pc + 4), (std::vector<double>{1, 0.5, 0, 1}));
  const auto& stokes = std::get<Coordinate::PerAxis>(csys.coordinates[2].value);
  // No CRPIX4: the reference pixel is 0, so the planes hold codes 2 to 5.
  EXPECT_EQ(stokes.stokes, (std::vector<std::string>{"Q", "U", "V", "S5"}));
  EXPECT_EQ(stokes.axes, (std::vector<std::uint64_t>{3}));
  const auto& sixth = std::get<Coordinate::PerAxis>(csys.coordinates[4].value);
  EXPECT_EQ(sixth.axes, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(sixth.cdelt, (std::vector<double>{1.0}));
  EXPECT_EQ(sixth.crpix, (std::vector<double>{-1.0}));  // CRPIX defaults to 0, 1-based
}

TEST(FitsWcs, SkyAxesAndStokesCodes) {
  // The longitude is the RA axis whatever the axis order.
  CoordinateSystem dec_first = CoordinateSystem::from_fits(
      header({{"CTYPE1", str("DEC--SIN")}, {"CTYPE2", str("RA---SIN")}}), 2);
  const auto& dir = std::get<Coordinate::Direction>(dec_first.coordinates.at(0).value);
  // Slot 0 is the longitude, found on the second image axis, so the pair is stored as 1 then 0.
  EXPECT_EQ(dir.axes[0], 1u);
  EXPECT_EQ(dir.axes[1], 0u);
  EXPECT_EQ(dir.projection, "SIN");
  EXPECT_TRUE(dec_first.unsupported.empty());

  // Axes of two frames are no direction, and the system refuses to convert.
  CoordinateSystem mixed = CoordinateSystem::from_fits(
      header({{"CTYPE1", str("DEC--SIN")}, {"CTYPE2", str("GLON-CAR")}}), 2);
  // No error is returned for such a header; callers learn of it from the unsupported text, which
  // here lists the longitude axis first although it is the second image axis.
  EXPECT_TRUE(mixed.coordinates.empty());
  EXPECT_EQ(mixed.unsupported,
            "celestial axes that do not form one pair (CTYPE2 'GLON-CAR', CTYPE1 'DEC--SIN')");

  // A right ascension without a declination forms no pair and is left out, but the Stokes axis
  // beside it is still described.
  CoordinateSystem lone = CoordinateSystem::from_fits(
      header({{"CTYPE1", str("RA---SIN")}, {"CTYPE2", str("STOKES")}, {"CRVAL2", num(-0.5)},
              {"NAXIS2", integer(2)}}), 2);
  EXPECT_EQ(names_of(lone), (std::vector<std::string>{"stokes1"}));
  EXPECT_FALSE(lone.unsupported.empty());
  // The planes' world values 0.5 and 1.5 round away from zero.
  EXPECT_EQ(std::get<Coordinate::PerAxis>(lone.coordinates[0].value).stokes,
            (std::vector<std::string>{"I", "Q"}));
}

TEST(FitsHeaderLookup, UpperCasesTheRequestOnly) {
  // Keys are stored as written, so the lower-case "naxis" can't be reached: each request is turned
  // into "NAXIS" first. The second BUNIT replaces the first, type included, which is why the
  // string lookup finds nothing and the number lookup returns the integer 3 as 3.0.
  FitsHeader h = header({{"naxis", integer(2)}, {"BUNIT", str("K")}, {"BUNIT", integer(3)}});
  EXPECT_FALSE(h.f64_of("NAXIS"));
  EXPECT_FALSE(h.f64_of("naxis"));
  EXPECT_EQ(h.f64_of("bunit"), 3.0);
  EXPECT_FALSE(h.string_of("BUNIT"));
}

// ---------------------------------------------------------------------------
// In-memory images

qv::images::Image memory(std::string unit, TableRecord imageinfo) {
  qv::images::Image::Memory m;
  // The shape is given twice, once with the pixels and once for the image, and the two have to
  // agree.
  m.data = ArrayValue{{2}, std::vector<float>{1.0F, 2.0F}};
  m.shape = {2};
  m.meta.unit = std::move(unit);
  m.meta.imageinfo = std::move(imageinfo);
  return qv::images::Image(std::move(m));
}

TEST(MemoryImage, DefaultsAndUnitAsStored) {
  qv::images::Image empty = memory("", TableRecord());
  // An empty imageinfo is replaced by the default record, while the one below that has a field is
  // returned unchanged, with no defaults merged in.
  EXPECT_EQ(empty.imageinfo(), qv::images::ImageMeta::default_info());
  EXPECT_EQ(empty.unit(), "");
  EXPECT_EQ(empty.path(), "");
  auto data = empty.getdata();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, (qv::ArrayData{std::vector<float>{1.0F, 2.0F}}));

  TableRecord info = record({{"objectname", std::string("x")}});
  EXPECT_EQ(memory("'Jy'", info).imageinfo(), info);
  EXPECT_EQ(qv::images::ImageMeta::from_image(memory("'Jy'", info)).unit, "'Jy'");
  // Quotes around a unit are part of it and survive a copy of the metadata; a lone quote is the
  // edge case for code that would strip a pair.
  EXPECT_EQ(memory("'", info).unit(), "'");
  EXPECT_EQ(qv::images::ImageMeta::from_image(memory("'", info)).unit, "'");
}

// ---------------------------------------------------------------------------
// Image::getdata of FITS files (Python reads them through getdata_into)

std::string fits_file(const std::filesystem::path& path, std::vector<std::string> cards,
                      std::string data) {
  std::string bytes;
  cards.push_back("END");
  // Cards are padded to the 80 columns FITS prescribes, so none passed in may be longer.
  for (const std::string& c : cards) bytes += c + std::string(80 - c.size(), ' ');
  // One header block is 2880 bytes, or 36 cards, so callers can pass at most 35 besides END. The
  // pixel data begins right after it.
  bytes.resize(2880, ' ');
  bytes += data;
  // The stream is a temporary, closed at the end of this statement, so the bytes are on file
  // before the path is returned and opened.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(FitsImage, GetdataAllocatesTheDecodedRaster) {
  qv::testing::TempDir dir;
  const std::string path = fits_file(
      dir.path() / "a.fits",
      {"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 3", "NAXIS2  = 1", "BZERO   = 0.5"},
      std::string("\x00\x01\xff\xff\x80\x00", 6));
  auto image = qv::images::Image::open(path);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->direct_element_type(), qv::DataType::Double);
  auto data = image->getdata();
  ASSERT_TRUE(data) << data.error().message();
  // NAXIS1 varies fastest and becomes the last axis, so 3 by 1 in the header reads as {1, 3}.
  EXPECT_EQ(data->shape, (std::vector<std::uint32_t>{1, 3}));
  // The big-endian 16-bit values are 1, -1 and -32768; adding BZERO 0.5 makes them fractional,
  // hence the Double element type.
  EXPECT_EQ(data->data, (qv::ArrayData{std::vector<double>{1.5, -0.5, -32767.5}}));

  const std::string surplus = fits_file(
      dir.path() / "b.fits",
      {"SIMPLE  = T", "BITPIX  = -32", "NAXIS   = 1", "NAXIS1  = 2", "GCOUNT  = 2"},
      std::string(16, '\0'));
  auto refused = qv::images::Image::open(surplus);
  ASSERT_TRUE(refused);
  auto none = refused->getdata();
  ASSERT_FALSE(none);
  // GCOUNT = 2 doubles the 2 pixels of NAXIS1 to 4, which fills the 16 data bytes. Opening accepts
  // the header, and the mismatch with the image shape is reported when the pixels are decoded.
  EXPECT_EQ(none.error().message(), surplus + ": decoded 4 pixels, expected 2");
}

}  // namespace
