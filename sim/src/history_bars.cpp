// The bars of the simulated history: one-minute bars from the price model, every longer bar
// (minutes or a day) the minute bars of its interval taken together, as tables and as the views a
// page's answer is written from.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "history_impl.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

namespace {

using history_impl::Bar;
using history_impl::floor_div;

// std::round (halves away from zero), exactly, without the library call: below 2^52 the
// truncation of a double through a 64-bit integer is exact, and so is the double's distance to it;
// from 2^52 on every double is whole.
double round_half_away(double x) noexcept {
  if (!(std::abs(x) < 0x1p52)) return x;
  double t = static_cast<double>(static_cast<std::int64_t>(x));
  const double rest = x - t;
  if (rest >= 0.5)
    t += 1;
  else if (rest <= -0.5)
    t -= 1;
  return std::copysign(t, x);  // -0.0 for a negative x above -0.5
}

// The bars of a calendar from index `first` on, one after the other. One-minute bars are made from
// the price model; every longer bar (minutes and days) is made of the one-minute bars it covers:
// the open of the first, the close of the last, their highest high and lowest low, the sums of
// their volumes and turnovers. So a day bar is exactly its day's minute bars taken together. A
// bar still running at minute `as_of` (of the market's epoch) holds the minute bars ended by then.
// The knots of the price walk and the date of the time keys are kept from one bar to the next.
class KlineBars {
 public:
  KlineBars(const PriceModel& model, const BarCalendar& cal, std::int64_t first,
            std::int64_t as_of = kWholeBars)
      : model_(model), cal_(cal), prices_(model), next_(first), as_of_(as_of) {
    prev_close_ = price(cal.end_minute(first - 1));
  }

  // The same for every bar of the security.
  double pe_ratio() const noexcept {
    return model_.security().kind == SecurityKind::STOCK
               ? 8.0 + std::floor(model_.unit(-7, 5) * 300) / 10
               : 0.0;
  }

  void next(Bar& b) {
    const std::int64_t j = next_++;
    if (j - day_first_ >= cal_.bars_per_day()) {  // the first bar of the next trading day
      day_ = cal_.day_of(j);
      day_first_ = cal_.first_index_from(day_);
      day_minute_ = day_.time_since_epoch().count() * 1440;
    }
    const int in_day = static_cast<int>(j - day_first_);
    const std::int64_t t0 = day_minute_ + cal_.begin_of_day_bar(in_day);
    const std::int64_t t1 = day_minute_ + cal_.end_of_day_bar(in_day);
    if (cal_.minutes() == 1) {
      Minute m = minute(t1);
      b.open = m.open;
      b.close = m.close;
      b.high = m.high;
      b.low = m.low;
      b.volume = m.volume;
      b.turnover = static_cast<double>(m.turnover_cents) / 100;
    } else if (const auto kept = whole_day(t1)) {
      b.open = kept->open;
      b.close = kept->close;
      b.high = kept->high;
      b.low = kept->low;
      b.volume = kept->volume;
      b.turnover = static_cast<double>(kept->turnover_cents) / 100;
    } else {
      b.open = price(t0);
      b.close = b.high = b.low = b.open;
      b.volume = 0;
      std::int64_t cents = 0;
      // The one-minute bars ending in (t0, t1] (by as_of), session by session: a day bar skips
      // the breaks between them.
      // A minute's high is its rounded reach above its open and close (never below them, both
      // being valid prices), and rounding keeps order: the highest high is the rounded highest
      // reach, rounded once (the same for the lows).
      double reach_up = b.open, reach_down = b.open;
      for (const auto& session : cal_.sessions()) {
        const std::int64_t from = std::max(t0, day_minute_ + session.open);
        const std::int64_t to = std::min({t1, as_of_, day_minute_ + session.close});
        for (std::int64_t end = from + 1; end <= to; ++end) {
          const Minute m = minute(end, false);
          b.close = m.close;
          reach_up = std::max(reach_up, m.high);
          reach_down = std::min(reach_down, m.low);
          b.volume += m.volume;
          cents += m.turnover_cents;
        }
      }
      b.high = std::max(model_.round_tick(reach_up), b.open);
      b.low = std::min(model_.round_tick(reach_down), b.open);
      b.turnover = static_cast<double>(cents) / 100;
      if (cal_.is_day() && as_of_ >= t1)
        model_.keep_day(day_.time_since_epoch().count(),
                        {b.open, b.close, b.high, b.low, b.volume, cents});
    }
    const double vd = static_cast<double>(b.volume);
    b.turnover_rate = round_half_away(vd / (model_.security().lot_size * 1e6) * 1e5) / 1e5;
    b.last_close = prev_close_;
    write_time_key(b, t1);
    prev_close_ = b.close;
  }

 private:
  // A one-minute bar.
  struct Minute {
    double open, close, high, low;
    std::int64_t volume;
    std::int64_t turnover_cents;
  };

  // The kept bar of the day being made, when it is a whole day's.
  std::optional<PriceModel::DayBar> whole_day(std::int64_t t1) const {
    if (!cal_.is_day() || as_of_ < t1) return std::nullopt;
    return model_.kept_day(day_.time_since_epoch().count());
  }

  // The price at a minute; the last one asked is kept (a minute bar opens where the one before
  // it closed).
  double price(std::int64_t m) {
    if (m != last_minute_) {
      last_minute_ = m;
      last_price_ = prices_.price_at(m);
    }
    return last_price_;
  }

  // The one-minute bar ending at minute `end`; unless `rounded`, its high and low are left as
  // their reach before rounding to the tick table.
  Minute minute(std::int64_t end, bool rounded = true) {
    constexpr double kSpread = 0.0008;
    const SecurityConfig& sec = model_.security();
    Minute m;
    m.open = price(end - 1);
    m.close = price(end);
    const double o = m.open, c = m.close;
    m.high = std::max(o, c) * (1 + kSpread * model_.unit(end, 11));
    m.low = std::min(o, c) * (1 - kSpread * model_.unit(end, 12));
    if (rounded) {
      m.high = std::max({model_.round_tick(m.high), o, c});
      m.low = std::min({model_.round_tick(m.low), o, c});
    }
    const double lots = 1 + std::floor(model_.unit(end, 13) * 200);
    switch (sec.kind) {
      case SecurityKind::STOCK:
        m.volume = static_cast<std::int64_t>(lots * sec.lot_size);
        break;
      case SecurityKind::FUTURE:
        m.volume = static_cast<std::int64_t>(lots);
        break;
      case SecurityKind::CRYPTO:
        m.volume = static_cast<std::int64_t>(lots / 4) + 1;
        break;
    }
    m.turnover_cents = static_cast<std::int64_t>(
        round_half_away(static_cast<double>(m.volume) * (o + c) / 2 * sec.multiplier * 100));
    return m;
  }

  // "YYYY-MM-DD HH:MM:00": the date is formatted once per day. A minute bar carries the date of
  // its end (a crypto bar ending at midnight is the next day's 00:00:00), a day bar its day's.
  void write_time_key(Bar& b, std::int64_t t1) {
    const std::int64_t day = cal_.is_day() ? day_.time_since_epoch().count() : floor_div(t1, 1440);
    if (day != key_day_) {
      key_day_ = day;
      const std::string date = format_day(Days{std::chrono::days{day}});
      date_size_ = std::min(date.size(), key_date_.size() - 9);
      std::copy_n(date.begin(), date_size_, key_date_.begin());
      key_date_[date_size_] = ' ';
    }
    const int mod = cal_.is_day() ? 0 : static_cast<int>(t1 - day * 1440);
    b.time_key = key_date_;
    char* hms = b.time_key.data() + date_size_ + 1;
    hms[0] = static_cast<char>('0' + mod / 600);
    hms[1] = static_cast<char>('0' + (mod / 60) % 10);
    hms[2] = ':';
    hms[3] = static_cast<char>('0' + (mod % 60) / 10);
    hms[4] = static_cast<char>('0' + mod % 10);
    hms[5] = ':';
    hms[6] = '0';
    hms[7] = '0';
    b.time_key_size = static_cast<std::uint8_t>(date_size_ + 9);
  }

  const PriceModel& model_;
  const BarCalendar& cal_;
  PriceModel::Walk prices_;
  std::int64_t next_;
  std::int64_t as_of_;
  // The trading day of the last bar made: its date, its first bar, its first minute.
  Days day_{};
  std::int64_t day_first_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t day_minute_ = 0;
  std::int64_t last_minute_ = std::numeric_limits<std::int64_t>::min();
  double last_price_ = 0;
  double prev_close_;
  std::int64_t key_day_ = std::numeric_limits<std::int64_t>::min();
  std::array<char, 32> key_date_{};
  std::size_t date_size_ = 0;
};

}  // namespace

std::int64_t epoch_minute(DateTime t) noexcept {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
}

std::int64_t cut_of(const BarCalendar& cal, std::int64_t first, std::int64_t count,
                    std::int64_t as_of) noexcept {
  if (count <= 0 || as_of == kWholeBars) return kWholeBars;
  return cal.end_minute(first + count - 1) > as_of ? as_of : kWholeBars;
}

futu::ResultTable kline_table(const std::string& code, const PriceModel& model,
                              const BarCalendar& cal, std::int64_t first, std::int64_t count,
                              std::int64_t as_of) {
  using futu::Value;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : futu::kKlineColumns) v.emplace_back(c.name);
    return v;
  }();
  // Row by row into a table reserved for the page: its storage is allocated once.
  futu::ResultTable t(names);
  t.reserve(n);
  KlineBars bars(model, cal, first, as_of);
  const double pe_ratio = bars.pe_ratio();
  Bar b;
  for (std::size_t i = 0; i < n; ++i) {
    bars.next(b);
    std::vector<Value> row;
    row.reserve(names.size());
    row.emplace_back(code);
    row.emplace_back(std::string(b.time_key.data(), b.time_key_size));
    row.emplace_back(b.open);
    row.emplace_back(b.close);
    row.emplace_back(b.high);
    row.emplace_back(b.low);
    row.emplace_back(b.volume);
    row.emplace_back(b.turnover);
    row.emplace_back(pe_ratio);
    row.emplace_back(b.turnover_rate);
    row.emplace_back(b.last_close);
    t.add_row(std::move(row));
  }
  return t;
}

history_impl::PageKlines::PageKlines(const PriceModel& model, const HistoryPage& page)
    : bars_(static_cast<std::size_t>(std::max<std::int64_t>(page.count, 0))) {
  const BarCalendar cal(page.minutes, page.schedule);
  KlineBars walk(model, cal, page.first, page.as_of);
  for (Bar& b : bars_) walk.next(b);
  const double pe = walk.pe_ratio();
  views_.reserve(bars_.size());
  for (const Bar& b : bars_) {
    futu::opend::KLineView v;
    v.time = std::string_view(b.time_key.data(), b.time_key_size);
    v.open = b.open;
    v.close = b.close;
    v.high = b.high;
    v.low = b.low;
    v.volume = b.volume;
    v.turnover = b.turnover;
    v.pe_ratio = pe;
    v.turnover_rate = b.turnover_rate;
    v.last_close = b.last_close;
    views_.push_back(v);
  }
}

}  // namespace opend_sim
