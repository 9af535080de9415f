// The result table: rows in order (row label = position, 0 .. rows()-1) and named columns of
// typed cells (korvel_trader::Value). A plain value type, not synchronised; safe to read from
// several threads.
//
// Storage: all cells in one buffer, column by column (column c holds its rows at c * stride ..
// c * stride + rows(), stride >= rows() so that rows can be appended without moving every
// column), and the column names either owned by the table or shared, immutable, between the
// tables one decoder made of the same schema (a push stream repeats its column names in every
// push). Either way column_names() reads the same.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_trader/core/value.hpp"

namespace futu {

using korvel_trader::Value;

class ResultTable {
 public:
  ResultTable() = default;
  // An empty table with these columns (names must be distinct: std::invalid_argument otherwise).
  explicit ResultTable(std::vector<std::string> column_names);

  ResultTable(const ResultTable&) = default;
  ResultTable& operator=(const ResultTable&) = default;
  // A moved-from table is empty (no columns, no rows). (Inline: a decoded table is moved a few
  // times on its way to a handler; each member's move leaves it empty.)
  ResultTable(ResultTable&& other) noexcept
      : own_names_(std::move(other.own_names_)),
        shared_names_(std::move(other.shared_names_)),
        cells_(std::move(other.cells_)),
        stride_(std::exchange(other.stride_, 0)),
        rows_(std::exchange(other.rows_, 0)) {}
  ResultTable& operator=(ResultTable&& other) noexcept;
  ~ResultTable() = default;

  // Appends a row; it must have one cell per column (std::invalid_argument otherwise).
  void add_row(std::vector<Value> cells);
  // Adds a column; its length must equal rows() unless the table has no column yet.
  void add_column(std::string name, std::vector<Value> cells);
  void reserve(std::size_t rows);

  std::size_t rows() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  const std::vector<std::string>& column_names() const noexcept {
    return shared_names_ ? *shared_names_ : own_names_;
  }
  bool has_column(std::string_view name) const noexcept;
  // Index of a column; KeyError naming the column when it is not there.
  std::size_t column_index(std::string_view name) const;
  // A whole column (valid until the table is changed); KeyError naming it when it is not there.
  std::span<const Value> column(std::string_view name) const;
  // std::out_of_range for an index past the last column.
  std::span<const Value> column(std::size_t index) const;

  // The cell at a row label and column. KeyError for an unknown column; std::out_of_range naming
  // the row for a row past the end.
  const Value& at(std::size_t row, std::string_view column) const;
  const Value& at(std::size_t row, std::size_t column_index) const {
    // Inline: the push paths read their cells by position.
    if (column_index >= columns() || row >= rows_) [[unlikely]]
      out_of_range(row, column_index);
    return column_data(column_index)[row];
  }
  // The first value of a column: KeyError for an unknown column, std::out_of_range when the table
  // has no rows.
  const Value& first(std::string_view column) const;

  // These columns, in this order (KeyError naming the first missing one).
  ResultTable select(const std::vector<std::string>& columns) const&;
  ResultTable select(const std::vector<std::string>& columns) &&;
  // The last n rows (all rows when n >= rows()).
  ResultTable tail(std::size_t n) const&;
  ResultTable tail(std::size_t n) &&;
  // The rows of every table in order; the tables must have the same columns in the same order
  // (std::invalid_argument otherwise). Empty input gives an empty table.
  static ResultTable concat(std::vector<ResultTable> tables);

  // Same column names in the same order, same rows, equal cells.
  friend bool operator==(const ResultTable& a, const ResultTable& b);

 private:
  std::size_t columns() const noexcept { return column_names().size(); }
  // std::out_of_range naming the column past the last one, or else the row past the end.
  [[noreturn]] void out_of_range(std::size_t row, std::size_t column_index) const;
  Value* column_data(std::size_t c) noexcept { return cells_.data() + c * stride_; }
  const Value* column_data(std::size_t c) const noexcept { return cells_.data() + c * stride_; }
  // Names this table may change: takes its own copy of shared names first.
  std::vector<std::string>& own_names();
  // Moves the cells into a buffer of `stride` rows per column (stride >= rows_).
  void restride(std::size_t stride);

  // The cells: one allocation of capacity() cells of which the first size() are constructed (a
  // plain owning buffer rather than a std::vector, so that a table can be restrided in place).
  // A thread keeps the buffer of a push-sized table it drops for its next table (result_table.cpp).
  class CellBuffer {
   public:
    CellBuffer() = default;
    explicit CellBuffer(std::size_t n);  // n None cells
    CellBuffer(const CellBuffer& other);
    CellBuffer& operator=(const CellBuffer& other);
    CellBuffer(CellBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    CellBuffer& operator=(CellBuffer&& other) noexcept;
    ~CellBuffer() { release(); }

    Value* data() noexcept { return data_; }
    const Value* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    // Room for at least n cells, the constructed ones moved over.
    void reserve(std::size_t n);
    // n cells: new ones None, those past n destroyed.
    void resize(std::size_t n);
    void clear() noexcept;
    // Appends copies (or, from move iterators, the moved values) of [first, last); room reserved.
    template <class It>
    void append(It first, It last) {
      for (; first != last; ++first)
        ::new (static_cast<void*>(data_ + size_)) Value(*first), ++size_;
    }
    // For the decoder: the cells in [data() + size(), end) were constructed in place.
    void set_end(const Value* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }

   private:
    void release() noexcept;

    Value* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  std::vector<std::string> own_names_;  // the names, unless shared_names_ is set
  std::shared_ptr<const std::vector<std::string>> shared_names_;
  CellBuffer cells_;  // columns() * stride_ cells; those past rows_ in a column are None
  std::size_t stride_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace futu
