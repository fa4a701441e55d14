// Regrid.  Each coordinate converts only its own pixel axes, so the axes
// split into groups that no coordinate of either system crosses (a
// direction's two axes, each spectral or Stokes axis alone).  The source
// position along a group depends only on the output indices along that
// group: it is computed once per combination of those indices, through the
// same to_world / to_pixel calls, and the pixel loop only looks it up and
// interpolates.  A conversion that fails for one combination zeroes every
// output pixel that uses it, exactly as a failed whole-vector conversion.
#include "images/regrid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "util/format.h"
#include "util/numeric.h"

namespace qv::images::regrid {

namespace {

constexpr std::size_t kMaxRegridded = 32;

// The pixel axes a coordinate converts: a direction's two, a per-axis
// coordinate's up to its shortest list (the conversion's own bound).
std::vector<std::uint64_t> converted_axes(const Coordinate& coord) {
  if (const auto* dir = std::get_if<Coordinate::Direction>(&coord.value)) {
    return {dir->axes[0], dir->axes[1]};
  }
  const auto& per = std::get<Coordinate::PerAxis>(coord.value);
  const std::size_t n = std::min({per.axes.size(), per.crval.size(), per.crpix.size(),
                                  per.cdelt.size(), per.pc.size()});
  return {per.axes.begin(), per.axes.begin() + static_cast<std::ptrdiff_t>(n)};
}

// One group of axes: the coordinates of both systems that convert them, and
// the source position along them for every combination of output indices.
struct Group {
  std::vector<std::uint64_t> axes;  // coordinate-system axis numbers, ascending
  CoordinateSystem target, source;  // only this group's coordinates
  std::vector<std::uint64_t> strides;  // per axis, into the combination index
  std::vector<double> positions;    // combination * axes.size() + j
  std::vector<std::uint8_t> failed;  // per combination
};

std::size_t find(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

// The groups of `d` axes, or none when a coordinate names an axis outside
// the image (every conversion fails then).
std::optional<std::vector<Group>> make_groups(const CoordinateSystem& target,
                                              const CoordinateSystem& source, std::size_t d) {
  std::vector<std::size_t> parent(d);
  std::iota(parent.begin(), parent.end(), 0);
  for (const CoordinateSystem* csys : {&target, &source}) {
    for (const Coordinate& coord : csys->coordinates) {
      const std::vector<std::uint64_t> axes = converted_axes(coord);
      for (std::uint64_t axis : axes) {
        if (axis >= d) return std::nullopt;
      }
      for (std::size_t idx = 1; idx < axes.size(); ++idx) {
        parent[find(parent, axes[idx])] = find(parent, axes[0]);
      }
    }
  }
  std::vector<Group> groups;
  std::vector<std::size_t> group_of_root(d, d);
  for (std::size_t axis = 0; axis < d; ++axis) {
    const std::size_t root = find(parent, axis);
    if (group_of_root[root] == d) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
      groups.back().target.naxes = d;
      groups.back().source.naxes = d;
    }
    groups[group_of_root[root]].axes.push_back(axis);
  }
  for (const auto& [csys, member] : {std::pair{&target, &Group::target}, std::pair{&source, &Group::source}}) {
    for (const Coordinate& coord : csys->coordinates) {
      const std::vector<std::uint64_t> axes = converted_axes(coord);
      if (axes.empty()) continue;  // converts nothing
      Group& group = groups[group_of_root[find(parent, axes[0])]];
      (group.*member).coordinates.push_back(coord);
    }
  }
  return groups;
}

// Fills a group's positions over every combination of its output indices.
void fill_group(Group& group, std::span<const std::uint64_t> outshape) {
  const std::size_t d = outshape.size();
  const std::size_t k = group.axes.size();
  std::uint64_t combos = 1;
  group.strides.assign(k, 0);
  for (std::size_t j = k; j-- > 0;) {
    group.strides[j] = combos;
    combos *= outshape[d - 1 - group.axes[j]];
  }
  group.positions.assign(static_cast<std::size_t>(combos) * k, 0.0);
  group.failed.assign(static_cast<std::size_t>(combos), 0);
  std::vector<double> pixel(d, 0.0);
  for (std::uint64_t combo = 0; combo < combos; ++combo) {
    for (std::size_t j = 0; j < k; ++j) {
      pixel[group.axes[j]] = static_cast<double>((combo / group.strides[j]) % outshape[d - 1 - group.axes[j]]);
    }
    Result<std::vector<double>, CoordError> world = group.target.to_world(pixel);
    Result<std::vector<double>, CoordError> back =
        world ? group.source.to_pixel(*world) : Result<std::vector<double>, CoordError>(world.error());
    if (!back) {
      group.failed[static_cast<std::size_t>(combo)] = 1;
      continue;
    }
    for (std::size_t j = 0; j < k; ++j) {
      group.positions[static_cast<std::size_t>(combo) * k + j] = (*back)[group.axes[j]];
    }
  }
}

// The interpolation of one output pixel from the source positions `s`
// (NumPy order).
struct Scratch {
  std::vector<std::uint64_t> lo, hi;  // per interpolated axis: the two indices
  std::vector<double> t;              // and the weight of the upper one
};

template <class T>
double sample(const T* data, std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides,
              std::span<const std::uint64_t> regridded, std::span<const std::uint8_t> is_regridded,
              std::span<const double> s, Scratch& scratch) {
  const std::size_t d = shape.size();
  std::uint64_t base = 0;
  for (std::size_t a = 0; a < d; ++a) {
    if (is_regridded[a]) continue;
    const double rounded = std::round(s[a]);
    const std::uint64_t index = std::isnan(rounded) || rounded < 0 ? 0 : numeric::saturating_to_u64(rounded);
    if (index >= shape[a]) return 0.0;  // every corner reads outside
    base += index * strides[a];
  }
  const std::size_t m = regridded.size();
  std::uint64_t* lo = scratch.lo.data();
  std::uint64_t* hi_index = scratch.hi.data();
  double* t_of = scratch.t.data();
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint64_t a = regridded[j];
    const std::uint64_t n = shape[a];
    const std::uint64_t hi = n == 0 ? 0 : n - 1;
    const double x = s[a];
    if (!(x >= -0.5 && x <= static_cast<double>(hi) + 0.5)) return 0.0;  // every weight is 0
    const double f = std::clamp(std::floor(x), 0.0, static_cast<double>(hi));
    t_of[j] = std::clamp(x - f, 0.0, 1.0);
    lo[j] = static_cast<std::uint64_t>(f);
    hi_index[j] = std::min(lo[j] + 1, hi);
    if (lo[j] >= n) return 0.0;  // an empty axis
  }
  double out = 0.0;
  const std::uint64_t corners = std::uint64_t{1} << m;
  for (std::uint64_t c = 0; c < corners; ++c) {
    double w = 1.0;
    std::uint64_t offset = base;
    for (std::size_t j = 0; j < m; ++j) {
      const bool upper = ((c >> j) & 1) != 0;
      w *= upper ? t_of[j] : 1.0 - t_of[j];
      offset += (upper ? hi_index[j] : lo[j]) * strides[regridded[j]];
    }
    if (w != 0.0) out += w * static_cast<double>(data[offset]);
  }
  return out;
}

template <class T>
void resample(const std::vector<T>& data, std::span<const std::uint64_t> shape,
              std::span<const std::uint64_t> outshape, const std::vector<std::uint64_t>& regridded,
              std::vector<Group>& groups, std::vector<double>& out) {
  const std::size_t d = shape.size();
  std::vector<std::uint64_t> strides(d, 1);
  for (std::size_t a = d; a-- > 1;) strides[a - 1] = strides[a] * shape[a];
  std::vector<std::uint8_t> is_regridded(d, 0);
  for (std::uint64_t a : regridded) is_regridded[a] = 1;
  std::vector<std::uint64_t> index(d, 0);  // NumPy order
  std::vector<double> s(d, 0.0);
  Scratch scratch{std::vector<std::uint64_t>(regridded.size()), std::vector<std::uint64_t>(regridded.size()),
                  std::vector<double>(regridded.size())};
  for (std::size_t flat = 0; flat < out.size(); ++flat) {
    bool ok = true;
    for (Group& group : groups) {
      std::uint64_t combo = 0;
      for (std::size_t j = 0; j < group.axes.size(); ++j) {
        combo += index[d - 1 - group.axes[j]] * group.strides[j];
      }
      if (group.failed[static_cast<std::size_t>(combo)]) {
        ok = false;
        break;
      }
      for (std::size_t j = 0; j < group.axes.size(); ++j) {
        s[d - 1 - group.axes[j]] = group.positions[static_cast<std::size_t>(combo) * group.axes.size() + j];
      }
    }
    if (ok) out[flat] = sample(data.data(), shape, strides, regridded, is_regridded, s, scratch);
    for (std::size_t a = d; a-- > 0;) {  // next index, last axis fastest
      if (++index[a] < outshape[a]) break;
      index[a] = 0;
    }
  }
}

}  // namespace

Result<Image::Memory, ImageError> regrid(const Image& source, std::span<const std::uint64_t> axes,
                                         const CoordinateSystem& target,
                                         std::span<const std::uint64_t> outshape) {
  const std::vector<std::uint64_t>& shape = source.shape();
  const std::size_t d = shape.size();
  if (outshape.size() != d) {
    return ImageError::at_path(source.path(), fmt::format("regrid outshape [{}] must have {} axes",
                                                          fmt::join(outshape, ", "), d));
  }
  for (std::uint64_t axis : axes) {
    if (axis >= d) return ImageError::regrid_axis(axis, d);
  }
  // A system of another axis count converts no pixel at all; say so rather
  // than hand back a raster of zeros.
  if (target.naxes != d) {
    return ImageError::at_path(source.path(), fmt::format("regrid coordinate system has {} axes, the image has {}",
                                                          target.naxes, d));
  }
  if (source.csys().naxes != d) {
    return ImageError::at_path(source.path(), fmt::format("the image's coordinate system has {} axes, the image has {}",
                                                          source.csys().naxes, d));
  }
  // A system the conversions refuse would only give zeros: refuse it here.
  QV_TRY(target.convertible());
  QV_TRY(source.csys().convertible());
  std::uint64_t count = 1;
  for (std::uint64_t len : outshape) {
    if (len > std::numeric_limits<std::uint32_t>::max() ||
        (len != 0 && count > std::numeric_limits<std::uint64_t>::max() / len / sizeof(double))) {
      return ImageError::at_path(source.path(),
                                 fmt::format("regrid outshape [{}] is too large", fmt::join(outshape, ", ")));
    }
    count *= len;
  }
  QV_ASSIGN_OR_RETURN(ArrayValue raster, source.getdata());
  const std::vector<float>* singles = raster.data.get_if<float>();
  const std::vector<double>* doubles = raster.data.get_if<double>();
  if (singles == nullptr && doubles == nullptr) {
    return ImageError::at_path(source.path(), "only numeric rasters regrid");
  }
  std::vector<std::uint64_t> regridded(axes.begin(), axes.end());
  std::sort(regridded.begin(), regridded.end());
  regridded.erase(std::unique(regridded.begin(), regridded.end()), regridded.end());

  // Each output pixel reads 2^m corners; past this the count overflows.
  if (regridded.size() > kMaxRegridded) {
    return ImageError::at_path(source.path(), fmt::format("regrid of {} axes at once is not supported (at most {})",
                                                          regridded.size(), kMaxRegridded));
  }
  std::vector<double> out(static_cast<std::size_t>(count), 0.0);
  if (count > 0) {
    if (std::optional<std::vector<Group>> groups = make_groups(target, source.csys(), d)) {
      for (Group& group : *groups) fill_group(group, outshape);
      if (singles != nullptr) {
        resample(*singles, shape, outshape, regridded, *groups, out);
      } else {
        resample(*doubles, shape, outshape, regridded, *groups, out);
      }
    }
  }
  Image::Memory result;
  std::vector<float> narrowed(out.size());
  for (std::size_t idx = 0; idx < out.size(); ++idx) narrowed[idx] = static_cast<float>(out[idx]);
  result.data.data = std::move(narrowed);
  for (std::uint64_t len : outshape) result.data.shape.push_back(static_cast<std::uint32_t>(len));
  result.shape.assign(outshape.begin(), outshape.end());
  result.csys = target;
  result.meta = ImageMeta::from_image(source);
  return result;
}

}  // namespace qv::images::regrid
