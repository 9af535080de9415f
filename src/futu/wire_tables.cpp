// Tables straight between the wire bytes and ResultTable (see wire_reader.hpp for what the
// reader accepts). Decoding reads the bytes once: each column's cells go into the table's one
// cell buffer as its lists are read, every length checked against its enclosing message first, so
// that the cells held are bounded by the bytes received (a cell takes at least one byte). The
// checks of the table's shape and of the wanted columns follow, in the order and with the
// messages of the protobuf-based decoding they replace: bytes that do not parse fail as
// unparsable whatever else is wrong with them. A well-formed table passes them on what the
// reading noted (cell counts, list kinds) and on its schema found in the per-thread cache; the
// full checks, which name what is wrong, run only when that quick test fails.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "futu/wire/codec.hpp"
#include "korvel_trader/core/value.hpp"
#include "wire_reader.hpp"

namespace futu::wire {

using namespace detail;

namespace {

using korvel_trader::text_repr;

// The data oneof of Column: the field number of each list kind.
enum DataCase : std::uint32_t { NO_DATA = 0, F = 2, I = 3, S = 4, B = 5, MIXED = 6 };

// One column as read: its name, which member of the data oneof it set, and how many cells it
// holds (appended to the table's cell buffer).
struct ColumnView {
  std::string_view name;
  std::uint32_t data = NO_DATA;
  std::size_t cells = 0;
};

// Equal texts. Column names are short: up to 16 bytes are compared with two loads from each end
// (overlapping when shorter), without a call to memcmp or a loop over the bytes.
std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint32_t load4(const char* p) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// The cell of a Cell message (the member set last wins, as in a oneof); false when unreadable.
bool read_cell(std::string_view bytes, Value& out) {
  Reader r(bytes);
  Field f;
  Field last;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.tag == (1 << 3 | VARINT) || f.tag == (2 << 3 | VARINT) || f.tag == (3 << 3 | I64) ||
        f.tag == (4 << 3 | LEN)) {
      last = f;
    }
  }
  switch (last.number()) {
    case 1:
      out = Value(last.value != 0);
      break;
    case 2:
      out = Value(unzigzag(last.value));
      break;
    case 3:
      out = Value(double_of(last.value));
      break;
    case 4:
      out = Value(last.bytes);
      break;
    default:
      out = Value();
      break;
  }
  return true;
}

}  // namespace

// Puts decoded cells straight into a table's cell buffer, one after the other. The decoding loops
// below are all inlined into read_table, where the sink is a local whose address is never taken:
// its position is not reloaded after each cell, as a std::vector's end in the table would be (a
// Value's construction stores single bytes, which may alias any object in memory). A packed list
// of doubles, whose length tells its count, makes room for its cells at once and puts them without
// a check each. The buffer grows as a vector does (to at most twice what is needed, and a cell
// takes at least one byte of the table) and learns its size once, in finish(), which every way out
// of read_table calls.
class CellSink {
 public:
  explicit CellSink(ResultTable& table) noexcept
      : cells_(&table.cells_),
        next_(cells_->data() + cells_->size()),
        end_(cells_->data() + cells_->capacity()) {}

  // Cells in the buffer (marks for truncate).
  std::size_t count() const noexcept { return static_cast<std::size_t>(next_ - cells_->data()); }

  // Room for n more cells, for put_in_room.
  [[gnu::always_inline]] void make_room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) [[unlikely]]
      std::tie(next_, end_) = grow(cells_, next_, n);
  }

  template <class... Args>
  [[gnu::always_inline]] Value& put(Args&&... args) {
    make_room(1);
    return put_in_room(std::forward<Args>(args)...);
  }

  // A cell in the room made before.
  template <class... Args>
  [[gnu::always_inline]] Value& put_in_room(Args&&... args) {
    return *::new (static_cast<void*>(next_++)) Value(std::forward<Args>(args)...);
  }

  // Destroys the cells put after `mark`.
  void truncate(std::size_t mark) noexcept {
    Value* keep = cells_->data() + mark;
    std::destroy(keep, next_);
    next_ = keep;
  }

  void finish() noexcept { cells_->set_end(next_); }

 private:
  using Room = std::pair<Value*, Value*>;  // the next cell's place, the end of the room

  // Not inlined, and given plain values, so that the sink's address never leaves the loops.
  [[gnu::noinline]] static Room grow(ResultTable::CellBuffer* cells, Value* next, std::size_t n) {
    cells->set_end(next);
    cells->reserve(std::max({std::size_t{16}, 2 * cells->capacity(), cells->size() + n}));
    return {cells->data() + cells->size(), cells->data() + cells->capacity()};
  }

  ResultTable::CellBuffer* cells_;
  Value* next_;
  Value* end_;
};

namespace {

// Appends the cells of one list message of kind `kData`; false when it is unreadable. Each cell
// takes at least one byte of the list, so the cells appended are bounded by the bytes. Repeated
// numbers and bools may come packed (one LEN field) or one field each.
template <std::uint32_t kData>
[[gnu::always_inline]] inline bool append_list_of(std::string_view list, CellSink& out) {
  constexpr std::uint32_t kPacked = 1 << 3 | LEN;  // a packed list, a text, a Cell
  constexpr std::uint32_t kOne = 1 << 3 | (kData == F ? I64 : VARINT);  // one number or bool
  const auto add = [&out](std::uint64_t v) {
    if constexpr (kData == F) {
      out.put(double_of(v));
    } else if constexpr (kData == I) {
      out.put(unzigzag(v));
    } else {
      out.put(v != 0);
    }
  };
  Reader r(list);
  std::uint32_t tag = 0;
  std::string_view b;
  while (!r.done()) {
    if (!r.tag(tag)) return false;
    if (tag == kPacked) {
      if (!r.bytes(b)) return false;
      if constexpr (kData == F) {
        if (b.size() % 8 != 0) return false;  // a packed list of whole doubles
        const auto* p = reinterpret_cast<const unsigned char*>(b.data());
        for (std::size_t i = 0; i < b.size(); i += 8) add(load_le64(p + i));
      } else if constexpr (kData == I || kData == B) {
        Reader packed(b);
        std::uint64_t v = 0;
        while (!packed.done()) {
          if (!packed.varint(v)) return false;
          add(v);
        }
      } else if constexpr (kData == S) {
        out.put(b);
      } else {
        if (!read_cell(b, out.put())) return false;
      }
      continue;
    }
    if constexpr (kData == F || kData == I || kData == B) {
      if (tag == kOne) {
        std::uint64_t v = 0;
        if (!r.value(tag & 7u, v)) return false;
        add(v);
        continue;
      }
    }
    if (!r.skip(tag)) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool append_list(std::uint32_t data, std::string_view list,
                                               CellSink& out) {
  switch (data) {
    case F:
      return append_list_of<F>(list, out);
    case I:
      return append_list_of<I>(list, out);
    case S:
      return append_list_of<S>(list, out);
    case B:
      return append_list_of<B>(list, out);
    default:
      return append_list_of<MIXED>(list, out);
  }
}

// Reads one Column message, appending its cells; false when it is unreadable.
[[gnu::always_inline]] inline bool read_column(std::string_view bytes, ColumnView& col,
                                               CellSink& cells) {
  const std::size_t start = cells.count();
  Reader r(bytes);
  std::uint32_t tag = 0;
  std::string_view b;
  while (!r.done()) {
    if (!r.tag(tag)) return false;
    if ((tag & 7u) != LEN) {
      if (!r.skip(tag)) return false;
      continue;
    }
    if (!r.bytes(b)) return false;
    const std::uint32_t number = tag >> 3;
    if (number == 1) {
      col.name = b;
    } else if (number >= F && number <= MIXED) {
      // Another member of the oneof replaces the one before; the same one again merges (its
      // cells follow).
      if (number != col.data) {
        if (col.data != NO_DATA) cells.truncate(start);
        col.data = number;
      }
      if (!append_list(number, b, cells)) return false;
    }
  }
  col.cells = cells.count() - start;
  return true;
}

// Reads a Column laid out as encoders write it, protobuf's and ours: the name, then one list that
// ends the column, its numbers or bools in one packed field, its texts one field each. Straight
// code for that layout, without the loops over fields of read_column (which reads any layout);
// false, with no cell put, when the column is laid out otherwise: read_column then reads it and
// judges it. So this path decides nothing about what is readable, and puts exactly the cells
// read_column would.
[[gnu::always_inline]] inline bool read_plain_column(std::string_view bytes, ColumnView& col,
                                                     CellSink& cells) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  // The name, shorter than 128 bytes (a length of one byte).
  if (end - p < 2 || p[0] != (1 << 3 | LEN) || p[1] >= 0x80 || end - (p + 2) < p[1]) return false;
  const std::string_view name(reinterpret_cast<const char*>(p + 2), p[1]);
  p += 2 + p[1];
  // The tag of a typed list (fields 2 to 5, one byte; mixed cells go the general way) and its
  // length, which must reach the column's end.
  if (p == end || (*p & 7u) != LEN || (*p >> 3) < F || (*p >> 3) > B) return false;
  const std::uint32_t data = *p >> 3;
  Reader list(std::string_view(reinterpret_cast<const char*>(p + 1),
                               static_cast<std::size_t>(end - (p + 1))));
  std::string_view cells_bytes;
  if (!list.bytes(cells_bytes) || !list.done()) return false;
  const std::size_t mark = cells.count();
  Reader r(cells_bytes);
  std::string_view b;
  if (data == S) {
    while (!r.done()) {
      std::uint32_t tag = 0;
      if (!r.tag(tag) || tag != (1 << 3 | LEN) || !r.bytes(b)) {
        cells.truncate(mark);
        return false;
      }
      cells.put(b);
    }
  } else if (!r.done()) {
    // One packed field: numbers or bools.
    std::uint32_t tag = 0;
    if (!r.tag(tag) || tag != (1 << 3 | LEN) || !r.bytes(b) || !r.done()) return false;
    if (data == F) {
      if (b.size() % 8 != 0) return false;
      const auto* q = reinterpret_cast<const unsigned char*>(b.data());
      cells.make_room(b.size() / 8);
      for (std::size_t i = 0; i < b.size(); i += 8) cells.put_in_room(double_of(load_le64(q + i)));
    } else {
      Reader packed(b);
      std::uint64_t v = 0;
      while (!packed.done()) {
        if (!packed.varint(v)) {
          cells.truncate(mark);
          return false;
        }
        if (data == I) {
          cells.put(unzigzag(v));
        } else {
          cells.put(v != 0);
        }
      }
    }
  }
  col.name = name;
  col.data = data;
  col.cells = cells.count() - mark;
  return true;
}

// What read_table sees of the table's shape on the way, so that a well-formed table needs no
// second pass over its columns (check_columns_shape then runs only to name what is wrong). The
// names are judged apart: those of a schema met before are known to be fine. The schema a table
// is expected to have, the one this thread met last (a push stream repeats one), is compared with
// each column's name and list kind as the column is read, while they are at hand: a table that has
// it needs no search of the schema cache and no second look at its columns.
struct TableRead {
  std::uint32_t rows = 0;  // the last row count given
  std::size_t ncols = 0;   // all columns, counted beyond the ones kept
  bool same_cells = true;  // every column kept holds as many cells as the first
  std::size_t first_cells = 0;

  // The expected schema: its names (none: no schema expected) and, when columns are wanted, the
  // lists each column may be (WantedIndex::lists).
  const std::string* expected_names = nullptr;
  std::size_t expected_ncols = 0;
  const std::uint8_t* expected_lists = nullptr;
  bool same_names = true;  // every column so far has the expected schema's name
  unsigned lists_fit = 1;  // bit 0: every column so far is a list its wanted kind allows

  bool shape_fits() const noexcept {
    if (ncols > kMaxTableColumns) return false;
    if (ncols == 0) return rows == 0;
    return same_cells && first_cells == rows;
  }
  bool has_expected_schema() const noexcept {
    return expected_names != nullptr && same_names && ncols == expected_ncols;
  }

  // Compares column `c` with the expected schema.
  [[gnu::always_inline]] void compare(std::size_t c, const ColumnView& col) noexcept {
    if (c >= expected_ncols) {
      same_names = false;
      return;
    }
    same_names &= same_text(expected_names[c], col.name);
    if (expected_lists != nullptr) lists_fit &= expected_lists[c] >> col.data;
  }
};

// The fields of a Table (read_table's loop, inlined into it).
[[gnu::always_inline]] inline bool read_table_fields(std::string_view bytes, TableRead& t,
                                                     std::vector<ColumnView>& cols,
                                                     CellSink& cells) {
  Reader r(bytes);
  std::uint32_t tag = 0;
  std::string_view b;
  while (!r.done()) {
    if (!r.tag(tag)) return false;
    if (tag == (1 << 3 | VARINT)) {
      std::uint64_t rows = 0;
      if (!r.value(VARINT, rows)) return false;
      t.rows = static_cast<std::uint32_t>(rows);
    } else if (tag == (2 << 3 | LEN)) {
      if (!r.bytes(b)) return false;
      const std::size_t mark = cells.count();
      ColumnView& col = cols.emplace_back();
      if (!read_plain_column(b, col, cells) && !read_column(b, col, cells)) return false;
      if (++t.ncols > kMaxTableColumns + 1) {  // read for its bytes only
        cols.pop_back();
        cells.truncate(mark);
        continue;
      }
      if (t.ncols == 1) {
        t.first_cells = col.cells;
      } else {
        t.same_cells &= col.cells == t.first_cells;
      }
      t.compare(t.ncols - 1, col);
    } else if (!r.skip(tag)) {
      return false;
    }
  }
  return true;
}

// Reads a Table: its row count and columns, with every cell appended to the table's cells column
// by column. False when the bytes are not a Table. Keeps the first kMaxTableColumns + 1 columns
// (enough to refuse more) and counts them all.
bool read_table(std::string_view bytes, TableRead& shape, std::vector<ColumnView>& cols,
                ResultTable& table) {
  CellSink cells(table);
  TableRead t = shape;  // a local while reading, as the sink
  const bool ok = read_table_fields(bytes, t, cols, cells);
  cells.finish();
  shape = t;
  return ok;
}

// Whether bytes are a Table protobuf can parse: the same checks as read_table, nothing kept.
bool list_readable(std::uint32_t data, std::string_view list) noexcept {
  Reader r(list);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.tag != (1 << 3 | LEN)) continue;
    if (data == F && f.bytes.size() % 8 != 0) return false;
    if (data == I || data == B) {
      Reader packed(f.bytes);
      std::uint64_t v = 0;
      while (!packed.done()) {
        if (!packed.varint(v)) return false;
      }
    }
    if (data == MIXED) {
      Reader cell(f.bytes);
      Field c;
      while (!cell.done()) {
        if (!cell.next(c)) return false;
      }
    }
  }
  return true;
}

bool column_readable(std::string_view bytes) noexcept {
  Reader r(bytes);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.type() == LEN && f.number() >= F && f.number() <= MIXED &&
        !list_readable(f.number(), f.bytes)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool table_readable(std::string_view bytes) noexcept {
  Reader r(bytes);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.tag == (2 << 3 | LEN) && !column_readable(f.bytes)) return false;
  }
  return true;
}

namespace {

// ---- Checks --------------------------------------------------------------------------------

std::string prefixed(std::string_view what, std::string message) {
  if (what.empty()) return message;
  std::string out;
  out.reserve(what.size() + 2 + message.size());
  out += what;
  out += ": ";
  out += message;
  return out;
}

std::string_view expected_name(CellKind kind) noexcept {
  switch (kind) {
    case CellKind::BOOL:
      return "bool";
    case CellKind::INT:
      return "int";
    case CellKind::FLOAT:
      return "float";
    case CellKind::TEXT:
      return "str";
    case CellKind::NUMBER_OR_TEXT:
      return "a number or text";
  }
  return "?";
}

bool value_fits(const Value& v, CellKind kind) noexcept {
  switch (kind) {
    case CellKind::BOOL:
      return v.is_bool();
    case CellKind::INT:
      return v.is_int();
    case CellKind::FLOAT:
      return v.is_float();
    case CellKind::TEXT:
      return v.is_text();
    case CellKind::NUMBER_OR_TEXT:
      return v.is_number() || v.is_text();
  }
  return false;
}

std::string wrong_kind_message(std::string_view column, std::size_t row, std::string_view got,
                               CellKind expected) {
  std::string out = "column ";
  out += text_repr(column);
  out += " row ";
  out += std::to_string(row);
  out += " holds ";
  out += got;
  out += ", expected ";
  out += expected_name(expected);
  return out;
}

// Table-level and per-column shape: what check_shape of the protobuf decoding checked, in its
// order, except repeated names (checked apart, as names found in the schema cache are known to
// be distinct).
Status check_columns_shape(std::uint32_t rows, std::size_t ncols,
                           const std::vector<ColumnView>& cols) {
  if (ncols > kMaxTableColumns) {
    return Failure{"table of " + std::to_string(ncols) + " columns exceeds the limit of " +
                   std::to_string(kMaxTableColumns)};
  }
  if (ncols == 0 && rows != 0) {
    return Failure{"table of " + std::to_string(rows) + " rows has no columns"};
  }
  for (std::size_t i = 0; i < ncols; ++i) {
    const ColumnView& c = cols[i];
    if (c.name.empty()) return Failure{"column " + std::to_string(i) + " has an empty name"};
    if (c.name.size() > kMaxColumnNameSize) {
      return Failure{"column " + std::to_string(i) + " has a name of " +
                     std::to_string(c.name.size()) + " bytes, above the limit of " +
                     std::to_string(kMaxColumnNameSize)};
    }
    if (c.cells != rows) {
      return Failure{"column " + text_repr(c.name) + " has " + std::to_string(c.cells) +
                     " cells, the table has " + std::to_string(rows) + " rows"};
    }
  }
  return {};
}

Status check_distinct(const std::vector<ColumnView>& cols) {
  if (cols.size() <= 32) {
    for (std::size_t i = 1; i < cols.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (cols[j].name == cols[i].name)
          return Failure{"repeated column " + text_repr(cols[i].name)};
      }
    }
    return {};
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(cols.size());
  for (const ColumnView& c : cols) {
    if (!seen.insert(c.name).second) return Failure{"repeated column " + text_repr(c.name)};
  }
  return {};
}

// ---- Shared column names -------------------------------------------------------------------

constexpr std::uint32_t kNoColumn = 0xffffffffu;

// The typed lists (bit 1 << data case) whose cells are all of a kind.
std::uint8_t lists_holding(CellKind kind) noexcept {
  switch (kind) {
    case CellKind::BOOL:
      return 1u << B;
    case CellKind::INT:
      return 1u << I;
    case CellKind::FLOAT:
      return 1u << F;
    case CellKind::TEXT:
      return 1u << S;
    case CellKind::NUMBER_OR_TEXT:
      return 1u << F | 1u << I | 1u << S;
  }
  return 0;
}

// Where the columns a caller wants are in a schema, and for each column of the schema the typed
// lists that hold the kinds wanted of it (all lists for a column nobody asked for).
struct WantedIndex {
  std::vector<std::uint32_t> column;  // wanted column -> its position, or kNoColumn
  std::vector<std::uint8_t> lists;    // column position -> the lists (bit 1 << data case) it may be
  bool all_there = true;              // every wanted column is in the schema

  template <class NameAt>
  void build(std::span<const ColumnSpec> wanted, std::size_t ncols, NameAt name_at) {
    column.assign(wanted.size(), kNoColumn);
    lists.assign(ncols, 0xff);
    all_there = true;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      for (std::size_t c = 0; c < ncols; ++c) {
        if (name_at(c) == wanted[k].name) {
          column[k] = static_cast<std::uint32_t>(c);
          lists[c] &= lists_holding(wanted[k].kind);
          break;
        }
      }
      all_there &= column[k] != kNoColumn;
    }
  }

  // Whether every wanted column is there as a typed list of its kind: the common case, told
  // without looking at a cell. Otherwise (a missing column, a list of another kind, a mixed list,
  // no rows) check_wanted looks at the cells and names what is wrong.
  bool typed_lists_fit(const std::vector<ColumnView>& cols) const noexcept {
    if (!all_there) return false;
    unsigned fit = 1;
    for (std::size_t c = 0; c < cols.size(); ++c) fit &= lists[c] >> cols[c].data;
    return (fit & 1u) != 0;
  }
};

// Whether every column name is one check_columns_shape accepts.
bool names_fit(const std::vector<ColumnView>& cols) noexcept {
  for (const ColumnView& c : cols) {
    if (c.name.empty() || c.name.size() > kMaxColumnNameSize) return false;
  }
  return true;
}

// Per-thread state of the decoder, kept between calls so that a push allocates nothing for it:
// the columns as read, and the size of the last table (the next one of a stream is likely alike).
struct Scratch {
  std::vector<ColumnView> columns;
  std::size_t last_cells = 0;
  WantedIndex wide_index;  // for a table too wide for the schema cache
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The column names of the last few schemas this thread decoded, shared with the tables made of
// them, and for each the positions of the columns a caller last asked for. A push stream repeats
// one schema, so most tables find their names here: no name is allocated, and names known to be
// distinct are not compared with each other again.
class SchemaCache {
 public:
  static constexpr std::size_t kMaxColumns = 64;  // wider tables keep their own names

  struct Entry {
    std::shared_ptr<const std::vector<std::string>> names;
    const ColumnSpec* wanted = nullptr;  // the wanted columns `index` was made for
    std::size_t wanted_size = 0;
    WantedIndex index;
  };

  // The schema met last, if any.
  Entry* last() noexcept { return entries_[last_].names ? &entries_[last_] : nullptr; }

  Entry* find(const std::vector<ColumnView>& cols) noexcept {
    for (std::size_t k = 0; k < kEntries; ++k) {
      Entry& e = entries_[(last_ + kEntries - k) % kEntries];
      if (e.names && same_names(*e.names, cols)) {
        last_ = (last_ + kEntries - k) % kEntries;
        return &e;
      }
    }
    return nullptr;
  }

  Entry& insert(std::shared_ptr<const std::vector<std::string>> names) {
    last_ = (last_ + 1) % kEntries;
    Entry& e = entries_[last_];
    e = Entry{};
    e.names = std::move(names);
    return e;
  }

  // The positions of the wanted columns in this entry's names.
  static const WantedIndex& index_of(Entry& e, std::span<const ColumnSpec> wanted) {
    if (e.wanted != wanted.data() || e.wanted_size != wanted.size()) {
      const auto& names = *e.names;
      e.index.build(wanted, names.size(),
                    [&names](std::size_t c) -> const std::string& { return names[c]; });
      e.wanted = wanted.data();
      e.wanted_size = wanted.size();
    }
    return e.index;
  }

 private:
  static constexpr std::size_t kEntries = 4;

  static bool same_names(const std::vector<std::string>& names,
                         const std::vector<ColumnView>& cols) noexcept {
    if (names.size() != cols.size()) return false;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (!same_text(names[c], cols[c].name)) return false;
    }
    return true;
  }

  std::array<Entry, kEntries> entries_;
  std::size_t last_ = 0;
};

SchemaCache& schema_cache() {
  thread_local SchemaCache cache;
  return cache;
}

}  // namespace

// Fills a ResultTable's storage directly (a friend of it).
class TableAssembler {
 public:
  static Decoded<ResultTable> decode(std::string_view bytes, std::span<const ColumnSpec> wanted,
                                     std::string_view what, std::string_view unparsable_what) {
    Scratch& s = scratch();
    s.columns.clear();
    ResultTable out;
    // As many cells as the last table had, when the bytes can hold them (a cell takes a byte).
    out.cells_.reserve(std::min(s.last_cells, bytes.size()));
    SchemaCache& cache = schema_cache();
    TableRead t;
    SchemaCache::Entry* expected = cache.last();
    if (expected != nullptr) {
      t.expected_names = expected->names->data();
      t.expected_ncols = expected->names->size();
      if (!wanted.empty()) t.expected_lists = SchemaCache::index_of(*expected, wanted).lists.data();
    }
    if (!read_table(bytes, t, s.columns, out)) {
      return Failure{prefixed(what, "unparsable " + std::string(unparsable_what) + " of " +
                                        std::to_string(bytes.size()) + " bytes")};
    }
    const std::uint32_t rows = t.rows;
    const std::size_t ncols = t.ncols;
    // The names of a schema found in the cache passed every check when it was put there.
    const bool has_expected = t.has_expected_schema();
    SchemaCache::Entry* schema = has_expected ? expected : nullptr;
    if (!has_expected && ncols <= SchemaCache::kMaxColumns) schema = cache.find(s.columns);
    if (!t.shape_fits() || (schema == nullptr && !names_fit(s.columns))) {
      if (Status st = check_columns_shape(rows, ncols, s.columns); !st.ok()) {
        return Failure{prefixed(what, st.error())};
      }
    }
    s.last_cells = out.cells_.size();
    out.rows_ = out.stride_ = rows;  // every column holds `rows` cells, one after the other

    const WantedIndex* index = nullptr;
    if (schema == nullptr) {
      if (Status st = check_distinct(s.columns); !st.ok()) {
        return Failure{prefixed(what, st.error())};
      }
      std::vector<std::string> names;
      names.reserve(ncols);
      for (const ColumnView& c : s.columns) names.emplace_back(c.name);
      if (ncols <= SchemaCache::kMaxColumns) {
        schema = &cache.insert(std::make_shared<const std::vector<std::string>>(std::move(names)));
      } else {
        out.own_names_ = std::move(names);
      }
    }
    if (schema != nullptr) {
      out.shared_names_ = schema->names;
      if (!wanted.empty()) index = &SchemaCache::index_of(*schema, wanted);
    } else if (!wanted.empty()) {
      s.wide_index.build(wanted, ncols, [&s](std::size_t c) { return s.columns[c].name; });
      index = &s.wide_index;
    }
    // For the expected schema, whether the lists fit was told as they were read.
    const bool lists_fit =
        index == nullptr || (has_expected ? index->all_there && (t.lists_fit & 1u) != 0
                                          : index->typed_lists_fit(s.columns));
    if (!lists_fit) {
      if (Status st = check_wanted(out, s.columns, wanted, index->column); !st.ok()) {
        return Failure{prefixed(what, st.error())};
      }
    }
    return out;
  }

 private:
  // Each wanted column must be there and hold its kind: typed lists by their kind, mixed lists
  // cell by cell.
  static Status check_wanted(const ResultTable& t, const std::vector<ColumnView>& cols,
                             std::span<const ColumnSpec> wanted,
                             const std::vector<std::uint32_t>& index) {
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const ColumnSpec& spec = wanted[k];
      if (index[k] == kNoColumn) return Failure{"missing column " + text_repr(spec.name)};
      if (t.rows_ == 0) continue;
      std::string_view got;
      switch (cols[index[k]].data) {
        case F:
          if (spec.kind == CellKind::FLOAT || spec.kind == CellKind::NUMBER_OR_TEXT) continue;
          got = "float";
          break;
        case I:
          if (spec.kind == CellKind::INT || spec.kind == CellKind::NUMBER_OR_TEXT) continue;
          got = "int";
          break;
        case S:
          if (spec.kind == CellKind::TEXT || spec.kind == CellKind::NUMBER_OR_TEXT) continue;
          got = "str";
          break;
        case B:
          if (spec.kind == CellKind::BOOL) continue;
          got = "bool";
          break;
        case MIXED: {
          const Value* cells = t.column_data(index[k]);
          for (std::size_t r = 0; r < t.rows_; ++r) {
            if (!value_fits(cells[r], spec.kind)) {
              return Failure{wrong_kind_message(spec.name, r, cells[r].kind_name(), spec.kind)};
            }
          }
          continue;
        }
        default:
          continue;  // no cells (rows is 0 then)
      }
      return Failure{wrong_kind_message(spec.name, 0, got, spec.kind)};
    }
    return {};
  }
};

Decoded<ResultTable> decode_table_bytes(std::string_view bytes, std::span<const ColumnSpec> columns,
                                        std::string_view what) {
  return TableAssembler::decode(bytes, columns, what, "table");
}

Status validate_table(const ResultTable& table, std::span<const ColumnSpec> columns,
                      std::string_view what) {
  for (const ColumnSpec& spec : columns) {
    if (!table.has_column(spec.name)) {
      return Failure{prefixed(what, "missing column " + text_repr(spec.name))};
    }
    const std::span<const Value> cells = table.column(spec.name);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (!value_fits(cells[r], spec.kind)) {
        return Failure{
            prefixed(what, wrong_kind_message(spec.name, r, cells[r].kind_name(), spec.kind))};
      }
    }
  }
  return {};
}

Decoded<ResultTable> decode_push_table(futu::PushKind kind, std::string_view body) {
  const std::string_view what = push_what(kind);
  if (body.size() > kMaxFrameSize) {
    return Failure{prefixed(what, "unparsable body of " + std::to_string(body.size()) + " bytes")};
  }
  return TableAssembler::decode(body, push_columns(kind), what, "body");
}

// ---- Encoding tables -----------------------------------------------------------------------

namespace {

// How one column travels, and its sizes.
struct ColumnPlan {
  std::uint32_t data = MIXED;
  std::size_t packed = 0;       // the packed values of a typed list of numbers or bools
  std::size_t list_size = 0;    // the list message
  std::size_t column_size = 0;  // the Column message
};

std::size_t mixed_cell_size(const Value& v) noexcept {
  const Value::Storage& s = v.storage();
  switch (s.index()) {
    case 1:  // bool
      return 2;
    case 2:  // int
      return 1 + varint_size(zigzag(std::get<std::int64_t>(s)));
    case 3:  // float
      return 9;
    case 4:  // text
      return len_field_size(4, std::get<std::string>(s).size());
    default:  // None
      return 0;
  }
}

// Encodes a table in two passes: sizes first (plan), then the bytes (write), as protobuf's
// serialiser does; the bytes equal those of the Table message encode_table builds.
class TableEncoder {
 public:
  Status plan(const ResultTable& table) {
    table_ = &table;
    const auto& names = table.column_names();
    const std::size_t rows = table.rows();
    plan_.resize(names.size());
    size_ = rows != 0 ? 1 + varint_size(static_cast<std::uint32_t>(rows)) : 0;
    for (std::size_t ci = 0; ci < names.size(); ++ci) {
      const std::span<const Value> cells = table.column(ci);
      int common = -2;  // the variant index all cells share, -1 when mixed
      for (std::size_t r = 0; r < cells.size(); ++r) {
        const Value& v = cells[r];
        if (v.is_datetime() || v.is_sessions()) {
          return Failure{"column " + text_repr(names[ci]) + " row " + std::to_string(r) +
                         " holds a " + std::string(v.kind_name()) +
                         " value, which cannot travel on the wire"};
        }
        const int idx = static_cast<int>(v.storage().index());
        if (common == -2) {
          common = idx;
        } else if (common != idx) {
          common = -1;
        }
      }
      ColumnPlan& p = plan_[ci];
      const std::size_t n = cells.size();
      std::size_t payload = 0;
      switch (common) {
        case 3:  // float
          p.data = F;
          payload = 8 * n;
          break;
        case 2:  // int
          p.data = I;
          for (const Value& v : cells)
            payload += varint_size(zigzag(std::get<std::int64_t>(v.storage())));
          break;
        case 4:  // text
          p.data = S;
          break;
        case 1:  // bool
          p.data = B;
          payload = n;
          break;
        default:
          p.data = MIXED;
          break;
      }
      if (p.data == S) {
        p.list_size = 0;
        for (const Value& v : cells)
          p.list_size += len_field_size(1, std::get<std::string>(v.storage()).size());
      } else if (p.data == MIXED) {
        p.list_size = 0;
        for (const Value& v : cells) p.list_size += len_field_size(1, mixed_cell_size(v));
      } else {
        p.packed = payload;
        p.list_size = n != 0 ? len_field_size(1, payload) : 0;
      }
      const std::string& name = names[ci];
      p.column_size =
          (name.empty() ? 0 : len_field_size(1, name.size())) + len_field_size(p.data, p.list_size);
      size_ += len_field_size(2, p.column_size);
    }
    return {};
  }

  std::size_t size() const noexcept { return size_; }

  void write(Writer& w) const {
    const ResultTable& table = *table_;
    const auto& names = table.column_names();
    if (table.rows() != 0) {
      w.tag(1, VARINT);
      w.varint(static_cast<std::uint32_t>(table.rows()));
    }
    for (std::size_t ci = 0; ci < names.size(); ++ci) {
      const ColumnPlan& p = plan_[ci];
      const std::span<const Value> cells = table.column(ci);
      w.tag(2, LEN);
      w.varint(p.column_size);
      if (!names[ci].empty()) w.len_field(1, names[ci]);
      w.tag(p.data, LEN);
      w.varint(p.list_size);
      if (p.data == S) {
        for (const Value& v : cells) w.len_field(1, std::get<std::string>(v.storage()));
        continue;
      }
      if (p.data == MIXED) {
        for (const Value& v : cells) {
          w.tag(1, LEN);
          w.varint(mixed_cell_size(v));
          const Value::Storage& s = v.storage();
          switch (s.index()) {
            case 1:
              w.tag(1, VARINT);
              w.varint(std::get<bool>(s) ? 1 : 0);
              break;
            case 2:
              w.tag(2, VARINT);
              w.varint(zigzag(std::get<std::int64_t>(s)));
              break;
            case 3:
              w.tag(3, I64);
              w.fixed64(bits_of(std::get<double>(s)));
              break;
            case 4:
              w.len_field(4, std::get<std::string>(s));
              break;
            default:
              break;
          }
        }
        continue;
      }
      if (cells.empty()) continue;
      w.tag(1, LEN);
      w.varint(p.packed);
      for (const Value& v : cells) {
        switch (p.data) {
          case F:
            w.fixed64(bits_of(std::get<double>(v.storage())));
            break;
          case I:
            w.varint(zigzag(std::get<std::int64_t>(v.storage())));
            break;
          default:
            w.varint(std::get<bool>(v.storage()) ? 1 : 0);
            break;
        }
      }
    }
  }

 private:
  const ResultTable* table_ = nullptr;
  std::vector<ColumnPlan> plan_;
  std::size_t size_ = 0;
};

}  // namespace

Status append_table(std::string& out, const ResultTable& table) {
  TableEncoder enc;
  if (Status st = enc.plan(table); !st.ok()) return st;
  const std::size_t start = out.size();
  out.resize(start + enc.size());
  Writer w(out.data() + start);
  enc.write(w);
  return {};
}

Status append_push_frame(std::string& out, futu::PushKind kind, std::uint64_t seq,
                         std::string_view body) {
  const PushEnvelope e = push_envelope(to_wire(kind), seq, body.size());
  if (e.frame > kMaxFrameSize) return Failure{frame_too_large_message(e.frame, kMaxFrameSize)};
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize + e.frame);
  Writer w(out.data() + start);
  write_push_envelope(w, e);
  w.bytes(body);
  return {};
}

Status append_push_frame(std::string& out, futu::PushKind kind, std::uint64_t seq,
                         const ResultTable& table) {
  if (kind == futu::PushKind::ORDER_BOOK) return Failure{"an order-book push is not a table"};
  TableEncoder enc;
  if (Status st = enc.plan(table); !st.ok()) {
    return Failure{prefixed(push_what(kind), st.error())};
  }
  const PushEnvelope e = push_envelope(to_wire(kind), seq, enc.size());
  if (e.frame > kMaxFrameSize) return Failure{frame_too_large_message(e.frame, kMaxFrameSize)};
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize + e.frame);
  Writer w(out.data() + start);
  write_push_envelope(w, e);
  enc.write(w);
  return {};
}

Status append_response_frame(std::string& out, std::uint64_t serial, const ResultTable& table,
                             const std::optional<std::string>& page_req_key) {
  TableEncoder enc;
  if (Status st = enc.plan(table); !st.ok()) return st;
  // Frame{response: Response{serial, ret 0 (not written), table, page_req_key}}
  std::size_t response =
      (serial != 0 ? 1 + varint_size(serial) : 0) + len_field_size(4, enc.size());
  if (page_req_key) response += len_field_size(5, page_req_key->size());
  const std::size_t frame = len_field_size(4, response);
  if (frame > kMaxFrameSize) return Failure{frame_too_large_message(frame, kMaxFrameSize)};
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderSize + frame);
  Writer w(out.data() + start);
  const auto n = static_cast<std::uint32_t>(frame);
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  w.bytes(std::string_view(header, 4));
  w.tag(4, LEN);
  w.varint(response);
  if (serial != 0) {
    w.tag(1, VARINT);
    w.varint(serial);
  }
  w.tag(4, LEN);
  w.varint(enc.size());
  enc.write(w);
  if (page_req_key) w.len_field(5, *page_req_key);
  return {};
}

}  // namespace futu::wire
