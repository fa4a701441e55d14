// Slices written into fixed-shape cells: the stretches a slice covers and
// the slices of a row laid over a cell in the order written, against a
// model that places element by element; rows erased and removed against a
// map model.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "tabledesc/cell_edits.h"

namespace qv {
namespace {

// The cell position (C order) of element `at` (C order) of a part.
std::uint64_t position_of(const std::vector<std::uint64_t>& shape, const CellSlice& slice, std::uint64_t at) {
  std::vector<std::uint64_t> index(shape.size());
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    index[axis] = at % slice.count[axis];
    at /= slice.count[axis];
  }
  std::uint64_t pos = 0;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) pos = pos * shape[axis] + slice.begin[axis] + index[axis];
  return pos;
}

CellSlice random_slice(std::mt19937_64& rng, const std::vector<std::uint64_t>& shape, std::uint64_t elem) {
  CellSlice slice;
  std::uint64_t n = 1;
  for (std::uint64_t length : shape) {
    // Whole axes often, so that stretches join across axes.
    const bool whole = rng() % 3 == 0;
    const std::uint64_t b = whole ? 0 : rng() % length;
    const std::uint64_t c = whole ? length : 1 + rng() % (length - b);
    slice.begin.push_back(b);
    slice.count.push_back(c);
    n *= c;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n * elem));
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  slice.elements = std::move(bytes);
  return slice;
}

// A cell of a random shape (C order) and element size, of random bytes.
struct RandomCell {
  std::vector<std::uint64_t> shape;
  std::uint64_t elems = 1;
  std::uint64_t elem = 1;
  std::vector<std::uint8_t> stored;
};

RandomCell random_cell(std::mt19937_64& rng) {
  RandomCell cell;
  cell.shape.resize(1 + rng() % 4);
  for (auto& length : cell.shape) {
    length = 1 + rng() % 6;
    cell.elems *= length;
  }
  cell.elem = std::vector<std::uint64_t>{1, 2, 4, 8, 16}[rng() % 5];
  cell.stored.resize(static_cast<std::size_t>(cell.elems * cell.elem));
  for (auto& byte : cell.stored) byte = static_cast<std::uint8_t>(rng());
  return cell;
}

TEST(PendingSlices, SlicesLaidInOrderMatchElementModel) {
  std::mt19937_64 rng(81);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomCell made = random_cell(rng);
    const std::vector<std::uint64_t>& shape = made.shape;
    const std::uint64_t elem = made.elem;
    const std::vector<std::uint8_t>& stored = made.stored;
    std::vector<std::uint8_t> model = stored;
    PendingSlices pending;
    const int n = 1 + static_cast<int>(rng() % 5);
    std::uint64_t held = 0;
    for (int k = 0; k < n; ++k) {
      CellSlice slice = random_slice(rng, shape, elem);
      // Stretches: ascending, disjoint, covering exactly the slice's bytes.
      std::uint64_t covered = 0;
      std::uint64_t last_end = 0;
      for_each_stretch(shape, slice.begin, slice.count, elem, [&](std::uint64_t at, std::uint64_t from, std::uint64_t length) {
        EXPECT_EQ(from, covered);
        EXPECT_GE(at, last_end);
        EXPECT_LE(at + length, stored.size());
        covered += length;
        last_end = at + length;
      });
      EXPECT_EQ(covered, slice.size());
      for (std::uint64_t at = 0; at < slice.size() / elem; ++at) {
        std::memcpy(model.data() + position_of(shape, slice, at) * elem, slice.data() + at * elem, elem);
      }
      held += slice.size();
      pending.add(7, std::move(slice));
    }
    // Slices a later one covers whole are dropped: the bytes held are those
    // of the slices kept, never more than were written.
    std::uint64_t kept = 0;
    for (const CellSlice& slice : *pending.of(7)) kept += slice.size();
    EXPECT_EQ(pending.bytes(), kept);
    EXPECT_LE(kept, held);
    std::vector<std::uint8_t> cell = stored;
    pending.lay_over(7, cell.data(), shape, elem);
    ASSERT_EQ(cell, model) << "trial " << trial;
    // Another row's slices leave the cell alone.
    std::vector<std::uint8_t> other = stored;
    pending.lay_over(8, other.data(), shape, elem);
    EXPECT_EQ(other, stored);
  }
}

// The stretches of a row's slices, written one after the other over the
// stored cell, make the cell lay_over makes; they are ascending and apart,
// and cover exactly the elements some slice covers.
TEST(PendingSlices, StretchesWrittenOverTheCellMatchLayOver) {
  std::mt19937_64 rng(4081);
  for (int trial = 0; trial < 400; ++trial) {
    const RandomCell made = random_cell(rng);
    const std::vector<std::uint64_t>& shape = made.shape;
    const std::uint64_t elems = made.elems;
    const std::uint64_t elem = made.elem;
    const std::vector<std::uint8_t>& stored = made.stored;
    PendingSlices pending;
    std::vector<bool> touched(static_cast<std::size_t>(elems));
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      CellSlice slice = random_slice(rng, shape, elem);
      std::uint64_t count = 1;
      for (std::uint64_t c : slice.count) count *= c;
      for (std::uint64_t at = 0; at < count; ++at) touched[static_cast<std::size_t>(position_of(shape, slice, at))] = true;
      pending.add(3, std::move(slice));
    }
    std::vector<std::uint8_t> laid = stored;
    pending.lay_over(3, laid.data(), shape, elem);
    std::vector<std::uint8_t> written = stored;
    std::vector<bool> covered(static_cast<std::size_t>(elems));
    std::uint64_t last_end = 0;
    bool first = true;
    for (const PendingSlices::Stretch& st : pending.stretches(3, shape, elem)) {
      ASSERT_GT(st.length, 0u);
      ASSERT_EQ(st.at % elem, 0u);
      ASSERT_EQ(st.length % elem, 0u);
      if (!first) {
        ASSERT_GE(st.at, last_end);
      }
      first = false;
      last_end = st.at + st.length;
      ASSERT_LE(last_end, written.size());
      std::memcpy(written.data() + st.at, st.bytes, static_cast<std::size_t>(st.length));
      for (std::uint64_t e = st.at / elem; e < last_end / elem; ++e) covered[static_cast<std::size_t>(e)] = true;
    }
    ASSERT_EQ(written, laid) << "trial " << trial;
    ASSERT_EQ(covered, touched) << "trial " << trial;
  }
}

TEST(PendingSlices, PlaneOfCubeIsOneStretch) {
  const std::vector<std::uint64_t> shape{4, 512, 512};
  const std::vector<std::uint64_t> begin{2, 0, 0};
  const std::vector<std::uint64_t> count{1, 512, 512};
  std::vector<std::uint64_t> stretches;
  for_each_stretch(shape, begin, count, 4, [&](std::uint64_t at, std::uint64_t, std::uint64_t length) {
    stretches.push_back(at);
    stretches.push_back(length);
  });
  EXPECT_EQ(stretches, (std::vector<std::uint64_t>{2 * 512 * 512 * 4, 512 * 512 * 4}));
}

TEST(PendingSlices, EraseAndRemoveRowsMatchMapModel) {
  std::mt19937_64 rng(82);
  for (int trial = 0; trial < 200; ++trial) {
    PendingSlices pending;
    // row -> first byte of each slice; every slice here is the same one
    // element, so a later one covers (and replaces) the one before.
    std::map<std::uint64_t, std::vector<std::uint8_t>> model;
    for (int step = 0; step < 40; ++step) {
      const std::uint64_t op = rng() % 4;
      if (op < 2) {
        const std::uint64_t row = rng() % 30;
        CellSlice slice{{0}, {1}, std::vector<std::uint8_t>{static_cast<std::uint8_t>(rng())}};
        model[row] = {slice.data()[0]};
        pending.add(row, std::move(slice));
      } else if (op == 2) {
        const std::uint64_t from = rng() % 30;
        const std::uint64_t to = from + rng() % 6;
        pending.erase(from, to);
        model.erase(model.lower_bound(from), model.lower_bound(to));
      } else {
        std::vector<std::uint64_t> gone;
        for (std::uint64_t row = 0; row < 30; ++row) {
          if (rng() % 5 == 0) gone.push_back(row);
        }
        pending.remove_rows(gone);
        std::map<std::uint64_t, std::vector<std::uint8_t>> next;
        for (auto& [row, firsts] : model) {
          if (std::binary_search(gone.begin(), gone.end(), row)) continue;
          const auto shift = static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), row) - gone.begin());
          next[row - shift] = firsts;
        }
        model = std::move(next);
      }
      std::vector<std::uint64_t> rows;
      std::uint64_t bytes = 0;
      for (const auto& [row, firsts] : model) {
        rows.push_back(row);
        bytes += firsts.size();
        const std::vector<CellSlice>* slices = pending.of(row);
        ASSERT_NE(slices, nullptr);
        ASSERT_EQ(slices->size(), firsts.size());
        for (std::size_t k = 0; k < firsts.size(); ++k) EXPECT_EQ((*slices)[k].data()[0], firsts[k]);
      }
      ASSERT_EQ(pending.rows(), rows) << "trial " << trial << " step " << step;
      EXPECT_EQ(pending.bytes(), bytes);
      EXPECT_EQ(pending.empty(), model.empty());
    }
  }
}

}  // namespace
}  // namespace qv
