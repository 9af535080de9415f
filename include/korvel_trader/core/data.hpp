// Market-data records. Plain values: build them whole, then share (the stores hold
// std::shared_ptr<const T>). Not synchronised; never mutated after being put into a store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_trader/core/constants.hpp"
#include "korvel_trader/core/security.hpp"
#include "korvel_trader/core/value.hpp"

namespace korvel_trader {

struct Quote {
  SecurityPtr security;
  Exchange exchange = Exchange::UNKNOWN;
  DateTime datetime{};
  double last_price = 0.0;
  double open_price = 0.0;
  double high_price = 0.0;
  double low_price = 0.0;
  double prev_close_price = 0.0;
  double volume = 0.0;
  double turnover = 0.0;
  double turnover_rate = 0.0;
  double amplitude = 0.0;
  bool suspension = false;
  double price_spread = 0.0;
  std::string sec_status;

  std::string repr() const;
};

// One price level of a book side.
struct BookLevel {
  double price = 0.0;
  double volume = 0.0;
  double num = 0.0;
  friend bool operator==(const BookLevel&, const BookLevel&) = default;
};

// An order-book snapshot with any number of levels per side. Levels are numbered from 1 (best).
// A level never set keeps its constructed value (all zero).
class OrderBook {
 public:
  OrderBook() = default;
  OrderBook(SecurityPtr security, Exchange exchange, DateTime datetime);
  // With both sides' levels, best first (level 1 is bids.front()). A push makes its whole book at
  // once this way: each side is one allocation, instead of a side grown level by level.
  OrderBook(SecurityPtr security, Exchange exchange, DateTime datetime, std::vector<BookLevel> bids,
            std::vector<BookLevel> asks);

  SecurityPtr security;
  Exchange exchange = Exchange::UNKNOWN;
  DateTime datetime{};

  // Sets a level field by its name: "bid_price_N", "bid_volume_N", "bid_num_N", "ask_price_N",
  // "ask_volume_N", "ask_num_N" with N >= 1 written in decimal without leading zeros.
  // std::invalid_argument naming the field for any other name; TypeError for a non-number value.
  void set_field(std::string_view name, const Value& value);
  void set_field(std::string_view name, double value);
  // Reads a level field by name; a level never set reads its constructed value (0).
  double get_field(std::string_view name) const;

  // Direct level access (1-based); a level past the set ones reads as a constructed level.
  BookLevel bid(std::size_t level) const noexcept;
  BookLevel ask(std::size_t level) const noexcept;
  void set_bid(std::size_t level, BookLevel l);
  void set_ask(std::size_t level, BookLevel l);
  // Number of levels set on each side (the highest level number set).
  std::size_t bid_depth() const noexcept { return bids_.size(); }
  std::size_t ask_depth() const noexcept { return asks_.size(); }
  const std::vector<BookLevel>& bids() const noexcept { return bids_; }
  const std::vector<BookLevel>& asks() const noexcept { return asks_; }
  // Both sides' levels moved out, bids first (the book is left with none): for a book being
  // destroyed whose level memory its maker uses again.
  std::pair<std::vector<BookLevel>, std::vector<BookLevel>> take_levels() noexcept {
    return {std::move(bids_), std::move(asks_)};
  }

  std::string repr() const;

 private:
  std::vector<BookLevel> bids_;
  std::vector<BookLevel> asks_;
};

struct Bar {
  DateTime datetime{};
  SecurityPtr security;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  std::string repr() const;
};

struct CapitalDistribution {
  DateTime datetime{};
  SecurityPtr security;
  double capital_in_big = 0.0;
  double capital_in_mid = 0.0;
  double capital_in_small = 0.0;
  double capital_out_big = 0.0;
  double capital_out_mid = 0.0;
  double capital_out_small = 0.0;

  std::string repr() const;
};

}  // namespace korvel_trader
