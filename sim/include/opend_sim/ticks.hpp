// The prices a security may trade at: its market's tick table (price bands, each with its tick),
// the lowest and highest valid price. Hong Kong stocks follow the HKEX spread table, US stocks
// step by 0.01 from 1 and by 0.0001 below; futures, crypto pairs and stocks of other markets step
// by the security's configured tick (HK index futures 1 point, crypto pairs kCryptoTick).
//
// Prices are compared in whole units of the table's smallest tick, so a decimal price such as
// 350.2, which a double holds only approximately, is read as the 350200 thousandths it stands for.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opend_sim/config.hpp"

namespace opend_sim {

// A band of a tick table: prices from the previous band's top (or the table's lowest price) up to
// and including `upto` step by `tick`.
struct TickBand {
  double upto;
  double tick;
};

// The HKEX spread table for stocks: 0.01 to 0.25 by 0.001, then up to 0.50 by 0.005, ... up to
// 9995 by 5.
inline constexpr double kHkLowestPrice = 0.01;
inline constexpr TickBand kHkSpreadTable[] = {
    {0.25, 0.001}, {0.50, 0.005}, {10, 0.01}, {20, 0.02}, {100, 0.05}, {200, 0.1},
    {500, 0.2},    {1000, 0.5},   {2000, 1},  {5000, 2},  {9995, 5},
};

// US stocks: 0.0001 below one dollar, 0.01 from one dollar.
inline constexpr double kUsLowestPrice = 0.0001;
inline constexpr double kUsHighestPrice = 1'000'000;
inline constexpr TickBand kUsTickTable[] = {{1, 0.0001}, {kUsHighestPrice, 0.01}};

// Futures (HK index contracts trade by 1 point), crypto pairs (0.01 of the quote currency, as the
// USD pairs of the large exchanges), stocks of other markets: one band of the configured tick.
inline constexpr double kIndexFutureTick = 1;
inline constexpr double kCryptoTick = 0.01;
inline constexpr double kFutureHighestPrice = 1'000'000;
inline constexpr double kCryptoHighestPrice = 10'000'000;
inline constexpr double kOtherHighestPrice = 1'000'000;

// Thread-safe: immutable after construction (the price models share it with the history worker).
class PriceTicks {
 public:
  // The table of a security (its code's market and its kind); DaemonConfigError for a configured
  // tick that cannot make a table (not above 0, too fine for its highest price).
  static PriceTicks of(const SecurityConfig& sec);
  // A table of bands from `lowest`; `name` is shown in refusals.
  PriceTicks(std::string name, double lowest, const std::vector<TickBand>& bands);

  const std::string& name() const noexcept { return name_; }
  double lowest() const noexcept { return price_of(bands_.front().lo); }
  double highest() const noexcept { return price_of(bands_.back().hi); }

  // Why `price` is not a valid price of the table (absent when it is): not finite, not above 0,
  // below the lowest or above the highest price, off its band's tick. The text names the price
  // and, off the tick, the band and its tick.
  std::optional<std::string> why_invalid(double price) const;
  // The valid price nearest `price` (inside the table's range; halves up). On the hot path of
  // the market and the bars: inline.
  double round(double price) const noexcept {
    const Band& first = bands_.front();
    const Band& last = bands_.back();
    if (!(price > 0)) return price_of(first.lo);
    double u = per_unit_ > 0 ? price * per_unit_ : price / unit_;
    u = std::clamp(u, static_cast<double>(first.lo), static_cast<double>(last.hi));
    const Band* b = &first;
    while (u > static_cast<double>(b->hi) && b != &last) ++b;
    const double steps = (u - static_cast<double>(b->lo)) * b->per_tick;
    const auto n =
        std::min(b->lo + static_cast<std::int64_t>(std::floor(steps + 0.5)) * b->tick, b->hi);
    return price_of(n);
  }
  // The tick upward from a valid price (the quote's price spread).
  double tick_at(double price) const noexcept;

  // Valid prices numbered upward from the lowest (0) to last_index(): neighbouring indexes are
  // neighbouring prices, whichever bands they are in.
  std::int64_t index_of(double price) const noexcept;  // of the valid price nearest `price`
  double price_at(std::int64_t index) const noexcept;  // clamped to 0 .. last_index()
  std::int64_t last_index() const noexcept { return last_index_; }

 private:
  struct Band {
    std::int64_t lo, hi, tick;  // in units; lo and hi are multiples of tick
    std::int64_t first;         // the index of lo
    double per_tick;            // 1 / tick
  };
  // A count of units as a price: a quotient when 1 / unit is whole, so that 3502 tenths are
  // exactly the double 350.2 reads as.
  double price_of(std::int64_t units) const noexcept {
    const double u = static_cast<double>(units);
    return per_unit_ > 0 ? u / per_unit_ : u * unit_;
  }
  const Band& band_of(std::int64_t units) const noexcept;  // the band holding units (lo < u <= hi)

  std::string name_;
  double unit_ = 1;      // the smallest tick
  double per_unit_ = 0;  // 1 / unit_ when that is whole (prices are then exact quotients)
  std::vector<Band> bands_;
  std::int64_t last_index_ = 0;
};

}  // namespace opend_sim
