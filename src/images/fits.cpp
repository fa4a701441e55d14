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
#include <cstdlib>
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
    case Kind::Io:
      // A FITS file is mapped whole: one larger than the address space left
      // says so and names its size, rather than the system's bare text.
      if (error == std::errc::not_enough_memory) {
        return fmt::format("{}: {}", path, asked != 0 ? datafile::memory_refusal(path, asked)
                                                      : "not enough memory or address space left; " + datafile::memory_limits());
      }
      return fmt::format("{}: {}", path, error.message());
    case Kind::BadCard: return fmt::format("{}: malformed card at byte {}: {}", path, offset, text);
    case Kind::Unsupported: return fmt::format("{}: unsupported FITS feature: {}", path, text);
    case Kind::Data: return fmt::format("{}: {}", path, text);
  }
  return path;  // unreachable: every kind is listed
}

// ---------------------------------------------------------------------------
// Header

void FitsHeader::store(std::string keyword, std::optional<CardValue> value) {
  std::erase_if(bad_, [&](const auto& entry) { return entry.first == keyword; });
  auto [it, inserted] = index_.try_emplace(keyword, cards_.size());
  if (!inserted) {
    cards_[it->second].reset();
    it->second = cards_.size();
  }
  cards_.push_back(Card{std::move(keyword), std::move(value)});
}

void FitsHeader::store_bad(std::string keyword, FitsError error) {
  store(keyword, std::nullopt);
  bad_.emplace_back(std::move(keyword), std::move(error));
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
  // Trailing blanks, and NULs a careless writer padded with, are not text.
  while (!out.empty() && out.back() == '\0') out.pop_back();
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
    if (!value) {
      header.store_bad(std::move(keyword), bad("bad float"));
      return {};
    }
    header.store(std::move(keyword), CardValue{*value});
    return {};
  }
  std::optional<std::int64_t> value = parse_int(token);
  if (!value) {
    header.store_bad(std::move(keyword), bad("bad integer"));
    return {};
  }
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

// Whether the reader reads `keyword`: the structure and scaling cards, the
// unit and beam, and the WCS cards of any axis (CTYPE3, PC1_2, PV2_1, ...).
// Another card may be malformed without failing the file.
bool used_keyword(std::string_view keyword) {
  for (std::string_view plain : {"SIMPLE", "BITPIX", "NAXIS", "GROUPS", "PCOUNT", "GCOUNT", "BSCALE",
                                 "BZERO", "BLANK", "BUNIT", "BMAJ", "BMIN", "BPA", "XTENSION", "LONPOLE",
                                 "LATPOLE", "RADESYS", "RADECSYS", "EQUINOX", "EPOCH", "RESTFRQ",
                                 "RESTFREQ"}) {
    if (keyword == plain) return true;
  }
  auto digits_at = [&](std::size_t pos) {
    std::size_t end = pos;
    while (end < keyword.size() && is_digit(keyword[end])) ++end;
    return end - pos;
  };
  for (std::string_view prefix : {"NAXIS", "CTYPE", "CRVAL", "CDELT", "CRPIX", "CUNIT", "CROTA"}) {
    if (keyword.starts_with(prefix) && keyword.size() > prefix.size() &&
        digits_at(prefix.size()) == keyword.size() - prefix.size()) {
      return true;
    }
  }
  for (std::string_view prefix : {"PC", "CD", "PV"}) {
    if (!keyword.starts_with(prefix)) continue;
    const std::size_t first = digits_at(prefix.size());
    const std::size_t under = prefix.size() + first;
    if (first > 0 && under < keyword.size() && keyword[under] == '_' &&
        digits_at(under + 1) == keyword.size() - under - 1 && under + 1 < keyword.size()) {
      return true;
    }
  }
  return false;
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
      e.asked = mapped.error().asked_bytes;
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
  if (std::optional<FitsError> bad = header.first_bad(used_keyword)) return *bad;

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
  if (n == 0) {
    // A primary HDU without data; the image, if any, is in an extension,
    // which this reader does not read.
    return error_of(FitsError::Kind::Data, path,
                    "the primary HDU holds no image (NAXIS = 0); image extensions are not read");
  }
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
  // BLANK marks undefined pixels of integer data only.
  if (info.bitpix > 0) {
    if (std::optional<CardValue> blank = header.get("BLANK")) {
      if (const auto* value = std::get_if<std::int64_t>(&blank->value)) info.blank = *value;
    }
  }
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

// Integer pixels as v * bscale + bzero; a stored value equal to `blank` is
// an undefined pixel and becomes NaN.
template <class S>
void decode_integers(const std::uint8_t* bytes, std::uint64_t count, double* out, double bscale,
                     double bzero, std::optional<std::int64_t> blank) {
  decode_values<S, double>(bytes, count, out, true, bscale, bzero);
  if (!blank) return;
  for (std::size_t idx = 0; idx < static_cast<std::size_t>(count); ++idx) {
    if (static_cast<std::int64_t>(load_be<S>(bytes + idx * sizeof(S))) == *blank) {
      out[idx] = std::numeric_limits<double>::quiet_NaN();
    }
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
  QV_ASSIGN_OR_RETURN(std::uint64_t count, pixel_count());
  const std::uint64_t width = element_type() == DataType::Float ? sizeof(float) : sizeof(double);
  if (dest.size() / width != count || dest.size() % width != 0) {
    return error_of(FitsError::Kind::Data, image.path,
                    fmt::format("decoded {} pixels, expected {}", count, dest.size() / width));
  }
  return decode_range_into(0, dest);
}

Result<void, FitsError> FitsImageInfo::decode_range_into(std::uint64_t first, std::span<std::uint8_t> dest) const {
  QV_ASSIGN_OR_RETURN(std::span<const std::uint8_t> bytes, data());
  QV_ASSIGN_OR_RETURN(std::uint64_t total, pixel_count());
  const bool single = element_type() == DataType::Float;
  const std::uint64_t width = single ? sizeof(float) : sizeof(double);
  const std::uint64_t count = dest.size() / width;
  if (dest.size() % width != 0 || first > total || count > total - first) {
    return error_of(FitsError::Kind::Data, image.path,
                    fmt::format("pixels {}..{} are past the {} pixels", first, first + count, total));
  }
  const std::uint64_t stored = static_cast<std::uint64_t>(std::abs(bitpix) / 8);
  const std::uint8_t* in = bytes.data() + first * stored;
  // A part of a large raster gives back the mapped pages it read, so that
  // reading the raster piece by piece does not leave the file resident.
  struct Release {
    std::span<const std::uint8_t> read;
    ~Release() {
      if (read.size() >= (std::uint64_t{1} << 20)) datafile::release_pages(read);
    }
  } release{count < total ? std::span<const std::uint8_t>(in, count * stored) : std::span<const std::uint8_t>()};
  if (single) {
    float* out = reinterpret_cast<float*>(dest.data());
    decode_values<float, float>(in, count, out, false, 1.0, 0.0);
    return {};
  }
  double* out = reinterpret_cast<double*>(dest.data());
  switch (bitpix) {
    case -32: decode_values<float, double>(in, count, out, true, bscale, bzero); break;
    case -64: decode_values<double, double>(in, count, out, scaled, bscale, bzero); break;
    case 8: decode_integers<std::uint8_t>(in, count, out, bscale, bzero, blank); break;
    case 16: decode_integers<std::int16_t>(in, count, out, bscale, bzero, blank); break;
    case 32: decode_integers<std::int32_t>(in, count, out, bscale, bzero, blank); break;
    case 64: decode_integers<std::int64_t>(in, count, out, bscale, bzero, blank); break;
    default:
      return error_of(FitsError::Kind::Data, image.path, fmt::format("BITPIX {}", bitpix));
  }
  return {};
}

// ---------------------------------------------------------------------------
// WCS
//
// The header's world coordinates as the FITS standard lays them out
// (Greisen & Calabretta 2002, Calabretta & Greisen 2002): CTYPE holds the
// axis type in its first four characters and, after a '-', a three-letter
// algorithm code; the linear part is PCi_j with CDELTi, or CDi_j, or CROTAi,
// in that order of precedence; CRPIX defaults to 0, CDELT to 1, PC to the
// identity.  What the conversions cannot compute exactly is recorded in the
// system's `unsupported` (and, where the header's cards would be lost, in
// `unwritable`), so that it opens and reads but refuses to convert.

namespace {

constexpr std::uint64_t kMaxProjectionParams = 100;  // PVi_0 ... PVi_99

struct Ctype {
  std::string text;  // the whole value, trailing blanks removed
  std::string type;  // e.g. "RA", "DEC", "GLON", "FREQ", "STOKES"
  std::string code;  // the algorithm code after the type, e.g. "SIN", "LSR"
};

Ctype parse_ctype(std::optional<std::string> value) {
  Ctype out;
  out.text = std::string(unicode::trim_end_white_space(value.value_or("")));
  if (out.text.size() > 4 && out.text[4] == '-') {
    out.type = out.text.substr(0, 4);
    while (!out.type.empty() && out.type.back() == '-') out.type.pop_back();
    out.code = out.text.substr(5);
  } else {
    out.type = out.text;
  }
  return out;
}

enum class SkyRole { None, Longitude, Latitude };

// The role of a celestial axis type and the family that pairs it with its
// partner: RA with DEC, xLON with xLAT, xxLN with xxLT.
SkyRole sky_role(std::string_view type, std::string& family) {
  if (type == "RA" || type == "DEC") {
    family = "RA/DEC";
    return type == "RA" ? SkyRole::Longitude : SkyRole::Latitude;
  }
  if (type.size() == 4 && (type.substr(1) == "LON" || type.substr(1) == "LAT")) {
    family = std::string(type.substr(0, 1)) + "LON/" + std::string(type.substr(0, 1)) + "LAT";
    return type.substr(1) == "LON" ? SkyRole::Longitude : SkyRole::Latitude;
  }
  if (type.size() == 4 && (type.substr(2) == "LN" || type.substr(2) == "LT")) {
    family = std::string(type.substr(0, 2)) + "LN/" + std::string(type.substr(0, 2)) + "LT";
    return type.substr(2) == "LN" ? SkyRole::Longitude : SkyRole::Latitude;
  }
  return SkyRole::None;
}

std::string number_text(double value) { return fmt::format("{}", value); }

// Appends a reason to a list of reasons.
void note(std::string& reasons, const std::string& reason) {
  if (!reasons.empty()) reasons += "; ";
  reasons += reason;
}

// The equatorial frame of RA/DEC (and of ecliptic) axes: RADESYS (or the
// older RADECSYS) and EQUINOX (or the older EPOCH), with the standard's
// defaults: ICRS without either, FK4 for an equinox before 1984, else FK5;
// FK4 at 1950 and FK5 at 2000 without an equinox.  The name the model holds
// for it, or empty when it holds none.
struct Frame {
  std::string system;        // "ICRS", "J2000", "B1950" or empty
  std::string description;   // the frame as the header gives it, for messages
};

Frame equatorial_frame(const FitsHeader& header, std::vector<KeptCard>& kept) {
  std::optional<std::string> radesys = header.string_of("RADESYS");
  if (!radesys) radesys = header.string_of("RADECSYS");
  std::optional<double> equinox = header.f64_of("EQUINOX");
  if (!equinox) equinox = header.f64_of("EPOCH");
  std::string frame = radesys ? std::string(unicode::trim_white_space(*radesys))
                              : !equinox ? "ICRS" : *equinox < 1984.0 ? "FK4" : "FK5";
  if (!equinox && (frame == "FK4" || frame == "FK4-NO-E")) equinox = 1950.0;
  if (!equinox && frame == "FK5") equinox = 2000.0;
  Frame out;
  if (frame == "ICRS") out.system = "ICRS";
  if (frame == "FK5" && equinox == 2000.0) out.system = "J2000";
  if (frame == "FK4" && equinox == 1950.0) out.system = "B1950";
  if (out.system.empty()) {
    out.description = equinox ? fmt::format("RADESYS '{}' with EQUINOX {}", frame, number_text(*equinox))
                              : fmt::format("RADESYS '{}'", frame);
    if (radesys) kept.push_back(KeptCard{"RADESYS", *radesys});
    if (equinox) kept.push_back(KeptCard{"EQUINOX", *equinox});
  }
  return out;
}

// An angle unit of a celestial axis: the factor to radians, or none for a
// unit the conversions do not know.
std::optional<double> celestial_unit(const std::optional<std::string>& cunit) {
  constexpr double kDegree = std::numbers::pi / 180.0;
  const std::string_view unit = cunit ? unicode::trim_white_space(*cunit) : std::string_view("deg");
  if (unit.empty() || unit == "deg") return kDegree;
  if (unit == "rad") return 1.0;
  if (unit == "arcmin") return kDegree / 60.0;
  if (unit == "arcsec") return kDegree / 3600.0;
  return std::nullopt;
}

// The linear part of the header: per axis the increment, and the matrix.
struct Linear {
  std::vector<double> cdelt;           // per FITS axis (index k - 1)
  std::vector<std::vector<double>> pc;  // pc[i][j], FITS axes i + 1, j + 1
  std::string form;                     // "PC", "CD" or "CROTA": which cards gave it
};

bool any_matrix_card(const FitsHeader& header, std::string_view prefix, std::uint64_t naxis) {
  for (std::uint64_t i = 1; i <= naxis; ++i) {
    for (std::uint64_t j = 1; j <= naxis; ++j) {
      if (header.f64_of(fmt::format("{}{}_{}", prefix, i, j))) return true;
    }
  }
  return false;
}

// PCi_j with CDELTi take precedence over CDi_j, which take precedence over
// CROTAi, as in the standard's reading rules.  A CD matrix is split into
// increments (the signed length of each row, the sign of its diagonal) and
// a PC matrix; an axis whose row and column hold no CD card (a degenerate
// axis beside a CD-described plane) gets a unit diagonal.  CROTA
// rotates the two celestial axes (Calabretta & Greisen 2002, section 6.1).
Linear read_linear(const FitsHeader& header, std::uint64_t naxis, std::uint64_t lon, std::uint64_t lat) {
  Linear out;
  out.cdelt.assign(naxis, 1.0);
  out.pc.assign(naxis, std::vector<double>(naxis, 0.0));
  for (std::uint64_t i = 0; i < naxis; ++i) out.pc[i][i] = 1.0;
  for (std::uint64_t k = 1; k <= naxis; ++k) out.cdelt[k - 1] = header.axis_f64("CDELT", k).value_or(1.0);
  if (any_matrix_card(header, "PC", naxis)) {
    out.form = "PC";
    for (std::uint64_t i = 1; i <= naxis; ++i) {
      for (std::uint64_t j = 1; j <= naxis; ++j) {
        if (std::optional<double> v = header.f64_of(fmt::format("PC{}_{}", i, j))) out.pc[i - 1][j - 1] = *v;
      }
    }
    return out;
  }
  if (any_matrix_card(header, "CD", naxis)) {
    out.form = "CD";
    std::vector<std::vector<double>> cd(naxis, std::vector<double>(naxis, 0.0));
    for (std::uint64_t i = 1; i <= naxis; ++i) {
      for (std::uint64_t j = 1; j <= naxis; ++j) {
        cd[i - 1][j - 1] = header.f64_of(fmt::format("CD{}_{}", i, j)).value_or(0.0);
      }
    }
    for (std::uint64_t i = 0; i < naxis; ++i) {
      bool any = false;
      for (std::uint64_t j = 0; j < naxis; ++j) any = any || cd[i][j] != 0.0 || cd[j][i] != 0.0;
      if (!any) cd[i][i] = 1.0;
    }
    for (std::uint64_t i = 1; i <= naxis; ++i) {
      const std::vector<double>& row = cd[i - 1];
      double norm = 0.0;
      for (double v : row) norm = std::hypot(norm, v);
      if (norm == 0.0) norm = 1.0;
      const double scale = row[i - 1] < 0.0 ? -norm : norm;
      out.cdelt[i - 1] = scale;
      for (std::uint64_t j = 0; j < naxis; ++j) out.pc[i - 1][j] = row[j] / scale;
    }
    return out;
  }
  if (lon == 0) return out;
  std::optional<double> rho = header.axis_f64("CROTA", lat);
  if (!rho) rho = header.axis_f64("CROTA", lon);
  if (!rho || *rho == 0.0) return out;
  out.form = "CROTA";
  const double rad = *rho * std::numbers::pi / 180.0;
  const double lon_delta = out.cdelt[lon - 1];
  const double lat_delta = out.cdelt[lat - 1];
  out.pc[lon - 1][lon - 1] = std::cos(rad);
  out.pc[lon - 1][lat - 1] = -std::sin(rad) * lat_delta / lon_delta;
  out.pc[lat - 1][lon - 1] = std::sin(rad) * lon_delta / lat_delta;
  out.pc[lat - 1][lat - 1] = std::cos(rad);
  return out;
}

bool is_aips_frame(std::string_view code) {
  for (std::string_view frame : {"LSR", "HEL", "OBS", "LSD", "GEO", "BAR", "TOP"}) {
    if (code == frame) return true;
  }
  return false;
}

bool is_spectral_type(std::string_view type) {
  for (std::string_view t : {"FREQ", "ENER", "WAVN", "VRAD", "WAVE", "VOPT", "ZOPT", "AWAV", "VELO", "BETA", "FELO"}) {
    if (type == t) return true;
  }
  return false;
}

struct SkyAxes {
  std::uint64_t lon = 0, lat = 0;  // FITS axis numbers; 0 when there is no direction
  std::string family;
};

// The celestial axes: one longitude and one latitude of the same family make
// the direction; any other set of celestial axes is noted as unsupported.
SkyAxes find_sky_axes(const std::vector<Ctype>& ctypes, CoordinateSystem& csys) {
  std::vector<std::pair<std::uint64_t, std::string>> lons, lats;
  for (std::uint64_t k = 1; k <= ctypes.size(); ++k) {
    std::string family;
    const SkyRole role = sky_role(ctypes[k - 1].type, family);
    if (role == SkyRole::Longitude) lons.emplace_back(k, family);
    if (role == SkyRole::Latitude) lats.emplace_back(k, family);
  }
  if (lons.empty() && lats.empty()) return {};
  if (lons.size() == 1 && lats.size() == 1 && lons[0].second == lats[0].second) {
    return SkyAxes{lons[0].first, lats[0].first, lons[0].second};
  }
  std::string axes;
  for (const auto& list : {lons, lats}) {
    for (const auto& [k, family] : list) {
      axes += fmt::format("{}CTYPE{} '{}'", axes.empty() ? "" : ", ", k, ctypes[k - 1].text);
    }
  }
  const std::string reason = fmt::format("celestial axes that do not form one pair ({})", axes);
  note(csys.unsupported, reason);
  note(csys.unwritable, reason);
  return {};
}

Coordinate::Direction read_direction(const FitsHeader& header, const std::vector<Ctype>& ctypes,
                                     const SkyAxes& sky, const Linear& linear, CoordinateSystem& csys) {
  const std::uint64_t axes[2] = {sky.lon, sky.lat};
  const Ctype& lon_type = ctypes[sky.lon - 1];
  const Ctype& lat_type = ctypes[sky.lat - 1];
  Coordinate::Direction dir;
  dir.name = "direction0";
  dir.projection = lon_type.code;
  if (lat_type.code != lon_type.code) {
    note(csys.unsupported, fmt::format("CTYPE{} '{}' and CTYPE{} '{}' name different projections", sky.lon,
                                       lon_type.text, sky.lat, lat_type.text));
    note(csys.unwritable, fmt::format("CTYPE{} '{}'", sky.lat, lat_type.text));
  }
  // The frame.
  const std::string_view type = lon_type.type;
  if (type == "RA" || type == "ELON") {
    const Frame frame = equatorial_frame(header, dir.kept);
    if (type == "RA") {
      dir.system = frame.system;
      if (frame.system.empty()) note(csys.unsupported, frame.description);
    } else if (frame.system == "J2000" || frame.system == "ICRS") {
      dir.system = "ECLIPTIC";
    } else {
      note(csys.unsupported,
           "ecliptic coordinates of " + (frame.description.empty() ? frame.system : frame.description));
    }
  } else if (type == "GLON") {
    dir.system = "GALACTIC";
  } else if (type == "SLON") {
    dir.system = "SUPERGALACTIC";
  } else {
    const std::string reason = fmt::format("celestial axes {} in a frame the model does not name", sky.family);
    note(csys.unsupported, reason);
    note(csys.unwritable, reason);
  }
  // The values, in radians.
  for (std::size_t idx = 0; idx < 2; ++idx) {
    const std::uint64_t k = axes[idx];
    const std::optional<std::string> cunit = header.axis_str("CUNIT", k);
    std::optional<double> factor = celestial_unit(cunit);
    if (!factor) {
      const std::string reason = fmt::format("CUNIT{} '{}' of a celestial axis", k, *cunit);
      note(csys.unsupported, reason);
      note(csys.unwritable, reason);
      factor = 1.0;
    }
    dir.crval[idx] = header.axis_f64("CRVAL", k).value_or(0.0) * *factor;
    dir.crpix[idx] = header.axis_f64("CRPIX", k).value_or(0.0) - 1.0;
    dir.cdelt[idx] = linear.cdelt[k - 1] * *factor;
    dir.axes[idx] = k - 1;
  }
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t col = 0; col < 2; ++col) dir.pc[row * 2 + col] = linear.pc[axes[row] - 1][axes[col] - 1];
  }
  // The projection's own cards.  SIN reads PV(lat)_1 and PV(lat)_2 and
  // LONPOLE; NCP is SIN with xi = 0, eta = cot(dec0).  Every other card is
  // kept as read, and one that changes SIN's meaning makes it unsupported.
  const bool sin = dir.projection == "SIN";
  const bool ncp = dir.projection == "NCP";
  if (ncp) {
    dir.projection = "SIN";
    if (std::sin(dir.crval[1]) == 0.0) {
      note(csys.unsupported, "NCP projection with its reference point on the equator");
    } else {
      dir.xi_eta[1] = std::cos(dir.crval[1]) / std::sin(dir.crval[1]);
    }
  }
  for (std::size_t idx = 0; idx < 2; ++idx) {
    for (std::uint64_t m = 0; m < kMaxProjectionParams; ++m) {
      const std::string keyword = fmt::format("PV{}_{}", axes[idx], m);
      std::optional<double> value = header.f64_of(keyword);
      if (!value) continue;
      if (idx == 1 && (m == 1 || m == 2) && (sin || ncp)) {
        if (sin) dir.xi_eta[m - 1] = *value;  // NCP's own values replace them
        continue;
      }
      dir.kept.push_back(KeptCard{keyword, *value});
      if ((sin || ncp) && idx == 0) note(csys.unsupported, fmt::format("{} of a SIN projection", keyword));
    }
  }
  if (std::optional<double> longpole = header.f64_of("LONPOLE")) {
    if (sin || ncp) {
      dir.longpole = *longpole;
    } else {
      dir.kept.push_back(KeptCard{"LONPOLE", *longpole});
    }
  }
  if (std::optional<double> latpole = header.f64_of("LATPOLE")) dir.kept.push_back(KeptCard{"LATPOLE", *latpole});
  return dir;
}

Coordinate::PerAxis read_per_axis(const FitsHeader& header, const Ctype& ctype, std::uint64_t k,
                                  const Linear& linear, std::uint64_t& linear_count, CoordinateSystem& csys) {
  Coordinate::PerAxis per;
  const std::optional<double> crval = header.axis_f64("CRVAL", k);
  if (ctype.type == "STOKES") {
    per.name = "stokes1";
  } else if (is_spectral_type(ctype.type)) {
    per.name = "spectral2";
    per.ctype = ctype.text;
    per.unit = std::string(unicode::trim_white_space(header.axis_str("CUNIT", k).value_or("")));
    std::optional<double> restfreq = header.f64_of("RESTFRQ");
    if (!restfreq) restfreq = header.f64_of("RESTFREQ");
    per.restfreq = restfreq.value_or(0.0);
    // The frame of the spectral values; a value the standard does not name
    // leaves the default.
    const std::string specsys(unicode::trim_white_space(header.string_of("SPECSYS").value_or("")));
    per.system = std::string(coordsys::spectral_system_of_specsys(specsys).value_or(""));
    // Linear in the pixel only without an algorithm code (or with an AIPS
    // frame suffix on a frequency or radio/optical velocity axis); FELO and
    // codes such as F2W sample one quantity evenly in another.
    const bool linear_axis = ctype.code.empty() ||
                             ((ctype.type == "FREQ" || ctype.type == "VELO") && is_aips_frame(ctype.code));
    if (!linear_axis) note(csys.unsupported, fmt::format("CTYPE{} '{}' is not linear in the pixel", k, ctype.text));
  } else {
    per.name = fmt::format("linear{}", ++linear_count);
  }
  per.crval = {crval.value_or(0.0)};
  per.crpix = {header.axis_f64("CRPIX", k).value_or(0.0) - 1.0};
  per.cdelt = {linear.cdelt[k - 1]};
  per.pc = {linear.pc[k - 1][k - 1]};
  per.axes = {k - 1};
  if (per.name.starts_with("stokes")) {
    // Each plane is named from its own code, the world value toworld gives
    // it, so CDELT and CRPIX count as much as CRVAL.
    const std::optional<double> len = header.axis_f64("NAXIS", k);
    per.stokes = coordsys::stokes_plane_names(per, std::max<std::uint64_t>(len ? numeric::saturating_to_u64(*len) : 1, 1));
  }
  return per;
}

}  // namespace

CoordinateSystem CoordinateSystem::from_fits(const FitsHeader& header, std::uint64_t naxis) {
  CoordinateSystem csys;
  csys.naxes = naxis;
  std::vector<Ctype> ctypes;
  for (std::uint64_t k = 1; k <= naxis; ++k) ctypes.push_back(parse_ctype(header.axis_str("CTYPE", k)));
  const SkyAxes sky = find_sky_axes(ctypes, csys);
  const Linear linear = read_linear(header, naxis, sky.lon, sky.lat);
  // The model holds one 2x2 matrix for the direction and one scale per other
  // axis: a matrix element that couples two coordinates cannot be computed.
  for (std::uint64_t i = 1; i <= naxis; ++i) {
    for (std::uint64_t j = 1; j <= naxis; ++j) {
      const bool same = i == j || ((i == sky.lon || i == sky.lat) && (j == sky.lon || j == sky.lat) && sky.lon != 0);
      if (same || linear.pc[i - 1][j - 1] == 0.0) continue;
      const std::string reason = fmt::format("{} matrix element ({}, {}) couples two coordinates", linear.form, i, j);
      note(csys.unsupported, reason);
      note(csys.unwritable, reason);
    }
  }
  if (sky.lon != 0) csys.coordinates.push_back(Coordinate{read_direction(header, ctypes, sky, linear, csys)});
  std::uint64_t linear_count = 0;
  for (std::uint64_t k = 1; k <= naxis; ++k) {
    std::string family;
    if (sky_role(ctypes[k - 1].type, family) != SkyRole::None) continue;
    csys.coordinates.push_back(Coordinate{read_per_axis(header, ctypes[k - 1], k, linear, linear_count, csys)});
  }
  return csys;
}

}  // namespace qv::images
