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

// The source position of one output pixel through the group's two systems.
Result<std::vector<double>, CoordError> source_position(const Group& group, const std::vector<double>& pixel) {
  Result<std::vector<double>, CoordError> world = group.target.to_world(pixel);
  if (!world) return world;
  return group.source.to_pixel(*world);
}

// Whether a group's two systems are one direction each that differ only in
// their linear part (reference pixel, increments, PC matrix): the spherical
// steps of the one then undo those of the other exactly, and output pixels
// map to source pixels by an affine map.
bool differ_only_linearly(const Group& group) {
  if (group.axes.size() != 2 || group.target.coordinates.size() != 1 || group.source.coordinates.size() != 1) {
    return false;
  }
  const auto* target = std::get_if<Coordinate::Direction>(&group.target.coordinates[0].value);
  const auto* source = std::get_if<Coordinate::Direction>(&group.source.coordinates[0].value);
  if (target == nullptr || source == nullptr) return false;
  Coordinate::Direction linear_swapped = *target;
  std::copy(std::begin(source->crpix), std::end(source->crpix), std::begin(linear_swapped.crpix));
  std::copy(std::begin(source->cdelt), std::end(source->cdelt), std::begin(linear_swapped.cdelt));
  std::copy(std::begin(source->pc), std::end(source->pc), std::begin(linear_swapped.pc));
  return linear_swapped == *source;
}

// Fills the positions of a group whose systems differ only linearly from
// the affine map through three corners of the output grid, instead of two
// conversions per combination.  False (nothing filled) when a corner does
// not convert or the fourth corner is off the map: a projection's valid
// region is convex, so four corners that convert mean every pixel does.
bool fill_affine(Group& group, std::span<const std::uint64_t> outshape, std::uint64_t combos) {
  const std::size_t d = outshape.size();
  const std::uint64_t len[2] = {outshape[d - 1 - group.axes[0]], outshape[d - 1 - group.axes[1]]};
  const double last[2] = {static_cast<double>(len[0] - 1), static_cast<double>(len[1] - 1)};
  double corner[4][2] = {};  // source positions of (0, 0), (last0, 0), (0, last1), (last0, last1)
  std::vector<double> pixel(d, 0.0);
  for (int c = 0; c < 4; ++c) {
    pixel[group.axes[0]] = (c & 1) != 0 ? last[0] : 0.0;
    pixel[group.axes[1]] = (c & 2) != 0 ? last[1] : 0.0;
    Result<std::vector<double>, CoordError> back = source_position(group, pixel);
    if (!back) return false;
    for (std::size_t j = 0; j < 2; ++j) corner[c][j] = (*back)[group.axes[j]];
  }
  double step[2][2] = {};  // step[axis][j]: change of source position j per output index along axis
  for (std::size_t j = 0; j < 2; ++j) {
    step[0][j] = len[0] > 1 ? (corner[1][j] - corner[0][j]) / last[0] : 0.0;
    step[1][j] = len[1] > 1 ? (corner[2][j] - corner[0][j]) / last[1] : 0.0;
    const double predicted = corner[1][j] + corner[2][j] - corner[0][j];
    if (!(std::abs(predicted - corner[3][j]) <= 1e-6)) return false;
  }
  group.positions.assign(static_cast<std::size_t>(combos) * 2, 0.0);
  group.failed.assign(static_cast<std::size_t>(combos), 0);
  double* out = group.positions.data();
  for (std::uint64_t combo = 0; combo < combos; ++combo) {
    const auto i0 = static_cast<double>((combo / group.strides[0]) % len[0]);
    const auto i1 = static_cast<double>((combo / group.strides[1]) % len[1]);
    for (std::size_t j = 0; j < 2; ++j) *out++ = corner[0][j] + i0 * step[0][j] + i1 * step[1][j];
  }
  return true;
}

// Fills a group's positions over every combination of its output indices.
void fill_group(Group& group, std::span<const std::uint64_t> outshape) {
  const std::size_t d = outshape.size();
  const std::size_t k = group.axes.size();
  // The lowest coordinate axis, the last NumPy axis, varies fastest, as the
  // output pixels do: the pixel loops then read the positions in order.
  std::uint64_t combos = 1;
  group.strides.assign(k, 0);
  for (std::size_t j = 0; j < k; ++j) {
    group.strides[j] = combos;
    combos *= outshape[d - 1 - group.axes[j]];
  }
  if (group.target.coordinates == group.source.coordinates) {
    // One grid: every output pixel lies on the source pixel of the same
    // index, exactly.  The two conversions would bring it back only to
    // within their rounding, and the neighbours would then take a share of
    // it (2e-16 of a pixel of 1e10 is a visible 2e-6).
    group.positions.assign(static_cast<std::size_t>(combos) * k, 0.0);
    group.failed.assign(static_cast<std::size_t>(combos), 0);
    for (std::uint64_t combo = 0; combo < combos; ++combo) {
      for (std::size_t j = 0; j < k; ++j) {
        group.positions[static_cast<std::size_t>(combo) * k + j] =
            static_cast<double>((combo / group.strides[j]) % outshape[d - 1 - group.axes[j]]);
      }
    }
    return;
  }
  if (combos > 1 && differ_only_linearly(group) && fill_affine(group, outshape, combos)) return;
  group.positions.assign(static_cast<std::size_t>(combos) * k, 0.0);
  group.failed.assign(static_cast<std::size_t>(combos), 0);
  std::vector<double> pixel(d, 0.0);
  for (std::uint64_t combo = 0; combo < combos; ++combo) {
    for (std::size_t j = 0; j < k; ++j) {
      pixel[group.axes[j]] = static_cast<double>((combo / group.strides[j]) % outshape[d - 1 - group.axes[j]]);
    }
    Result<std::vector<double>, CoordError> back = source_position(group, pixel);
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
  // From -0.0, the one start that adds nothing: a pixel of -0.0 read with
  // full weight stays -0.0.
  double out = -0.0;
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

// The fast path of the common regrid: two regridded axes that form one
// group alone (a direction's two axes).  The positions along the other axes
// are looked up once per plane, and each plane is interpolated by an
// unrolled bilinear kernel that adds the corners in the order sample() does,
// so both paths give the same numbers.  False (nothing written) when the
// regrid is not of that shape.
template <class T>
bool resample_planes(const std::vector<T>& data, std::span<const std::uint64_t> shape,
                     std::span<const std::uint64_t> outshape, const std::vector<std::uint64_t>& regridded,
                     const std::vector<Group>& groups, std::vector<double>& out) {
  const std::size_t d = shape.size();
  if (regridded.size() != 2) return false;
  const Group* plane = nullptr;
  for (const Group& group : groups) {
    if (group.axes.size() != 2) continue;
    const std::uint64_t first = d - 1 - group.axes[0], second = d - 1 - group.axes[1];
    if (std::min(first, second) == regridded[0] && std::max(first, second) == regridded[1]) plane = &group;
  }
  if (plane == nullptr) return false;
  // NumPy axes p < q of the plane, and which of the group's two position
  // entries holds each.
  const std::size_t p = regridded[0];
  const std::size_t q = regridded[1];
  const std::size_t entry_p = d - 1 - plane->axes[0] == p ? 0 : 1;
  const std::size_t entry_q = 1 - entry_p;
  const std::uint64_t combo_step_p = plane->strides[entry_p];
  const std::uint64_t combo_step_q = plane->strides[entry_q];

  std::vector<std::uint64_t> strides(d, 1), outstrides(d, 1);
  for (std::size_t a = d; a-- > 1;) {
    strides[a - 1] = strides[a] * shape[a];
    outstrides[a - 1] = outstrides[a] * outshape[a];
  }
  const std::uint64_t np = shape[p], nq = shape[q];
  const std::uint64_t hp = np == 0 ? 0 : np - 1, hq = nq == 0 ? 0 : nq - 1;
  if (np == 0 || nq == 0) return true;  // every pixel reads outside: zeros

  // The outer index runs over every output axis but p and q.
  std::vector<std::uint64_t> index(d, 0);
  std::vector<double> s(d, 0.0);
  const T* src = data.data();
  while (true) {
    bool ok = true;
    std::uint64_t base = 0, out_base = 0;
    for (const Group& group : groups) {
      if (&group == plane) continue;
      std::uint64_t combo = 0;
      for (std::size_t j = 0; j < group.axes.size(); ++j) combo += index[d - 1 - group.axes[j]] * group.strides[j];
      if (group.failed[static_cast<std::size_t>(combo)]) ok = false;
      for (std::size_t j = 0; j < group.axes.size(); ++j) {
        s[d - 1 - group.axes[j]] = group.positions[static_cast<std::size_t>(combo) * group.axes.size() + j];
      }
    }
    for (std::size_t a = 0; a < d && ok; ++a) {
      out_base += index[a] * outstrides[a];
      if (a == p || a == q) continue;
      const double rounded = std::round(s[a]);
      const std::uint64_t at = std::isnan(rounded) || rounded < 0 ? 0 : numeric::saturating_to_u64(rounded);
      if (at >= shape[a]) ok = false;
      base += at * strides[a];
    }
    if (ok) {
      for (std::uint64_t ip = 0; ip < outshape[p]; ++ip) {
        for (std::uint64_t iq = 0; iq < outshape[q]; ++iq) {
          const std::size_t combo = static_cast<std::size_t>(ip * combo_step_p + iq * combo_step_q);
          if (plane->failed[combo]) continue;
          const double xp = plane->positions[combo * 2 + entry_p];
          const double xq = plane->positions[combo * 2 + entry_q];
          if (!(xp >= -0.5 && xp <= static_cast<double>(hp) + 0.5)) continue;
          if (!(xq >= -0.5 && xq <= static_cast<double>(hq) + 0.5)) continue;
          const double fp = std::clamp(std::floor(xp), 0.0, static_cast<double>(hp));
          const double fq = std::clamp(std::floor(xq), 0.0, static_cast<double>(hq));
          const double tp = std::clamp(xp - fp, 0.0, 1.0);
          const double tq = std::clamp(xq - fq, 0.0, 1.0);
          const auto lp = static_cast<std::uint64_t>(fp), lq = static_cast<std::uint64_t>(fq);
          const std::uint64_t up = std::min(lp + 1, hp), uq = std::min(lq + 1, hq);
          const T* at = src + base;
          const double w[4] = {(1.0 - tp) * (1.0 - tq), tp * (1.0 - tq), (1.0 - tp) * tq, tp * tq};
          const std::uint64_t offset[4] = {lp * strides[p] + lq * strides[q], up * strides[p] + lq * strides[q],
                                           lp * strides[p] + uq * strides[q], up * strides[p] + uq * strides[q]};
          double value = -0.0;  // as sample() starts
          for (int c = 0; c < 4; ++c) {
            if (w[c] != 0.0) value += w[c] * static_cast<double>(at[offset[c]]);
          }
          out[static_cast<std::size_t>(out_base + ip * outstrides[p] + iq * outstrides[q])] = value;
        }
      }
    }
    // Next outer index, last axis fastest, skipping p and q.
    std::size_t a = d;
    while (a-- > 0) {
      if (a == p || a == q) continue;
      if (++index[a] < outshape[a]) break;
      index[a] = 0;
    }
    if (a == static_cast<std::size_t>(-1)) return true;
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
        if (!resample_planes(*singles, shape, outshape, regridded, *groups, out)) {
          resample(*singles, shape, outshape, regridded, *groups, out);
        }
      } else if (!resample_planes(*doubles, shape, outshape, regridded, *groups, out)) {
        resample(*doubles, shape, outshape, regridded, *groups, out);
      }
    }
  }
  Image::Memory result;
  if (doubles != nullptr) {
    // A Double raster stays Double: narrowed, a finite value past Float's
    // range would become an infinity.
    result.data.data = std::move(out);
  } else {
    // A weighted mean of Floats lies within Float's range.
    std::vector<float> narrowed(out.size());
    for (std::size_t idx = 0; idx < out.size(); ++idx) narrowed[idx] = static_cast<float>(out[idx]);
    result.data.data = std::move(narrowed);
  }
  for (std::uint64_t len : outshape) result.data.shape.push_back(static_cast<std::uint32_t>(len));
  result.shape.assign(outshape.begin(), outshape.end());
  result.csys = target;
  result.meta = ImageMeta::from_image(source);
  return result;
}

}  // namespace qv::images::regrid
