#include "futu/result_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "korvel_trader/core/errors.hpp"

namespace futu {

namespace {

std::string names_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += korvel_trader::text_repr(names[i]);
  }
  out += ']';
  return out;
}

[[noreturn]] void row_out_of_range(std::size_t row, std::size_t rows) {
  if (rows == 0) {
    throw std::out_of_range("row " + std::to_string(row) +
                            " is out of range: the table has no rows");
  }
  throw std::out_of_range("row " + std::to_string(row) + " is out of range: the table has " +
                          std::to_string(rows) + (rows == 1 ? " row" : " rows"));
}

}  // namespace

// ---- The cell buffer -------------------------------------------------------------------------

namespace {

// One cell buffer kept per thread for the next table. A push stream decodes a table, hands it on
// and drops it, one push after the other on the client's dispatch thread: the next table takes the
// buffer the last one left instead of an allocation and a release per push. Only buffers of a
// push's size are kept (at most kSpareCells cells), one per thread, so nothing is shared between
// threads: a table dropped on another thread leaves its buffer to that thread's next table. The
// spare is a trivially destructible thread_local, usable while the thread's other thread_locals
// are destroyed; an object of its own frees it when the thread ends and closes it.
constexpr std::size_t kSpareCells = 64;

struct SpareCells {
  void* data = nullptr;
  std::size_t capacity = 0;
  bool closed = false;  // the thread is ending: nothing more is kept
};
thread_local SpareCells spare_cells;

struct SpareCellsRelease {
  ~SpareCellsRelease() {
    ::operator delete(spare_cells.data);
    spare_cells = {nullptr, 0, true};
  }
};

// Keeps `data` as the thread's spare; false when the thread has one or is ending.
bool keep_spare(void* data, std::size_t capacity) noexcept {
  if (capacity > kSpareCells || spare_cells.data != nullptr || spare_cells.closed) return false;
  thread_local SpareCellsRelease release_at_exit;  // constructed (and due) once per thread
  spare_cells = {data, capacity, false};
  return true;
}

}  // namespace

ResultTable::CellBuffer::CellBuffer(std::size_t n) {
  resize(n);
}

ResultTable::CellBuffer::CellBuffer(const CellBuffer& other) {
  reserve(other.size_);
  append(other.data_, other.data_ + other.size_);
}

ResultTable::CellBuffer& ResultTable::CellBuffer::operator=(const CellBuffer& other) {
  if (this != &other) *this = CellBuffer(other);
  return *this;
}

ResultTable::CellBuffer& ResultTable::CellBuffer::operator=(CellBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ResultTable::CellBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(Value))
    throw std::bad_array_new_length();
  if (data_ == nullptr && spare_cells.data != nullptr && n <= spare_cells.capacity) {
    data_ = static_cast<Value*>(std::exchange(spare_cells.data, nullptr));
    capacity_ = spare_cells.capacity;
    return;
  }
  auto* cells = static_cast<Value*>(::operator new(n * sizeof(Value)));
  // Moving a Value does not throw (nor does any of its alternatives' moves).
  std::uninitialized_move(data_, data_ + size_, cells);
  const std::size_t size = size_;
  release();
  data_ = cells;
  size_ = size;
  capacity_ = n;
}

void ResultTable::CellBuffer::resize(std::size_t n) {
  if (n <= size_) {
    std::destroy(data_ + n, data_ + size_);
    size_ = n;
    return;
  }
  if (n > capacity_) reserve(std::max(n, 2 * capacity_));
  std::uninitialized_value_construct(data_ + size_, data_ + n);
  size_ = n;
}

void ResultTable::CellBuffer::clear() noexcept {
  // Only a text or sessions cell holds memory of its own; the others (none, bool, numbers,
  // date-times) end with their storage, without a call through the variant's destructor.
  for (Value* v = data_; v != data_ + size_; ++v) {
    if (v->is_text() || v->is_sessions()) std::destroy_at(v);
  }
  size_ = 0;
}

void ResultTable::CellBuffer::release() noexcept {
  clear();
  if (data_ != nullptr && !keep_spare(data_, capacity_)) ::operator delete(data_);
  data_ = nullptr;
  capacity_ = 0;
}

// ---- The table -------------------------------------------------------------------------------

ResultTable::ResultTable(std::vector<std::string> column_names)
    : own_names_(std::move(column_names)) {
  for (std::size_t i = 0; i < own_names_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (own_names_[i] == own_names_[j]) {
        throw std::invalid_argument("duplicate column " + korvel_trader::text_repr(own_names_[i]));
      }
    }
  }
}

ResultTable& ResultTable::operator=(ResultTable&& other) noexcept {
  if (this != &other) {
    own_names_ = std::move(other.own_names_);
    shared_names_ = std::move(other.shared_names_);
    cells_ = std::move(other.cells_);
    stride_ = std::exchange(other.stride_, 0);
    rows_ = std::exchange(other.rows_, 0);
    other.own_names_.clear();
    other.shared_names_.reset();
    other.cells_.clear();
  }
  return *this;
}

std::vector<std::string>& ResultTable::own_names() {
  if (shared_names_) {
    own_names_ = *shared_names_;
    shared_names_.reset();
  }
  return own_names_;
}

void ResultTable::restride(std::size_t stride) {
  const std::size_t ncols = columns();
  CellBuffer cells(ncols * stride);
  for (std::size_t c = 0; c < ncols; ++c) {
    std::move(column_data(c), column_data(c) + rows_, cells.data() + c * stride);
  }
  cells_ = std::move(cells);
  stride_ = stride;
}

void ResultTable::add_row(std::vector<Value> cells) {
  const std::size_t ncols = columns();
  if (cells.size() != ncols) {
    throw std::invalid_argument("a row of " + std::to_string(cells.size()) +
                                " cells for a table of " + std::to_string(ncols) + " columns");
  }
  if (rows_ == stride_) restride(std::max<std::size_t>(8, 2 * stride_));
  for (std::size_t c = 0; c < ncols; ++c) column_data(c)[rows_] = std::move(cells[c]);
  ++rows_;
}

void ResultTable::add_column(std::string name, std::vector<Value> cells) {
  if (has_column(name)) {
    throw std::invalid_argument("duplicate column " + korvel_trader::text_repr(name));
  }
  const std::size_t ncols = columns();
  if (ncols != 0 && cells.size() != rows_) {
    throw std::invalid_argument("column " + korvel_trader::text_repr(name) + " has " +
                                std::to_string(cells.size()) + " cells, the table has " +
                                std::to_string(rows_) + " rows");
  }
  std::vector<std::string>& names = own_names();
  names.reserve(ncols + 1);
  if (ncols == 0) {
    rows_ = cells.size();
    stride_ = rows_;
    cells_.clear();
  }
  cells_.resize((ncols + 1) * stride_);
  std::move(cells.begin(), cells.end(), column_data(ncols));
  names.push_back(std::move(name));
}

void ResultTable::reserve(std::size_t rows) {
  if (rows > stride_) restride(rows);
}

bool ResultTable::has_column(std::string_view name) const noexcept {
  const auto& names = column_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::size_t ResultTable::column_index(std::string_view name) const {
  const auto& names = column_names();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw korvel_trader::KeyError(std::string(name));
  return static_cast<std::size_t>(it - names.begin());
}

std::span<const Value> ResultTable::column(std::string_view name) const {
  return {column_data(column_index(name)), rows_};
}

std::span<const Value> ResultTable::column(std::size_t index) const {
  if (index >= columns()) {
    throw std::out_of_range("column " + std::to_string(index) + " is out of range: the table has " +
                            std::to_string(columns()) + " columns");
  }
  return {column_data(index), rows_};
}

const Value& ResultTable::at(std::size_t row, std::string_view column_name) const {
  const std::size_t c = column_index(column_name);
  if (row >= rows_) row_out_of_range(row, rows_);
  return column_data(c)[row];
}

void ResultTable::out_of_range(std::size_t row, std::size_t index) const {
  if (index >= columns()) {
    throw std::out_of_range("column " + std::to_string(index) + " is out of range: the table has " +
                            std::to_string(columns()) + " columns");
  }
  row_out_of_range(row, rows_);
}

const Value& ResultTable::first(std::string_view column_name) const {
  const std::size_t c = column_index(column_name);
  if (rows_ == 0) {
    throw std::out_of_range("no first value of column " + korvel_trader::text_repr(column_name) +
                            ": the table has no rows");
  }
  return column_data(c)[0];
}

ResultTable ResultTable::select(const std::vector<std::string>& columns) const& {
  std::vector<std::size_t> idx;
  idx.reserve(columns.size());
  for (const auto& name : columns) idx.push_back(column_index(name));
  ResultTable out(columns);
  out.rows_ = out.stride_ = rows_;
  out.cells_.reserve(idx.size() * rows_);
  for (const std::size_t c : idx) out.cells_.append(column_data(c), column_data(c) + rows_);
  return out;
}

ResultTable ResultTable::select(const std::vector<std::string>& columns) && {
  std::vector<std::size_t> idx;
  idx.reserve(columns.size());
  for (const auto& name : columns) idx.push_back(column_index(name));
  ResultTable out(columns);
  out.rows_ = out.stride_ = rows_;
  out.cells_.reserve(idx.size() * rows_);
  // A column picked twice is rejected by the constructor above, so each source moves once.
  for (const std::size_t c : idx) {
    out.cells_.append(std::make_move_iterator(column_data(c)),
                      std::make_move_iterator(column_data(c) + rows_));
  }
  *this = ResultTable();
  return out;
}

ResultTable ResultTable::tail(std::size_t n) const& {
  if (n >= rows_) return *this;
  ResultTable out;
  out.own_names_ = own_names_;
  out.shared_names_ = shared_names_;
  out.rows_ = out.stride_ = n;
  const std::size_t ncols = columns();
  out.cells_.reserve(ncols * n);
  for (std::size_t c = 0; c < ncols; ++c) {
    out.cells_.append(column_data(c) + (rows_ - n), column_data(c) + rows_);
  }
  return out;
}

ResultTable ResultTable::tail(std::size_t n) && {
  if (n < rows_) {
    const std::size_t skip = rows_ - n;
    for (std::size_t c = 0; c < columns(); ++c) {
      Value* col = column_data(c);
      std::move(col + skip, col + rows_, col);
      std::fill(col + n, col + rows_, Value());
    }
    rows_ = n;
  }
  return std::move(*this);
}

ResultTable ResultTable::concat(std::vector<ResultTable> tables) {
  if (tables.empty()) return {};
  const std::vector<std::string>& names = tables[0].column_names();
  for (std::size_t t = 1; t < tables.size(); ++t) {
    if (tables[t].column_names() != names) {
      throw std::invalid_argument(
          "cannot concatenate tables with different columns: " + names_text(names) + " and " +
          names_text(tables[t].column_names()) + " (table " + std::to_string(t) + ")");
    }
  }
  if (tables.size() == 1) return std::move(tables[0]);
  std::size_t total = 0;
  for (const auto& t : tables) total += t.rows_;
  const std::size_t ncols = names.size();
  ResultTable out;
  out.own_names_ = tables[0].own_names_;
  out.shared_names_ = tables[0].shared_names_;
  out.rows_ = out.stride_ = total;
  // Column by column, each cell moved straight into its place (constructed there, not assigned
  // over a None made first); the emptied sources are released when `tables` ends.
  out.cells_.reserve(ncols * total);
  for (std::size_t c = 0; c < ncols; ++c) {
    for (auto& src : tables) {
      out.cells_.append(std::make_move_iterator(src.column_data(c)),
                        std::make_move_iterator(src.column_data(c) + src.rows_));
    }
  }
  return out;
}

bool operator==(const ResultTable& a, const ResultTable& b) {
  if (a.rows_ != b.rows_ || a.column_names() != b.column_names()) return false;
  for (std::size_t c = 0; c < a.columns(); ++c) {
    if (!std::equal(a.column_data(c), a.column_data(c) + a.rows_, b.column_data(c))) return false;
  }
  return true;
}

}  // namespace futu
