// SELECT execution and the statement entry (see select.h).
#include "taql/statements/select.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <numeric>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "datafile/datafile.h"
#include "record/subtable.h"
#include "table/raw_fill.h"
#include "table/store.h"
#include "taql/eval/block_eval.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/key_groups.h"
#include "taql/eval/text_rows.h"
#include "taql/eval/text_sort.h"
#include "taql/eval/vector_eval.h"
#include "taql/functions/stats.h"
#include "taql/parser/statement.h"
#include "taql/statements/ddl.h"
#include "taql/statements/result_table.h"
#include "taql/statements/statements.h"
#include "taql/syntax/token.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/give_back.h"

namespace qv::taql {

namespace {

// A stable merge sort of `items` that needs nothing of `cmp` (negative, zero
// or positive for a before, equal to or after b) but an answer: it never
// reads outside the list and always ends, whatever the answers are.  An
// element from the right run goes first only when it is strictly before the
// left one, which keeps equal elements in input order.
template <class T, class Cmp>
void merge_sort(std::vector<T>& items, Cmp cmp) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer;
  reserve_or_say(buffer, n);
  buffer.resize(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  // Short runs first by insertion, which is a merge of one element at a time.
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      T v = std::move(items[i]);
      std::size_t j = i;
      while (j > lo && cmp(v, items[j - 1]) < 0) {
        items[j] = std::move(items[j - 1]);
        --j;
      }
      items[j] = std::move(v);
    }
  }
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t a = lo;
      std::size_t b = mid;
      std::size_t out = lo;
      while (a < mid && b < hi) {
        if (cmp((*from)[b], (*from)[a]) < 0) {
          (*to)[out++] = std::move((*from)[b++]);
        } else {
          (*to)[out++] = std::move((*from)[a++]);
        }
      }
      while (a < mid) (*to)[out++] = std::move((*from)[a++]);
      while (b < hi) (*to)[out++] = std::move((*from)[b++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

int sign_of(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// The keys' values of one sort, one list per key in row order.  A key whose
// values are all numbers is kept as doubles as well, so that comparing two
// rows does not go through the general value order.
struct KeyColumn {
  std::vector<TqValue> values;
  std::vector<double> numbers;  // all Float, or all Int that doubles hold exactly
  std::optional<TextBlocks> texts;  // all Str, held once; values and numbers empty
  bool numeric = false;
  bool desc = false;
};

void make_numeric(KeyColumn& key) {
  // Ints beyond 2^53 would lose their exact order as doubles.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  key.numbers.reserve(key.values.size());
  for (const TqValue& v : key.values) {
    if (const double* d = v.get_if<double>()) {
      key.numbers.push_back(*d);
    } else if (const std::int64_t* i = v.get_if<std::int64_t>(); i != nullptr && *i <= kExact && *i >= -kExact) {
      key.numbers.push_back(static_cast<double>(*i));
    } else {
      key.numbers.clear();
      return;
    }
  }
  // Ints within 2^53 are exact doubles: compared as doubles they keep the
  // exact order the value order gives an Int and a Float.
  key.numeric = true;
  key.values.clear();
  key.values.shrink_to_fit();
}

// The texts of a bare column the rows were sorted by, in the sorted order:
// the result column of that name takes them rather than reading them again.
struct SortedTexts {
  std::uint64_t col;  // the column's index
  TextBlocks texts;
};

// sort_rows, which also hands the first key that is a bare column of texts
// to `kept` (when not null) in the rows' new order.
Result<void, TaqlError> sort_rows_keeping(EvalCtx& ctx, std::vector<std::uint64_t>& rows,
                                          const std::vector<OrderKey>& keys, std::optional<SortedTexts>* kept);

// The numbers of a key that names a numeric scalar column no clause has
// read whole (one whose values doubles hold exactly, as
// CachedColumn::number serves them), read at `rows` alone: a sort after a
// WHERE that kept few rows then holds their keys, not the column.  False,
// with nothing read, for any other key.
bool key_numbers_at_rows(EvalCtx& ctx, const Expr& expr, std::span<const std::uint64_t> rows,
                         std::vector<double>& out) {
  if (expr.kind != Expr::Kind::Name || equals_ignore_case(expr.text, "rowid")) return false;
  const std::optional<std::uint64_t> col = ctx.column_index(expr.text);
  if (!col || ctx.cached_column(*col) != nullptr || ctx.whole_columns()) return false;
  const ColumnDesc& desc = ctx.table().desc().columns[*col];
  const DataType type = desc.data_type;
  double none = 0;  // no value is widened: the call only tells whether the type widens
  if (!desc.kind.is_scalar() || !widen_numbers(type, nullptr, 0, &none)) return false;
  std::optional<TypedCells> cells = ctx.typed_cells(expr.text, rows);
  if (!cells || cells->type != type || !cells->shape.empty() || cells->count != rows.size()) return false;
  reserve_or_say(out, rows.size());
  out.resize(rows.size());
  return widen_numbers(type, cells->bytes.data(), rows.size(), out.data());
}

// Texts by their bytes, unsigned, a prefix first (the value order), as
// -1, 0 or 1, reversed for a DESC key.
int text_order(std::string_view a, std::string_view b, bool desc) {
  const int d = a.compare(b);
  const int c = d < 0 ? -1 : d > 0 ? 1 : 0;
  return desc ? -c : c;
}

// The order of rows a and b by keys[first ..].
int compare_keys(const std::vector<KeyColumn>& keys, std::uint64_t a, std::uint64_t b, std::size_t first = 0) {
  for (std::size_t k = first; k < keys.size(); ++k) {
    const KeyColumn& key = keys[k];
    int c = 0;
    if (key.numeric) {
      c = number_order(key.numbers[a], key.numbers[b], key.desc);  // the value order's, NaN last
    } else if (key.texts) {
      c = text_order(key.texts->at(a), key.texts->at(b), key.desc);
    } else {
      c = sign_of(compare(key.values[a], key.values[b], key.desc));
    }
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

bool where_rows_at_once(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows) {
  return condition_rows(ctx, where, rows);
}

void names_in(const Expr& expr, std::vector<std::string>& names) {
  if (expr.kind == Expr::Kind::Subquery) return;
  if (expr.kind == Expr::Kind::Name) names.push_back(expr.text);
  for (const ExprPtr& operand : expr.operands) names_in(*operand, names);
}

namespace {

// The cutting rules: OFFSET first, then LIMIT; negative counts as 0.  Of a
// list of n entries, the first skipped and the count kept.
std::pair<std::uint64_t, std::uint64_t> cut_span(std::uint64_t n, const std::optional<std::int64_t>& offset,
                                                 const std::optional<std::int64_t>& limit) {
  const std::uint64_t skip =
      offset ? std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(*offset, 0)), n) : 0;
  std::uint64_t keep = n - skip;
  if (limit) keep = std::min<std::uint64_t>(keep, static_cast<std::uint64_t>(std::max<std::int64_t>(*limit, 0)));
  return {skip, keep};
}

template <class T>
void cut(std::vector<T>& list, const std::optional<std::int64_t>& offset, const std::optional<std::int64_t>& limit) {
  const auto [skip, keep] = cut_span(list.size(), offset, limit);
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(skip));
  list.resize(static_cast<std::size_t>(keep));
}

struct TextsHash {
  std::size_t operator()(const std::vector<std::string>& texts) const {
    std::size_t h = texts.size();
    for (const std::string& t : texts) h = h * 1000003u ^ std::hash<std::string>()(t);
    return h;
  }
};

// UNIQUE: keeps the first of each row whose cells render to the same JSON texts.
void drop_repeated_rows(std::vector<std::vector<RecordValue>>& columns) {
  if (columns.empty()) return;
  const std::size_t n = columns.front().size();
  std::unordered_set<std::vector<std::string>, TextsHash> seen;
  std::vector<std::size_t> kept;
  for (std::size_t row = 0; row < n; ++row) {
    std::vector<std::string> texts;
    texts.reserve(columns.size());
    for (const std::vector<RecordValue>& col : columns) texts.push_back(col[row].to_json_string_ctx(std::nullopt));
    if (seen.insert(std::move(texts)).second) kept.push_back(row);
  }
  if (kept.size() == n) return;
  for (std::vector<RecordValue>& col : columns) {
    std::vector<RecordValue> out;
    out.reserve(kept.size());
    for (const std::size_t row : kept) out.push_back(std::move(col[row]));
    col = std::move(out);
  }
}

// The bytes of reals of type R with every NaN made one NaN.
template <class R>
std::string_view canonical_reals(const std::uint8_t* p, std::size_t count, std::string& scratch) {
  scratch.assign(reinterpret_cast<const char*>(p), count * sizeof(R));
  for (std::size_t i = 0; i < count; ++i) {
    R v;
    std::memcpy(&v, scratch.data() + i * sizeof(R), sizeof(R));
    if (std::isnan(v)) {
      v = std::numeric_limits<R>::quiet_NaN();
      std::memcpy(scratch.data() + i * sizeof(R), &v, sizeof(R));
    }
  }
  return scratch;
}

// One cell of a typed scalar column, as UNIQUE compares it: equal forms
// exactly where the lists' rendering (JSON text) of the cells is equal.  A
// text as its bytes, an integer or a Bool as its bytes (one type per
// column, so the same bytes are the same text), a real or complex number
// as its bytes with every NaN alike (the text is the shortest that reads
// back as the value, so distinct numbers, -0 and 0 among them, have
// distinct texts, and NaNs of any bits one); any other as its JSON text.
std::string_view unique_form(const TypedCells& cells, std::uint64_t k, std::string& scratch) {
  if (cells.type == DataType::String) return cells.texts.at(k);
  const std::uint8_t* p = cells.bytes.data() + k * cells.cell_bytes;
  const DataType t = cells.type;
  if (t == DataType::Bool || t == DataType::UChar || t == DataType::Short || t == DataType::UShort ||
      t == DataType::Int || t == DataType::UInt || t == DataType::Int64) {
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(cells.cell_bytes));
  }
  if ((t == DataType::Float && cells.cell_bytes == 4) || (t == DataType::Complex && cells.cell_bytes == 8)) {
    return canonical_reals<float>(p, static_cast<std::size_t>(cells.cell_bytes / 4), scratch);
  }
  if ((t == DataType::Double && cells.cell_bytes == 8) || (t == DataType::DComplex && cells.cell_bytes == 16)) {
    return canonical_reals<double>(p, static_cast<std::size_t>(cells.cell_bytes / 8), scratch);
  }
  scratch = raw_scalar_record(cells.type, p).to_json_string_ctx(std::nullopt);
  return scratch;
}

// UNIQUE over a result whose every column is typed scalar cells (texts or
// numbers): the first of each run of equal rows kept, as drop_repeated_rows
// keeps it, with a table of 4-byte row numbers that points into the cells
// rather than a rendered copy of every row.  False, with nothing changed,
// for any other result (lists, array cells, 2^32 rows or more).
bool drop_repeated_typed_rows(TaqlTable& result) {
  if (result.columns.empty() || result.typed.size() != result.columns.size()) return false;
  for (const std::optional<TypedCells>& typed : result.typed) {
    if (!typed || !typed->shape.empty()) return false;
    if (typed->type == DataType::String ? !typed->texts.selectable()
                                        : !table::raw_element_size(typed->type)) {
      return false;
    }
  }
  const std::uint64_t n = result.nrows();
  if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
  std::string scratch_a;
  std::string scratch_b;
  const auto hash_of = [&](std::uint64_t k) {
    std::size_t h = 0;
    for (const std::optional<TypedCells>& typed : result.typed) {
      h = h * 1000003u ^ std::hash<std::string_view>()(unique_form(*typed, k, scratch_a));
    }
    return h;
  };
  const auto same = [&](std::uint64_t a, std::uint64_t b) {
    for (const std::optional<TypedCells>& typed : result.typed) {
      const std::string_view x = unique_form(*typed, a, scratch_a);
      if (x != unique_form(*typed, b, scratch_b)) return false;
    }
    return true;
  };
  // Open addressing, at most two thirds full.
  constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::size_t slots = 16;
  while (slots < n + n / 2) slots *= 2;
  std::vector<std::uint32_t> table;
  reserve_or_say(table, slots);
  table.assign(slots, kFree);
  std::vector<std::uint32_t> kept;
  reserve_or_say(kept, n);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::size_t at = hash_of(k) & (slots - 1);
    bool seen = false;
    while (table[at] != kFree) {
      if (same(table[at], k)) {
        seen = true;
        break;
      }
      at = (at + 1) & (slots - 1);
    }
    if (seen) continue;
    table[at] = static_cast<std::uint32_t>(k);
    kept.push_back(static_cast<std::uint32_t>(k));
  }
  give_back(table);
  if (kept.size() == n) return true;
  for (std::optional<TypedCells>& typed : result.typed) {
    if (typed->type == DataType::String) {
      typed->texts.select(kept);
    } else {
      // Kept rows ascend: each moves to a place at or before its own.
      for (std::size_t i = 0; i < kept.size(); ++i) {
        std::memmove(typed->bytes.data() + i * typed->cell_bytes, typed->bytes.data() + kept[i] * typed->cell_bytes,
                     static_cast<std::size_t>(typed->cell_bytes));
      }
      typed->bytes.resize(static_cast<std::size_t>(kept.size() * typed->cell_bytes));
    }
    typed->count = kept.size();
  }
  return true;
}

// The source table of a SELECT: a caller's snapshot, or one opened here.
struct Source {
  const table::Table* table = nullptr;
  std::unique_ptr<table::Table> opened;  // on the heap: `table` points into it across moves
};

Result<Source, TaqlError> source_of(const NamedTable& ref, CallerTables tables) {
  Source src;
  if (ref.kind == NamedTable::Kind::Table) {
    if (ref.n == 0 || ref.n > tables.size()) return TaqlError::table_index(ref.n);
    src.table = tables[static_cast<std::size_t>(ref.n - 1)];
    return src;
  }
  auto opened = table::Table::open(ref.path);
  if (!opened) {
    return TaqlError::failed(fmt::format("cannot open table {}", ref.path), std::move(opened).error());
  }
  src.opened = std::make_unique<table::Table>(std::move(*opened));
  src.table = src.opened.get();
  return src;
}

// One result item: its expression, or a bare column copied unconverted.
struct Item {
  const Expr* expr = nullptr;        // null for a bare column of "*"
  std::string column;                // the bare column name, when the item is one
  bool bare = false;
  std::string name;                  // output name
};

std::vector<Item> items_of(const Select& select, const table::Table& table) {
  std::vector<Item> items;
  if (!select.columns) {
    for (std::string& name : table.colnames()) {
      Item item;
      item.column = name;
      item.bare = true;
      item.name = std::move(name);
      items.push_back(std::move(item));
    }
    return items;
  }
  std::uint64_t generated = 0;
  for (const SelectColumn& col : *select.columns) {
    Item item;
    item.expr = col.expr.get();
    const bool name_expr = col.expr->kind == Expr::Kind::Name;
    item.bare = name_expr && !equals_ignore_case(col.expr->text, "rowid");
    if (item.bare) item.column = col.expr->text;
    if (col.name) {
      item.name = *col.name;
    } else if (name_expr) {
      item.name = col.expr->text;
    } else {
      item.name = fmt::format("col{}", generated++);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The type of a result column that holds a stored column's cells: its own,
// a subtable reference's column a String column of the paths (as the cells
// come out of a result with rows).
EmptyColumnType stored_column_type(const ColumnDesc& column) {
  EmptyColumnType out;
  out.type = column.data_type == DataType::Table ? DataType(DataType::String) : column.data_type;
  if (!column.kind.is_array()) return out;
  out.array = true;
  out.ndim = column.ndim;
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
    for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
      out.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*axis, 0)));
    }
    out.ndim = static_cast<std::int32_t>(out.shape.size());
  }
  return out;
}

// The type a value gives its result column, as a result with rows is typed;
// none for a value no column holds.
std::optional<EmptyColumnType> value_type(const TqValue& value) {
  Result<RecordValue, TaqlError> record = value.to_record();
  if (!record) return std::nullopt;
  EmptyColumnType out;
  if (const ArrayValue* array = record->as_array()) {
    out.type = array->data.element_type();
    out.array = true;
    out.ndim = static_cast<std::int32_t>(array->shape.size());
    return out;
  }
  out.type = record->data_type();
  return out;
}

// The value of `expr` at row 0 of `ctx` (a group of that row alone in a
// grouped query).
Result<TqValue, TaqlError> first_row_value(EvalCtx& ctx, const Expr& expr, bool grouped) {
  const std::uint64_t first = 0;
  return grouped ? ctx.eval_group(expr, std::span<const std::uint64_t>(&first, 1)) : ctx.eval_row(expr, first);
}

// The type of a result column computed by `expr`, each step the evaluator's
// own rules: the type the block evaluation tells from the types of the
// columns it reads, as it gives a result with rows its type; else that of
// its value at the table's first row, a row the statement did not select but
// of the same columns; else that of its value at a stand-in row whose cells
// hold their columns' zero values (a table without rows, or a value failing
// at the first row).  None when no step tells it (the value fails at both
// rows, or its kind is one no column holds).
std::optional<EmptyColumnType> computed_type(EvalCtx& ctx, const Expr& expr, bool grouped) {
  if (!grouped) {
    if (const std::optional<TypedCells> kind = item_kind(ctx, expr)) {
      EmptyColumnType out;
      out.type = kind->type;
      out.array = !kind->shape.empty();
      if (out.array) out.ndim = static_cast<std::int32_t>(kind->shape.size());
      return out;
    }
  }
  std::vector<std::string> names;
  names_in(expr, names);
  // Contexts of their own, whose columns hold the one row evaluated: the
  // statement's may hold a column read at the selected rows alone, which
  // row 0 need not be among.
  if (ctx.table().nrow() != 0) {
    const std::uint64_t first = 0;
    // The columns it reads are read at that row alone, not whole (an array
    // column may hold gigabytes).
    EvalCtx at_first(ctx.table(), ctx.tables());
    if (at_first.read_at_rows(names, std::span<const std::uint64_t>(&first, 1), true)) {
      if (Result<TqValue, TaqlError> value = first_row_value(at_first, expr, grouped)) {
        if (std::optional<EmptyColumnType> out = value_type(*value)) return out;
      }
    }
  }
  EvalCtx probe(ctx.table(), ctx.tables());
  probe.stand_in_columns(names);
  Result<TqValue, TaqlError> value = first_row_value(probe, expr, grouped);
  if (!value) return std::nullopt;
  return value_type(*value);
}

// A result without rows gets the type of each column from the column or
// expression it comes from: no value is there to tell it, and a fixed
// stand-in type would change what the columns hold when the result is
// stored (SELECT ... INTO) and appended to.
void type_empty_columns(EvalCtx& ctx, const Select& select, const std::vector<Item>& items, TaqlTable& result) {
  if (result.nrows() != 0 || result.columns.size() != items.size()) return;
  const std::vector<ColumnDesc>& columns = ctx.table().desc().columns;
  result.empty_types.assign(items.size(), std::nullopt);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    // A grouped query evaluates even a bare name (at the group's first row).
    if (item.bare && (select.groupby.empty() || item.expr == nullptr)) {
      // The last column of the name, as the evaluator finds it.
      for (auto column = columns.rbegin(); column != columns.rend(); ++column) {
        if (column->name == item.column) {
          result.empty_types[k] = stored_column_type(*column);
          break;
        }
      }
    } else if (item.expr != nullptr) {
      result.empty_types[k] = computed_type(ctx, *item.expr, !select.groupby.empty());
    }
  }
}

// A number's place in ORDERBY's order (number_order) as an unsigned
// integer that sorts the same: -0.0 as 0.0, the bits of a negative number
// inverted and of another the sign bit set, reversed for a descending sort,
// and every NaN the largest, last either way.
inline std::uint64_t ordered_bits(double x, bool descending) {
  if (x != x) return UINT64_MAX;
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t up = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return descending ? ~up : up;  // a number's stays below UINT64_MAX
}

// A number's place paired with its position, packed (12 bytes with a
// 32-bit position where alignment would make 16).
#pragma pack(push, 4)
template <class Position>
struct KeyedNumber {
  std::uint64_t key;
  Position pos;
};
#pragma pack(pop)

// Sorts `items` by key, then position, in place: by the keys' bytes from
// byte `byte` down (those above are the same in every item), each byte's
// items dealt into its 256 buckets in place (no second list, as a merge
// needs), then each bucket by the next byte; a few items, or keys alike in
// every byte, by comparison.  Keys and positions together are a total
// order, so the result is the stable order of the keys.
template <class Keyed>
void radix_sort_keyed(std::span<Keyed> items, int byte) {
  const auto by_key_then_pos = [](const Keyed& a, const Keyed& b) {
    return a.key < b.key || (a.key == b.key && a.pos < b.pos);
  };
  if (items.size() <= 64 || byte < 0) {
    std::sort(items.begin(), items.end(), by_key_then_pos);
    return;
  }
  const int shift = 8 * byte;
  const auto digit = [shift](const Keyed& x) { return static_cast<std::size_t>((x.key >> shift) & 0xff); };
  std::array<std::size_t, 256> count{};
  for (const Keyed& x : items) ++count[digit(x)];
  std::array<std::size_t, 256> next{};
  std::array<std::size_t, 256> end{};
  std::size_t at = 0;
  for (std::size_t d = 0; d < 256; ++d) {
    next[d] = at;
    at += count[d];
    end[d] = at;
  }
  for (std::size_t d = 0; d < 256; ++d) {
    while (next[d] < end[d]) {
      Keyed x = items[next[d]];
      std::size_t to = digit(x);
      while (to != d) {
        std::swap(x, items[next[to]++]);
        to = digit(x);
      }
      items[next[d]++] = x;
    }
  }
  std::size_t from = 0;
  for (std::size_t d = 0; d < 256; ++d) {
    if (count[d] > 1) radix_sort_keyed(items.subspan(from, count[d]), byte - 1);
    from += count[d];
  }
}

// The positions of `keyed` in the order of their keys (radix_sort_keyed),
// listed once they are sorted.
template <class Position>
std::vector<Position> sorted_keyed_positions(std::vector<KeyedNumber<Position>> keyed) {
  // The bytes above the highest in which two keys differ sort nothing.
  std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t any = 0;
  for (const KeyedNumber<Position>& x : keyed) {
    all &= x.key;
    any |= x.key;
  }
  radix_sort_keyed(std::span<KeyedNumber<Position>>(keyed), static_cast<int>((std::bit_width(all ^ any) + 7) / 8) - 1);
  std::vector<Position> positions;
  reserve_or_say(positions, keyed.size());
  for (const KeyedNumber<Position>& x : keyed) positions.push_back(x.pos);
  return positions;
}

// The positions 0 .. n-1 in the order of the keys (a stable sort), as
// `Position`s: 32 bits where they hold n, so that sorting many rows of
// texts adds 8 bytes a row rather than 16.  A single numeric key's numbers
// are given back once they are paired with their positions.
template <class Position>
std::vector<Position> sorted_positions(std::vector<KeyColumn>& columns, std::uint64_t n) {
  std::vector<Position> positions;
  if (columns.size() == 1 && columns.front().numeric) {
    // One numeric key: the numbers travel with their positions, so the
    // sort reads memory in order; the pairs hold the numbers, which are not
    // held twice, and the positions are listed once they are sorted.  Ties
    // go by position, a total order under which a sort in place (no second
    // list of pairs, as a merge needs) gives the stable order.
    KeyColumn& key = columns.front();
    std::vector<KeyedNumber<Position>> keyed;
    reserve_or_say(keyed, n);
    keyed.resize(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) keyed[i] = {ordered_bits(key.numbers[i], key.desc), static_cast<Position>(i)};
    give_back(key.numbers);
    return sorted_keyed_positions(std::move(keyed));
  }
  reserve_or_say(positions, n);
  positions.resize(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) positions[i] = static_cast<Position>(i);
  const KeyColumn& first = columns.front();
  const bool total = std::all_of(columns.begin(), columns.end(),
                                 [](const KeyColumn& key) { return key.numeric || key.texts.has_value(); });
  if (first.texts && total && first.texts->size() == n) {
    // Texts first: most steps compare integers (text_sort.h).  Every key's
    // order is total, so ties broken by position give the stable order.
    sort_by_texts(*first.texts, first.desc, positions,
                  [&columns](Position a, Position b) { return compare_keys(columns, a, b, 1); });
    return positions;
  }
  merge_sort(positions, [&columns](Position a, Position b) { return compare_keys(columns, a, b); });
  return positions;
}

// `items` rearranged so that entry i is the old entry at positions[i].
template <class T, class Position>
void reorder(std::vector<T>& items, const std::vector<Position>& positions) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // Every row of a table in order (a sort without WHERE): the new list is
    // the positions themselves, written over the old without a second list.
    std::uint64_t i = 0;
    while (i < items.size() && items[i] == i) ++i;
    if (i == items.size()) {
      for (std::size_t k = 0; k < items.size(); ++k) items[k] = positions[k];
      return;
    }
  }
  std::vector<T> out;
  reserve_or_say(out, items.size());
  for (const std::uint64_t pos : positions) out.push_back(std::move(items[pos]));
  items = std::move(out);
}

// A cell GAGGR stacks, as an array: an array cell as it is, a complex
// scalar as an array of no axes; none for any other value.
std::optional<ArrayValue> stackable(RecordValue cell) {
  if (ArrayValue* a = std::get_if<ArrayValue>(&cell)) return std::move(*a);
  if (const auto* c = std::get_if<std::complex<float>>(&cell)) {
    return ArrayValue{{}, ArrayData(std::vector<std::complex<float>>{*c})};
  }
  if (const auto* c = std::get_if<std::complex<double>>(&cell)) {
    return ArrayValue{{}, ArrayData(std::vector<std::complex<double>>{*c})};
  }
  return std::nullopt;
}

// GAGGR(column) as a whole result item, over an array column or a complex
// scalar one: the group's cells as stored, stacked along a new first axis
// (as np.stack stacks them), their element type kept.  The value the
// evaluation gives, a list of each cell's flat element list, has neither
// the cells' shape nor a table form (it would be stored as zeros), so it is
// not used for these.  Cells of different shapes cannot be stacked: a clear
// failure.  None for every other item, which the evaluation serves.
Result<std::optional<RecordValue>, TaqlError> stacked_gaggr(EvalCtx& ctx, const Expr& expr,
                                                            std::span<const std::uint64_t> rows) {
  const std::optional<RecordValue> other;
  if (expr.kind != Expr::Kind::Call || !equals_ignore_case(expr.text, "gaggr") || expr.operands.empty() ||
      expr.operands.front()->kind != Expr::Kind::Name || rows.empty()) {
    return other;
  }
  const std::string& name = expr.operands.front()->text;
  const std::optional<std::uint64_t> col = ctx.column_index(name);
  if (!col) return other;  // the evaluation reports the unknown name
  const ColumnDesc& desc = ctx.table().desc().columns[*col];
  const bool complex = desc.data_type == DataType::Complex || desc.data_type == DataType::DComplex;
  if (!desc.kind.is_array() && !(desc.kind.is_scalar() && complex)) return other;
  if (rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return TaqlError::eval(fmt::format("GAGGR({}): a group of {} rows has more cells than an array axis holds", name,
                                       rows.size()));
  }
  QV_ASSIGN_OR_RETURN(std::vector<RecordValue> cells, ctx.cells(name, rows));
  ArrayValue out;
  std::vector<std::uint32_t> cell_shape;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    std::optional<ArrayValue> cell = stackable(std::move(cells[k]));
    if (!cell) return TaqlError::eval(fmt::format("GAGGR({}): row {} holds no array to stack", name, rows[k]));
    if (k == 0) {
      cell_shape = cell->shape;
      out.shape.push_back(static_cast<std::uint32_t>(rows.size()));
      out.shape.insert(out.shape.end(), cell_shape.begin(), cell_shape.end());
      out.data = std::move(cell->data);
      std::visit([&](auto& list) { list.reserve(list.size() * rows.size()); }, static_cast<ArrayDataVariant&>(out.data));
      continue;
    }
    if (cell->shape != cell_shape || cell->data.kind() != out.data.kind()) {
      return TaqlError::eval(fmt::format("GAGGR({}) cannot stack cells of different shapes: row {} has {}, row {} has {}",
                                         name, rows.front(), cell_shape, rows[k], cell->shape));
    }
    std::visit(
        [&](auto& list) {
          const auto& more = std::get<std::decay_t<decltype(list)>>(static_cast<const ArrayDataVariant&>(cell->data));
          list.insert(list.end(), more.begin(), more.end());
        },
        static_cast<ArrayDataVariant&>(out.data));
  }
  return std::optional<RecordValue>(RecordValue(std::move(out)));
}

// The table value of one result item for a group: a bare column copied as
// stored when the group is one row, GAGGR of an array column stacked, every
// other item evaluated for the group.
// A bare column's value for a group of more than one row: the first row's
// value as TaQL holds it.  Complex numbers and records TaQL holds only as
// number pairs and texts, which would store another kind of cell (or none):
// those keep the first row's stored cell, as a group of one row does.
// A result cell whose value has no cell form fails with its place in the
// result marked, for a statement that stores the result to name its column.
Result<RecordValue, TaqlError> at_result_cell(Result<RecordValue, TaqlError> r, std::size_t item,
                                              std::size_t row) {
  if (!r && r.error().kind == TaqlError::Kind::Eval) {
    TaqlError e = std::move(r).error();
    e.cell_item = item;
    e.cell_row = row;
    return e;
  }
  return r;
}

Result<RecordValue, TaqlError> larger_group_cell(RecordValue stored) {
  const ArrayValue* array = stored.as_array();
  const DataType type = array != nullptr ? array->data.element_type() : stored.data_type();
  if (type == DataType::Complex || type == DataType::DComplex || stored.is<TableRecord>()) return stored;
  return cell_value(stored).to_record();
}

Result<RecordValue, TaqlError> group_item(EvalCtx& ctx, const Item& item, std::span<const std::uint64_t> rows) {
  if (item.bare || item.expr == nullptr) {
    // A column of "*" has no expression: its group value is that of its
    // bare name, the first row's value.
    QV_ASSIGN_OR_RETURN(const CachedColumn* col, ctx.column(item.column));
    const std::uint64_t row = rows.empty() ? 0 : rows.front();
    if (row >= col->size()) return RecordValue(std::int64_t{0});
    if (rows.size() == 1) return col->record(row);
    return larger_group_cell(col->record(row));
  }
  QV_ASSIGN_OR_RETURN(std::optional<RecordValue> stacked, stacked_gaggr(ctx, *item.expr, rows));
  if (stacked) return std::move(*stacked);
  QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_group(*item.expr, rows));
  return v.to_record();
}

// The groups of one GROUPBY key that names a numeric column, found without
// a key list per row: each row's number as its key bits (the key equality
// of a Float is that of its bits, and distinct integers have distinct exact
// doubles) in a KeyIndex.  Groups and their rows come in the order the
// general grouping gives; `group_of` receives the group of each entry of
// `rows`.  False when the key has another form.
bool group_by_numeric_key(EvalCtx& ctx, const Select& select, const std::vector<std::uint64_t>& rows,
                          std::vector<std::vector<std::uint64_t>>& groups, std::vector<std::uint32_t>& group_of) {
  if (select.groupby.size() != 1) return false;
  const CachedColumn* col = numeric_column(ctx, *select.groupby.front());
  if (col == nullptr || rows.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  const bool integers = col->type() != DataType::Float && col->type() != DataType::Double;
  KeyIndex index(integers, rows.size());
  group_of.assign(rows.size(), 0);
  std::vector<std::uint64_t> sizes;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    double x = 0;
    col->number(rows[k], x);
    // Integer columns served here are at most 32 bits wide: exact.
    const std::uint32_t group = index.group_of(integers ? key_bits(static_cast<std::int64_t>(x)) : key_bits(x));
    if (group == sizes.size()) sizes.push_back(0);
    ++sizes[group];
    group_of[k] = group;
  }
  groups.assign(sizes.size(), {});
  for (std::size_t g = 0; g < sizes.size(); ++g) groups[g].reserve(static_cast<std::size_t>(sizes[g]));
  for (std::size_t k = 0; k < rows.size(); ++k) groups[group_of[k]].push_back(rows[k]);
  return true;
}

// The one-pass statistic `stat` of every final group over a numeric
// column: `Stat` is IntegerStat (integers, exact) or UnorderedStat (reals),
// `T` the value it adds.  `final_of` maps the grouping's groups to the final
// ones (kDropped for none).
constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

template <class Stat, class T>
std::vector<std::optional<TqValue>> group_stats(const CachedColumn& col, std::string_view stat,
                                                const std::vector<std::uint64_t>& rows,
                                                const std::vector<std::uint32_t>& group_of,
                                                const std::vector<std::uint32_t>& final_of, std::size_t groups) {
  std::vector<Stat> stats(groups);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::uint32_t pos = final_of[group_of[k]];
    if (pos == kDropped) continue;
    T x = 0;
    if constexpr (std::is_same_v<T, double>) {
      col.number(rows[k], x);
    } else {
      col.integer(rows[k], x);
    }
    stats[pos].add(x);
  }
  std::vector<std::optional<TqValue>> out;
  out.reserve(groups);
  for (const Stat& s : stats) out.push_back(s.result(stat));
  return out;
}

// The values of the result items that are one-pass aggregates over a
// numeric column (GSUM(X), GMEAN(X), ...), for the final `groups`: one pass
// over the selected rows in row order, so that each group's values are
// added in the order its own evaluation adds them.  Entry [item][group] is
// empty where the item is evaluated per group instead (another form, an
// Int64 column, a sum past the 64-bit range, or a mean of integers that the
// order of its terms could change).  `group_of` is the grouping's group
// of each entry of `rows` (ascending); groups are told apart by their first
// rows, which differ.
std::vector<std::vector<std::optional<TqValue>>> one_pass_items(EvalCtx& ctx, const std::vector<Item>& items,
                                                                const std::vector<std::uint64_t>& rows,
                                                                const std::vector<std::uint32_t>& group_of,
                                                                const std::vector<std::vector<std::uint64_t>>& groups) {
  std::vector<std::vector<std::optional<TqValue>>> out(items.size());
  if (group_of.empty() || groups.empty()) return out;
  std::uint32_t group_count = 0;
  for (const std::uint32_t g : group_of) group_count = std::max(group_count, g + 1);
  std::vector<std::uint32_t> final_of(group_count, kDropped);
  for (std::size_t pos = 0; pos < groups.size(); ++pos) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), groups[pos].front()) - rows.begin();
    final_of[group_of[static_cast<std::size_t>(at)]] = static_cast<std::uint32_t>(pos);
  }
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    const Expr* expr = items[item_idx].expr;
    if (expr == nullptr || expr->kind != Expr::Kind::Call || expr->operands.empty()) continue;
    const std::string upper = ascii_upper(expr->text);
    if (!one_pass_aggregate(upper)) continue;
    const CachedColumn* col = numeric_column(ctx, *expr->operands.front());
    if (col == nullptr) continue;
    const std::string_view stat = std::string_view(upper).substr(1);  // GSUM is SUM over the group
    const bool integers = col->type() != DataType::Float && col->type() != DataType::Double;
    out[item_idx] = integers ? group_stats<IntegerStat, std::int64_t>(*col, stat, rows, group_of, final_of, groups.size())
                             : group_stats<UnorderedStat, double>(*col, stat, rows, group_of, final_of, groups.size());
  }
  return out;
}

// The grouped part of a SELECT over the selected rows: groups by the GROUPBY
// keys in the order of their first rows, drops groups whose HAVING fails or
// is false, orders and cuts the groups, and evaluates the items per group.
Result<void, TaqlError> run_groups(EvalCtx& ctx, const Select& select, const std::vector<std::uint64_t>& rows,
                                   const std::vector<Item>& items, TaqlTable& result) {
  using Group = std::vector<std::uint64_t>;
  std::vector<Group> groups;
  std::unordered_map<std::vector<TqValue>, std::size_t, TqValueHash> index;
  std::vector<std::uint32_t> group_of;
  const bool grouped = group_by_numeric_key(ctx, select, rows, groups, group_of);
  for (const std::uint64_t row : grouped ? std::span<const std::uint64_t>() : std::span<const std::uint64_t>(rows)) {
    std::vector<TqValue> key;
    key.reserve(select.groupby.size());
    for (const ExprPtr& expr : select.groupby) {
      QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_row(*expr, row));
      key.push_back(std::move(v));
    }
    auto [at, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[at->second].push_back(row);
  }
  if (select.having) {
    std::vector<Group> kept;
    for (Group& group : groups) {
      QV_ASSIGN_OR_RETURN(const bool keep, condition_holds(ctx.eval_group(*select.having, group), Clause::Having,
                                                                  group.empty() ? 0 : group.front()));
      if (keep) kept.push_back(std::move(group));
    }
    groups = std::move(kept);
  }
  if (!select.orderby.empty()) {
    std::vector<KeyColumn> columns(select.orderby.size());
    for (std::size_t k = 0; k < columns.size(); ++k) {
      columns[k].desc = select.orderby[k].desc;
      columns[k].values.reserve(groups.size());
      for (const Group& group : groups) {
        QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_group(*select.orderby[k].expr, group));
        columns[k].values.push_back(std::move(v));
      }
      make_numeric(columns[k]);
    }
    reorder(groups, sorted_positions<std::uint64_t>(columns, groups.size()));
  }
  cut(groups, select.offset, select.limit);
  const std::vector<std::vector<std::optional<TqValue>>> computed = one_pass_items(ctx, items, rows, group_of, groups);
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    const Item& item = items[item_idx];
    result.colnames.push_back(item.name);
    std::vector<RecordValue> values;
    values.reserve(groups.size());
    for (std::size_t pos = 0; pos < groups.size(); ++pos) {
      if (!computed[item_idx].empty() && computed[item_idx][pos]) {
        QV_ASSIGN_OR_RETURN(RecordValue v, at_result_cell(computed[item_idx][pos]->to_record(), item_idx, pos));
        values.push_back(std::move(v));
        continue;
      }
      QV_ASSIGN_OR_RETURN(RecordValue v, at_result_cell(group_item(ctx, item, groups[pos]), item_idx, pos));
      values.push_back(std::move(v));
    }
    result.columns.push_back(std::move(values));
  }
  return {};
}

// Whether `expr` calls a function whose value depends on the whole group
// (a G aggregate, GCOUNT, GROWID).  Sub-queries have their own tables and
// never see the group.  The height bound of the parser bounds the recursion.
bool mentions_group_call(const Expr& expr) {
  if (expr.kind == Expr::Kind::Call) {
    const std::string upper = ascii_upper(expr.text);
    if (is_aggregate(upper) || upper == "GCOUNT" || upper == "GROWID") return true;
  }
  return std::any_of(expr.operands.begin(), expr.operands.end(),
                     [](const ExprPtr& operand) { return mentions_group_call(*operand); });
}

// How the one-key path gives an expression's value for a group: a one-pass
// aggregate (the index of its call), GCOUNT, or, for an expression that
// calls no group function, its value at the group's first row, which is
// what the evaluation over the whole group gives.
struct GroupedForm {
  enum class Kind : std::uint8_t { Aggregate, Count, FirstRow };
  Kind kind = Kind::FirstRow;
  std::size_t call = 0;  // Aggregate: index into the calls
};

std::optional<GroupedForm> grouped_form(const EvalCtx& ctx, const Expr& expr, std::vector<OnePassCall>& calls) {
  if (expr.kind == Expr::Kind::Call) {
    const std::string upper = ascii_upper(expr.text);
    if (upper == "GCOUNT") return GroupedForm{GroupedForm::Kind::Count};
    if (one_pass_aggregate(upper) && !expr.operands.empty() && expr.operands.front()->kind == Expr::Kind::Name) {
      const std::optional<std::uint64_t> col = ctx.column_index(expr.operands.front()->text);
      if (!col) return std::nullopt;
      calls.push_back(OnePassCall{upper.substr(1), *col});
      return GroupedForm{GroupedForm::Kind::Aggregate, calls.size() - 1};
    }
  }
  if (mentions_group_call(expr)) return std::nullopt;
  return GroupedForm{GroupedForm::Kind::FirstRow};
}

// A bare column name whose group value is the cell at the group's first row.
bool bare_column(const Expr& expr) {
  return expr.kind == Expr::Kind::Name && !equals_ignore_case(expr.text, "rowid") &&
         !equals_ignore_case(expr.text, "growid");
}

// The values of an expression of the FirstRow form at the first rows of
// some groups: a bare column read at those rows alone, anything else
// evaluated as for a group of that one row.
Result<std::vector<TqValue>, TaqlError> first_row_values(EvalCtx& ctx, const Expr& expr,
                                                         std::span<const std::uint64_t> first_rows) {
  std::vector<TqValue> out;
  out.reserve(first_rows.size());
  if (bare_column(expr)) {
    QV_ASSIGN_OR_RETURN(std::vector<RecordValue> cells, ctx.cells(expr.text, first_rows));
    for (const RecordValue& cell : cells) out.push_back(cell_value(cell));
    return out;
  }
  // Numbers a block of rows at a time, reading the columns named at those
  // rows alone.
  if (std::optional<TypedCells> cells = item_cells(ctx, expr, first_rows);
      cells && cells->shape.empty() && cells->count == first_rows.size() && cells->cell_bytes == 8 &&
      (cells->type == DataType::Int64 || cells->type == DataType::Double)) {
    for (std::uint64_t k = 0; k < cells->count; ++k) {
      if (cells->type == DataType::Int64) {
        std::int64_t v = 0;
        std::memcpy(&v, cells->bytes.data() + k * 8, 8);
        out.emplace_back(v);
      } else {
        double v = 0;
        std::memcpy(&v, cells->bytes.data() + k * 8, 8);
        out.emplace_back(v);
      }
    }
    return out;
  }
  for (const std::uint64_t& row : first_rows) {
    QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_group(expr, std::span<const std::uint64_t>(&row, 1)));
    out.push_back(std::move(v));
  }
  return out;
}

// The cells of a bare column at the first rows of some groups as one typed
// buffer, as the values of those groups' cells would store them: as stored
// where every group is one row; else, the larger groups' values being
// converted to TaQL's numbers (larger_group_cell) and the column taking the
// type that holds both, integers as Int64 and reals as Double.  None for
// cells that are not fixed-width numbers or texts, and for array cells of
// larger groups (converted cell by cell).
std::optional<TypedCells> first_row_cells(EvalCtx& ctx, const std::string& column,
                                          std::span<const std::uint64_t> first_rows, bool larger) {
  std::optional<TypedCells> cells = ctx.typed_cells(column, first_rows);
  if (!cells || !larger || cells->type == DataType::String) return cells;
  if (!cells->shape.empty()) return std::nullopt;
  const DataType from = cells->type;
  const bool integer = from == DataType::UChar || from == DataType::Short || from == DataType::UShort ||
                       from == DataType::Int || from == DataType::UInt;
  if (!integer && from != DataType::Float) return cells;  // Bool, Int64, Double and complex numbers stay
  const DataType to = integer ? DataType(DataType::Int64) : DataType(DataType::Double);
  // Each a number of the narrower type widened, exactly, as TaQL holds it.
  if (cells->cell_bytes != *table::raw_element_size(from)) return std::nullopt;
  std::vector<std::uint8_t> wide(static_cast<std::size_t>(cells->count * 8));
  if (integer) {
    std::vector<std::int64_t> values(static_cast<std::size_t>(cells->count));
    widen_integers(from, cells->bytes.data(), cells->count, values.data());
    std::memcpy(wide.data(), values.data(), wide.size());
  } else {
    std::vector<double> values(static_cast<std::size_t>(cells->count));
    widen_numbers(from, cells->bytes.data(), cells->count, values.data());
    std::memcpy(wide.data(), values.data(), wide.size());
  }
  cells->type = to;
  cells->cell_bytes = 8;
  cells->bytes = std::move(wide);
  return cells;
}

// The groups a one-key grouping shows, in the order shown: a stretch of
// the groups in their own order unless ORDERBY sorted them, so that no
// list of every group is held for the common statement.
struct GroupOrder {
  std::vector<std::uint32_t> sorted;  // when `listed`
  bool listed = false;
  std::uint64_t from = 0;   // unless listed: the first group shown
  std::uint64_t count = 0;  // unless listed: how many

  std::size_t size() const { return listed ? sorted.size() : static_cast<std::size_t>(count); }
  std::uint32_t operator[](std::size_t pos) const {
    return listed ? sorted[pos] : static_cast<std::uint32_t>(from + pos);
  }

  void cut(const std::optional<std::int64_t>& offset, const std::optional<std::int64_t>& limit) {
    if (listed) return taql::cut(sorted, offset, limit);
    const auto [skip, keep] = cut_span(count, offset, limit);
    from += skip;
    count = keep;
  }
};

// Which of a grouping's lists an item is the last to read.
struct SpentLists {
  bool first_rows = false;
  bool sizes = false;
};

// first_row_cells at the first rows of the groups `order`, in that order,
// read a stretch of groups at a time so that no row list of every group is
// held beside the cells.  The stored pages read are given back every few
// stretches: the first rows may lie all over the file, and the cells need
// not keep it resident.  With the groups in their own order, the first
// rows (with `spend.first_rows`: no later item reads them) and the sizes
// (`spend.sizes`) of a scalar column's stretches done go too, so that the
// lists and the cells made of them are never held whole together.  None
// when the cells are not of a form first_row_cells makes, found before
// anything is given back; a read that fails after that is reported by
// reading the failed stretch's cells.
Result<std::optional<TypedCells>, TaqlError> group_first_cells(EvalCtx& ctx, const std::string& column,
                                                              KeyGroups& groups, const GroupOrder& order,
                                                              bool larger, SpentLists spend) {
  constexpr std::size_t kStretch = 65536;
  std::optional<TypedCells> out;
  std::vector<std::uint64_t> rows;
  bool spent = false;
  for (std::size_t from = 0; from < order.size(); from += kStretch) {
    const std::size_t end = std::min(order.size(), from + kStretch);
    rows.clear();
    for (std::size_t pos = from; pos < end; ++pos) rows.push_back(groups.first_rows[order[pos]]);
    std::optional<TypedCells> part = first_row_cells(ctx, column, rows, larger);
    if ((from / kStretch) % 4 == 3) ctx.table().drop_data_file_pages();
    if (part && out &&
        (part->type != out->type || part->shape != out->shape || part->cell_bytes != out->cell_bytes)) {
      part.reset();
    }
    if (!part) {
      if (!spent) return std::optional<TypedCells>();
      QV_TRY(ctx.cells(column, rows));
      return TaqlError::eval(fmt::format("column {}: the cells of the groups' first rows could not be read", column));
    }
    if (!out) {
      out.emplace();
      out->type = part->type;
      out->shape = part->shape;
      out->cell_bytes = part->cell_bytes;
      reserve_or_say(out->bytes, order.size() * part->cell_bytes);
    }
    out->bytes.insert(out->bytes.end(), part->bytes.begin(), part->bytes.end());
    for (std::uint64_t k = 0; k < part->texts.size(); ++k) out->texts.append(part->texts.at(k));
    out->count += part->count;
    if ((spend.first_rows || spend.sizes) && !order.listed && part->shape.empty()) {
      const std::size_t done = order[end - 1] + std::size_t{1};
      if (spend.first_rows) groups.first_rows.give_back_before(done);
      if (spend.sizes) groups.sizes.give_back_before(done);
      spent = true;
    }
  }
  return out;
}

// Values that are all Int (all Float) as one typed buffer of Int64
// (Double), as TqValue::to_record makes each; none for any other values.
std::optional<TypedCells> number_cells(const std::vector<TqValue>& values) {
  if (values.empty()) return std::nullopt;
  const bool integers = values.front().get_if<std::int64_t>() != nullptr;
  if (!integers && values.front().get_if<double>() == nullptr) return std::nullopt;
  TypedCells cells;
  cells.type = integers ? DataType(DataType::Int64) : DataType(DataType::Double);
  cells.count = values.size();
  cells.cell_bytes = 8;
  cells.bytes.resize(values.size() * 8);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (integers) {
      const std::int64_t* x = values[k].get_if<std::int64_t>();
      if (x == nullptr) return std::nullopt;
      std::memcpy(cells.bytes.data() + k * 8, x, 8);
    } else {
      const double* x = values[k].get_if<double>();
      if (x == nullptr) return std::nullopt;
      std::memcpy(cells.bytes.data() + k * 8, x, 8);
    }
  }
  return cells;
}

// The forms of the items and ORDERBY keys of a grouped SELECT that
// run_key_groups serves, with the one-pass calls they make; none when one
// has another form.
struct KeyGroupForms {
  std::vector<OnePassCall> calls;
  std::vector<GroupedForm> items;
  std::vector<GroupedForm> keys;
};

// Whether `expr` is made of columns (ROWID and GROWID aside), literals and
// operators only: a bare item of that form is the value at the group's
// first row, whatever the group's size.
bool row_operators_only(const Expr& expr) {
  switch (expr.kind) {
    case Expr::Kind::Int:
    case Expr::Kind::Float:
    case Expr::Kind::Str:
      return true;
    case Expr::Kind::Name:
      return bare_column(expr);
    case Expr::Kind::Unary:
    case Expr::Kind::Binary:
      return std::all_of(expr.operands.begin(), expr.operands.end(),
                         [](const ExprPtr& operand) { return operand && row_operators_only(*operand); });
    default:
      return false;
  }
}

std::optional<KeyGroupForms> key_group_forms(const EvalCtx& ctx, const Select& select, const std::vector<Item>& items) {
  KeyGroupForms forms;
  for (const Item& item : items) {
    // A bare GROWID would fail for groups of more than one row only.
    if (item.expr != nullptr && item.bare && !row_operators_only(*item.expr)) return std::nullopt;
    std::optional<GroupedForm> form = item.expr == nullptr ? GroupedForm{} : grouped_form(ctx, *item.expr, forms.calls);
    if (!form) return std::nullopt;
    forms.items.push_back(*form);
  }
  for (const OrderKey& key : select.orderby) {
    std::optional<GroupedForm> form = grouped_form(ctx, *key.expr, forms.calls);
    if (!form) return std::nullopt;
    forms.keys.push_back(*form);
  }
  return forms;
}

// The value of a form (of `expr`) for every group `at` lists.
Result<std::vector<TqValue>, TaqlError> key_group_values(EvalCtx& ctx, const KeyGroups& groups,
                                                        const GroupedForm& form, const Expr& expr,
                                                        const GroupOrder& at) {
  std::vector<TqValue> out;
  out.reserve(at.size());
  switch (form.kind) {
    case GroupedForm::Kind::Aggregate:
      for (std::size_t pos = 0; pos < at.size(); ++pos) out.push_back(groups.aggregates[form.call].at(at[pos]));
      return out;
    case GroupedForm::Kind::Count:
      for (std::size_t pos = 0; pos < at.size(); ++pos) out.emplace_back(static_cast<std::int64_t>(groups.sizes[at[pos]]));
      return out;
    case GroupedForm::Kind::FirstRow: {
      std::vector<std::uint64_t> first_rows;
      first_rows.reserve(at.size());
      for (std::size_t pos = 0; pos < at.size(); ++pos) first_rows.push_back(groups.first_rows[at[pos]]);
      return first_row_values(ctx, expr, first_rows);
    }
  }
  return out;
}

// The groups shown, in the order shown: ORDERBY, then OFFSET and LIMIT.
Result<GroupOrder, TaqlError> key_group_order(EvalCtx& ctx, const Select& select, const KeyGroups& groups,
                                              const KeyGroupForms& forms) {
  GroupOrder order;
  order.count = groups.sizes.size();
  if (!select.orderby.empty()) {
    std::vector<KeyColumn> columns(select.orderby.size());
    for (std::size_t k = 0; k < columns.size(); ++k) {
      columns[k].desc = select.orderby[k].desc;
      QV_ASSIGN_OR_RETURN(columns[k].values, key_group_values(ctx, groups, forms.keys[k], *select.orderby[k].expr, order));
      make_numeric(columns[k]);
    }
    order.sorted = sorted_positions<std::uint32_t>(columns, order.size());
    order.listed = true;
  }
  order.cut(select.offset, select.limit);
  return order;
}

// A bare column's cells at the groups' first rows: as stored for a group
// of one row, converted for a larger group.
Result<void, TaqlError> key_group_first_cells(EvalCtx& ctx, KeyGroups& groups, const GroupOrder& order,
                                              const Item& item, std::size_t item_idx, std::size_t nitems,
                                              SpentLists spend, TaqlTable& result) {
  bool larger = false;
  for (std::size_t pos = 0; pos < order.size() && !larger; ++pos) larger = groups.sizes[order[pos]] != 1;
  QV_ASSIGN_OR_RETURN(std::optional<TypedCells> typed,
                      group_first_cells(ctx, item.column, groups, order, larger, spend));
  if (typed) {
    result.typed.resize(nitems);
    result.typed[item_idx] = std::move(typed);
    result.columns.emplace_back();
    return {};
  }
  std::vector<std::uint64_t> first_rows;
  reserve_or_say(first_rows, order.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) first_rows.push_back(groups.first_rows[order[pos]]);
  QV_ASSIGN_OR_RETURN(std::vector<RecordValue> values, ctx.cells(item.column, first_rows));
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    if (groups.sizes[order[pos]] != 1) {
      QV_ASSIGN_OR_RETURN(values[pos], larger_group_cell(std::move(values[pos])));
    }
  }
  result.columns.push_back(std::move(values));
  return {};
}

// The sizes, or an aggregate's numbers, of the groups shown as Int64 or
// Double cells, as each value would store.  An aggregate of every group in
// their own order gives its cells over (each call serves one item or key,
// and the keys are done).  With `spend` (no later item reads the sizes),
// the sizes of groups in their own order go a chunk at a time as their
// cells are made.
TypedCells key_group_numbers(KeyGroups& groups, const GroupedForm& form, const GroupOrder& order, bool spend) {
  GroupValues* numbers = form.kind == GroupedForm::Kind::Aggregate ? &groups.aggregates[form.call] : nullptr;
  TypedCells cells;
  cells.type = numbers == nullptr || numbers->integers ? DataType(DataType::Int64) : DataType(DataType::Double);
  cells.count = order.size();
  cells.cell_bytes = 8;
  if (numbers != nullptr && !order.listed && order.from == 0 && order.count == groups.sizes.size()) {
    cells.bytes = std::move(numbers->cells);
    return cells;
  }
  // Filled a chunk of sizes at a time, so that the cells' pages are taken
  // only as the sizes' pages go.
  constexpr std::size_t kStretch = decltype(groups.sizes)::kChunk;
  reserve_or_say(cells.bytes, order.size() * 8);
  const bool spent = spend && numbers == nullptr && !order.listed;
  for (std::size_t from = 0; from < order.size(); from += kStretch) {
    const std::size_t end = std::min(order.size(), from + kStretch);
    cells.bytes.resize(end * 8);
    for (std::size_t pos = from; pos < end; ++pos) {
      const std::uint32_t g = order[pos];
      // The sizes read for counts alone: an earlier item may have spent them.
      const std::int64_t size = numbers == nullptr ? std::int64_t{groups.sizes[g]} : 0;
      const void* cell = numbers == nullptr ? static_cast<const void*>(&size) : numbers->cells.data() + g * 8;
      std::memcpy(cells.bytes.data() + pos * 8, cell, 8);
    }
    if (spent) groups.sizes.give_back_before(order[end - 1] + std::size_t{1});
  }
  return cells;
}

// A text key column's cells at the groups' first rows, from the texts the
// grouping held: given over for every group in their own order when no
// later item takes them (`last`), else the groups shown copied.
void key_group_texts(KeyGroups& groups, const GroupOrder& order, bool last, const Item& item,
                     std::size_t item_idx, std::size_t nitems, TaqlTable& result) {
  TypedCells cells;
  cells.type = DataType::String;
  cells.count = order.size();
  TextBlocks& held = *groups.key_texts;
  if (last && !order.listed && order.from == 0 && order.count == held.size()) {
    cells.texts = std::move(held);
  } else {
    cells.texts.reserve(order.size());
    for (std::size_t pos = 0; pos < order.size(); ++pos) cells.texts.append(held.at(order[pos]));
  }
  if (last) groups.key_texts.reset();
  result.colnames.push_back(item.name);
  result.typed.resize(nitems);
  result.typed[item_idx] = std::move(cells);
  result.columns.emplace_back();
}

// One result column of run_key_groups; `spend`: the groups' lists no later
// item reads.
Result<void, TaqlError> key_group_item(EvalCtx& ctx, KeyGroups& groups, const GroupOrder& order,
                                       const KeyGroupForms& forms, const std::vector<Item>& items,
                                       std::size_t item_idx, SpentLists spend, TaqlTable& result) {
  const Item& item = items[item_idx];
  result.colnames.push_back(item.name);
  if (item.bare && order.size() != 0) {
    return key_group_first_cells(ctx, groups, order, item, item_idx, items.size(), spend, result);
  }
  const auto put_typed = [&](TypedCells cells) {
    result.typed.resize(items.size());
    result.typed[item_idx] = std::move(cells);
    result.columns.emplace_back();
  };
  std::vector<RecordValue> values;
  if (item.expr != nullptr && order.size() != 0 && forms.items[item_idx].kind != GroupedForm::Kind::FirstRow) {
    put_typed(key_group_numbers(groups, forms.items[item_idx], order, spend.sizes));
    return {};
  }
  if (item.expr != nullptr) {
    QV_ASSIGN_OR_RETURN(std::vector<TqValue> computed,
                        key_group_values(ctx, groups, forms.items[item_idx], *item.expr, order));
    if (std::optional<TypedCells> typed = number_cells(computed)) {
      put_typed(std::move(*typed));
      return {};
    }
    reserve_or_say(values, computed.size());
    for (const TqValue& v : computed) {
      QV_ASSIGN_OR_RETURN(RecordValue record, at_result_cell(v.to_record(), item_idx, values.size()));
      values.push_back(std::move(record));
    }
  }
  result.columns.push_back(std::move(values));
  return {};
}

// The grouped SELECT of one GROUPBY key that names a numeric or text column, when
// HAVING is absent and every item and ORDERBY key is a one-pass aggregate
// of a numeric column, GCOUNT, or an expression of the group's first row:
// grouped in one pass by `group_by_key_column`, with no row list per group.
// False, with nothing done, when the statement has another form; the
// general grouping then runs.
Result<bool, TaqlError> run_key_groups(EvalCtx& ctx, const Select& select, GroupRows rows,
                                       const std::vector<Item>& items, TaqlTable& result) {
  if (select.groupby.size() != 1 || select.having) return false;
  const Expr& key = *select.groupby.front();
  std::optional<std::uint64_t> key_column;
  if (bare_column(key)) {
    key_column = ctx.column_index(key.text);
    if (!key_column) return false;
  } else if (!row_operators_only(key)) {
    return false;
  }
  std::optional<KeyGroupForms> forms = key_group_forms(ctx, select, items);
  if (!forms) return false;
  std::optional<KeyGroups> groups = key_column ? group_by_key_column(ctx, *key_column, forms->calls, rows)
                                               : group_by_key_expr(ctx, key, forms->calls, rows);
  if (!groups) return false;
  QV_ASSIGN_OR_RETURN(const GroupOrder order, key_group_order(ctx, select, *groups, *forms));
  // The groups' first rows go as the last item that reads them (a bare
  // column or an expression of the first row) is made, and so do their
  // sizes (read by a bare column and a count), so that the columns made
  // from them are not held beside them whole.
  // A bare item of a text key column takes the texts the grouping held.
  std::vector<bool> key_texts(items.size(), false);
  std::size_t last_first_rows = 0;
  std::size_t last_sizes = 0;
  std::size_t last_key_texts = 0;
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    const Item& item = items[item_idx];
    const GroupedForm::Kind kind = forms->items[item_idx].kind;
    key_texts[item_idx] = groups->key_texts && key_column && item.bare && order.size() != 0 &&
                          ctx.column_index(item.column) == key_column;
    if (key_texts[item_idx]) {
      last_key_texts = item_idx;
      continue;
    }
    if (item.bare || item.expr == nullptr || kind == GroupedForm::Kind::FirstRow) last_first_rows = item_idx;
    if (item.bare || (item.expr != nullptr && kind == GroupedForm::Kind::Count)) last_sizes = item_idx;
  }
  for (std::size_t item_idx = 0; item_idx < items.size(); ++item_idx) {
    const SpentLists spend{item_idx == last_first_rows, item_idx == last_sizes};
    if (key_texts[item_idx]) {
      key_group_texts(*groups, order, item_idx == last_key_texts, items[item_idx], item_idx, items.size(), result);
    } else {
      QV_TRY(key_group_item(ctx, *groups, order, *forms, items, item_idx, spend, result));
    }
    // Given back whole; the count of groups stays.
    if (spend.first_rows) groups->first_rows.give_back_before(groups->first_rows.size());
    if (spend.sizes) groups->sizes.give_back_before(groups->sizes.size());
  }
  return true;
}

}  // namespace

Result<void, TaqlError> resolve_clauses(const EvalCtx& ctx, const Select& select) {
  // In the order the clauses are evaluated.  HAVING is resolved also where
  // it is ignored (no GROUPBY): a misspelt name is a mistake wherever it is.
  const Scope items = select.groupby.empty() ? Scope::Row : Scope::Group;
  if (select.where_) QV_TRY(ctx.resolve(*select.where_, Scope::Row));
  for (const ExprPtr& key : select.groupby) QV_TRY(ctx.resolve(*key, Scope::Row));
  if (select.having) QV_TRY(ctx.resolve(*select.having, Scope::Group));
  for (const OrderKey& key : select.orderby) QV_TRY(ctx.resolve(*key.expr, items));
  if (select.columns) {
    for (const SelectColumn& col : *select.columns) QV_TRY(ctx.resolve(*col.expr, items));
  }
  return {};
}

Result<void, TaqlError> resolve_select(const Select& select, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(Source src, source_of(select.table, tables));
  const EvalCtx ctx(*src.table, tables);
  return resolve_clauses(ctx, select);
}

Result<void, TaqlError> resolve_tail(const EvalCtx& ctx, const Tail& tail) {
  if (tail.where_) QV_TRY(ctx.resolve(*tail.where_, Scope::Row));
  for (const OrderKey& key : tail.orderby) QV_TRY(ctx.resolve(*key.expr, Scope::Row));
  return {};
}

Result<void, TaqlError> sort_rows(EvalCtx& ctx, std::vector<std::uint64_t>& rows, const std::vector<OrderKey>& keys) {
  return sort_rows_keeping(ctx, rows, keys, nullptr);
}

namespace {

// The values of the ORDERBY keys at `rows`, one KeyColumn per key: the
// numbers of a numeric column read at those rows (or from the statement's
// cache), the texts of a String column held once, else each row's value
// (numbers again where they all are).  The first failure is returned.
Result<std::vector<KeyColumn>, TaqlError> key_columns(EvalCtx& ctx, std::span<const std::uint64_t> rows,
                                                      const std::vector<OrderKey>& keys) {
  std::vector<KeyColumn> columns(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    KeyColumn& key = columns[k];
    key.desc = keys[k].desc;
    if (key_numbers_at_rows(ctx, *keys[k].expr, rows, key.numbers)) {
      key.numeric = true;
      continue;
    }
    if (const CachedColumn* col = numeric_column(ctx, *keys[k].expr)) {
      key.numbers.reserve(rows.size());
      double x = 0;
      for (const std::uint64_t row : rows) key.numbers.push_back(col->number(row, x) ? x : 0.0);
      key.numeric = true;
      continue;
    }
    if (std::optional<TextBlocks> texts = text_values_at_rows(ctx, *keys[k].expr, rows)) {
      // Texts of a String column: held once, compared where they lie.
      key.texts = std::move(texts);
      continue;
    }
    key.values.reserve(rows.size());
    for (const std::uint64_t row : rows) {
      QV_ASSIGN_OR_RETURN(TqValue v, ctx.eval_row(*keys[k].expr, row));
      key.values.push_back(std::move(v));
    }
    make_numeric(key);
  }
  return columns;
}

Result<void, TaqlError> sort_rows_keeping(EvalCtx& ctx, std::vector<std::uint64_t>& rows,
                                          const std::vector<OrderKey>& keys, std::optional<SortedTexts>* kept) {
  QV_ASSIGN_OR_RETURN(std::vector<KeyColumn> columns, key_columns(ctx, rows, keys));
  std::optional<std::size_t> kept_key;  // the first bare column of texts, whose texts go to `kept`
  for (std::size_t k = 0; kept != nullptr && !kept_key && k < keys.size(); ++k) {
    if (columns[k].texts && keys[k].expr->kind == Expr::Kind::Name && columns[k].texts->selectable()) kept_key = k;
  }
  // The keys go before the rows are rearranged, so that their texts and the
  // two lists of rows are not held at once.
  if (rows.size() < (std::uint64_t{1} << 32)) {
    std::vector<std::uint32_t> positions = sorted_positions<std::uint32_t>(columns, rows.size());
    std::optional<TextBlocks> texts;
    if (kept_key) texts = std::move(columns[*kept_key].texts);
    give_back(columns);
    reorder(rows, positions);
    if (texts) {
      texts->select(std::move(positions));
      *kept = SortedTexts{*ctx.column_index(keys[*kept_key].expr->text), std::move(*texts)};
    }
  } else {
    std::vector<std::uint64_t> positions = sorted_positions<std::uint64_t>(columns, rows.size());
    give_back(columns);
    reorder(rows, positions);
  }
  return {};
}

}  // namespace

RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view base) {
  if (const TableRecord* rec = value.get_if<TableRecord>()) {
    TableRecord out = *rec;
    for (RecordValue& field : out.values) field = resolve_tables_in_record(field, base);
    return RecordValue(std::move(out));
  }
  if (const auto* ref = value.get_if<qv::TableRef>()) {
    return RecordValue(qv::TableRef{record::resolve_subtable(ref->path, base)});
  }
  return value;
}

Result<TaqlTable, TaqlError> run_select(const Select& select, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(TaqlTable result, run_select_typed(select, tables));
  box_typed_columns(result);
  return result;
}

namespace {

// The rows one step of a SELECT hands the next: every row of the table in
// file order, not listed (a statement without WHERE), or a list.
struct KeptRows {
  std::optional<std::uint64_t> every;  // rows 0 .. *every - 1, not listed
  std::vector<std::uint64_t> list;
  // Every row, sorted by the texts a result item shows, the others bare
  // columns of numbers: the rows are `order`, not listed; the texts
  // (SelectRun::sorted_texts) are held in the table's order.
  bool in_text_order = false;
  std::vector<std::uint32_t> order;

  std::uint64_t size() const { return every ? *every : list.size(); }
  // The rows as a list, listed now when they were every row.
  std::vector<std::uint64_t>& listed() {
    if (every) {
      reserve_or_say(list, *every);
      list.resize(static_cast<std::size_t>(*every));
      std::iota(list.begin(), list.end(), std::uint64_t{0});
      every.reset();
    }
    return list;
  }
};

// One SELECT while it runs: its table, the evaluation context over it, its
// result items and the result as the steps build it.
struct SelectRun {
  SelectRun(const Select& s, Source source, CallerTables tables)
      : select(s), src(std::move(source)), ctx(*src.table, tables), items(items_of(s, *src.table)) {}

  const Select& select;
  Source src;
  EvalCtx ctx;
  std::vector<Item> items;
  TaqlTable result;
  std::optional<SortedTexts> sorted_texts;  // a sort key's texts, in the rows' order (order_rows)
};

// Before any row is read: the result's keywords, every name of every
// clause checked, and the columns that several clauses share noted.
Result<void, TaqlError> begin_select(SelectRun& run) {
  const table::Table& table = run.ctx.table();
  run.result.source_keywords = table.desc().keywords;
  const std::string base = table.name();
  for (RecordValue& kw : run.result.source_keywords.values) kw = resolve_tables_in_record(kw, base);
  run.result.source_dir = base;
  QV_TRY(resolve_clauses(run.ctx, run.select));
  run.ctx.read_by_clause();
  return {};
}

// The rows of the table a WHERE evaluated row by row walks at a time.
constexpr std::uint64_t kWhereStretchRows = 65536;

// Step "rows kept": the rows WHERE keeps, in ascending order; every row,
// unlisted, without a WHERE.  The list grows as rows are kept: room for
// every row of a large table would be asked for up front even when few
// are selected.
Result<KeptRows, TaqlError> rows_kept(SelectRun& run) {
  KeptRows rows;
  EvalCtx& ctx = run.ctx;
  if (!run.select.where_) {
    rows.every = ctx.table().nrow();
    return rows;
  }
  QV_TRY(where_rows(ctx, *run.select.where_, rows.list));
  return rows;
}

// Step "groups" of a grouped SELECT, which takes over from there: groups,
// HAVING, their order, the cut and the items per group (run_key_groups
// where one numeric key and one-pass items allow it, else run_groups).
Result<void, TaqlError> grouped_result(SelectRun& run, KeptRows& rows) {
  const Select& select = run.select;
  EvalCtx& ctx = run.ctx;
  if (rows.every) {
    // Every row: the one-key grouping needs no list of them.
    QV_ASSIGN_OR_RETURN(const bool done, run_key_groups(ctx, select, GroupRows{}, run.items, run.result));
    if (done) return {};
  }
  const bool few = !rows.every && rows.list.size() * 2 <= ctx.table().nrow();
  const std::vector<std::uint64_t>& list = rows.listed();
  if (few) {
    // Grouping asks nothing of the rows the WHERE left out: the columns it
    // reads (a GAGGR of texts, a bare array column) are read at the kept
    // rows alone rather than whole.
    std::vector<std::string> names;
    for (const ExprPtr& key : select.groupby) names_in(*key, names);
    if (select.having) names_in(*select.having, names);
    for (const OrderKey& key : select.orderby) names_in(*key.expr, names);
    for (const Item& item : run.items) {
      if (item.expr != nullptr) {
        names_in(*item.expr, names);
      } else {
        names.push_back(item.column);
      }
    }
    QV_TRY(ctx.read_at_rows(names, list));
  }
  if (select.where_) {
    // The selected rows (grouping every row took the one-key path above
    // already when it could).
    QV_ASSIGN_OR_RETURN(const bool done, run_key_groups(ctx, select, GroupRows{list}, run.items, run.result));
    if (done) return {};
  }
  return run_groups(ctx, select, list, run.items, run.result);
}

// The most rows first_rows_in_order keeps, and the rows whose keys it
// holds at a time.
constexpr std::uint64_t kFirstRowsMost = std::uint64_t{1} << 20;
constexpr std::uint64_t kOrderStretch = std::uint64_t{1} << 16;

// One row kept by first_rows_in_order: its position among the rows and its
// keys' values (numbers and texts, each in key order).
struct RankedRow {
  std::uint64_t pos = 0;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// How row `at` of a stretch's key columns compares with a kept row, by the
// keys alone (compare_keys over two kinds of holder).
int versus(const std::vector<KeyColumn>& keys, std::size_t at, const RankedRow& kept) {
  std::size_t number = 0;
  std::size_t text = 0;
  for (const KeyColumn& key : keys) {
    int c = 0;
    if (key.texts) {
      c = text_order(key.texts->at(at), kept.texts[text++], key.desc);
    } else {
      c = number_order(key.numbers[at], kept.numbers[number++], key.desc);
    }
    if (c != 0) return c;
  }
  return 0;
}

// ORDERBY over many rows of which the cut keeps the first `wanted`: those
// rows alone are found, with a heap of `wanted` rows fed the keys' values
// a stretch of rows at a time, and put in order.  It holds a stretch's
// keys and the kept rows' keys, not a key or a place for every row, and
// gives the rows the whole sort gives, in its order: the order of numbers
// and of texts is total, and rows tied under every key go by their place,
// as the stable sort keeps them.  False, with the rows as they were, for a
// key of other values (whose order is not total) or an evaluation that
// fails: the whole sort then orders or reports.
bool first_rows_in_order(EvalCtx& ctx, KeptRows& rows, const std::vector<OrderKey>& keys, std::uint64_t wanted) {
  std::vector<bool> text_key;  // per key, as the first stretch tells
  const auto before = [&](const RankedRow& a, const RankedRow& b) {
    std::size_t number = 0;
    std::size_t text = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      int c = 0;
      if (text_key[k]) {
        c = text_order(a.texts[text], b.texts[text], keys[k].desc);
        ++text;
      } else {
        c = number_order(a.numbers[number], b.numbers[number], keys[k].desc);
        ++number;
      }
      if (c != 0) return c < 0;
    }
    return a.pos < b.pos;
  };
  std::vector<RankedRow> heap;  // the last kept row in the order on top
  std::vector<std::uint64_t> stretch;
  const std::uint64_t n = rows.size();
  // The keys' pages are given back as the stretches go by: the walk holds
  // a stretch of them, not the columns.
  PageGiver pages(ctx.table());
  for (std::uint64_t lo = 0; lo < n; lo += kOrderStretch) {
    const std::uint64_t count = std::min(kOrderStretch, n - lo);
    std::span<const std::uint64_t> at;
    if (rows.every) {
      stretch.resize(static_cast<std::size_t>(count));
      std::iota(stretch.begin(), stretch.end(), lo);
      at = stretch;
    } else {
      at = std::span<const std::uint64_t>(rows.list)
               .subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(count));
    }
    Result<std::vector<KeyColumn>, TaqlError> columns = key_columns(ctx, at, keys);
    if (!columns) return false;
    pages.read(count * 8 * keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const KeyColumn& key = (*columns)[k];
      if (!key.texts && !key.numeric) return false;
      if (lo == 0) {
        text_key.push_back(key.texts.has_value());
      } else if (text_key[k] != key.texts.has_value()) {
        return false;
      }
    }
    const bool one_number = keys.size() == 1 && !text_key[0];
    for (std::size_t i = 0; i < count; ++i) {
      if (one_number && heap.size() == wanted && wanted != 0) {
        // One key of numbers: the rows that do not come before the last
        // kept one (a tie comes after it) are passed over in a loop of
        // their own.
        const double last = heap.front().numbers[0];
        const double* v = (*columns)[0].numbers.data();
        const bool desc = keys[0].desc;
        while (i < count && number_order(v[i], last, desc) >= 0) ++i;
        if (i == count) break;
      }
      // A later row tied with the last kept one comes after it.
      if (heap.size() == wanted && (wanted == 0 || versus(*columns, i, heap.front()) >= 0)) continue;
      RankedRow row;
      row.pos = lo + i;
      for (const KeyColumn& key : *columns) {
        if (key.texts) {
          row.texts.emplace_back(key.texts->at(i));
        } else {
          row.numbers.push_back(key.numbers[i]);
        }
      }
      if (heap.size() == wanted) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = std::move(row);
      } else {
        heap.push_back(std::move(row));
      }
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<std::uint64_t> kept;
  kept.reserve(heap.size());
  for (const RankedRow& row : heap) kept.push_back(rows.every ? row.pos : rows.list[row.pos]);
  rows.every.reset();
  rows.list = std::move(kept);
  return true;
}

// The column an ORDERBY key names that every_row_keys reads; none for
// another key.
std::optional<std::uint64_t> every_row_key_column(const EvalCtx& ctx, const Expr& expr) {
  const std::optional<std::uint64_t> col = expr.kind == Expr::Kind::Name ? ctx.column_index(expr.text) : std::nullopt;
  if (!col || equals_ignore_case(expr.text, "rowid") || ctx.cached_column(*col) != nullptr) return std::nullopt;
  return col;
}

// take(first row, numbers) for the numbers of a bare column of numbers at
// every row, a piece at a time; false when they cannot be read so.
template <class Take>
bool every_row_numbers(EvalCtx& ctx, const Expr& expr, std::uint64_t n, Take take) {
  constexpr std::uint64_t kPieceRows = std::uint64_t{1} << 16;
  std::vector<std::uint64_t> piece;
  std::vector<double> numbers;
  for (std::uint64_t first = 0; first < n; first += kPieceRows) {
    piece.resize(static_cast<std::size_t>(std::min(kPieceRows, n - first)));
    std::iota(piece.begin(), piece.end(), first);
    if (!key_numbers_at_rows(ctx, expr, piece, numbers)) return false;
    take(first, std::span<const double>(numbers));
    // The pages of the files a piece touched (a column of numbers may lie
    // beside others in its buckets) go back as the pieces are read.
    ctx.table().drop_data_file_pages();
  }
  return true;
}

// The ORDERBY keys at every row of the table, read a piece at a time
// without a list of the rows: bare String columns as their texts, numeric
// scalar columns as numbers.  None for any other key (the caller then
// lists the rows and reads the keys at them).
std::optional<std::vector<KeyColumn>> every_row_keys(EvalCtx& ctx, std::uint64_t n, const std::vector<OrderKey>& keys) {
  std::vector<KeyColumn> columns(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Expr& expr = *keys[k].expr;
    KeyColumn& key = columns[k];
    key.desc = keys[k].desc;
    const std::optional<std::uint64_t> col = every_row_key_column(ctx, expr);
    if (!col) return std::nullopt;
    if (ctx.table().desc().columns[*col].data_type == DataType::String) {
      std::optional<TypedCells> cells = whole_text_cells(ctx.table(), *col);
      if (!cells || cells->count != n) return std::nullopt;
      key.texts = std::move(cells->texts);
      continue;
    }
    reserve_or_say(key.numbers, n);
    if (!every_row_numbers(ctx, expr, n, [&](std::uint64_t, std::span<const double> numbers) {
          key.numbers.insert(key.numbers.end(), numbers.begin(), numbers.end());
        })) {
      return std::nullopt;
    }
    key.numeric = true;
  }
  return columns;
}

// Whether the result's items can be made from the sorted texts and the
// order alone: bare columns, the column of texts the rows are sorted by
// first once, every other a scalar column of fixed-width numbers that the
// raw fill reads, which are then read whole and taken in the order.  Those
// columns may take at most 4 bytes a row together: a column read whole and
// taken in the order holds twice its width a row while it is taken, which
// must not be more than the list of rows (8 bytes a row) it spares.
bool made_from_the_order(const SelectRun& run, std::uint64_t col) {
  if (run.select.unique) return false;
  constexpr std::uint64_t kMostWidth = 4;
  std::uint64_t width = 0;
  std::size_t texts = 0;
  for (const Item& item : run.items) {
    const std::optional<std::uint64_t> at = item.bare ? run.ctx.column_index(item.column) : std::nullopt;
    if (!at) return false;
    if (*at == col) {
      ++texts;
      continue;
    }
    const ColumnDesc& desc = run.ctx.table().desc().columns[*at];
    if (!desc.kind.is_scalar() || !table::raw_element_size(desc.data_type) || desc.data_type == DataType::String ||
        !run.ctx.table().raw_column_supported(*at) || run.ctx.cached_column(*at) != nullptr) {
      return false;
    }
    width += *table::raw_element_size(desc.data_type);
  }
  return texts == 1 && width <= kMostWidth;
}

// The rows in `order` listed, and the sorted texts shown in that order, for
// the steps that take a list.
void list_the_order(SelectRun& run, KeptRows& rows, std::vector<std::uint32_t> order) {
  reserve_or_say(rows.list, order.size());
  rows.list.assign(order.begin(), order.end());
  rows.every.reset();
  rows.in_text_order = false;
  give_back(rows.order);
  run.sorted_texts->texts.select(std::move(order));
}

// ORDERBY over every row (no WHERE) whose first key is a bare String
// column, or whose one key is a bare column of numbers: the keys read
// without a list of the rows, the rows' order as 4-byte positions.  Where
// the result's items can be made from the sorted texts and that order
// (made_from_the_order), no row is listed; else the rows are listed from
// the positions once the keys are gone.  What is held is then the texts
// with 4 bytes a row for their ends and 4 for their order, beside the
// other keys and items (numbers: 12 bytes a row, each paired with its
// position), rather than 8 more for a list of every row.  False, with
// nothing done, for keys it cannot read so.
Result<bool, TaqlError> sort_every_row(SelectRun& run, KeptRows& rows) {
  const std::uint64_t n = *rows.every;
  const Expr& first = *run.select.orderby.front().expr;
  const std::optional<std::uint64_t> col = first.kind == Expr::Kind::Name ? run.ctx.column_index(first.text) : std::nullopt;
  if (n < 2 || n >= (std::uint64_t{1} << 32) || !col || !run.ctx.table().desc().columns[*col].kind.is_scalar()) {
    return false;
  }
  if (run.ctx.table().desc().columns[*col].data_type != DataType::String) {
    // One key of numbers: paired with their positions as they are read,
    // without a list of the rows beside them, and the rows listed from the
    // order once the keys are gone.
    if (run.select.orderby.size() != 1 || !every_row_key_column(run.ctx, first)) return false;
    const bool desc = run.select.orderby.front().desc;
    std::vector<KeyedNumber<std::uint32_t>> keyed;
    reserve_or_say(keyed, n);
    if (!every_row_numbers(run.ctx, first, n, [&](std::uint64_t from, std::span<const double> numbers) {
          for (std::size_t k = 0; k < numbers.size(); ++k) {
            keyed.push_back({ordered_bits(numbers[k], desc), static_cast<std::uint32_t>(from + k)});
          }
        })) {
      return false;
    }
    std::vector<std::uint32_t> positions = sorted_keyed_positions(std::move(keyed));
    reserve_or_say(rows.list, n);
    rows.list.assign(positions.begin(), positions.end());
    rows.every.reset();
    return true;
  }
  std::optional<std::vector<KeyColumn>> columns = every_row_keys(run.ctx, n, run.select.orderby);
  if (!columns || !columns->front().texts || !columns->front().texts->selectable()) return false;
  std::vector<std::uint32_t> positions = sorted_positions<std::uint32_t>(*columns, n);
  run.sorted_texts = SortedTexts{*col, std::move(*columns->front().texts)};
  columns.reset();
  if (made_from_the_order(run, *col)) {
    rows.in_text_order = true;
    rows.order = std::move(positions);
  } else {
    list_the_order(run, rows, std::move(positions));
  }
  return true;
}

// Step "order": ORDERBY.  When the cut keeps few of many rows, only those
// are found (first_rows_in_order); otherwise every kept row is sorted.
Result<void, TaqlError> order_rows(SelectRun& run, KeptRows& rows) {
  const Select& select = run.select;
  if (select.orderby.empty()) return {};
  const auto [skip, keep] = cut_span(rows.size(), select.offset, select.limit);
  const std::uint64_t wanted = skip + keep;
  if (select.limit && wanted <= kFirstRowsMost && wanted * 2 <= rows.size() &&
      first_rows_in_order(run.ctx, rows, select.orderby, wanted)) {
    return {};
  }
  if (rows.every) {
    QV_ASSIGN_OR_RETURN(const bool sorted, sort_every_row(run, rows));
    if (sorted) return {};
  }
  return sort_rows_keeping(run.ctx, rows.listed(), select.orderby, &run.sorted_texts);
}

// Step "cut": OFFSET, then LIMIT; the rows of the result, listed (never
// of rows in the sorted texts' order, whose cut is sorted_texts_result).
std::vector<std::uint64_t> cut_rows(SelectRun& run, KeptRows& rows) {
  const Select& select = run.select;
  if (rows.every) {
    // Only the rows the cut keeps are listed, so that LIMIT on a large
    // table lists the rows it returns, not every row.
    const auto [skip, keep] = cut_span(*rows.every, select.offset, select.limit);
    std::vector<std::uint64_t> out;
    reserve_or_say(out, keep);
    out.resize(static_cast<std::size_t>(keep));
    std::iota(out.begin(), out.end(), skip);
    return out;
  }
  std::vector<std::uint64_t> list = std::move(rows.list);
  const std::uint64_t before_cut = list.size();
  const auto [skip, keep] = cut_span(before_cut, select.offset, select.limit);
  cut(list, select.offset, select.limit);
  std::optional<SortedTexts>& sorted = run.sorted_texts;
  if (sorted && keep * 2 < before_cut) {
    // Most texts cut away: those kept are read again rather than all held.
    sorted.reset();
  } else if (sorted && keep != before_cut) {
    // The same cut of the sorted texts.
    std::vector<std::uint32_t> kept(static_cast<std::size_t>(keep));
    std::iota(kept.begin(), kept.end(), static_cast<std::uint32_t>(skip));
    sorted->texts.select(std::move(kept));
  }
  return list;
}

// The typed cells a result column takes as they are (the column's place in
// the result given).
void put_typed(SelectRun& run, std::size_t at, TypedCells cells) {
  run.result.typed.resize(run.items.size());
  run.result.typed[at] = std::move(cells);
  run.result.columns.emplace_back();
}

// The cells of rows [first, first + count), held in `piece`, put at the
// places of `order` that show those rows (`Width` bytes a cell).
template <std::size_t Width>
void place_piece(const std::uint8_t* piece, std::uint64_t first, std::uint64_t count,
                 std::span<const std::uint32_t> order, std::uint8_t* out) {
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::uint64_t at = std::uint64_t{order[k]} - first;  // wraps past `count` for rows before the piece
    if (at < count) std::memcpy(out + k * Width, piece + at * Width, Width);
  }
}

// The cells of a scalar column of fixed-width numbers at the rows `order`
// names (the positions of every row), read a piece of rows at a time
// through the raw fill and taken in that order; none when the raw fill does
// not read it.
std::optional<TypedCells> cells_in_order(const EvalCtx& ctx, std::uint64_t col, std::span<const std::uint32_t> order) {
  const table::Table& table = ctx.table();
  const DataType type = table.desc().columns[col].data_type;
  const std::uint64_t width = *table::raw_element_size(type);
  TypedCells out;
  out.type = type;
  out.count = order.size();
  out.cell_bytes = width;
  reserve_or_say(out.bytes, order.size() * width);
  out.bytes.resize(static_cast<std::size_t>(order.size() * width));
  // The column a piece of at least 4 MiB at a time (at most 32 pieces, each
  // a pass over the order), so that beside the result it is held a piece at
  // a time, not whole.
  constexpr std::uint64_t kPieceBytes = std::uint64_t{4} << 20;
  constexpr std::uint64_t kMostPieces = 32;
  const std::uint64_t nrow = table.nrow();
  const std::uint64_t piece_rows =
      std::max<std::uint64_t>(1, std::max(kPieceBytes, (nrow * width + kMostPieces - 1) / kMostPieces) / width);
  std::vector<std::uint8_t> piece;
  reserve_or_say(piece, std::min(piece_rows, nrow) * width);
  for (std::uint64_t first = 0; first < nrow; first += piece_rows) {
    const std::uint64_t count = std::min(piece_rows, nrow - first);
    piece.resize(static_cast<std::size_t>(count * width));
    // Read a part at a time, the pages of the files it touched given back
    // after each (its buckets may hold other columns' cells beside its own).
    constexpr std::uint64_t kPartRows = std::uint64_t{1} << 20;
    for (std::uint64_t done = 0; done < count; done += kPartRows) {
      const std::uint64_t n = std::min(kPartRows, count - done);
      const std::span<std::uint8_t> part(piece.data() + done * width, static_cast<std::size_t>(n * width));
      if (!raw_copy_rows(table, col, first + done, n, 1, width, part)) return std::nullopt;
      table.drop_data_file_pages();
    }
    if (count == nrow) {
      gather_cells(piece, 0, width, order, out.bytes.data());
      break;
    }
    switch (width) {
      case 1: place_piece<1>(piece.data(), first, count, order, out.bytes.data()); break;
      case 2: place_piece<2>(piece.data(), first, count, order, out.bytes.data()); break;
      case 4: place_piece<4>(piece.data(), first, count, order, out.bytes.data()); break;
      case 8: place_piece<8>(piece.data(), first, count, order, out.bytes.data()); break;
      case 16: place_piece<16>(piece.data(), first, count, order, out.bytes.data()); break;
      default: return std::nullopt;  // no fixed-width number of another width
    }
  }
  return out;
}

// Steps "cut" and "result columns" of a result made from the sorted texts
// and the order (KeptRows::in_text_order): the texts shown in the order,
// cut, and each column of numbers taken in it.  False, with the rows
// listed and the texts shown in the order for the steps that take a list,
// where a column cannot be read so.
bool sorted_texts_result(SelectRun& run, KeptRows& rows) {
  const auto [skip, keep] = cut_span(*rows.every, run.select.offset, run.select.limit);
  std::vector<std::uint32_t>& order = rows.order;
  const std::span<const std::uint32_t> kept =
      std::span<const std::uint32_t>(order).subspan(static_cast<std::size_t>(skip), static_cast<std::size_t>(keep));
  TaqlTable& result = run.result;
  const std::size_t n = run.items.size();
  result.typed.assign(n, std::nullopt);
  result.columns.assign(n, {});
  std::optional<std::size_t> texts_at;
  for (std::size_t k = 0; k < n; ++k) {
    result.colnames.push_back(run.items[k].name);
    const std::uint64_t col = *run.ctx.column_index(run.items[k].column);
    if (col == run.sorted_texts->col) {
      texts_at = k;
    } else if (keep != 0) {
      std::optional<TypedCells> cells = cells_in_order(run.ctx, col, kept);
      if (!cells) {
        result.colnames.clear();
        result.typed.clear();
        result.columns.clear();
        list_the_order(run, rows, std::move(order));
        return false;
      }
      result.typed[k] = std::move(*cells);
    }
  }
  if (keep != 0) {
    // The texts last, when the order is no longer needed here: cut where it lies.
    order.resize(static_cast<std::size_t>(skip + keep));
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(skip));
    TextBlocks& texts = run.sorted_texts->texts;
    texts.select(std::move(order));
    TypedCells cells;
    cells.type = DataType::String;
    cells.count = texts.size();
    cells.texts = std::move(texts);
    result.typed[*texts_at] = std::move(cells);
  } else {
    result.typed.clear();
  }
  run.sorted_texts.reset();
  give_back(rows.order);
  return true;
}

// One result column of the row path, each fast path in turn: the texts the
// rows were sorted by, a bare column read as one buffer (its texts held
// once), a computed item a block of rows at a time (texts a stretch at a
// time); else a value per row.  UNIQUE over one bare text column drops
// repeats as the texts are read (`unique_done`).
Result<void, TaqlError> result_column(SelectRun& run, const Item& item, const std::vector<std::uint64_t>& rows,
                                      RowList known, bool& unique_done) {
  EvalCtx& ctx = run.ctx;
  const std::size_t at = run.result.columns.size();
  run.result.colnames.push_back(item.name);
  if (item.bare && !rows.empty()) {
    const std::optional<std::uint64_t> col = ctx.column_index(item.column);
    if (run.select.unique && run.items.size() == 1 && !run.sorted_texts && col && ctx.cached_column(*col) == nullptr) {
      // Holds the distinct texts rather than every kept row's.
      if (std::optional<TypedCells> texts = distinct_text_cells(ctx.table(), *col, rows)) {
        unique_done = true;
        put_typed(run, at, std::move(*texts));
        return {};
      }
    }
    if (run.sorted_texts && col == run.sorted_texts->col) {
      // The texts the rows were sorted by, already in their order.
      TypedCells texts;
      texts.type = DataType::String;
      texts.count = run.sorted_texts->texts.size();
      texts.texts = std::move(run.sorted_texts->texts);
      run.sorted_texts.reset();
      put_typed(run, at, std::move(texts));
      return {};
    }
    // A column of fixed-width numbers goes on as one buffer, a column of
    // texts as its texts held once.
    if (std::optional<TypedCells> typed = ctx.typed_cells(item.column, rows, known)) {
      put_typed(run, at, std::move(*typed));
      return {};
    }
    // Only the returned rows are read of a column no clause read whole.
    QV_ASSIGN_OR_RETURN(std::vector<RecordValue> values, ctx.cells(item.column, rows));
    run.result.columns.push_back(std::move(values));
    return {};
  }
  if (!item.bare && !rows.empty()) {
    // Computed a block of rows at a time where every row's value is clear;
    // texts computed from texts a stretch of rows at a time.
    std::optional<TypedCells> typed = item_cells(ctx, *item.expr, rows);
    if (!typed) {
      if (std::optional<TextBlocks> texts = text_values_at_rows(ctx, *item.expr, rows)) {
        typed.emplace();
        typed->type = DataType::String;
        typed->count = texts->size();
        typed->texts = std::move(*texts);
      }
    }
    if (typed) {
      put_typed(run, at, std::move(*typed));
      return {};
    }
  }
  // Row by row at the returned rows alone, the columns the item names read
  // a window of those rows at a time.
  std::vector<RecordValue> values;
  if (rows.empty()) {
    run.result.columns.push_back(std::move(values));
    return {};
  }
  reserve_or_say(values, rows.size());
  QV_TRY(eval_by_windows(ctx, *item.expr, rows, [&](std::size_t k, Result<TqValue, TaqlError> v) -> Result<void, TaqlError> {
    if (!v && v.error().of_value && !v.error().placed) {
      TaqlError e = std::move(v).error();
      e.placed = true;
      e.text = fmt::format("{}: row {}: {}", item.name, rows[k], e.text);
      return e;
    }
    if (!v) return std::move(v).error();
    QV_ASSIGN_OR_RETURN(RecordValue record, at_result_cell(v->to_record(), at, values.size()));
    values.push_back(std::move(record));
    return {};
  }));
  run.result.columns.push_back(std::move(values));
  return {};
}

// The rows of a UNIQUE result computed a block at a time (see
// unique_numbers_by_blocks).
constexpr std::uint64_t kUniqueBlockRows = 65536;

// The rows a pass a block at a time reads: a list, or every row of the
// table in order, which is never listed.
struct RowBlocks {
  const std::vector<std::uint64_t>* list = nullptr;
  std::uint64_t every = 0;

  std::uint64_t size() const { return list != nullptr ? list->size() : every; }
  // Rows first .. first + n - 1 of the pass (`buffer` holds them when they
  // are not listed).
  std::span<const std::uint64_t> block(std::uint64_t first, std::size_t n, std::vector<std::uint64_t>& buffer) const {
    if (list != nullptr) return {list->data() + first, n};
    buffer.resize(n);
    std::iota(buffer.begin(), buffer.end(), first);
    return buffer;
  }
};

// Step "result columns" and "unique" together, for items whose every value
// is a fixed-width number (or Bool) the block evaluation or the column's
// raw fill decides: each block of the returned rows evaluated, and its rows
// not seen before kept, so that what is held is the distinct rows, a table
// of their numbers and one block, rather than every returned row's values
// (or, over every row, a list of them).  The rows kept, their order and the
// values compared are those of result_column then unique_result; a bare
// column's values are then read as stored at the rows kept.  False, with
// the result as it was, where an item is not of that kind.
Result<bool, TaqlError> unique_numbers_by_blocks(SelectRun& run, const RowBlocks& rows) {
  if (rows.size() < 2 * kUniqueBlockRows) return false;
  EvalCtx& ctx = run.ctx;
  const auto fits = [](const std::optional<TypedCells>& cells, std::size_t n) {
    return cells && cells->shape.empty() && cells->count == n && cells->type != DataType::String &&
           table::raw_element_size(cells->type) && cells->cell_bytes == *table::raw_element_size(cells->type);
  };
  // An item's values at a block: the block evaluation's, which reads a
  // column a block at a time whatever its manager (a bare column of "*" has
  // no expression: its raw fill's, as stored).
  const auto values_at = [&](const Item& item, std::span<const std::uint64_t> at) -> std::optional<TypedCells> {
    if (item.expr != nullptr) return item_cells(ctx, *item.expr, at);
    return ctx.typed_cells(item.column, at);
  };
  const std::size_t nitems = run.items.size();
  std::vector<TypedCells> kept(nitems);
  std::vector<TypedCells> block(nitems);
  std::vector<std::uint64_t> kept_rows;
  std::string scratch_a;
  std::string scratch_b;
  const auto hash_of = [&](const std::vector<TypedCells>& cols, std::uint64_t k) {
    std::size_t h = 0;
    for (const TypedCells& cells : cols) h = h * 1000003u ^ std::hash<std::string_view>()(unique_form(cells, k, scratch_a));
    return h;
  };
  // Open addressing over the kept rows' numbers, at most half full.
  constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> slots(1024, kFree);
  std::uint64_t nkept = 0;
  const auto place = [&](std::uint32_t id, std::size_t h) {
    std::size_t at = h & (slots.size() - 1);
    while (slots[at] != kFree) at = (at + 1) & (slots.size() - 1);
    slots[at] = id;
  };
  std::vector<std::uint64_t> listed;
  for (std::uint64_t first = 0; first < rows.size(); first += kUniqueBlockRows) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kUniqueBlockRows, rows.size() - first));
    const std::span<const std::uint64_t> at_rows = rows.block(first, n, listed);
    // The pages a block touched (of every column stored beside the ones
    // read) are given back now and then, or the pass keeps them resident.
    if ((first / kUniqueBlockRows) % 4 == 3) ctx.table().drop_data_file_pages();
    for (std::size_t c = 0; c < nitems; ++c) {
      std::optional<TypedCells> cells = values_at(run.items[c], at_rows);
      if (!fits(cells, n) || (first != 0 && cells->type != kept[c].type)) return false;
      if (first == 0) {
        kept[c].type = cells->type;
        kept[c].cell_bytes = cells->cell_bytes;
      }
      block[c] = std::move(*cells);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t h = hash_of(block, k);
      std::size_t at = h & (slots.size() - 1);
      bool seen = false;
      for (; slots[at] != kFree; at = (at + 1) & (slots.size() - 1)) {
        seen = true;
        for (std::size_t c = 0; c < block.size() && seen; ++c) {
          seen = unique_form(block[c], k, scratch_a) == unique_form(kept[c], slots[at], scratch_b);
        }
        if (seen) break;
      }
      if (seen) continue;
      // The kept rows are numbered in 32 bits; more go the general way.
      if (nkept + 1 >= kFree) return false;
      const auto id = static_cast<std::uint32_t>(nkept++);
      kept_rows.push_back(at_rows[k]);
      for (std::size_t c = 0; c < block.size(); ++c) {
        const std::uint8_t* cell = block[c].bytes.data() + k * block[c].cell_bytes;
        kept[c].bytes.insert(kept[c].bytes.end(), cell, cell + block[c].cell_bytes);
        kept[c].count = nkept;
      }
      if (nkept * 2 > slots.size()) {
        // Twice the room: every kept row placed anew, this one with them.
        std::vector<std::uint32_t> old = std::exchange(slots, std::vector<std::uint32_t>(slots.size() * 2, kFree));
        for (const std::uint32_t other : old) {
          if (other != kFree) place(other, hash_of(kept, other));
        }
        place(id, h);
      } else {
        slots[at] = id;
      }
    }
  }
  ctx.table().drop_data_file_pages();
  bool unique_done = false;
  for (std::size_t c = 0; c < nitems; ++c) {
    const Item& item = run.items[c];
    if (item.bare) {
      // Its stored type, which the block evaluation may have widened.
      QV_TRY(result_column(run, item, kept_rows, RowList::Any, unique_done));
      continue;
    }
    run.result.colnames.push_back(item.name);
    put_typed(run, c, std::move(kept[c]));
  }
  return true;
}

// Step "unique": the first of each run of equal result rows kept.
void unique_result(TaqlTable& result) {
  if (drop_repeated_typed_rows(result)) return;
  box_typed_columns(result);
  drop_repeated_rows(result.columns);
}

// What the result's rows are known to be: without a condition, an order or
// a cut, every row in file order.
RowList rows_known(const SelectRun& run, const std::vector<std::uint64_t>& rows) {
  const Select& select = run.select;
  return !select.where_ && select.orderby.empty() && rows.size() == run.ctx.table().nrow() ? RowList::EveryRowInOrder
                                                                                            : RowList::Any;
}

// Step "result columns" of the row path, then UNIQUE over them.
Result<void, TaqlError> result_columns(SelectRun& run, std::vector<std::uint64_t> rows) {
  const Select& select = run.select;
  const RowList known = rows_known(run, rows);
  if (select.unique) {
    QV_ASSIGN_OR_RETURN(const bool done, unique_numbers_by_blocks(run, RowBlocks{&rows}));
    if (done) return {};
  }
  bool unique_done = false;
  for (const Item& item : run.items) QV_TRY(result_column(run, item, rows, known, unique_done));
  if (select.unique && !unique_done) {
    rows = {};
    unique_result(run.result);
  }
  return {};
}

// Every step of a SELECT after begin_select, as the statement reads: rows
// kept, then groups (which order, cut and evaluate per group) or order,
// cut and result columns; a result without rows typed by its sources.
Result<void, TaqlError> select_steps(SelectRun& run) {
  if (!run.select.groupby.empty()) {
    QV_ASSIGN_OR_RETURN(KeptRows rows, rows_kept(run));
    QV_TRY(grouped_result(run, rows));
    if (run.select.unique) unique_result(run.result);
  } else {
    QV_ASSIGN_OR_RETURN(KeptRows kept, rows_kept(run));
    const Select& select = run.select;
    bool done = false;
    if (select.unique && kept.every && select.orderby.empty() && !select.offset && !select.limit) {
      // UNIQUE over every row: the distinct rows found without a list of all.
      QV_ASSIGN_OR_RETURN(done, unique_numbers_by_blocks(run, RowBlocks{nullptr, *kept.every}));
    }
    if (!done) {
      QV_TRY(order_rows(run, kept));
      if (!kept.in_text_order || !sorted_texts_result(run, kept)) QV_TRY(result_columns(run, cut_rows(run, kept)));
    }
  }
  type_empty_columns(run.ctx, run.select, run.items, run.result);
  return {};
}

}  // namespace

Result<TaqlTable, TaqlError> run_select_typed(const Select& select, CallerTables tables) {
  QV_ASSIGN_OR_RETURN(Source src, source_of(select.table, tables));
  SelectRun run(select, std::move(src), tables);
  QV_TRY(begin_select(run));
  QV_TRY(select_steps(run));
  return std::move(run.result);
}

namespace {

// The table's pages given back while SELECT ... INTO reads its cells a
// stretch at a time, after every 16 MiB of the files the reads may have
// touched and at the end, so that the statement, like a copy of the table,
// does not keep the table resident.
class StretchPages {
 public:
  explicit StretchPages(const table::Table& table) : table_(table) {}
  StretchPages(const StretchPages&) = delete;
  StretchPages& operator=(const StretchPages&) = delete;
  ~StretchPages() {
    if (since_ != 0) table_.drop_data_file_pages();
  }
  void read(std::uint64_t bytes) {
    since_ += bytes;
    if (since_ < kEvery) return;
    table_.drop_data_file_pages();
    since_ = 0;
  }

 private:
  static constexpr std::uint64_t kEvery = std::uint64_t{16} << 20;
  const table::Table& table_;
  std::uint64_t since_ = 0;
};

// Whether the stored cell of every row of `rows` has the shape `shape`
// (shapes_at_rows), asked a stretch of rows at a time with the pages the
// manager read for it given back after each, as the cells' reads give them
// back: the shapes lie beside the cells, and a walk over them would
// otherwise keep the column's file resident.
bool one_stored_shape(EvalCtx& ctx, std::uint64_t col, std::span<const std::uint64_t> rows,
                      const std::vector<std::uint32_t>& shape) {
  constexpr std::size_t kStretch = 16384;
  for (std::size_t from = 0; from < rows.size(); from += kStretch) {
    const bool same = shapes_at_rows(ctx.table(), col, rows.subspan(from, std::min(kStretch, rows.size() - from)), shape);
    ctx.table().drop_data_file_pages();
    if (!same) return false;
  }
  return true;
}

// Whether `rows`, taken a stretch of a builder's request at a time, lie so
// far apart that a stretch's texts would be read each alone (a random
// order's, as ORDERBY of another column leaves): read on request, the
// texts would cost a read each in each of the builder's passes, where read
// once in row order and held they cost one pass over the file.
bool scattered_rows(std::span<const std::uint64_t> rows) {
  // Rows in either order are read as a stretch's neighbours are, and no
  // faster held.
  if (std::is_sorted(rows.begin(), rows.end()) || std::is_sorted(rows.rbegin(), rows.rend())) return false;
  constexpr std::size_t kStretch = 4096;      // the most rows a builder asks of texts at a time
  constexpr std::uint64_t kMostPerRow = 16;   // rows spanned per row read, as the text reads group them
  std::uint64_t spanned = 0;
  for (std::size_t i = 0; i < rows.size(); i += kStretch) {
    const auto part = rows.subspan(i, std::min(kStretch, rows.size() - i));
    const auto [lo, hi] = std::minmax_element(part.begin(), part.end());
    spanned += *hi - *lo + 1;
  }
  return spanned > kMostPerRow * rows.size();
}

// The cells of a bare column at `rows` made on request for the table that
// SELECT ... INTO writes, a stretch of rows at a time, so that the column
// is never held whole.  `kind` receives what the held cells would be (their
// type and shape, every row counted, no bytes), which describes the column
// as those would.  None for a column whose cells are neither fixed-width
// numbers nor texts that the reads serve, and for texts at scattered rows
// (scattered_rows): that column is held.  A read that
// fails while the table is written leaves its error in `failure`.
std::optional<CellFill> stored_cells_fill(EvalCtx& ctx, const std::string& column, std::span<const std::uint64_t> rows,
                                          const std::shared_ptr<std::optional<TaqlError>>& failure, TypedCells& kind) {
  // The builder takes encoded cells in little-endian order, as held cells are here.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  // Cells of one shape in every row: scalars, arrays of a fixed shape, or
  // arrays whose stored cells in the rows selected share one shape, as
  // their manager tells without reading a cell (others are held, as each
  // cell must be read to know its shape).
  const std::optional<std::uint64_t> index = ctx.column_index(column);
  if (!index) return std::nullopt;
  const ColumnDesc& desc = ctx.table().desc().columns[*index];
  std::optional<TypedCells> first = ctx.typed_cells(column, rows.first(1));
  if (!first) return std::nullopt;
  const bool texts = first->type == DataType::String;
  if (texts ? !first->shape.empty() : !encodable_element_type(first->type)) return std::nullopt;
  if (texts && scattered_rows(rows)) return std::nullopt;
  if (!desc.kind.is_scalar() && desc.fixed_shape() == nullptr && !one_stored_shape(ctx, *index, rows, first->shape)) {
    return std::nullopt;
  }
  kind.type = first->type;
  kind.shape = first->shape;
  kind.cell_bytes = first->cell_bytes;
  kind.count = rows.size();
  // The cells at rows [from, from + count), or the read's own error.
  const auto read_cells = [&ctx, column, rows, failure](std::uint64_t from,
                                                        std::uint64_t count) -> std::optional<std::vector<RecordValue>> {
    auto cells = ctx.cells(column, rows.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count)));
    if (cells) return std::move(*cells);
    *failure = std::move(cells).error();
    return std::nullopt;
  };
  if (texts) {
    // The texts of the rows a call asks for, held until the next call.
    struct Held {
      std::optional<TypedCells> texts;
      std::vector<RecordValue> cells;
    };
    auto held = std::make_shared<Held>();
    auto giver = std::make_shared<StretchPages>(ctx.table());
    ValueFill fill;
    fill.texts = [&ctx, column, rows, read_cells, giver, held](std::uint64_t from, std::uint64_t count,
                                                               std::vector<std::string_view>& out) -> std::error_code {
      if (from > rows.size() || count > rows.size() - from) return std::make_error_code(std::errc::invalid_argument);
      const std::span<const std::uint64_t> at =
          rows.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
      held->cells.clear();
      out.reserve(out.size() + static_cast<std::size_t>(count));
      std::uint64_t bytes = 0;
      // The texts read where they are stored when the reads serve them,
      // else a value per cell.
      held->texts = ctx.typed_cells(column, at);
      if (held->texts && held->texts->type == DataType::String && held->texts->texts.size() == count) {
        for (std::uint64_t k = 0; k < count; ++k) out.push_back(held->texts->texts.at(k));
      } else {
        held->texts.reset();
        std::optional<std::vector<RecordValue>> cells = read_cells(from, count);
        if (!cells) return std::make_error_code(std::errc::io_error);
        held->cells = std::move(*cells);
        for (const RecordValue& cell : held->cells) {
          const std::string* text = cell.get_if<std::string>();
          if (text == nullptr) return std::make_error_code(std::errc::io_error);
          out.push_back(*text);
        }
      }
      for (std::size_t k = out.size() - static_cast<std::size_t>(count); k < out.size(); ++k) bytes += out[k].size() + 4;
      // The texts of the rows between those read lie between theirs.
      if (!at.empty()) giver->read(bytes / at.size() * (at.back() - at.front() + 1));
      return {};
    };
    fill.make = [texts = fill.texts](std::uint64_t from, std::uint64_t count,
                                     std::vector<RecordValue>& out) -> std::error_code {
      std::vector<std::string_view> views;
      if (std::error_code e = texts(from, count, views)) return e;
      out.reserve(out.size() + views.size());
      for (const std::string_view text : views) out.emplace_back(std::string(text));
      return {};
    };
    return fill;
  }
  const std::uint64_t cell_bytes = first->cell_bytes;
  auto giver = std::make_shared<StretchPages>(ctx.table());
  // Rows scattered over the table (a sort by another column's order) are
  // read a window of the result at a time, far larger than a request: each
  // read of them walks the span of the file, so that a few large reads
  // touch its pages a few times where a read a request would touch them
  // all at every request.
  struct Window {
    std::uint64_t from = 0;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> bytes;
    bool refused = false;  // cells a window cannot take (of several sizes): each request reads its own
  };
  auto window = std::make_shared<Window>();
  return CellFill{[&ctx, column, rows, cell_bytes, read_cells, failure, giver, window](
                      std::uint64_t from, std::uint64_t count, std::uint8_t* out) -> std::error_code {
    if (from > rows.size() || count > rows.size() - from) return std::make_error_code(std::errc::invalid_argument);
    const std::span<const std::uint64_t> at =
        rows.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    if (at.empty()) return {};
    if (from < window->from || from + count > window->from + window->count) {
      window->count = 0;
      give_back(window->bytes);
      if (!window->refused && scattered_rows(at)) {
        // At most 16 MiB of cells and 2^21 rows (the read sorts 8 bytes a row).
        constexpr std::uint64_t kWindowBytes = std::uint64_t{16} << 20;
        constexpr std::uint64_t kWindowRows = std::uint64_t{1} << 21;
        const std::uint64_t n =
            std::min(rows.size() - from, std::max(count, std::min(kWindowRows, kWindowBytes / cell_bytes)));
        std::optional<TypedCells> cells = ctx.typed_cells(column, rows.subspan(static_cast<std::size_t>(from),
                                                                               static_cast<std::size_t>(n)));
        ctx.table().drop_data_file_pages();
        if (cells && cells->bytes.size() == n * cell_bytes) {
          window->from = from;
          window->count = n;
          window->bytes = std::move(cells->bytes);
        } else {
          window->refused = true;
        }
      }
    }
    if (window->count != 0) {
      std::memcpy(out, window->bytes.data() + (from - window->from) * cell_bytes, count * cell_bytes);
      return {};
    }
    const auto copied = [&](std::span<const std::uint64_t> part, std::uint8_t* to) {
      std::optional<TypedCells> cells = ctx.typed_cells(column, part);
      if (!cells || cells->bytes.size() != part.size() * cell_bytes) return false;
      std::memcpy(to, cells->bytes.data(), cells->bytes.size());
      return true;
    };
    // Cells that one copy cannot take together (of one shape, but in
    // hypercubes tiled differently, say) are copied a cell at a time.
    bool done = copied(at, out);
    for (std::size_t k = 0; !done && k < at.size(); ++k) {
      if (!copied(at.subspan(k, 1), out + k * cell_bytes)) break;
      done = k + 1 == at.size();
    }
    if (!done) {
      // The general read tells what is wrong; cells of another size than
      // the first row's cannot be stored in this column.
      if (read_cells(from, count)) {
        *failure = TaqlError::eval(fmt::format("column {}: the cells of rows {} to {} differ from those of row {}",
                                               column, at.front(), at.back(), rows.front()));
      }
      return std::make_error_code(std::errc::io_error);
    }
    giver->read((at.back() - at.front() + 1) * cell_bytes);  // the span the read may have touched
    return {};
  }};
}

// Step "result columns" of SELECT ... INTO: a bare column's cells are read
// from the table as the new table is written (stored_cells_fill), which
// `fills` receives; every other column is made as result_column makes it.
Result<void, TaqlError> into_columns(SelectRun& run, const std::vector<std::uint64_t>& rows,
                                     const std::shared_ptr<std::optional<TaqlError>>& failure, StreamedColumns& fills) {
  bool unique_done = false;  // SELECT UNIQUE ... INTO holds its result
  const auto sorted_col = [&run](const Item& item) {
    return item.bare && run.sorted_texts && run.ctx.column_index(item.column) == run.sorted_texts->col;
  };
  if (std::none_of(run.items.begin(), run.items.end(), sorted_col)) run.sorted_texts.reset();
  for (const Item& item : run.items) {
    const std::size_t at = run.result.columns.size();
    TypedCells kind;
    std::optional<CellFill> fill;
    // The texts the rows were sorted by are held already, in the result's
    // order: read again, a stretch of scattered rows at a time, they would
    // cost the time of the reads and the pages those touch.
    if (item.bare && !rows.empty() && !sorted_col(item)) fill = stored_cells_fill(run.ctx, item.column, rows, failure, kind);
    if (!fill) {
      QV_TRY(result_column(run, item, rows, rows_known(run, rows), unique_done));
      continue;
    }
    run.result.colnames.push_back(item.name);
    put_typed(run, at, std::move(kind));
    fills.resize(run.items.size());
    fills[at] = std::move(*fill);
  }
  return {};
}

}  // namespace

Result<void, TaqlError> where_rows(EvalCtx& ctx, const Expr& where, std::vector<std::uint64_t>& rows) {
  // A condition of numbers compares them directly, one on texts reads them
  // a stretch of rows at a time; any other is evaluated row by row, its
  // columns read a window of rows at a time.
  if (where_rows_at_once(ctx, where, rows)) return {};
  QV_ASSIGN_OR_RETURN(const bool done, where_rows_by_stretch(ctx, where, rows));
  if (done) return {};
  std::vector<std::uint64_t> stretch;
  const std::uint64_t nrow = ctx.table().nrow();
  for (std::uint64_t first = 0; first < nrow; first += kWhereStretchRows) {
    stretch.resize(static_cast<std::size_t>(std::min(kWhereStretchRows, nrow - first)));
    std::iota(stretch.begin(), stretch.end(), first);
    QV_TRY(eval_by_windows(ctx, where, stretch, [&](std::size_t k, Result<TqValue, TaqlError> v) -> Result<void, TaqlError> {
      QV_ASSIGN_OR_RETURN(const bool keep, condition_holds(std::move(v), Clause::Where, stretch[k]));
      if (keep) rows.push_back(stretch[k]);
      return {};
    }));
  }
  return {};
}

namespace {

// Runs `select` and writes its result as the table at `dir` under `rules`.
// Where no group or UNIQUE must look at every value first, the bare
// columns' cells are read from the table as the new one is written
// (into_columns), so that the result is never held whole; the rows of the
// result, which those reads take, are held meanwhile.  A read of the
// query's own that fails while the table is written fails as the query
// would; a failed write gives `refused` of its error.
Result<void, TaqlError> select_to_table(const table::StoresHeld& held, const std::filesystem::path& dir,
                                        const Select& select, CallerTables tables, const ResultTableRules& rules,
                                        const std::function<TaqlError(TaqlError)>& refused) {
  QV_ASSIGN_OR_RETURN(Source src, source_of(select.table, tables));
  SelectRun run(select, std::move(src), tables);
  QV_TRY(begin_select(run));
  std::vector<std::uint64_t> rows;
  StreamedColumns fills;
  auto failure = std::make_shared<std::optional<TaqlError>>();
  if (!select.groupby.empty() || select.unique) {
    // Groups and UNIQUE look at every value before the table can be written.
    QV_TRY(select_steps(run));
  } else {
    QV_ASSIGN_OR_RETURN(KeptRows kept, rows_kept(run));
    QV_TRY(order_rows(run, kept));
    if (!kept.in_text_order || !sorted_texts_result(run, kept)) {
      rows = cut_rows(run, kept);
      QV_TRY(into_columns(run, rows, failure, fills));
    }
    type_empty_columns(run.ctx, select, run.items, run.result);
  }
  auto written = write_result_table(held, dir, std::move(run.result), rules, fills.empty() ? nullptr : &fills);
  if (*failure) return std::move(**failure);
  if (!written) return refused(std::move(written).error());
  return {};
}

}  // namespace

Result<std::string, TaqlError> run_select_into(const table::StoresHeld& held, const std::string& path,
                                               const Select& select, CallerTables tables) {
  QV_TRY(select_to_table(held, path, select, tables, kSelectIntoRules, [&path](TaqlError e) {
    TaqlError refused =
        TaqlError::eval(fmt::format("SELECT INTO {}: {}", path, e.kind == TaqlError::Kind::Eval ? e.text : e.message()));
    refused.out_of_memory = e.memory_refused();
    return refused;
  }));
  return path;
}

Result<void, TaqlError> run_select_to_table(const std::filesystem::path& dir, const Select& select,
                                            CallerTables tables) {
  return select_to_table(table::StoresHeld(), dir, select, tables, kQueryResultRules, [](TaqlError e) { return e; });
}

namespace {

// What a statement refused for want of memory names: its first word and
// the table it reads (a SELECT's FROM table; otherwise the one caller's
// table it was given as $1).
std::string statement_doing(std::string_view text, const ParsedStatement& parsed, CallerTables tables) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  std::size_t end = at;
  while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z'))) ++end;
  std::string word = end > at ? ascii_upper(text.substr(at, end - at)) : std::string("taql");
  std::string table;
  if (parsed.select) {
    const NamedTable& from = parsed.select->table;
    if (from.kind == NamedTable::Kind::Path) {
      table = from.path;
    } else if (from.n >= 1 && from.n <= tables.size()) {
      table = tables[from.n - 1]->name();
    }
  } else {
    // UPDATE t, DELETE FROM t, INSERT INTO t: the word naming the table.
    const auto next_word = [&](std::size_t from) {
      while (from < text.size() && (text[from] == ' ' || text[from] == '\t' || text[from] == '\n' || text[from] == '\r')) ++from;
      std::size_t to = from;
      if (to < text.size() && (text[to] == '\'' || text[to] == '"')) {
        // A quoted name, blanks and all.
        const std::size_t close = text.find(text[to], to + 1);
        to = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        while (to < text.size() && text[to] != ' ' && text[to] != '\t' && text[to] != '\n' && text[to] != '\r') ++to;
      }
      return std::pair(text.substr(from, to - from), to);
    };
    auto [target, after] = next_word(end);
    if ((word == "DELETE" && ascii_upper(target) == "FROM") || (word == "INSERT" && ascii_upper(target) == "INTO")) {
      target = next_word(after).first;
    }
    if (word != "UPDATE" && word != "DELETE" && word != "INSERT") target = {};
    if (target.size() >= 2 && target[0] == '$' && target.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      std::size_t n = 0;
      const auto [ptr, ec] = std::from_chars(target.data() + 1, target.data() + target.size(), n);
      if (ec == std::errc() && n >= 1 && n <= tables.size()) table = tables[n - 1]->name();
    } else if (target.size() >= 2 && (target[0] == '\'' || target[0] == '"') && target.back() == target[0]) {
      table = std::string(target.substr(1, target.size() - 2));
    } else if (!target.empty() && target[0] != '$') {
      table = std::string(target);
    }
    if (table.empty() && tables.size() == 1 && text.find("$1") != std::string_view::npos) table = tables.front()->name();
  }
  return table.empty() ? word : fmt::format("{} on table {}", word, table);
}

Result<TaqlResult, TaqlError> run_parsed(const table::StoresHeld& held, std::string_view text, ParsedStatement& parsed,
                                         CallerTables tables, TouchedPaths& touched, const ResultSite& result_site);

Result<TaqlResult, TaqlError> execute_statement(const table::StoresHeld& held, std::string_view text,
                                                ParsedStatement& parsed, CallerTables tables,
                                                TouchedPaths& touched, const ResultSite& result_site) {
  // A statement that runs out of memory part way is refused as a whole,
  // naming itself, its table and, where known, what it asked for: what it
  // read and held goes with the unwinding, and what it wrote went through
  // flushes that are whole or rolled back.
  // A file the statement could not map, or a flush of its tables that ran
  // out, said so in its own words: they follow the statement's.
  try {
    Result<TaqlResult, TaqlError> ran = run_parsed(held, text, parsed, tables, touched, result_site);
    if (!ran && ran.error().kind != TaqlError::Kind::Memory && ran.error().memory_refused()) {
      return TaqlError::memory_said(statement_doing(text, parsed, tables), ran.error().message());
    }
    return ran;
  } catch (const std::bad_alloc& e) {
    return TaqlError::memory(statement_doing(text, parsed, tables), refused_bytes(e));
  }
}

Result<TaqlResult, TaqlError> run_parsed(const table::StoresHeld& held, std::string_view text, ParsedStatement& parsed,
                                         CallerTables tables, TouchedPaths& touched, const ResultSite& result_site) {
  const auto query = [](Result<TaqlTable, TaqlError> r) -> Result<TaqlResult, TaqlError> {
    if (!r) return std::move(r).error();
    return TaqlResult::query(std::move(*r));
  };
  switch (parsed.kind) {
    case StatementKind::Select: break;
    case StatementKind::Count: return query(run_count(text, tables));
    case StatementKind::Show: return query(run_show(text, tables));
    case StatementKind::Calc: return query(run_calc(text, tables));
    case StatementKind::Update: return query(run_update(held, text, tables, touched));
    case StatementKind::Delete: return query(run_delete(held, text, tables, touched));
    case StatementKind::Insert: return query(run_insert(held, text, tables, touched));
    case StatementKind::Droptable: return query(run_droptable(held, text, touched));
    case StatementKind::Alter: return query(run_alter(held, text, tables, touched));
    case StatementKind::Create: {
      QV_ASSIGN_OR_RETURN(std::string path, create_table(held, text));
      touched.push_back(path);
      return TaqlResult::created(std::move(path));
    }
  }
  const Select& select = *parsed.select;
  if (select.into) {
    QV_ASSIGN_OR_RETURN(std::string path, run_select_into(held, *select.into, select, tables));
    touched.push_back(path);
    return TaqlResult::created(std::move(path));
  }
  if (result_site) {
    QV_ASSIGN_OR_RETURN(std::filesystem::path dir, result_site());
    QV_TRY(run_select_to_table(dir, select, tables));
    return TaqlResult::written(dir.string());
  }
  QV_ASSIGN_OR_RETURN(TaqlTable table, run_select_typed(select, tables));
  return TaqlResult::query(std::move(table));
}

// Whether a statement changes no table: it reads only.
bool reads_only(const ParsedStatement& parsed) {
  switch (parsed.kind) {
    case StatementKind::Select: return !parsed.select || !parsed.select->into;
    case StatementKind::Count:
    case StatementKind::Show:
    case StatementKind::Calc: return true;
    case StatementKind::Create:
    case StatementKind::Alter:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Insert:
    case StatementKind::Droptable: return false;
  }
  return false;
}

}  // namespace

Result<TaqlResult, TaqlError> execute_into(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                           TouchedPaths& touched, const ViewTaken& view_taken,
                                           const ResultSite& result_site) {
  QV_ASSIGN_OR_RETURN(ParsedStatement parsed, parse_statement(text));
  // Every table the statement reads, the caller's and those it opens, is
  // read before a flush of this process or after it, never across it: the
  // reading sides stay held until the statement ends, or until it waits for
  // a writer or flushes (a written table is then guarded by its writer slot).
  const flushgate::ReadScope reads;
  std::vector<const table::Table*> current(tables.begin(), tables.end());
  std::vector<std::unique_ptr<table::Table>> reopened;
  for (const table::Table*& t : current) {
    (void)t->between_flushes();  // kept by the scope
    // A caller's snapshot opened before a flush of this process may show
    // that flush's in-place writes beside its old row count: the statement
    // reads the table as that flush left it.
    if (!t->flushed_since_open()) continue;
    auto opened = table::Table::open(t->path());
    if (!opened) continue;  // the statement meets the failure where it reads
    reopened.push_back(std::make_unique<table::Table>(std::move(*opened)));
    t = reopened.back().get();
  }
  // The view is taken: the snapshots are the statement's (the caller keeps
  // them alive), and a flush of this process waits for its reading sides.
  // A statement that only reads needs nothing else of the caller's handles,
  // which other calls may use meanwhile; one that writes keeps them, so
  // that its writes serialise with the handles' own.
  if (view_taken && reads_only(parsed)) {
    view_taken();
    return execute_statement(table::StoresHeld(), text, parsed, current, touched, result_site);
  }
  return execute_statement(held, text, parsed, current, touched, result_site);
}

}  // namespace qv::taql
