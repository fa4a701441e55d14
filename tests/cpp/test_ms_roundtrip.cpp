// A MeasurementSet-like main table written by create_table and read back
// through a fresh snapshot: slowly changing scalars in IncrementalStMan,
// visibilities and flags in TiledShapeStMan, UVW in StandardStMan.
#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <string>
#include <vector>

#include "table/create.h"
#include "table/table.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing_columns::array_column;
using testing_columns::scalar_column;

// Writes one 1000-row table to a temporary directory, opens it again from disk and compares each
// cell with the values it was made from. ms_desc gives the columns and ms_values the cells; both
// follow one column order, since the test matches them by index alone. A column added, dropped or
// moved in one must be changed likewise in the other.
constexpr std::uint32_t kRows = 1000;
constexpr std::uint32_t kCorrelations = 4;
constexpr std::uint32_t kChannels = 64;
constexpr std::int32_t kAntennas = 7;  // 21 baselines: TIME changes every 21 rows

TableDesc ms_desc() {
  TableDesc desc;
  desc.name = "ms";
  desc.columns.push_back(scalar_column("TIME", DataType::Double, RecordValue(0.0), "IncrementalStMan", "ISMData"));
  desc.columns.push_back(scalar_column("ANTENNA1", DataType::Int, RecordValue(0), "IncrementalStMan", "ISMData"));
  desc.columns.push_back(scalar_column("ANTENNA2", DataType::Int, RecordValue(0), "IncrementalStMan", "ISMData"));
  // Correlations come first here, {4, 64}, the reverse of the C-order shape {64, 4} that ms_values
  // gives its arrays.
  const std::vector<std::int64_t> cell{kCorrelations, kChannels};
  desc.columns.push_back(array_column("DATA", DataType::Complex, cell));
  desc.columns.back().data_manager_type = "TiledShapeStMan";
  // DATA and FLAG name different groups, which is why the test expects two tiled files, while the
  // three scalars share ISMData and make one.
  desc.columns.back().data_manager_group = "TiledData";
  desc.columns.push_back(array_column("FLAG", DataType::Bool, cell));
  desc.columns.back().data_manager_type = "TiledShapeStMan";
  desc.columns.back().data_manager_group = "TiledFlag";
  desc.columns.push_back(array_column("UVW", DataType::Double, std::vector<std::int64_t>{3}));
  return desc;
}

std::vector<std::vector<RecordValue>> ms_values() {
  std::vector<std::vector<RecordValue>> values(6);
  std::uint32_t row = 0;
  // Each loop tests row, because 1000 is not a multiple of 21: 47 full steps fill 987 rows and the
  // last stops after 13, at antennas 2 and 4. Without the inner tests the columns would grow to
  // 1008 rows.
  for (std::int32_t step = 0; row < kRows; ++step) {
    for (std::int32_t a1 = 0; a1 < kAntennas && row < kRows; ++a1) {
      for (std::int32_t a2 = a1 + 1; a2 < kAntennas && row < kRows; ++a2, ++row) {
        values[0].emplace_back(4.9e9 + 10.0 * step);
        values[1].emplace_back(a1);
        values[2].emplace_back(a2);
        std::vector<std::complex<float>> data(kCorrelations * kChannels);
        std::vector<BoolElem> flag(kCorrelations * kChannels);
        for (std::uint32_t i = 0; i < data.size(); ++i) {
          // The real part names the row and the imaginary part the element, so a misplaced cell or
          // a transposed one compares unequal. Both are exact in a float.
          data[i] = {static_cast<float>(row) + 0.25f, -static_cast<float>(i)};
          // The pattern shifts from row to row: the first set flag is element 0 in row 0, 3 in row
          // 1 and 1 in row 2.
          flag[i] = (row * 7 + i) % 5 == 0;
        }
        // ArrayValue shapes are in C order: channels, then correlations.
        values[3].emplace_back(ArrayValue{{kChannels, kCorrelations}, std::move(data)});
        values[4].emplace_back(ArrayValue{{kChannels, kCorrelations}, std::move(flag)});
        values[5].emplace_back(ArrayValue{{3}, std::vector<double>{row * 1.5, -1.0 * row, 0.5 + a1}});
      }
    }
  }
  return values;
}

TEST(MsRoundTrip, EveryCellReadsBackEqual) {
  testing::TempDir root;
  const std::filesystem::path dir = root.path() / "ms.ms";
  const TableDesc desc = ms_desc();
  const auto values = ms_values();
  auto made = table::create_table(dir, desc, values);
  ASSERT_TRUE(made) << made.error().message();

  auto t = table::Table::open(dir);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->nrow(), kRows);
  EXPECT_EQ(t->ism_files().size(), 1u);
  EXPECT_EQ(t->tsm_files().size(), 2u);
  EXPECT_EQ(t->ssm_files().size(), 1u);
  for (std::uint64_t col = 0; col < desc.columns.size(); ++col) {
    // Each column is read both whole and cell by cell, so that both read paths are checked against
    // the same values.
    auto whole = t->getcol(col, 0, kRows);
    ASSERT_TRUE(whole) << desc.columns[col].name << ": " << whole.error().message();
    EXPECT_EQ(*whole, values[col]) << desc.columns[col].name;
    for (std::uint64_t row = 0; row < kRows; ++row) {
      auto cell = t->getcell(col, row);
      ASSERT_TRUE(cell) << desc.columns[col].name << " row " << row << ": " << cell.error().message();
      ASSERT_EQ(*cell, values[col][row]) << desc.columns[col].name << " row " << row;
    }
  }
}

}  // namespace
}  // namespace qv
