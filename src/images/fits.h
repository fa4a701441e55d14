// The FITS reader: a single primary image read from a read-only memory map.
//
// - FitsHeader: the parsed header cards, keyword -> optional CardValue.
// - FitsImageInfo::open: maps the file, parses the header, checks that it is
//   a plain primary image and that its data region lies inside the file, and
//   builds the coordinate system from the WCS cards.
// - FitsImageInfo::decode_into: the pixels decoded into a caller's buffer.
//
// Card layout, data-region geometry and block sizes are in layout.h.
// Everything here is a plain value; an opened FitsImageInfo is read-only and
// may be read from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "datafile/datafile.h"
#include "images/coordsys.h"
#include "types/value.h"
#include "util/result.h"

namespace qv::images {

/// The failure of reading a FITS file; every message begins with the path.
struct FitsError {
  enum class Kind {
    NotFits,      // "{path}: not a FITS file ({text})"
    Io,           // "{path}: {system error}"
    BadCard,      // "{path}: malformed card at byte {offset}: {text}"
    Unsupported,  // "{path}: unsupported FITS feature: {text}"
    Data,         // "{path}: {text}"
  };

  Kind kind = Kind::Data;
  std::string path;
  std::string text;          // the reason, feature or message
  std::error_code error;     // Io
  std::uint64_t offset = 0;  // BadCard: the card's first byte in the file
  std::uint64_t asked = 0;   // Io: a refused mapping of the whole file, its bytes (0: not known)

  std::string message() const;
};

/// The value of one header card.
struct CardValue {
  std::variant<bool, std::int64_t, double, std::string> value;  // Logical, Int, Float, Str
};

/// The header cards of a primary HDU.  A keyword occurs at most once: a later
/// card replaces an earlier one of the same keyword.
class FitsHeader {
 public:
  /// Stores a card, replacing an earlier card of the same keyword.
  void store(std::string keyword, std::optional<CardValue> value);

  /// The value of `keyword` (converted to ASCII upper case, then compared
  /// exactly with the stored keywords); none when absent or without value.
  std::optional<CardValue> get(std::string_view keyword) const;
  /// The value when it is a string.
  std::optional<std::string> string_of(std::string_view keyword) const;
  /// An integer or floating-point value as a double.
  std::optional<double> f64_of(std::string_view keyword) const;
  /// f64_of / string_of of `prefix` followed by `axis` in decimal (CRVAL3).
  std::optional<double> axis_f64(std::string_view prefix, std::uint64_t axis) const;
  std::optional<std::string> axis_str(std::string_view prefix, std::uint64_t axis) const;

  /// Records a card whose value did not parse: it is stored without a value
  /// and its error kept, so that a file whose malformed cards the reader
  /// never needs still opens.  A later card of the keyword replaces it.
  void store_bad(std::string keyword, FitsError error);
  /// The error of the first malformed card (in header order) for which
  /// `used` is true; none when there is none.
  template <class Pred>
  std::optional<FitsError> first_bad(Pred used) const {
    for (const auto& [keyword, error] : bad_) {
      if (used(keyword)) return error;
    }
    return std::nullopt;
  }

 private:
  struct Card {
    std::string keyword;
    std::optional<CardValue> value;
  };
  std::vector<std::optional<Card>> cards_;  // in header order; replaced cards are emptied
  std::unordered_map<std::string, std::size_t> index_;  // keyword -> position in cards_
  std::vector<std::pair<std::string, FitsError>> bad_;  // malformed cards in header order
};

/// A mapped FITS file and its header.
struct FitsImage {
  std::string path;  // as passed; the first part of every error message
  FitsHeader header;
  Buffer buffer;     // read-only map of the whole file
};

/// An opened FITS primary image.
struct FitsImageInfo {
  FitsImage image;
  std::vector<std::uint64_t> dims;   // NAXIS1, NAXIS2, ... (FITS order, fastest first)
  std::vector<std::uint64_t> shape;  // dims reversed: NumPy order
  std::int32_t bitpix = -32;         // one of 8, 16, 32, 64, -32, -64
  double bscale = 1.0;
  double bzero = 0.0;
  bool scaled = false;               // BSCALE or BZERO present and not (1, 0)
  std::optional<std::int64_t> blank; // BLANK of integer data: stored value of an undefined pixel
  std::uint64_t data_offset = 0;     // end of the block holding the END card
  std::uint64_t data_len = 0;        // bytes; offset + length lie inside the file
  CoordinateSystem csys;             // from the WCS cards; naxes = NAXIS

  /// Maps and checks the file at `path`.  Errors: Io (open or map), NotFits
  /// (no SIMPLE or END card), BadCard (of a card the reader uses; others may
  /// be malformed), Unsupported, Data (no image in the primary HDU, data
  /// region past the end of the file or of 64 bits).  Nothing stays mapped
  /// on failure.
  static Result<FitsImageInfo, FitsError> open(std::string path);

  /// The data region's bytes, or Data "data region {}..{} exceeds file
  /// length {}".
  Result<std::span<const std::uint8_t>, FitsError> data() const;

  /// The element type of the pixels: Float for BITPIX -32 without scaling,
  /// Double otherwise (integers and scaled floats as v * BSCALE + BZERO,
  /// an integer equal to BLANK as NaN).
  DataType element_type() const;

  /// The number of pixels, the product of the axes; Data when the region
  /// holds another number of values ("decoded {} pixels, expected {}") or an
  /// axis does not fit an array shape.
  Result<std::uint64_t, FitsError> pixel_count() const;

  /// Decodes the pixels in file order into `dest`, which holds exactly
  /// pixel_count() elements of element_type(); the failures of pixel_count.
  Result<void, FitsError> decode_into(std::span<std::uint8_t> dest) const;

  /// Decodes the pixels [first, first + n) in file order into `dest`, which
  /// holds n elements of element_type(); the failures of pixel_count, and
  /// Data for a range past the pixels.
  Result<void, FitsError> decode_range_into(std::uint64_t first, std::span<std::uint8_t> dest) const;
};

}  // namespace qv::images
