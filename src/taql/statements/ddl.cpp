// CREATE TABLE, ALTER TABLE, SELECT ... INTO and their column specifications
// and literals (see ddl.h).
#include "taql/statements/ddl.h"


#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "datafile/datafile.h"
#include "table/create.h"
#include "table/disk_room.h"
#include "tabledesc/new_column.h"
#include "tabledesc/type_name.h"
#include "taql/statements/result_table.h"
#include "taql/statements/write_frame.h"
#include "taql/syntax/token.h"
#include "taql/values/brief.h"
#include "util/ascii.h"
#include "util/format.h"

namespace qv::taql {

namespace fs = std::filesystem;

namespace {

struct TypeWord {
  std::string_view word;
  DataType type;
};

// Type words, lower case.  There is no word for UShort; "char" is UChar.
constexpr std::array<TypeWord, 31> kTypeWords = {{
    {"b", DataType::Bool},      {"bool", DataType::Bool},      {"boolean", DataType::Bool},
    {"u1", DataType::UChar},    {"char", DataType::UChar},     {"uchar", DataType::UChar},
    {"sh", DataType::Short},    {"i2", DataType::Short},       {"short", DataType::Short},
    {"i", DataType::Int},       {"i4", DataType::Int},         {"int", DataType::Int},
    {"u4", DataType::UInt},     {"uint", DataType::UInt},      {"i8", DataType::Int64},
    {"int64", DataType::Int64}, {"f", DataType::Float},        {"r4", DataType::Float},
    {"float", DataType::Float}, {"d", DataType::Double},       {"r8", DataType::Double},
    {"double", DataType::Double}, {"c", DataType::Complex},    {"c4", DataType::Complex},
    {"cf", DataType::Complex},  {"complex", DataType::Complex}, {"c8", DataType::DComplex},
    {"cd", DataType::DComplex}, {"dcomplex", DataType::DComplex}, {"s", DataType::String},
    {"string", DataType::String},
}};

// A StandardStMan column description without data type and kind.
ColumnDesc plain_column(std::string name) {
  ColumnDesc col;
  col.name = std::move(name);
  col.data_manager_type = "StandardStMan";
  col.data_manager_group = "StandardStMan";
  return col;
}

// A count written in a DDL statement (an option, a SHAPE axis, LIMIT) is
// never negative: refused naming it, where the sign would otherwise read as
// a stray token.
Result<void, TaqlError> refuse_negative(Parser& p, std::string_view what) {
  if (const std::optional<Tok> negative = take_negative_number(p)) {
    return TaqlError::parse(fmt::format("{} must not be negative, found {}", what, brief_text(negative)));
  }
  return {};
}

// An option's integer: an Int token that fits 32 bits.
Result<std::int32_t, TaqlError> option_integer(Parser& p, std::string_view option) {
  QV_TRY(refuse_negative(p, option));
  const std::optional<Tok> t = p.next();
  if (!t || t->kind != Tok::Kind::Int) {
    return TaqlError::parse(fmt::format("expected integer {}, found {}", option, brief_text(t)));
  }
  if (!tabledesc::fits_desc_int(t->int_value)) {
    return TaqlError::parse(fmt::format("{} {} does not fit 32 bits", option, t->int_value));
  }
  return static_cast<std::int32_t>(t->int_value);
}

// SHAPE's list after "=": at least one axis, each fitting 32 bits.
Result<std::vector<std::int64_t>, TaqlError> shape_list(Parser& p) {
  QV_TRY(p.expect_op("["));
  std::vector<std::int64_t> axes;
  while (true) {
    QV_TRY(refuse_negative(p, "SHAPE axis"));
    const std::optional<Tok> t = p.next();
    if (!t || t->kind != Tok::Kind::Int) {
      return TaqlError::parse(fmt::format("expected integer in SHAPE, found {}", brief_text(t)));
    }
    if (!tabledesc::fits_desc_axis(t->int_value)) {
      return TaqlError::parse(fmt::format("SHAPE axis {} does not fit 32 bits", t->int_value));
    }
    axes.push_back(t->int_value);
    const std::optional<Tok> sep = p.next();
    if (sep && sep->is_op(",")) continue;
    if (sep && sep->is_op("]")) break;
    return TaqlError::parse(fmt::format("expected , or ] in SHAPE, found {}", brief_text(sep)));
  }
  return std::vector<std::int64_t>(axes.rbegin(), axes.rend());
}

// What the build of a new table or column of `nrow` rows holds in memory,
// in bytes: one slot of each row's cell (a scalar, or the place of an array
// cell in the array file) and, of a column whose cells live in the buckets
// (Direct), the cells themselves, Bool elements a byte each until they are
// packed; cells of the array file go out through a fixed-size buffer and are
// never held.  None when the figure passes 128 bits.  (The room on disk is
// the table engine's rule, table::disk_room_refusal.)
std::optional<unsigned __int128> held_need(const TableDesc& desc, std::uint64_t nrow) {
  constexpr std::uint64_t kTextBytes = 16;  // a text's slot, at most
  unsigned __int128 held_row = 0;
  for (const ColumnDesc& c : desc.columns) {
    const std::uint64_t width =
        c.data_type == DataType::String ? kTextBytes : c.data_type.fixed_bytes().value_or(kTextBytes);
    held_row += c.kind.is_array() ? std::max<std::uint64_t>(8, width) : width;
    if (!c.kind.is_array() || !c.shape || (c.option & 1) == 0) continue;
    const std::optional<std::uint64_t> n = shape_product(*c.shape);
    if (!n) return std::nullopt;
    const unsigned __int128 elements = *n;
    held_row += elements * (c.data_type == DataType::Bool ? 1 : width);
  }
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  if (held_row > kMax / nrow) return std::nullopt;
  return held_row * nrow;
}

// Refuses a table (or column) of `nrow` rows in directory `dir` whose build
// would need more memory than the machine has, or whose files more room
// than the file system there has free.  A file system that cannot tell its
// free space leaves the write to report what it could not write.
Result<void, TaqlError> check_size(std::string_view stmt, const fs::path& dir, const TableDesc& desc,
                                   std::uint64_t nrow) {
  if (desc.columns.empty() || nrow == 0) return {};
  const std::optional<unsigned __int128> held = held_need(desc, nrow);
  const std::uint64_t memory = datafile::physical_memory_bytes();
  if (!held || (memory != 0 && *held > memory)) {
    return TaqlError::eval(fmt::format("{}: {} rows of these columns need more memory than this machine has",
                                       stmt, nrow));
  }
  if (std::optional<std::string> refused =
          table::disk_room_refusal(table::absolute_dir(dir), desc.columns, nrow, "default cells")) {
    return TaqlError::eval(fmt::format("{}: {}", stmt, *refused));
  }
  return {};
}

// Edits of a keyword record by name in constant time each, with the rules
// of TableRecord::set and TableRecord::remove, so that a statement of many
// keyword settings stays linear in its length.  A record that holds two
// fields of one name is edited through TableRecord itself, whose
// first-field rule the index does not follow.
class KeywordEdit {
 public:
  explicit KeywordEdit(TableRecord record) : record_(std::move(record)) {
    plain_ = record_.values.size() != record_.desc.fields.size();
    for (std::size_t idx = 0; idx < record_.desc.fields.size() && !plain_; ++idx) {
      plain_ = !index_.emplace(record_.desc.fields[idx].name, idx).second;
    }
    live_.assign(record_.desc.fields.size(), true);
  }

  void set(const std::string& name, RecordValue value) {
    if (plain_) {
      static_cast<void>(record_.set(name, std::move(value)));  // fails only on a broken record
      return;
    }
    auto [found, added] = index_.emplace(name, record_.desc.fields.size());
    if (added) {
      RecordDescField field;
      field.name = name;
      record_.desc.fields.push_back(std::move(field));
      record_.values.emplace_back();
      live_.push_back(true);
    }
    // An existing field keeps its place, shape and comment (TableRecord::set).
    RecordDescField& field = record_.desc.fields[found->second];
    field.data_type = value.data_type();
    if (const TableRecord* sub = value.as_record()) field.sub_desc = sub->desc;
    record_.values[found->second] = std::move(value);
  }

  // The value of the field `name`; null when there is none.
  const RecordValue* get(const std::string& name) const {
    if (plain_) return record_.get(name);
    auto found = index_.find(name);
    return found == index_.end() ? nullptr : &record_.values[found->second];
  }

  void remove(const std::string& name) {
    if (plain_) {
      static_cast<void>(record_.remove(name));  // fails only on a broken record
      return;
    }
    auto found = index_.find(name);
    if (found == index_.end()) return;
    live_[found->second] = false;  // dropped when the record is finished
    index_.erase(found);
  }

  TableRecord finish() && {
    if (plain_) return std::move(record_);
    TableRecord out;
    out.record_type = record_.record_type;
    for (std::size_t idx = 0; idx < live_.size(); ++idx) {
      if (!live_[idx]) continue;
      out.desc.fields.push_back(std::move(record_.desc.fields[idx]));
      out.values.push_back(std::move(record_.values[idx]));
    }
    return out;
  }

 private:
  TableRecord record_;
  bool plain_ = false;                                  // edited through TableRecord
  std::unordered_map<std::string, std::size_t> index_;  // name -> its live field
  std::vector<bool> live_;                              // per field: not removed
};

// The next token must be the word `word` (any case): expect_ident's error
// when it is no word, a parse error `otherwise` when it is another one.
Result<void, TaqlError> expect_word(Parser& p, std::string_view word, std::string_view otherwise) {
  QV_ASSIGN_OR_RETURN(std::string got, p.expect_ident());
  if (!equals_ignore_case(got, word)) return TaqlError::parse(std::string(otherwise));
  return {};
}

}  // namespace

Result<ColumnDesc, TaqlError> parse_column_spec(Parser& p) {
  QV_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  QV_ASSIGN_OR_RETURN(std::string type_word, p.expect_ident());
  std::optional<DataType> type;
  for (const TypeWord& w : kTypeWords) {
    if (equals_ignore_case(w.word, type_word)) type = w.type;
  }
  if (!type) return TaqlError::eval(fmt::format("unknown DDL type: {}", type_word));
  ColumnDesc col = plain_column(std::move(name));
  col.data_type = *type;
  bool array = false;
  const bool bracketed = p.at_op("[");
  if (bracketed) ++p.pos;
  while (!p.at_end()) {
    if (p.at_word("ndim") || p.at_word("maxlen") || p.at_word("option")) {
      const std::string option = ascii_upper(p.peek()->text);
      ++p.pos;
      QV_TRY(p.expect_op("="));
      QV_ASSIGN_OR_RETURN(const std::int32_t v, option_integer(p, option));
      if (option == "NDIM") {
        if (v > kMaxDdlNdim) return TaqlError::parse(fmt::format("NDIM {} exceeds {} axes", v, kMaxDdlNdim));
        col.ndim = v;
        array = true;
      } else if (option == "MAXLEN") {
        col.maxlen = v;
      } else {
        col.option = v;
      }
    } else if (p.at_word("shape")) {
      ++p.pos;
      QV_TRY(p.expect_op("="));
      QV_ASSIGN_OR_RETURN(col.shape, shape_list(p));
    } else if (p.at_word("comment")) {
      ++p.pos;
      QV_TRY(p.expect_op("="));
      static_cast<void>(p.next());  // read and not kept
    } else if (bracketed && p.at_op(",")) {
      ++p.pos;
    } else if (bracketed && p.at_op("]")) {
      ++p.pos;
      break;
    } else {
      break;
    }
  }
  // A SHAPE says the column holds arrays, of as many axes as it lists (an
  // NDIM beside it must agree, which check_new_column sees to).
  if (col.shape && !array) {
    array = true;
    col.ndim = static_cast<std::int32_t>(col.shape->size());
  }
  col.kind = array ? ColumnKind::array() : ColumnKind::scalar(tabledesc::zero_value(*type));
  // The same numbers a description dict may give (a SHAPE axis of 0, an
  // NDIM other than the SHAPE's axes, an OPTION of other bits: refused).
  if (auto checked = tabledesc::check_new_column(col); !checked) return TaqlError::eval(checked.error().message());
  return col;
}

Result<RecordValue, TaqlError> parse_ddl_literal(Parser& p) {
  std::optional<Tok> t = take_negative_number(p);
  if (!t) t = p.next();
  if (t) {
    switch (t->kind) {
      case Tok::Kind::Int:
        if (t->int_value >= std::numeric_limits<std::int32_t>::min() &&
            t->int_value <= std::numeric_limits<std::int32_t>::max()) {
          return RecordValue(static_cast<std::int32_t>(t->int_value));
        }
        return RecordValue(t->int_value);  // never cut to 32 bits
      case Tok::Kind::Float: return RecordValue(t->float_value);
      case Tok::Kind::Str: return RecordValue(t->text);
      default:
        if (t->is_word("true")) return RecordValue(true);
        if (t->is_word("false")) return RecordValue(false);
        break;
    }
  }
  return TaqlError::parse(fmt::format("expected literal, found {}", brief_text(t)));
}

Result<RecordValue, TaqlError> literal_value(const Expr& expr) {
  switch (expr.kind) {
    case Expr::Kind::Int: return RecordValue(expr.int_value);
    case Expr::Kind::Float: return RecordValue(expr.float_value);
    case Expr::Kind::Str: return RecordValue(expr.text);
    case Expr::Kind::Unary:
      // A negative number: the minus sign is an operator in expressions.
      if (expr.unary_op == UnaryOp::Neg && expr.operands.size() == 1) {
        QV_ASSIGN_OR_RETURN(RecordValue operand, literal_value(*expr.operands[0]));
        const auto* integer = operand.get_if<std::int64_t>();
        if (integer != nullptr && *integer != std::numeric_limits<std::int64_t>::min()) {
          return RecordValue(-*integer);
        }
        if (const double* real = operand.get_if<double>()) return RecordValue(-*real);
      }
      break;
    default: break;
  }
  return TaqlError::eval("expected a literal value in SET keyword");
}

Result<std::string, TaqlError> create_table(const table::StoresHeld& held, std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  QV_TRY(expect_word(p, "create", "expected CREATE"));
  QV_TRY(expect_word(p, "table", "expected TABLE"));
  auto path = parse_table_path(p);
  if (!path || path->empty()) return TaqlError::parse("expected table path");
  TableDesc desc;
  if (p.at_op("(")) {
    return TaqlError::parse(fmt::format("CREATE TABLE {}: the columns go in [ ] here, as in CREATE TABLE {} [A I4, "
                                        "B R8], not in ( )",
                                        *path, *path));
  }
  if (p.at_op("[")) {
    ++p.pos;
    std::set<std::string> names;  // a long column list is checked in n log n
    while (true) {
      QV_ASSIGN_OR_RETURN(ColumnDesc col, parse_column_spec(p));
      if (!names.insert(col.name).second) {
        return TaqlError::eval(fmt::format("CREATE TABLE: column {} is given twice", col.name));
      }
      desc.columns.push_back(std::move(col));
      const std::optional<Tok> sep = p.next();
      if (sep && sep->is_op(",")) continue;
      if (sep && sep->is_op("]")) break;
      return TaqlError::parse(fmt::format("expected , or ] in column list, found {}", brief_text(sep)));
    }
  }
  std::uint64_t nrow = 0;
  while (true) {
    if (p.at_word("limit")) {
      ++p.pos;
      QV_TRY(refuse_negative(p, "LIMIT"));
      const std::optional<Tok> t = p.next();
      if (!t || t->kind != Tok::Kind::Int) {
        return TaqlError::parse(fmt::format("expected integer LIMIT, found {}", brief_text(t)));
      }
      nrow = static_cast<std::uint64_t>(t->int_value);
    } else if (p.at_word("keywords")) {
      ++p.pos;
      KeywordEdit keywords{TableRecord{}};
      while (true) {
        QV_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
        QV_TRY(p.expect_op("="));
        QV_ASSIGN_OR_RETURN(RecordValue value, parse_ddl_literal(p));
        keywords.set(name, std::move(value));
        if (!p.at_op(",")) break;
        ++p.pos;
      }
      desc.keywords = std::move(keywords).finish();
    } else {
      break;
    }
  }
  QV_TRY(expect_statement_end(p));
  // The cell size is checked first, and without rows as well: no cell is
  // built, but the shape must still describe a cell that can exist.
  for (const ColumnDesc& col : desc.columns) {
    if (auto elements = tabledesc::fixed_cell_elements(col); !elements) {
      return TaqlError::eval(fmt::format("CREATE TABLE: {}", elements.error().message()));
    }
  }
  QV_TRY(check_size("CREATE TABLE", *path, desc, nrow));
  // Every cell of the new table is its column's default (the zero array of
  // a fixed shape included): the lists stay empty, and the cells are written
  // without a value each, so memory follows the table's bytes, not its rows.
  const std::vector<std::vector<RecordValue>> values(desc.columns.size());
  QV_TRY(write_whole_table(held, *path, std::move(desc), values, nrow));
  return *path;
}

// ---------------------------------------------------------------------------
// ALTER TABLE

namespace {

struct AlterOp {
  enum class Kind : std::uint8_t { AddColumn, DropColumn, RenameColumn, SetKeyword, RemoveKeyword };
  Kind kind = Kind::AddColumn;
  ColumnDesc column;  // AddColumn
  std::string name;   // the column or keyword
  std::string to;     // RenameColumn
  ExprPtr value;      // SetKeyword
};

void skip_word(Parser& p, std::string_view word) {
  if (p.at_word(word)) ++p.pos;
}

Result<std::vector<AlterOp>, TaqlError> parse_alter_ops(Parser& p) {
  std::vector<AlterOp> ops;
  while (const Tok* t = p.peek()) {
    if (t->kind != Tok::Kind::Ident) break;
    const std::string word = ascii_upper(t->text);
    AlterOp op;
    if (word == "ADD") {
      ++p.pos;
      skip_word(p, "column");
      op.kind = AlterOp::Kind::AddColumn;
      QV_ASSIGN_OR_RETURN(op.column, parse_column_spec(p));
    } else if (word == "DROP") {
      ++p.pos;
      skip_word(p, "column");
      op.kind = AlterOp::Kind::DropColumn;
      QV_ASSIGN_OR_RETURN(op.name, p.expect_ident());
    } else if (word == "RENAME") {
      ++p.pos;
      skip_word(p, "column");
      op.kind = AlterOp::Kind::RenameColumn;
      QV_ASSIGN_OR_RETURN(op.name, p.expect_ident());
      if (p.at_word("to")) {
        ++p.pos;
      } else {
        QV_TRY(p.expect_op("="));
      }
      QV_ASSIGN_OR_RETURN(op.to, p.expect_ident());
    } else if (word == "SET" || word == "CREATE") {
      ++p.pos;
      op.kind = AlterOp::Kind::SetKeyword;
      QV_ASSIGN_OR_RETURN(op.name, p.expect_ident());
      QV_TRY(p.expect_op("="));
      QV_ASSIGN_OR_RETURN(op.value, p.parse_or());
    } else if (word == "REMOVE" || word == "DELETE") {
      ++p.pos;
      skip_word(p, "keyword");
      op.kind = AlterOp::Kind::RemoveKeyword;
      QV_ASSIGN_OR_RETURN(op.name, p.expect_ident());
    } else {
      break;
    }
    ops.push_back(std::move(op));
  }
  if (ops.empty()) return TaqlError::parse("ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands");
  return ops;
}

// One column sub-command on the writer of the held table.  `names` holds
// the writer's column names and is kept in step, so that a statement of many
// sub-commands does not search the columns for every one.
Result<void, TaqlError> apply(const AlterOp& op, WritableTable& w, std::unordered_set<std::string>& names) {
  switch (op.kind) {
    case AlterOp::Kind::AddColumn:
      if (names.contains(op.column.name)) {
        return TaqlError::eval(fmt::format("ALTER ADD: column {} already exists", op.column.name));
      }
      QV_TRY(check_size("ALTER ADD", w.path(), TableDesc{{}, {}, {}, {}, {}, {op.column}}, w.nrow()));
      if (auto added = w.add_columns({op.column}, "ALTER ADD"); !added) {
        TaqlError refused = TaqlError::eval(added.error().message());
        refused.out_of_memory = added.error().memory_refused();
        return refused;
      }
      names.insert(op.column.name);
      return {};
    case AlterOp::Kind::RenameColumn: {
      if (op.to != op.name && names.contains(op.to)) {
        return TaqlError::eval(fmt::format("ALTER RENAME: column {} already exists", op.to));
      }
      auto renamed = w.renamecol(op.name, op.to);
      if (!renamed) return TaqlError(std::move(renamed).error());
      names.erase(op.name);
      names.insert(op.to);
      return {};
    }
    case AlterOp::Kind::DropColumn:
    case AlterOp::Kind::SetKeyword:
    case AlterOp::Kind::RemoveKeyword:
      break;  // gathered by DeferredEdits
  }
  return {};
}

// The sub-commands whose edits wait to be put into the writer together:
// keyword settings and column drops.  Many of them then cost the keywords
// or columns once, not once each.  They commute with one another; an ADD
// or RENAME puts them in first.
class DeferredEdits {
 public:
  static bool takes(const AlterOp& op) {
    return op.kind == AlterOp::Kind::SetKeyword || op.kind == AlterOp::Kind::RemoveKeyword ||
           op.kind == AlterOp::Kind::DropColumn;
  }

  // `names`: the writer's column names with the edits so far, kept in step.
  Result<void, TaqlError> add(const AlterOp& op, const WritableTable& w, std::unordered_set<std::string>& names) {
    if (op.kind == AlterOp::Kind::DropColumn) {
      if (names.erase(op.name) == 0) return TaqlError::eval(fmt::format("ALTER DROP: no column {}", op.name));
      drops_.insert(op.name);
      return {};
    }
    if (!keywords_) keywords_.emplace(w.desc().keywords);
    std::optional<RecordValue> value;
    if (op.kind == AlterOp::Kind::SetKeyword) {
      QV_ASSIGN_OR_RETURN(value, literal_value(*op.value));
    }
    // A dotted name (r.a) is the field a of the record keyword r, unless a
    // keyword is named so itself.
    const std::size_t dot = op.name.find('.');
    if (dot == std::string::npos || keywords_->get(op.name) != nullptr) {
      if (value) {
        keywords_->set(op.name, std::move(*value));
      } else {
        keywords_->remove(op.name);
      }
      return {};
    }
    const std::string top = op.name.substr(0, dot);
    const RecordValue* held = keywords_->get(top);
    if (held == nullptr && !value) return {};  // nothing to remove
    RecordValue outer = held != nullptr ? *held : RecordValue(TableRecord{});
    QV_TRY(edit_field(outer, top, std::string_view(op.name).substr(dot + 1), std::move(value), op.name));
    keywords_->set(top, std::move(outer));
    return {};
  }

  // Sets (or, with no value, removes) the field at the dotted `path` below
  // `holder`, the value named `at`, making the records a set passes through
  // where they are missing.  Refused when a name on the way is not a record.
  static Result<void, TaqlError> edit_field(RecordValue& holder, const std::string& at, std::string_view path,
                                            std::optional<RecordValue> value, const std::string& whole) {
    TableRecord* record = holder.as_record();
    if (record == nullptr) {
      return TaqlError::eval(fmt::format("ALTER {} {}: keyword {} is not a record", value ? "SET" : "REMOVE",
                                         whole, at));
    }
    const std::size_t dot = path.find('.');
    const std::string field(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      // Fails only on a broken record, which a table's keywords never are.
      static_cast<void>(value ? record->set(field, std::move(*value)) : record->remove(field));
      return {};
    }
    RecordValue* inner = record->get(field);
    if (inner == nullptr) {
      if (!value) return {};  // nothing to remove
      static_cast<void>(record->set(field, RecordValue(TableRecord{})));
      inner = record->get(field);
    }
    QV_TRY(edit_field(*inner, at + "." + field, path.substr(dot + 1), std::move(value), whole));
    // The record's description of the field follows its new value.
    RecordValue edited = std::move(*inner);
    static_cast<void>(record->set(field, std::move(edited)));
    return {};
  }

  void put(WritableTable& w) {
    if (keywords_) w.putkeywords(std::move(*std::exchange(keywords_, std::nullopt)).finish());
    if (drops_.empty()) return;
    std::vector<std::uint64_t> cols;
    const std::vector<ColumnDesc>& columns = w.desc().columns;
    for (std::size_t col = 0; col < columns.size(); ++col) {
      if (drops_.contains(columns[col].name)) cols.push_back(col);
    }
    w.removecols(cols);
    drops_.clear();
  }

 private:
  std::optional<KeywordEdit> keywords_;
  std::unordered_set<std::string> drops_;  // columns of the writer to remove, by name
};

}  // namespace

Result<TaqlTable, TaqlError> run_alter(const table::StoresHeld& held, std::string_view text, CallerTables tables,
                                       TouchedPaths& touched) {
  QV_ASSIGN_OR_RETURN(std::vector<Tok> tokens, tokenize(text));
  Parser p(std::move(tokens));
  QV_TRY(expect_word(p, "alter", "expected ALTER"));
  QV_TRY(expect_word(p, "table", "expected TABLE after ALTER"));
  QV_ASSIGN_OR_RETURN(NamedTable ref, parse_named_table(p));
  QV_ASSIGN_OR_RETURN(const std::vector<AlterOp> ops, parse_alter_ops(p));
  QV_TRY(expect_statement_end(p));
  std::optional<table::Table> holder;
  QV_ASSIGN_OR_RETURN(const table::Table* named, resolve_table(ref, tables, holder));
  const fs::path dir = named->path();
  const std::string name = named->name();
  holder.reset();
  // The sub-commands change one writer in turn, each seeing what the ones
  // before it did, and one flush writes them all: a statement of k
  // sub-commands costs one read and one write of the table, not k.  When a
  // sub-command fails, those before it are still written, as if each had
  // been flushed on its own.
  QV_ASSIGN_OR_RETURN(std::unique_ptr<WriteHold> hold, WriteHold::take(held, dir));
  WritableTable& w = hold->writable();
  DeferredEdits deferred;
  std::unordered_set<std::string> names;
  for (const ColumnDesc& column : w.desc().columns) names.insert(column.name);
  Result<void, TaqlError> applied;
  std::size_t done = 0;
  for (const AlterOp& op : ops) {
    touched.push_back(name);
    if (DeferredEdits::takes(op)) {
      applied = deferred.add(op, w, names);
    } else {
      deferred.put(w);
      applied = apply(op, w, names);
    }
    if (!applied) break;
    ++done;
  }
  deferred.put(w);
  if (done > 0) QV_TRY(hold->flush());
  if (!applied) return std::move(applied).error();
  return empty_table();
}

}  // namespace qv::taql
