// The result table: rows in order (row label = position, 0 .. rows()-1) and named columns of
// typed cells (korvel_trader::Value). Stored column by column. A plain value type, not
// synchronised; safe to read from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_trader/core/value.hpp"

namespace futu {

using korvel_trader::Value;

class ResultTable {
 public:
  ResultTable() = default;
  // An empty table with these columns (names must be distinct: std::invalid_argument otherwise).
  explicit ResultTable(std::vector<std::string> column_names);

  // Appends a row; it must have one cell per column (std::invalid_argument otherwise).
  void add_row(std::vector<Value> cells);
  // Adds a column; its length must equal rows() unless the table has no column yet.
  void add_column(std::string name, std::vector<Value> cells);
  void reserve(std::size_t rows);

  std::size_t rows() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  const std::vector<std::string>& column_names() const noexcept { return names_; }
  bool has_column(std::string_view name) const noexcept;
  // Index of a column; KeyError naming the column when it is not there.
  std::size_t column_index(std::string_view name) const;
  // A whole column; KeyError naming it when it is not there.
  const std::vector<Value>& column(std::string_view name) const;
  const std::vector<Value>& column(std::size_t index) const { return cols_.at(index); }

  // The cell at a row label and column. KeyError for an unknown column; std::out_of_range naming
  // the row for a row past the end.
  const Value& at(std::size_t row, std::string_view column) const;
  const Value& at(std::size_t row, std::size_t column_index) const;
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

  friend bool operator==(const ResultTable&, const ResultTable&) = default;

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<Value>> cols_;
  std::size_t rows_ = 0;
};

}  // namespace futu
