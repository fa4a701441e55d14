// Regrid: an image resampled onto another coordinate system and output
// shape, into a new in-memory image.
#pragma once

#include <cstdint>
#include <span>

#include "images/coordsys.h"
#include "images/image.h"
#include "util/result.h"

namespace qv::images::regrid {

/// Resamples `source` onto `target` with the NumPy-order output shape
/// `outshape`: every output pixel goes to world through `target` and back
/// to a source pixel through the source's system; the NumPy axes in `axes`
/// (duplicates count once) are interpolated multilinearly, the others take
/// the nearest pixel.  Pixels whose conversion fails or that fall outside
/// the source along an interpolated axis are 0.  Axes on which `target` and
/// the source's system are one grid map each output pixel onto the source
/// pixel of the same index exactly, so a regrid onto the image's own grid
/// returns its pixels unchanged.  The result holds a raster of the source's
/// element type (Float or Double), a copy of `target` and the source's unit
/// and records.
///
/// Errors: Path "regrid outshape {} must have {} axes", RegridAxis, Path
/// when either system's axis count differs from the image's, getdata's, and
/// Path "only numeric rasters regrid" for a raster neither Float nor Double.
Result<Image::Memory, ImageError> regrid(const Image& source, std::span<const std::uint64_t> axes,
                                         const CoordinateSystem& target,
                                         std::span<const std::uint64_t> outshape);

}  // namespace qv::images::regrid
