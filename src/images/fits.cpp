// The FITS reader: header cards, the checks of FitsImageInfo::open, the WCS
// reading (CoordinateSystem::from_fits) and the pixel decoding.
//
// Every byte comes from a read-only map of the file; the header walk reads a
// card only after checking that its whole block lies inside the file, and the
// data region is checked against the file length (without overflow) before
// anything is allocated for it.
#include "images/fits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "images/layout.h"
#include "util/utf8.h"
#include "util/bytes.h"
#include "util/checked.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/quote.h"

namespace qv::images {

namespace fl = fits_layout;

std::string FitsError::message() const {
  switch (kind) {
    case Kind::NotFits: return fmt::format("{}: not a FITS file ({})", path, text);
    case Kind::Io: return fmt::format("{}: {}", path, error.message());
    case Kind::BadCard: return fmt::format("{}: malformed card at byte {}: {}", path, offset, text);
    case Kind::Unsupported: return fmt::format("{}: unsupported FITS feature: {}", path, text);
    case Kind::Data: return fmt::format("{}: {}", path, text);
  }
  return path;  // unreachable: every kind is listed
}

// ---------------------------------------------------------------------------
// Header

void FitsHeader::store(std::string keyword, std::optional<CardValue> value) {
  auto [it, inserted] = index_.try_emplace(keyword, cards_.size());
  if (!inserted) {
    cards_[it->second].reset();
    it->second = cards_.size();
  }
  cards_.push_back(Card{std::move(keyword), std::move(value)});
}

std::optional<CardValue> FitsHeader::get(std::string_view keyword) const {
  std::string upper(keyword);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto it = index_.find(upper);
  if (it == index_.end()) return std::nullopt;
  return cards_[it->second]->value;
}

std::optional<std::string> FitsHeader::string_of(std::string_view keyword) const {
  std::optional<CardValue> card = get(keyword);
  if (!card) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&card->value)) return *text;
  return std::nullopt;
}

std::optional<double> FitsHeader::f64_of(std::string_view keyword) const {
  std::optional<CardValue> card = get(keyword);
  if (!card) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&card->value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&card->value)) return *d;
  return std::nullopt;
}

std::optional<double> FitsHeader::axis_f64(std::string_view prefix, std::uint64_t axis) const {
  return f64_of(fmt::format("{}{}", prefix, axis));
}

std::optional<std::string> FitsHeader::axis_str(std::string_view prefix, std::uint64_t axis) const {
  return string_of(fmt::format("{}{}", prefix, axis));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `pos`; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

// A decimal float: optional sign, digits with an optional point (at least one
// digit), optional exponent with optional sign.  Magnitudes beyond the double
// range become infinity or zero, as a decimal reader rounds them.
std::optional<double> parse_float(std::string_view text) {
  std::size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++pos;
  const std::size_t mantissa_at = pos;
  std::size_t digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skip_digits(text, pos);
  }
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && text[pos] == 'E') {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (skip_digits(text, pos) == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  double value = 0.0;
  const char* first = text.data() + mantissa_at;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here: tell overflow from underflow by
    // the decimal exponent of the first significant digit.
    std::int64_t exponent = 0;
    const std::size_t e_at = text.find('E');
    if (e_at != std::string_view::npos) {
      std::string_view exp_text = text.substr(e_at + 1);
      if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
      if (std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent).ec !=
          std::errc()) {
        exponent = exp_text.starts_with('-') ? std::numeric_limits<std::int64_t>::min() / 2
                                             : std::numeric_limits<std::int64_t>::max() / 2;
      }
    }
    const std::string_view mantissa = text.substr(mantissa_at, e_at - mantissa_at);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_sig = mantissa.find_first_not_of("0.");
    // Position of the first significant digit relative to the point.
    const std::int64_t lead = first_sig < point ? static_cast<std::int64_t>(point - first_sig)
                                                : -static_cast<std::int64_t>(first_sig - point) + 1;
    value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -std::fabs(value) : value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::size_t pos = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  if (skip_digits(text, pos) == 0 || pos != text.size()) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::nullopt;  // beyond 64 bits
  }
  return value;
}

// The string of a value field that begins with a quote: up to the first quote
// not doubled, each doubled quote standing for one; to the end of the field
// when no closing quote comes.  Trailing white space is dropped.
std::string parse_string(std::string_view field) {
  std::string out;
  for (std::size_t pos = 1; pos < field.size(); ++pos) {
    if (field[pos] == '\'') {
      if (pos + 1 < field.size() && field[pos + 1] == '\'') {
        out.push_back('\'');
        ++pos;
        continue;
      }
      break;
    }
    out.push_back(field[pos]);
  }
  out.resize(unicode::trim_end_white_space(out).size());
  return out;
}

std::string lossy_text(const std::uint8_t* bytes, std::uint64_t len) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes),
                                     static_cast<std::size_t>(len)));
}

FitsError error_of(FitsError::Kind kind, const std::string& path, std::string text) {
  FitsError e;
  e.kind = kind;
  e.path = path;
  e.text = std::move(text);
  return e;
}

// Reads the card at `offset` into `header`; true in `end` for the END card.
Result<void, FitsError> read_card(const std::uint8_t* card, std::uint64_t offset,
                                  const std::string& path, FitsHeader& header, bool& end) {
  std::string keyword(unicode::trim_end_white_space(lossy_text(card, fl::kKeywordBytes)));
  if (keyword == "END") {
    end = true;
    return {};
  }
  if (keyword.empty() || keyword == "COMMENT" || keyword == "HISTORY") return {};
  if (card[fl::kIndicatorAt] != '=') {
    header.store(std::move(keyword), std::nullopt);
    return {};
  }
  const std::string field_text = lossy_text(card + fl::kValueAt, fl::kCardBytes - fl::kValueAt);
  const std::string_view field = unicode::trim_white_space(field_text);
  if (field.starts_with('\'')) {
    header.store(std::move(keyword), CardValue{parse_string(field)});
    return {};
  }
  const std::string_view token = unicode::trim_white_space(field.substr(0, field.find('/')));
  if (token.empty()) {
    header.store(std::move(keyword), std::nullopt);
    return {};
  }
  if (token == "T" || token == "F") {
    header.store(std::move(keyword), CardValue{token == "T"});
    return {};
  }
  auto bad = [&](std::string_view what) {
    FitsError e = error_of(FitsError::Kind::BadCard, path,
                           fmt::format("{} {}", what, quote_text(token)));
    e.offset = offset;
    return e;
  };
  if (token.find_first_of(".EeDd") != std::string_view::npos) {
    std::string normal(token);
    for (char& c : normal) {
      if (c == 'D' || c == 'd' || c == 'e') c = 'E';
    }
    std::optional<double> value = parse_float(normal);
    if (!value) return bad("bad float");
    header.store(std::move(keyword), CardValue{*value});
    return {};
  }
  std::optional<std::int64_t> value = parse_int(token);
  if (!value) return bad("bad integer");
  header.store(std::move(keyword), CardValue{*value});
  return {};
}

// The whole header; the data offset (end of the END card's block) in `data_offset`.
Result<FitsHeader, FitsError> read_header(const Buffer& buffer, const std::string& path,
                                          std::uint64_t& data_offset) {
  FitsHeader header;
  for (std::uint64_t block = 0;; block += fl::kBlockBytes) {
    // A block is read only when the file holds all of it.
    if (buffer.size() < block || buffer.size() - block < fl::kBlockBytes) {
      return error_of(FitsError::Kind::NotFits, path, "no END card");
    }
    for (std::uint64_t card = 0; card < fl::kCardsPerBlock; ++card) {
      const std::uint64_t offset = block + card * fl::kCardBytes;
      bool end = false;
      QV_TRY(read_card(buffer.data() + offset, offset, path, header, end));
      if (end) {
        data_offset = block + fl::kBlockBytes;
        return header;
      }
    }
  }
}

std::string region_message(std::uint64_t start, std::optional<std::uint64_t> end,
                           std::uint64_t file_len) {
  return fmt::format("data region {}..{} exceeds file length {}", start,
                     end.value_or(std::numeric_limits<std::uint64_t>::max()), file_len);
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

Result<FitsImageInfo, FitsError> FitsImageInfo::open(std::string path) {
  FitsImageInfo info;
  {
    Result<Buffer, FileIoError> mapped = datafile::map_file(path);
    if (!mapped) {
      FitsError e = error_of(FitsError::Kind::Io, path, "");
      e.error = mapped.error().error;
      return e;
    }
    info.image.buffer = std::move(*mapped);
  }
  const Buffer& buffer = info.image.buffer;
  const std::uint64_t file_len = buffer.size();
  if (file_len < fl::kCardBytes ||
      std::string_view(reinterpret_cast<const char*>(buffer.data()), fl::kSimplePrefix.size()) !=
          fl::kSimplePrefix) {
    return error_of(FitsError::Kind::NotFits, path, "no SIMPLE card");
  }
  if (file_len < fl::kBlockBytes) return error_of(FitsError::Kind::NotFits, path, "no END card");
  QV_ASSIGN_OR_RETURN(info.image.header, read_header(buffer, path, info.data_offset));
  const FitsHeader& header = info.image.header;

  std::optional<CardValue> simple = header.get("SIMPLE");
  const bool* simple_flag = simple ? std::get_if<bool>(&simple->value) : nullptr;
  if (simple_flag == nullptr || !*simple_flag) {
    return error_of(FitsError::Kind::Unsupported, path, "SIMPLE is not T");
  }
  if (std::optional<CardValue> groups = header.get("GROUPS")) {
    if (const bool* flag = std::get_if<bool>(&groups->value); flag != nullptr && *flag) {
      return error_of(FitsError::Kind::Unsupported, path, "random-groups records");
    }
  }
  if (header.string_of("XTENSION")) {
    return error_of(FitsError::Kind::Unsupported, path, "extension HDUs");
  }
  std::optional<double> naxis = header.f64_of("NAXIS");
  if (!naxis || !(*naxis >= 0.0 && *naxis <= static_cast<double>(fl::kMaxNaxis))) {
    return error_of(FitsError::Kind::Unsupported, path, "missing/absurd NAXIS");
  }
  const std::uint64_t n = numeric::saturating_to_u64(*naxis);
  for (std::uint64_t axis = 1; axis <= n; ++axis) {
    std::optional<double> len = header.axis_f64("NAXIS", axis);
    info.dims.push_back(len ? numeric::saturating_to_u64(*len) : 1);
  }
  const std::optional<double> bitpix = header.f64_of("BITPIX");
  info.bitpix = bitpix ? numeric::saturating_to_i32(*bitpix) : -32;
  switch (info.bitpix) {
    case 8: case 16: case 32: case 64: case -32: case -64: break;
    default:
      return error_of(FitsError::Kind::Unsupported, path, fmt::format("BITPIX {}", info.bitpix));
  }
  const std::optional<double> pcount_card = header.f64_of("PCOUNT");
  const std::uint64_t pcount = pcount_card ? numeric::saturating_to_u64(*pcount_card) : 0;
  const std::optional<double> gcount_card = header.f64_of("GCOUNT");
  std::uint64_t gcount = gcount_card ? numeric::saturating_to_u64(*gcount_card) : 1;
  if (gcount == 0) gcount = 1;

  // Every factor comes from the header: an overflowing product is refused
  // like a region past the end of the file, before anything is allocated.
  std::optional<std::uint64_t> values = 1;
  for (std::uint64_t dim : info.dims) {
    if (values) values = checked_mul(*values, dim);
  }
  if (values) values = checked_add(*values, pcount);
  if (values) values = checked_mul(*values, gcount);
  const auto value_bytes = static_cast<std::uint64_t>(info.bitpix < 0 ? -info.bitpix : info.bitpix) / 8;
  std::optional<std::uint64_t> len = values ? checked_mul(*values, value_bytes) : std::nullopt;
  std::optional<std::uint64_t> end = len ? checked_add(info.data_offset, *len) : std::nullopt;
  if (!end || *end > file_len) {
    return error_of(FitsError::Kind::Data, path, region_message(info.data_offset, end, file_len));
  }
  info.data_len = *len;

  const std::optional<double> bscale = header.f64_of("BSCALE");
  const std::optional<double> bzero = header.f64_of("BZERO");
  info.bscale = bscale.value_or(1.0);
  info.bzero = bzero.value_or(0.0);
  info.scaled = info.bscale != 1.0 || info.bzero != 0.0;
  info.shape.assign(info.dims.rbegin(), info.dims.rend());
  info.csys = CoordinateSystem::from_fits(header, n);
  info.image.path = std::move(path);
  return info;
}

Result<std::span<const std::uint8_t>, FitsError> FitsImageInfo::data() const {
  const std::uint64_t file_len = image.buffer.size();
  std::optional<std::uint64_t> end = checked_add(data_offset, data_len);
  if (!end || *end > file_len) {
    return error_of(FitsError::Kind::Data, image.path, region_message(data_offset, end, file_len));
  }
  return image.buffer.bytes().subspan(static_cast<std::size_t>(data_offset),
                                      static_cast<std::size_t>(data_len));
}

// ---------------------------------------------------------------------------
// Pixels

namespace {

// Decodes `count` big-endian values of type S from `bytes` into `out`,
// applying `v * bscale + bzero` when `scale` is set.
template <class S, class D>
void decode_values(const std::uint8_t* bytes, std::uint64_t count, D* out, bool scale,
                   double bscale, double bzero) {
  const auto n = static_cast<std::size_t>(count);
  if (scale) {
    for (std::size_t idx = 0; idx < n; ++idx) {
      out[idx] = static_cast<D>(static_cast<double>(load_be<S>(bytes + idx * sizeof(S))) * bscale + bzero);
    }
  } else {
    for (std::size_t idx = 0; idx < n; ++idx) out[idx] = static_cast<D>(load_be<S>(bytes + idx * sizeof(S)));
  }
}

}  // namespace

DataType FitsImageInfo::element_type() const {
  // Float data honour BSCALE/BZERO as the FITS standard asks; only unscaled
  // single-precision data stay single precision.
  return bitpix == -32 && !scaled ? DataType::Float : DataType::Double;
}

Result<std::uint64_t, FitsError> FitsImageInfo::pixel_count() const {
  for (std::uint64_t len : shape) {
    if (len > std::numeric_limits<std::uint32_t>::max()) {
      return error_of(FitsError::Kind::Data, image.path,
                      fmt::format("axis length {} exceeds 4294967295", len));
    }
  }
  const auto value_bytes = static_cast<std::uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
  const std::uint64_t decoded = data_len / value_bytes;
  // The product fits: open() checked it as part of the region length.
  std::uint64_t expected = 1;
  for (std::uint64_t len : dims) expected *= len;
  // Float data is held to the shape as integer data is: a region enlarged by
  // PCOUNT or GCOUNT is refused rather than handed on with surplus values.
  if (decoded != expected) {
    return error_of(FitsError::Kind::Data, image.path,
                    fmt::format("decoded {} pixels, expected {}", decoded, expected));
  }
  return expected;
}

Result<void, FitsError> FitsImageInfo::decode_into(std::span<std::uint8_t> dest) const {
  QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> bytes, data());
  QV_ASSIGN_OR_RETURN(std::uint64_t count, pixel_count());
  const bool single = element_type() == DataType::Float;
  const std::uint64_t width = single ? sizeof(float) : sizeof(double);
  if (dest.size() / width != count || dest.size() % width != 0) {
    return error_of(FitsError::Kind::Data, image.path,
                    fmt::format("decoded {} pixels, expected {}", count, dest.size() / width));
  }
  const std::uint8_t* in = bytes.data();
  if (single) {
    float* out = reinterpret_cast<float*>(dest.data());
    decode_values<float, float>(in, count, out, false, 1.0, 0.0);
    return {};
  }
  double* out = reinterpret_cast<double*>(dest.data());
  switch (bitpix) {
    case -32: decode_values<float, double>(in, count, out, true, bscale, bzero); break;
    case -64: decode_values<double, double>(in, count, out, scaled, bscale, bzero); break;
    case 8: decode_values<std::uint8_t, double>(in, count, out, true, bscale, bzero); break;
    case 16: decode_values<std::int16_t, double>(in, count, out, true, bscale, bzero); break;
    case 32: decode_values<std::int32_t, double>(in, count, out, true, bscale, bzero); break;
    case 64: decode_values<std::int64_t, double>(in, count, out, true, bscale, bzero); break;
    default:
      return error_of(FitsError::Kind::Data, image.path, fmt::format("BITPIX {}", bitpix));
  }
  return {};
}

// ---------------------------------------------------------------------------
// WCS

namespace {

// More Stokes names than any real axis holds; a longer axis is named only
// this far.
constexpr std::uint64_t kMaxStokesNames = 65536;

bool is_sky(const std::optional<std::string>& ctype) {
  if (!ctype) return false;
  for (std::string_view prefix : {"RA", "DEC", "GLON", "GLAT"}) {
    if (ctype->starts_with(prefix)) return true;
  }
  return false;
}

// The projection of a sky CTYPE: the text after the first "---" up to the
// next "---" or the end; SIN when there is no "---".
std::string projection_of(const std::optional<std::string>& ctype) {
  if (!ctype) return "SIN";
  const std::size_t first = ctype->find("---");
  if (first == std::string::npos) return "SIN";
  const std::size_t start = first + 3;
  const std::size_t next = ctype->find("---", start);
  return ctype->substr(start, next == std::string::npos ? std::string::npos : next - start);
}

}  // namespace

CoordinateSystem CoordinateSystem::from_fits(const FitsHeader& header, std::uint64_t naxis) {
  constexpr double kDegree = std::numbers::pi / 180.0;
  CoordinateSystem csys;
  csys.naxes = naxis;
  std::vector<std::uint64_t> sky;
  for (std::uint64_t axis = 1; axis <= naxis; ++axis) {
    if (is_sky(header.axis_str("CTYPE", axis))) sky.push_back(axis);
  }
  if (sky.size() == 2) {
    const std::uint64_t lon = sky[0];
    const std::uint64_t lat = sky[1];
    Coordinate::Direction dir;
    dir.name = "direction0";
    dir.system = "ICRS";
    dir.projection = projection_of(header.axis_str("CTYPE", lon));
    const std::uint64_t axes[2] = {lon, lat};
    for (std::size_t idx = 0; idx < 2; ++idx) {
      dir.crval[idx] = header.axis_f64("CRVAL", axes[idx]).value_or(0.0) * kDegree;
      dir.crpix[idx] = header.axis_f64("CRPIX", axes[idx]).value_or(1.0) - 1.0;
      dir.cdelt[idx] = header.axis_f64("CDELT", axes[idx]).value_or(1.0) * kDegree;
      dir.axes[idx] = axes[idx] - 1;
    }
    for (std::size_t row = 0; row < 2; ++row) {
      for (std::size_t col = 0; col < 2; ++col) {
        dir.pc[row * 2 + col] = header.f64_of(fmt::format("PC{}_{}", axes[row], axes[col]))
                                    .value_or(row == col ? 1.0 : 0.0);
      }
    }
    csys.coordinates.push_back(Coordinate{std::move(dir)});
  }
  std::uint64_t linear_count = 0;
  for (std::uint64_t axis = 1; axis <= naxis; ++axis) {
    const std::optional<std::string> ctype_card = header.axis_str("CTYPE", axis);
    if (is_sky(ctype_card)) continue;
    const std::string ctype = ctype_card.value_or("");
    Coordinate::PerAxis per;
    const std::optional<double> crval = header.axis_f64("CRVAL", axis);
    if (ctype.find("STOKES") != std::string::npos) {
      per.name = "stokes1";
      const std::optional<double> len = header.axis_f64("NAXIS", axis);
      // The axis length comes from the header and need not be backed by data
      // (another axis may be 0): bound the list it sizes.
      const std::uint64_t count = std::clamp<std::uint64_t>(
          len ? numeric::saturating_to_u64(*len) : 1, 1, kMaxStokesNames);
      per.stokes = coordsys::stokes_letters(crval ? numeric::saturating_to_i64(std::round(*crval)) : 1,
                                            count);
    } else if (ctype.find("FREQ") != std::string::npos || ctype.find("VRAD") != std::string::npos ||
               ctype.find("VELO") != std::string::npos || ctype.find("WAVE") != std::string::npos ||
               ctype.find("AWAV") != std::string::npos) {
      per.name = "spectral2";
    } else {
      per.name = fmt::format("linear{}", ++linear_count);
    }
    per.crval = {crval.value_or(0.0)};
    per.crpix = {header.axis_f64("CRPIX", axis).value_or(1.0) - 1.0};
    per.cdelt = {header.axis_f64("CDELT", axis).value_or(1.0)};
    per.pc = {1.0};
    per.axes = {axis - 1};
    csys.coordinates.push_back(Coordinate{std::move(per)});
  }
  return csys;
}

}  // namespace qv::images
