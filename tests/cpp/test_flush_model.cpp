// Model-based randomized test of the write path: random edits (cells, whole
// columns, appended and removed rows, added, removed and renamed columns,
// keywords) go both into a WritableTable and into a plain in-memory model;
// after every flush a table reopened from disk must read back exactly the
// model, cell by cell.  A second test kills a flushing child process at
// varying moments and checks that the table still opens and reads either the
// state before or the state after that flush.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lockfile/lock_mode.h"
#include "table/create.h"
#include "table/table.h"
#include "table/writable.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_columns::array_column;
using testing_columns::scalar_column;

// ---------------------------------------------------------------- the model

struct Model {
  // The columns, their keywords and the table keywords that a reopened table must show. Column i
  // here describes cells[i], so an edit that adds or erases a column has to change both vectors at
  // the same index.
  TableDesc desc;
  std::vector<std::vector<RecordValue>> cells;  // per column, per row
  // Kept equal to the length of every inner vector of cells once an edit is complete.
  // compare_with_disk indexes cells by it without a bounds check, so an edit that changes the rows
  // must update both.
  std::uint64_t nrow = 0;
};

// The shape is given in the order the description uses, which is the reverse of the order of a
// cell's ArrayValue; Gen::value does the turning.
ColumnDesc tiled(std::string name, DataType type, std::vector<std::int64_t> shape, std::string dm) {
  ColumnDesc c = array_column(name, type, std::move(shape));
  c.data_manager_type = std::move(dm);
  c.data_manager_group = name;  // one tiled manager per column
  return c;
}

ColumnDesc with_dm(ColumnDesc c, std::string dm) {
  c.data_manager_type = std::move(dm);
  return c;
}

// Every kind of column the write path stores.
std::vector<ColumnDesc> column_pool() {
  // The order matters to the tests: Session::create falls back on pool_[1], the Int column SI, and
  // every entry takes draws from the generator in turn. Inserting or moving an entry changes what
  // each seed covers.
  std::vector<ColumnDesc> pool;
  pool.push_back(scalar_column("SB", DataType::Bool, RecordValue(false)));
  pool.push_back(scalar_column("SI", DataType::Int, RecordValue(std::int32_t{-7})));
  pool.push_back(scalar_column("SS", DataType::Short, RecordValue(std::int16_t{3})));
  pool.push_back(scalar_column("SL", DataType::Int64, RecordValue(std::int64_t{1} << 40)));
  pool.push_back(scalar_column("SD", DataType::Double, RecordValue(0.5)));
  pool.push_back(scalar_column("SF", DataType::Float, RecordValue(1.5f)));
  pool.push_back(scalar_column("SC", DataType::Complex, RecordValue(std::complex<float>(1, -1))));
  pool.push_back(scalar_column("SStr", DataType::String, RecordValue(std::string("dflt"))));
  pool.push_back(scalar_column("SU", DataType::UChar, RecordValue(std::uint8_t{9})));
  pool.push_back(scalar_column("SZ", DataType::DComplex, RecordValue(std::complex<double>(0, 2))));
  pool.push_back(testing_columns::record_column("R"));
  pool.push_back(array_column("AF", DataType::Float, std::vector<std::int64_t>{3, 2}));
  pool.push_back(array_column("AFS", DataType::String, std::vector<std::int64_t>{2}));
  ColumnDesc direct = array_column("AD", DataType::Double, std::vector<std::int64_t>{4}, /*option=*/1);
  pool.push_back(direct);
  pool.push_back(array_column("ABd", DataType::Bool, std::vector<std::int64_t>{11}, /*option=*/1));
  // The array columns with no shape (AV and AStr) have no default cell, so each of their rows must
  // be written by the edits. The kill test leaves them out for that reason.
  pool.push_back(array_column("AV", DataType::Int, std::nullopt));
  pool.push_back(array_column("AStr", DataType::String, std::nullopt));
  pool.push_back(with_dm(scalar_column("II", DataType::Int, RecordValue(std::int32_t{5})), "IncrementalStMan"));
  pool.push_back(with_dm(scalar_column("ID", DataType::Double, RecordValue(-2.0)), "IncrementalStMan"));
  pool.push_back(with_dm(scalar_column("IB", DataType::Bool, RecordValue(true)), "IncrementalStMan"));
  pool.push_back(tiled("TCF", DataType::Float, {4, 3}, "TiledColumnStMan"));
  pool.push_back(tiled("TCB", DataType::Bool, {5, 2}, "TiledColumnStMan"));
  pool.push_back(tiled("TSC", DataType::Complex, {2, 2}, "TiledShapeStMan"));
  pool.push_back(tiled("TSD", DataType::Double, {3}, "TiledShapeStMan"));
  pool.push_back(tiled("TCI", DataType::Int, {2}, "TiledColumnStMan"));
  pool.push_back(tiled("TSZ", DataType::DComplex, {2}, "TiledShapeStMan"));
  pool.push_back(with_dm(scalar_column("IL", DataType::Int64, RecordValue(std::int64_t{-1})), "IncrementalStMan"));
  pool.push_back(with_dm(scalar_column("IF", DataType::Float, RecordValue(0.25f)), "IncrementalStMan"));
  return pool;
}

// A seeded source of random choices and cell values. All of its methods draw from the one engine,
// so the result depends on the seed and on the order of calls; one extra draw shifts everything
// generated after it.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // An empty range gives 0 instead of a division by zero. The engine yields 32-bit numbers, so a
  // result stays under 2^32 even when n is larger.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // below(100) yields 0 to 99, so chance(0) never holds and chance(100) always does; chance(15)
  // holds for 0 to 14.
  bool chance(std::uint32_t percent) { return below(100) < percent; }

  std::string text() {
    // Mostly short strings; now and then one longer than a StandardStMan slot.
    const std::uint64_t len = chance(15) ? 9 + below(40) : below(8);
    // The length is 0 to 7 in the usual case and 9 to 48 in the long one, so the empty string
    // occurs and a length of exactly 8 does not.
    std::string s;
    for (std::uint64_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + below(26)));
    return s;
  }

  template <class T>
  std::vector<T> elements(DataType type, std::uint64_t n) {
    std::vector<T> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(element<T>(type));
    return out;
  }

  RecordValue scalar(DataType type) {
    switch (type) {
      case DataType::Bool: return RecordValue(chance(50));
      // The subtraction is done in unsigned arithmetic and wraps for draws under 32768; the
      // narrowing cast brings it back into range. A draw of 0 becomes -32768 and a draw of 65535
      // becomes 32767.
      case DataType::Short: return RecordValue(static_cast<std::int16_t>(below(65536) - 32768));
      case DataType::Int: return RecordValue(static_cast<std::int32_t>(rng_()));
      // Shifting a 32-bit draw by 20 gives non-negative values up to nearly 2^52, so a path that
      // kept only the low 32 bits of a cell would show up as a difference.
      case DataType::Int64: return RecordValue(static_cast<std::int64_t>(rng_()) << 20);
      // Multiples of 1/8 up to 12499.875 are exact in a float, which lets the checks compare cells
      // with == and no tolerance.
      case DataType::Float: return RecordValue(static_cast<float>(below(100000)) / 8.0f);
      case DataType::Double: return RecordValue(static_cast<double>(rng_()) / 1024.0);
      case DataType::UChar: return RecordValue(static_cast<std::uint8_t>(below(256)));
      case DataType::Complex:
        return RecordValue(std::complex<float>(static_cast<float>(below(1000)), -static_cast<float>(below(1000))));
      case DataType::DComplex:
        return RecordValue(std::complex<double>(static_cast<double>(rng_()), -0.5));
      case DataType::String: return RecordValue(text());
      // A placeholder for types without a case above. The scalar columns of column_pool all have
      // one, so a new scalar type in the pool needs its own case here, or it gets an Int value.
      default: return RecordValue(std::int32_t{0});
    }
  }

  RecordValue array(DataType type, std::vector<std::uint32_t> shape) {
    // The product starts at 1 and becomes 0 as soon as one axis has length 0, which makes an array
    // without elements. The element count must match the shape, so it is computed before the shape
    // is moved away.
    std::uint64_t n = 1;
    for (std::uint32_t len : shape) n *= len;
    ArrayValue a;
    a.shape = std::move(shape);
    switch (type) {
      case DataType::Bool: a.data = ArrayData(elements<BoolElem>(type, n)); break;
      case DataType::Int: a.data = ArrayData(elements<std::int32_t>(type, n)); break;
      case DataType::Float: a.data = ArrayData(elements<float>(type, n)); break;
      case DataType::Double: a.data = ArrayData(elements<double>(type, n)); break;
      case DataType::Complex: a.data = ArrayData(elements<std::complex<float>>(type, n)); break;
      case DataType::DComplex: a.data = ArrayData(elements<std::complex<double>>(type, n)); break;
      case DataType::String: a.data = ArrayData(elements<std::string>(type, n)); break;
      default: a.data = ArrayData(std::vector<double>(n)); break;
    }
    return RecordValue(std::move(a));
  }

  RecordValue record() {
    TableRecord r;
    // Both fields are optional and drawn independently, so about one record in ten (20% times 50%)
    // is empty.
    if (chance(80)) static_cast<void>(r.set("a", scalar(DataType::Int)));
    if (chance(50)) static_cast<void>(r.set("s", RecordValue(text())));
    return RecordValue(std::move(r));
  }

  // Produces a cell that fits the column: a scalar, a record, or an array of the column's fixed
  // shape or, where it has none, of a random one.
  RecordValue value(const ColumnDesc& c) {
    if (c.kind.is_scalar()) return scalar(c.data_type);
    if (c.kind.is_scalar_record()) return record();
    std::vector<std::uint32_t> shape;
    if (c.shape) {
      // A description lists its axes in the opposite order to a cell, hence the reverse iteration:
      // a column shape of {4, 3} gives a cell shape of {3, 4}.
      for (auto it = c.shape->rbegin(); it != c.shape->rend(); ++it) shape.push_back(static_cast<std::uint32_t>(*it));
    } else {
      // One or two axes of length 0 to 4 each, so cells of one column differ in both rank and
      // size, and some hold no elements.
      const std::uint64_t ndim = 1 + below(2);
      for (std::uint64_t i = 0; i < ndim; ++i) shape.push_back(static_cast<std::uint32_t>(below(5)));
    }
    return array(c.data_type, std::move(shape));
  }

 private:
  template <class T>
  T element(DataType type) {
    if constexpr (std::is_same_v<T, BoolElem>) {
      return BoolElem(chance(50));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text();
    } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
      // The braces fix the order of the two draws, real part first, because a braced list is
      // evaluated from left to right.
      return {static_cast<typename T::value_type>(below(64)), static_cast<typename T::value_type>(below(64))};
    } else {
      (void)type;
      // Values under 2^20 are exact in Int, Float and Double alike, so one expression serves all
      // three and the read-back can be compared exactly.
      return static_cast<T>(below(1 << 20));
    }
  }

  std::mt19937 rng_;
};

// ---------------------------------------------------------------- checks

// Every cell of the table on disk equals the model; the description's
// columns and keywords too.  Returns a description of the first difference.
std::string compare_with_disk(const fs::path& dir, const Model& m) {
  // Opens the table anew for each comparison instead of asking the writer, so the answer comes
  // from what the flush left on disk and not from pending edits.
  auto snap = table::Table::open(dir);
  if (!snap) return "open failed: " + snap.error().message();
  if (snap->nrow() != m.nrow) return "nrow " + std::to_string(snap->nrow()) + " != " + std::to_string(m.nrow);
  // The loop below uses the model's column index on both sides, so the counts must agree before it
  // starts. The row count checked above plays the same part for the values of getcol.
  if (snap->desc().columns.size() != m.desc.columns.size()) return "column count differs";
  if (!(snap->desc().keywords == m.desc.keywords)) return "table keywords differ";
  for (std::size_t c = 0; c < m.desc.columns.size(); ++c) {
    const ColumnDesc& want = m.desc.columns[c];
    const ColumnDesc& got = snap->desc().columns[c];
    if (got.name != want.name) return "column " + std::to_string(c) + " named " + got.name + ", want " + want.name;
    if (!(got.keywords == want.keywords)) return "keywords of column " + want.name + " differ";
    auto values = snap->getcol(c, 0, m.nrow);
    if (!values) return "getcol " + want.name + ": " + values.error().message();
    for (std::uint64_t r = 0; r < m.nrow; ++r) {
      if (!((*values)[r] == m.cells[c][r])) {
        return "column " + want.name + " row " + std::to_string(r) + ": got " +
               (*values)[r].to_json_string_ctx(std::nullopt) + ", want " +
               m.cells[c][r].to_json_string_ctx(std::nullopt);
      }
      // The single-cell path must agree with the column path.
      if (r % 7 == 0) {
        // Rows 0, 7, 14 and so on are read a second time through getcell, which keeps the cost of
        // the extra path low on tables of thousands of rows.
        auto cell = snap->getcell(c, r);
        if (!cell) return "getcell " + want.name + ": " + cell.error().message();
        if (!(*cell == m.cells[c][r])) return "getcell " + want.name + " row " + std::to_string(r) + " differs";
      }
    }
  }
  // The empty text means no difference; the callers compare the result with "" so that a failing
  // test prints the text itself.
  return "";
}

// Opens a writer on an existing table: description and row count come from a fresh read of the
// directory, so the table must have been created first. The checks are EXPECTs because
// googletest's ASSERTs can only be used in functions returning void.
WritableTable open_writer(const fs::path& dir, bool locked = false) {
  auto snap = table::Table::open(dir);
  EXPECT_TRUE(snap) << snap.error().message();
  const LockOptions options = locked ? LockOptions{5, 0, LockMode::Auto, 1} : LockOptions::no_lock();
  auto w = WritableTable::create_with_lock(dir, snap->desc(), options);
  EXPECT_TRUE(w) << w.error().message();
  // Tells the writer how many rows the table already has. The edits use set_nrow instead, which
  // changes the count.
  w->load_nrow(snap->nrow());
  return std::move(*w);
}

// ---------------------------------------------------------------- the driver

class Session {
 public:
  // `big`: thousands of rows, so that growth crosses IncrementalStMan
  // buckets and tiles.  Every other seed writes through a lock file.
  Session(fs::path dir, std::uint32_t seed, bool big)
      : dir_(std::move(dir)), gen_(seed), big_(big), locked_(seed % 2 == 0) {}

  // A new table of a random subset of the pool (at least one of each manager
  // kind most of the time) with random cells.
  void create() {
    // Each session owns a copy of the pool, because a rename edit also renames the pool entry.
    pool_ = column_pool();
    m_.desc = TableDesc{};
    m_.desc.name = "model";
    for (const ColumnDesc& c : pool_) {
      if (gen_.chance(75)) m_.desc.columns.push_back(c);
    }
    // With each column kept at 75% an empty selection is possible, and a table without columns
    // would leave most edits nothing to work on; SI is then used alone.
    if (m_.desc.columns.empty()) m_.desc.columns.push_back(pool_[1]);
    // Small tables have 0 to 69 rows, so starting from an empty table is covered too; big ones
    // have 10000 to 10999.
    m_.nrow = big_ ? 10000 + gen_.below(1000) : gen_.below(70);
    m_.cells.assign(m_.desc.columns.size(), {});
    for (std::size_t c = 0; c < m_.desc.columns.size(); ++c) {
      for (std::uint64_t r = 0; r < m_.nrow; ++r) m_.cells[c].push_back(gen_.value(m_.desc.columns[c]));
    }
    auto made = table::create_table(dir_, m_.desc, m_.cells);
    ASSERT_TRUE(made) << made.error().message();
    // The writer reads the description and row count from disk, so it can be opened only once
    // create_table has succeeded.
    w_.emplace(open_writer(dir_, locked_));
  }

  // One random edit, applied to the writer and to the model alike.
  void edit(std::string& log) {
    WritableTable& w = *w_;
    const std::uint64_t ncol = m_.desc.columns.size();
    // One draw picks the edit by ranges: under 40 single cells, 40 to 49 a whole column, and so
    // on. A branch whose guard fails hands the draw to a later one: with no rows, a draw of 10
    // skips both cell edits and lands on the appended rows, so an empty table tends to grow again.
    const std::uint64_t what = gen_.below(100);
    if (what < 40 && m_.nrow > 0 && ncol > 0) {  // single cells
      const std::uint64_t c = gen_.below(ncol);
      const std::uint64_t n = 1 + gen_.below(4);
      for (std::uint64_t i = 0; i < n; ++i) {
        // The same row may be drawn twice in one edit. The later value then wins in the writer and
        // in the model alike.
        const std::uint64_t r = gen_.below(m_.nrow);
        RecordValue v = gen_.value(m_.desc.columns[c]);
        auto put = w.putcell(c, r, v);
        ASSERT_TRUE(put) << put.error().message();
        m_.cells[c][r] = std::move(v);
      }
      log += "putcell " + m_.desc.columns[c].name + "; ";
    } else if (what < 50 && m_.nrow > 0 && ncol > 0) {  // a whole column
      const std::uint64_t c = gen_.below(ncol);
      std::vector<RecordValue> values;
      for (std::uint64_t r = 0; r < m_.nrow; ++r) values.push_back(gen_.value(m_.desc.columns[c]));
      auto put = w.putcol(c, 0, values);
      ASSERT_TRUE(put) << put.error().message();
      m_.cells[c] = std::move(values);
      log += "putcol " + m_.desc.columns[c].name + "; ";
    } else if (what < 65) {  // appended rows, some of them written
      // Small tables usually gain 1 to 6 rows and in a fifth of the cases 1 to 80; big ones gain 1
      // to 1200. The flush thus sees both slight and large growth.
      const std::uint64_t add = 1 + gen_.below(big_ ? 1200 : gen_.chance(20) ? 80 : 6);
      const std::uint64_t old = m_.nrow;
      m_.nrow += add;
      // The row count is raised before any cell is put, since the cells written below lie in the
      // new rows.
      w.set_nrow(m_.nrow);
      for (std::size_t c = 0; c < ncol; ++c) {
        const ColumnDesc& col = m_.desc.columns[c];
        for (std::uint64_t r = old; r < m_.nrow; ++r) {
          // Variable-shape arrays have no default cell: those are always filled.
          const bool must = col.kind.is_array() && !col.shape;
          if (must || gen_.chance(30)) {
            RecordValue v = gen_.value(col);
            auto put = w.putcell(c, r, v);
            ASSERT_TRUE(put) << put.error().message();
            m_.cells[c].push_back(std::move(v));
          } else {
            // The writer is told nothing about this row; the model expects the column's default
            // there after the flush.
            m_.cells[c].push_back(table::default_cell_value(col));
          }
        }
      }
      log += "addrows " + std::to_string(add) + "; ";
    } else if (what < 68 && m_.nrow > 0) {  // rows cut off the end
      // keep is at most nrow - 1, so at least one row goes, and 0 empties the table while its
      // columns stay.
      const std::uint64_t keep = gen_.below(m_.nrow);
      w.set_nrow(keep);
      for (auto& col : m_.cells) col.resize(keep);
      m_.nrow = keep;
      log += "truncate " + std::to_string(keep) + "; ";
    } else if (what < 72 && m_.nrow > 0) {  // removed rows
      // As the Python layer does: every cell becomes pending first.
      for (std::size_t c = 0; c < ncol; ++c) {
        for (std::uint64_t r = 0; r < m_.nrow; ++r) {
          auto loaded = w.load_cell(c, r, m_.cells[c][r]);
          ASSERT_TRUE(loaded) << loaded.error().message();
        }
      }
      std::vector<std::uint64_t> rows;
      const std::uint64_t n = 1 + gen_.below(std::min<std::uint64_t>(m_.nrow, 5));
      for (std::uint64_t i = 0; i < n; ++i) rows.push_back(gen_.below(m_.nrow));
      // The rows are passed as drawn, unsorted and perhaps with repeats, so this edit also covers
      // drop_rows with such a list. Only the model's side needs them sorted and unique.
      w.drop_rows(rows);
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      // Erasing from the highest row down keeps the remaining indexes valid. For draws of 5, 2, 5
      // the list is 2, 5: row 5 goes first, then row 2, and nrow falls by 2, not by 3.
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        for (auto& col : m_.cells) col.erase(col.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      m_.nrow -= rows.size();
      log += "droprows " + std::to_string(rows.size()) + "; ";
    } else if (what < 78) {  // an added column (a pool column not present)
      std::vector<ColumnDesc> absent;
      for (const ColumnDesc& c : pool_) {
        bool present = false;
        for (const ColumnDesc& d : m_.desc.columns) present = present || d.name == c.name;
        if (!present) absent.push_back(c);
      }
      // With the whole pool in use there is nothing to add; the edit ends without a change and
      // without a log entry.
      if (absent.empty()) return;
      ColumnDesc col = absent[gen_.below(absent.size())];
      // An array column of variable shape needs every cell written.
      w.addcol(col);
      m_.desc.columns.push_back(col);
      m_.cells.emplace_back();
      for (std::uint64_t r = 0; r < m_.nrow; ++r) {
        if ((col.kind.is_array() && !col.shape) || gen_.chance(30)) {
          RecordValue v = gen_.value(col);
          // ncol was read before the column was added, so it is the index of the new last column
          // in the writer and in the model.
          auto put = w.putcell(ncol, r, v);
          ASSERT_TRUE(put) << put.error().message();
          m_.cells.back().push_back(std::move(v));
        } else {
          m_.cells.back().push_back(table::default_cell_value(col));
        }
      }
      log += "addcol " + col.name + "; ";
    } else if (what < 82 && ncol > 1) {  // a removed column
      const std::uint64_t c = gen_.below(ncol);
      // Logged before the erase, because the name is gone afterwards. Columns behind c move down
      // by one in both the writer and the model.
      log += "removecol " + m_.desc.columns[c].name + "; ";
      w.removecol(c);
      m_.desc.columns.erase(m_.desc.columns.begin() + static_cast<std::ptrdiff_t>(c));
      m_.cells.erase(m_.cells.begin() + static_cast<std::ptrdiff_t>(c));
    } else if (what < 86 && ncol > 0) {  // a renamed column (swapping to a fresh name)
      const std::uint64_t c = gen_.below(ncol);
      ColumnDesc& col = m_.desc.columns[c];
      // Each rename appends one letter, so a column can go from SI to SIx to SIxx, and no pool
      // name equals another with x added.
      const std::string fresh = col.name + "x";
      auto renamed = w.renamecol(col.name, fresh);
      ASSERT_TRUE(renamed) << renamed.error().message();
      log += "rename " + col.name + "; ";
      col.name = fresh;
      // Keep the pool in step so that a later addcol does not reuse the name.
      for (ColumnDesc& p : pool_) {
        // col.name already holds the new name here, so the old one is recognised by adding the
        // letter: the entry SI matches SIx. Left as it was, SI would count as absent and could be
        // added a second time.
        if (p.name + "x" == fresh) p.name = fresh;
      }
    } else if (what < 93) {  // table keywords
      // Only four names, k0 to k3, so keywords are often overwritten or removed again within a
      // session.
      const std::string name = "k" + std::to_string(gen_.below(4));
      if (gen_.chance(70)) {
        RecordValue v = gen_.scalar(gen_.chance(50) ? DataType::String : DataType::Double);
        w.putkeyword(name, v);
        ASSERT_TRUE(m_.desc.keywords.set(name, v));
        log += "putkw; ";
      } else {
        w.removekeyword(name);
        // The name may never have been set. The assertion therefore relies on remove reporting
        // success for an absent name as well.
        ASSERT_TRUE(m_.desc.keywords.remove(name));
        log += "removekw; ";
      }
    } else if (ncol > 0) {  // column keywords
      const std::uint64_t c = gen_.below(ncol);
      RecordValue v = gen_.scalar(DataType::Int);
      // The key is the same every time, so a second edit of the same column replaces the value.
      auto put = w.putcolkeyword(c, "ck", v);
      ASSERT_TRUE(put) << put.error().message();
      ASSERT_TRUE(m_.desc.columns[c].keywords.set("ck", v));
      log += "colkw " + m_.desc.columns[c].name + "; ";
    }
  }

  // Flushes, compares the disk with the model, and then either goes on with the same writer or, in
  // 30% of the cases, opens a new one. Both are needed: the first shows that a writer's state
  // stays right across flushes, the second that a new writer can continue from the files.
  void flush_and_check(std::string& log) {
    auto flushed = w_->flush();
    ASSERT_TRUE(flushed) << flushed.error().message() << "\nafter: " << log;
    const std::string diff = compare_with_disk(dir_, m_);
    ASSERT_EQ(diff, "") << "after: " << log;
    log += "| ";
    if (gen_.chance(30)) {
      // The old writer must be gone before the next is opened. emplace alone would evaluate
      // open_writer first, so two writers would exist at once, in a locked session on the same
      // lock file.
      w_.reset();
      w_.emplace(open_writer(dir_, locked_));
      log += "reopen | ";
    }
  }

  Gen& gen() { return gen_; }
  const Model& model() const { return m_; }
  WritableTable& writer() { return *w_; }

 private:
  fs::path dir_;
  Gen gen_;
  bool big_ = false;
  bool locked_ = false;
  Model m_;
  std::vector<ColumnDesc> pool_;
  // Empty until create() has run; edit() and flush_and_check() dereference it unchecked, so
  // create() must come first and succeed.
  std::optional<WritableTable> w_;
};

TEST(FlushModel, RandomEditsReadBackAfterEveryFlush) {
  for (std::uint32_t seed = 1; seed <= 26; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Seeds 25 and 26 are the big ones; being odd and even, they cover growth once without and
    // once with a lock file.
    const bool big = seed > 24;
    testing::TempDir tmp;
    Session s(tmp.path() / "t", seed, big);
    s.create();
    // A failed ASSERT inside create(), edit() or flush_and_check() returns only from that method.
    // Without this check the test would go on with a writer and a model that may no longer agree.
    if (HasFatalFailure()) return;
    std::string log;
    for (int round = 0; round < (big ? 5 : 10); ++round) {
      const std::uint64_t edits = 1 + s.gen().below(5);
      for (std::uint64_t e = 0; e < edits; ++e) {
        s.edit(log);
        if (HasFatalFailure()) return;
      }
      s.flush_and_check(log);
      if (HasFatalFailure()) return;
    }
  }
}

// ---------------------------------------------------------------- killed flushes

// Every cell of every column, or the reason the table could not be read.
struct Snapshot {
  std::string error;
  std::vector<std::string> names;
  // The default cell of each column, which old_or_new accepts in rows the old state did not have.
  std::vector<RecordValue> defaults;
  std::vector<std::vector<RecordValue>> cells;
};

// Stops at the first failure, so names and cells may be incomplete when error is set; callers must
// look at error first.
Snapshot read_all(const fs::path& dir) {
  Snapshot s;
  auto snap = table::Table::open(dir);
  if (!snap) {
    s.error = "open: " + snap.error().message();
    return s;
  }
  for (std::size_t c = 0; c < snap->desc().columns.size(); ++c) {
    s.names.push_back(snap->desc().columns[c].name);
    s.defaults.push_back(table::default_cell_value(snap->desc().columns[c]));
    auto values = snap->getcol(c, 0, snap->nrow());
    if (!values) {
      s.error = "getcol " + s.names.back() + ": " + values.error().message();
      return s;
    }
    s.cells.push_back(std::move(*values));
  }
  return s;
}

// Whether every column of `got` reads as in `before` or in `after`, cell by
// cell; the empty text when it does.
std::string old_or_new(const Snapshot& got, const Snapshot& before, const Snapshot& after) {
  if (!got.error.empty()) return got.error;
  // The list of names must match one state as a whole. A mixture of old and new columns is refused
  // even if every single column would read well.
  if (got.names != before.names && got.names != after.names) return "columns are neither the old nor the new";
  const Snapshot& shape = got.names == after.names ? after : before;
  for (std::size_t c = 0; c < got.cells.size(); ++c) {
    const auto& col = got.cells[c];
    const std::vector<RecordValue>* was = nullptr;
    // Looked up by name, because the position in the old table need not be the same. A column such
    // as NEW is not found, and was stays null.
    for (std::size_t b = 0; b < before.names.size(); ++b) {
      if (before.names[b] == got.names[c]) was = &before.cells[b];
    }
    const std::vector<RecordValue>& will = shape.cells[c];
    // The number of rows has to be that of one of the two states; in the grow case, 2000 or 3500.
    if (col.size() != will.size() && (was == nullptr || col.size() != was->size())) {
      return got.names[c] + ": " + std::to_string(col.size()) + " rows";
    }
    for (std::size_t r = 0; r < col.size(); ++r) {
      const bool is_new = r < will.size() && col[r] == will[r];
      const bool is_old = was != nullptr && r < was->size() && col[r] == (*was)[r];
      // Growth commits the appended rows (with defaults) before their cells
      // are patched in: an interrupted flush may stop in between.
      const bool grown = (was == nullptr || r >= was->size()) && col[r] == got.defaults[c];
      // Each cell is judged alone, so one column may hold old and new cells side by side, as after
      // a kill halfway through patching. A default is accepted only beyond the old rows or in a
      // new column: in the grow case row 2001 may read as default, whereas row 5 must equal its
      // old or its new value.
      if (!is_new && !is_old && !grown) return got.names[c] + " row " + std::to_string(r) + " is neither old nor new";
    }
  }
  return "";
}

// The edits of one flush, applied to a writer of the table.
using Edits = void (*)(WritableTable&);

// The fixed seed makes every run write the same values. The reference copy and each child apply
// the edits separately, and their results can be compared only because of that. Rows 0, 3, 6 and
// so on are changed and the others keep their cells.
void patch_cells(WritableTable& w) {
  Gen g(7);
  for (std::uint64_t c = 0; c < w.desc().columns.size(); ++c) {
    for (std::uint64_t r = 0; r < w.nrow(); r += 3) ASSERT_TRUE(w.putcell(c, r, g.value(w.desc().columns[c])));
  }
}

void append_rows(WritableTable& w) {
  Gen g(8);
  const std::uint64_t old = w.nrow();
  // From 2000 rows this gives 3500. Only every second new row is written below, so the finished
  // state holds defaults in the new rows between them.
  w.set_nrow(old + 1500);
  for (std::uint64_t c = 0; c < w.desc().columns.size(); ++c) {
    for (std::uint64_t r = old; r < w.nrow(); r += 2) ASSERT_TRUE(w.putcell(c, r, g.value(w.desc().columns[c])));
  }
}

void rewrite_all(WritableTable& w) {
  patch_cells(w);
  w.drop_rows({1, 5, 600});  // rows removed: the whole directory is written anew
}

// Changes the description rather than existing cells. Snapshot holds no keywords, so the one set
// here adds to what is flushed but is not compared afterwards.
void add_column(WritableTable& w) {
  w.addcol(scalar_column("NEW", DataType::Int, RecordValue(std::int32_t{42})));
  w.putkeyword("flushed", RecordValue(std::string("yes")));
}

TEST(FlushModel, KilledFlushLeavesTheOldOrTheNewState) {
  struct Case {
    const char* name;
    Edits edits;
  };
  const Case cases[] = {{"patch", patch_cells}, {"grow", append_rows}, {"rewrite", rewrite_all},
                        {"addcol", add_column}};
  std::vector<ColumnDesc> columns;
  for (const ColumnDesc& c : column_pool()) {
    if (c.kind.is_scalar() || c.shape) columns.push_back(c);  // every cell has a default
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    const fs::path done = tmp.path() / "after";
    TableDesc desc;
    desc.name = "crash";
    desc.columns = columns;
    Gen g(3);
    std::vector<std::vector<RecordValue>> cells(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // The edits count on this size: rewrite_all drops row 600, and the new rows of append_rows
      // start at 2000.
      for (int r = 0; r < 2000; ++r) cells[c].push_back(g.value(columns[c]));
    }
    ASSERT_TRUE(table::create_table(dir, desc, cells));
    const Snapshot before = read_all(dir);
    ASSERT_EQ(before.error, "");
    // The state after a complete flush, from a copy.
    fs::copy(dir, done, fs::copy_options::recursive);
    {
      // The inner block destroys the writer before the copy is read back.
      WritableTable w = open_writer(done);
      k.edits(w);
      ASSERT_TRUE(w.flush());
    }
    // The expected new state is what a complete flush produces, not a model. This test therefore
    // judges only whether an interrupted flush lands on either side;
    // RandomEditsReadBackAfterEveryFlush checks the values themselves.
    const Snapshot after = read_all(done);
    ASSERT_EQ(after.error, "");

    // Kill a flushing child at delays spread over a complete flush's time,
    // measured first on a copy.
    const fs::path work = tmp.path() / "work";
    // Runs one flush in a child on a fresh copy of the table and returns the wait status. With a
    // delay the child is killed after that many microseconds; without one it runs to its end.
    const auto run_child = [&](std::optional<long> kill_after_us) {
      fs::remove_all(work);
      fs::copy(dir, work, fs::copy_options::recursive);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The child has to leave through _exit below. Returning from here would let it carry on
        // with the parent's test body, and a normal exit would run the parent's exit handlers.
        WritableTable w = open_writer(work);
        k.edits(w);
        ::_exit(w.flush() ? 0 : 1);
      }
      if (kill_after_us) {
        // Split because tv_nsec must stay under one second: 2500000 microseconds become 2 s and
        // 500000000 ns.
        timespec ts{*kill_after_us / 1000000, (*kill_after_us % 1000000) * 1000};
        ::nanosleep(&ts, nullptr);
        ::kill(pid, SIGKILL);
      }
      // A child that finished before the signal stays a zombie until waitpid collects it, so its
      // pid cannot have passed to another process and the kill has no effect on it.
      int status = 0;
      ::waitpid(pid, &status, 0);
      return status;
    };
    const auto start = std::chrono::steady_clock::now();
    const int full = run_child(std::nullopt);
    // The time also covers copying the directory, while the delay of a kill starts only after the
    // fork. The last attempts may therefore find the child already finished, which the loop
    // allows.
    const long full_us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 0);
    EXPECT_EQ(old_or_new(read_all(work), before, after), "");
    int killed = 0;
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      // Multiplying before dividing keeps the steps even. With a full time of 80000 microseconds
      // the delays are 0, 5000, 10000 and so on up to 75000.
      const int status = run_child(full_us * attempt / kAttempts);
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      killed += WIFSIGNALED(status) ? 1 : 0;
      EXPECT_EQ(old_or_new(read_all(work), before, after), "")
          << (WIFSIGNALED(status) ? "killed" : "finished") << " after " << full_us * attempt / kAttempts
          << " of " << full_us << " us";
    }
    // If every child had finished in time, the checks above would have shown nothing about
    // interrupted flushes.
    EXPECT_GT(killed, 0);

    // A kill between the renames of a whole-file replacement: every prefix
    // of the new files in the order they are put into place.
    std::vector<std::string> order;
    // The suffix is the outer loop, so all files table.fN come first, then all table.fNi, then the
    // tile files. Only names found in the finished copy count, and table.dat goes last.
    for (const char* suffix : {"", "i", "_TSM0", "_TSM1"}) {
      for (int seq = 0; seq < 64; ++seq) {
        const std::string name = "table.f" + std::to_string(seq) + suffix;
        if (fs::exists(done / name)) order.push_back(name);
      }
    }
    order.emplace_back("table.dat");
    // n stops one short of the full list, so table.dat is never replaced here: the old description
    // is read with 0, 1, 2 and more of the new files beside it.
    for (std::size_t n = 0; n < order.size(); ++n) {
      SCOPED_TRACE("renamed before the kill: " + std::to_string(n));
      fs::remove_all(work);
      fs::copy(dir, work, fs::copy_options::recursive);
      for (std::size_t i = 0; i < n; ++i) {
        fs::copy_file(done / order[i], work / order[i], fs::copy_options::overwrite_existing);
      }
      EXPECT_EQ(old_or_new(read_all(work), before, after), "");
    }
  }
}

// ---------------------------------------------------------------- edits that once lost data

// One edit sequence per case, on a 40-row table of an Int and a String column
// (StandardStMan), with the cells every reader must see after the flush.
TEST(FlushModel, EditsAcrossOneFlushKeepEveryCell) {
  struct Case {
    const char* name;
    void (*edit)(WritableTable&, Model&);
  };
  const Case cases[] = {
      {"renamed column keeps its cells",
       [](WritableTable& w, Model& m) {
         ASSERT_TRUE(w.renamecol("SI", "SI2"));
         m.desc.columns[0].name = "SI2";
       }},
      {"column removed and added again under its name gets defaults",
       [](WritableTable& w, Model& m) {
         ColumnDesc again = m.desc.columns[1];
         // The removed column is the last one, so adding it again puts it back at index 1 and the
         // model's layout stays the same. Its old texts s0 to s39 must not reappear; each cell has
         // to read d.
         w.removecol(1);
         w.addcol(again);
         for (RecordValue& v : m.cells[1]) v = again.kind.default_value;
       }},
      {"keyword set while rows are appended",
       [](WritableTable& w, Model& m) {
         w.set_nrow(45);
         w.putkeyword("k", RecordValue(std::string("v")));
         ASSERT_TRUE(m.desc.keywords.set("k", RecordValue(std::string("v"))));
         // Rows 40 to 44 are expected to hold -7 and d, while the first 40 keep their cells even
         // though the description changes in the same flush.
         for (std::size_t c = 0; c < 2; ++c) m.cells[c].resize(45, m.desc.columns[c].kind.default_value);
         m.nrow = 45;
       }},
      {"rows removed and as many appended get defaults",
       [](WritableTable& w, Model& m) {
         for (std::size_t c = 0; c < 2; ++c) {
           for (std::uint64_t r = 0; r < m.nrow; ++r) ASSERT_TRUE(w.load_cell(c, r, m.cells[c][r]));
         }
         // Dropping one row and going back to 40 leaves the row count as it was, so the count
         // alone does not show that anything changed. Old row 4 must now read as row 3, and row 39
         // as default.
         w.drop_rows({3});
         w.set_nrow(40);
         for (auto& col : m.cells) col.erase(col.begin() + 3);
         for (std::size_t c = 0; c < 2; ++c) m.cells[c].push_back(m.desc.columns[c].kind.default_value);
       }},
      {"rows cut off and appended again get defaults",
       [](WritableTable& w, Model& m) {
         // This pending value lies in the part that is cut off next. After growing back to 40
         // rows, row 38 must hold the default -7 and neither this 5 nor the stored 38.
         ASSERT_TRUE(w.putcell(0, 38, RecordValue(std::int32_t{5})));
         w.set_nrow(30);
         w.set_nrow(40);
         for (std::size_t c = 0; c < 2; ++c) {
           for (std::uint64_t r = 30; r < 40; ++r) m.cells[c][r] = m.desc.columns[c].kind.default_value;
         }
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    Model m;
    m.desc.name = "r";
    m.desc.columns = {scalar_column("SI", DataType::Int, RecordValue(std::int32_t{-7})),
                      scalar_column("SStr", DataType::String, RecordValue(std::string("d")))};
    m.nrow = 40;
    m.cells.resize(2);
    for (std::int32_t r = 0; r < 40; ++r) {
      // Every row gets a distinct value, and neither default (-7 and d) occurs among them, so a
      // shifted row or a lost cell cannot pass for a correct one.
      m.cells[0].emplace_back(r);
      m.cells[1].emplace_back("s" + std::to_string(r));
    }
    ASSERT_TRUE(table::create_table(dir, m.desc, m.cells));
    WritableTable w = open_writer(dir);
    k.edit(w, m);
    if (HasFatalFailure()) return;
    auto flushed = w.flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
    EXPECT_EQ(compare_with_disk(dir, m), "");
  }
}

}  // namespace
}  // namespace qv
