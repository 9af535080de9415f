// Reading the cells of pushed trade tables: each column is looked for first where the daemon puts
// it (the client's column lists, futu/columns.hpp), then by name, so a push in the daemon's
// layout costs one name comparison per cell instead of a search through the names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "futu/futu.hpp"

namespace korvel_trader::gateways::futu {

// A column of a pushed table and its position in the daemon's layout.
struct PushColumn {
  std::string_view name;
  std::size_t daemon_position;
};

// `name` in a column list, found when compiling (a name not in the list does not compile).
template <std::size_t N>
consteval PushColumn push_column(const std::array<::futu::ColumnSpec, N>& columns,
                                 std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (columns[i].name == name) return PushColumn{name, i};
  throw "not a column of this push";
}

consteval PushColumn order_column(std::string_view name) {
  return push_column(::futu::kOrderColumns, name);
}
consteval PushColumn deal_column(std::string_view name) {
  return push_column(::futu::kDealColumns, name);
}

// The first row's cell of the column; reads exactly as ResultTable::first (KeyError for a missing
// column, std::out_of_range for a table without rows).
inline const Value& first_cell(const ::futu::ResultTable& table, PushColumn column) {
  const auto& names = table.column_names();
  if (!table.empty() && column.daemon_position < names.size() &&
      names[column.daemon_position] == column.name)
    return table.at(0, column.daemon_position);
  return table.first(column.name);
}

}  // namespace korvel_trader::gateways::futu
