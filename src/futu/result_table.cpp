#include "futu/result_table.hpp"

#include <algorithm>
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

ResultTable::ResultTable(std::vector<std::string> column_names) : names_(std::move(column_names)) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (names_[i] == names_[j]) {
        throw std::invalid_argument("duplicate column " + korvel_trader::text_repr(names_[i]));
      }
    }
  }
  cols_.resize(names_.size());
}

void ResultTable::add_row(std::vector<Value> cells) {
  if (cells.size() != cols_.size()) {
    throw std::invalid_argument("a row of " + std::to_string(cells.size()) +
                                " cells for a table of " + std::to_string(cols_.size()) +
                                " columns");
  }
  for (std::size_t i = 0; i < cells.size(); ++i) cols_[i].push_back(std::move(cells[i]));
  ++rows_;
}

void ResultTable::add_column(std::string name, std::vector<Value> cells) {
  if (has_column(name)) {
    throw std::invalid_argument("duplicate column " + korvel_trader::text_repr(name));
  }
  if (!cols_.empty() && cells.size() != rows_) {
    throw std::invalid_argument("column " + korvel_trader::text_repr(name) + " has " +
                                std::to_string(cells.size()) + " cells, the table has " +
                                std::to_string(rows_) + " rows");
  }
  if (cols_.empty()) rows_ = cells.size();
  names_.push_back(std::move(name));
  cols_.push_back(std::move(cells));
}

void ResultTable::reserve(std::size_t rows) {
  for (auto& c : cols_) c.reserve(rows);
}

bool ResultTable::has_column(std::string_view name) const noexcept {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::size_t ResultTable::column_index(std::string_view name) const {
  const auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) throw korvel_trader::KeyError(std::string(name));
  return static_cast<std::size_t>(it - names_.begin());
}

const std::vector<Value>& ResultTable::column(std::string_view name) const {
  return cols_[column_index(name)];
}

const Value& ResultTable::at(std::size_t row, std::string_view column_name) const {
  const std::size_t c = column_index(column_name);
  if (row >= rows_) row_out_of_range(row, rows_);
  return cols_[c][row];
}

const Value& ResultTable::at(std::size_t row, std::size_t index) const {
  if (index >= cols_.size()) {
    throw std::out_of_range("column " + std::to_string(index) + " is out of range: the table has " +
                            std::to_string(cols_.size()) + " columns");
  }
  if (row >= rows_) row_out_of_range(row, rows_);
  return cols_[index][row];
}

const Value& ResultTable::first(std::string_view column_name) const {
  const std::size_t c = column_index(column_name);
  if (rows_ == 0) {
    throw std::out_of_range("no first value of column " + korvel_trader::text_repr(column_name) +
                            ": the table has no rows");
  }
  return cols_[c][0];
}

ResultTable ResultTable::select(const std::vector<std::string>& columns) const& {
  std::vector<std::size_t> idx;
  idx.reserve(columns.size());
  for (const auto& name : columns) idx.push_back(column_index(name));
  ResultTable out(columns);
  out.rows_ = rows_;
  for (std::size_t i = 0; i < idx.size(); ++i) out.cols_[i] = cols_[idx[i]];
  return out;
}

ResultTable ResultTable::select(const std::vector<std::string>& columns) && {
  std::vector<std::size_t> idx;
  idx.reserve(columns.size());
  for (const auto& name : columns) idx.push_back(column_index(name));
  ResultTable out(columns);
  out.rows_ = rows_;
  // A column picked twice is rejected by the constructor above, so each source moves once.
  for (std::size_t i = 0; i < idx.size(); ++i) out.cols_[i] = std::move(cols_[idx[i]]);
  names_.clear();
  cols_.clear();
  rows_ = 0;
  return out;
}

ResultTable ResultTable::tail(std::size_t n) const& {
  if (n >= rows_) return *this;
  ResultTable out;
  out.names_ = names_;
  out.rows_ = n;
  out.cols_.reserve(cols_.size());
  const auto skip = static_cast<std::ptrdiff_t>(rows_ - n);
  for (const auto& c : cols_) out.cols_.emplace_back(c.begin() + skip, c.end());
  return out;
}

ResultTable ResultTable::tail(std::size_t n) && {
  if (n < rows_) {
    const auto skip = static_cast<std::ptrdiff_t>(rows_ - n);
    for (auto& c : cols_) c.erase(c.begin(), c.begin() + skip);
    rows_ = n;
  }
  ResultTable out = std::move(*this);
  names_.clear();
  cols_.clear();
  rows_ = 0;
  return out;
}

ResultTable ResultTable::concat(std::vector<ResultTable> tables) {
  if (tables.empty()) return {};
  for (std::size_t t = 1; t < tables.size(); ++t) {
    if (tables[t].names_ != tables[0].names_) {
      throw std::invalid_argument(
          "cannot concatenate tables with different columns: " + names_text(tables[0].names_) +
          " and " + names_text(tables[t].names_) + " (table " + std::to_string(t) + ")");
    }
  }
  ResultTable out = std::move(tables[0]);
  std::size_t total = out.rows_;
  for (std::size_t t = 1; t < tables.size(); ++t) total += tables[t].rows_;
  for (auto& c : out.cols_) c.reserve(total);
  for (std::size_t t = 1; t < tables.size(); ++t) {
    auto& src = tables[t];
    for (std::size_t c = 0; c < out.cols_.size(); ++c) {
      auto& dst = out.cols_[c];
      dst.insert(dst.end(), std::make_move_iterator(src.cols_[c].begin()),
                 std::make_move_iterator(src.cols_[c].end()));
    }
    out.rows_ += src.rows_;
  }
  return out;
}

}  // namespace futu
