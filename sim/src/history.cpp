#include "opend_sim/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "futu/columns.hpp"
#include "futu/opend/fast_writers.hpp"

namespace opend_sim {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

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

// Text of a peer-supplied value for an error message, cut to a sane length.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  return out;
}

std::uint64_t request_fingerprint(const futu::HistoryKlineArgs& a, std::uint64_t secret) {
  std::uint64_t h = hash_text(a.code, secret);
  h = hash_text(a.start, h);
  h = hash_text(a.end, h);
  h = hash_text(futu::to_string(a.ktype), h);
  h = hash_text(futu::to_string(a.autype), h);
  return mix64(h ^ (a.extended_time ? 0x9e37u : 0x51u));
}

std::uint64_t key_mac(std::uint64_t fingerprint, std::uint64_t offset, std::uint64_t first) {
  return mix64(mix64(fingerprint ^ mix64(offset + 0x1234567u)) ^ mix64(first ^ 0xabcdefu));
}

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct PageKey {
  std::uint64_t offset;
  std::uint64_t first;
};

std::string make_key(std::uint64_t fp, PageKey k) {
  return fmt::format("{:x}.{:x}.{:016x}", k.offset, k.first, key_mac(fp, k.offset, k.first));
}

std::optional<PageKey> read_key(std::string_view key, std::uint64_t fp) {
  auto dot1 = key.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = key.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto off = parse_hex(key.substr(0, dot1));
  auto first = parse_hex(key.substr(dot1 + 1, dot2 - dot1 - 1));
  auto mac = parse_hex(key.substr(dot2 + 1));
  if (!off || !first || !mac || key.size() - dot2 - 1 != 16) return std::nullopt;
  if (*mac != key_mac(fp, *off, *first)) return std::nullopt;
  return PageKey{*off, *first};
}

}  // namespace

std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_text(std::string_view s, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return mix64(h);
}

// The whole days' bars made so far, by day number; at most kMost (then made afresh).
struct PriceModel::DayCache {
  static constexpr std::size_t kMost = 40'000;
  std::mutex mu;
  std::unordered_map<std::int64_t, DayBar> days;  // under mu
};

std::optional<PriceModel::DayBar> PriceModel::kept_day(std::int64_t day) const {
  std::lock_guard lock(days_->mu);
  auto it = days_->days.find(day);
  if (it == days_->days.end()) return std::nullopt;
  return it->second;
}

void PriceModel::keep_day(std::int64_t day, const DayBar& bar) const {
  std::lock_guard lock(days_->mu);
  if (days_->days.size() >= DayCache::kMost) days_->days.clear();
  days_->days.emplace(day, bar);
}

PriceModel::PriceModel(const SecurityConfig& sec, std::uint64_t seed)
    : sec_(sec),
      ticks_(PriceTicks::of(sec)),
      schedule_(schedule_of(sec)),
      days_(std::make_shared<DayCache>()),
      key_(mix64(seed ^ hash_text(sec.code))),
      scale_(sec.volatility / 0.0005) {
  phase_ = unit(0, 99) * 2 * std::numbers::pi;
}

double PriceModel::unit(std::int64_t minute, std::uint64_t salt) const noexcept {
  std::uint64_t x = mix64(key_ ^ mix64(static_cast<std::uint64_t>(minute) * 0x2545F4914F6CDD1DULL +
                                       salt * 0x9E3779B97F4A7C15ULL));
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

double PriceModel::blend(std::int64_t minute, std::int64_t k, std::int64_t period, double a,
                         double b) noexcept {
  double f = static_cast<double>(minute - k * period) / static_cast<double>(period);
  double s = f * f * (3 - 2 * f);
  return a + (b - a) * s;
}

double PriceModel::price_from(std::int64_t minute, double week, double day,
                              double hour) const noexcept {
  constexpr double kYear = 525'600.0;
  double lp = 0.08 * std::sin(2 * std::numbers::pi * static_cast<double>(minute) / kYear + phase_) +
              0.04 * week + 0.015 * day + 0.004 * hour + 0.0008 * (2 * unit(minute, 4) - 1);
  return round_tick(sec_.price * std::exp(scale_ * lp));
}

double PriceModel::price_at(std::int64_t minute) const noexcept {
  std::array<double, 3> noise{};
  for (std::size_t i = 0; i < kScales.size(); ++i) {
    const auto [period, salt] = kScales[i];
    const std::int64_t k = floor_div(minute, period);
    noise[i] = blend(minute, k, period, knot(k, salt), knot(k + 1, salt));
  }
  return price_from(minute, noise[0], noise[1], noise[2]);
}

double PriceModel::Walk::price_at(std::int64_t minute) noexcept {
  std::array<double, 3> noise{};
  for (std::size_t i = 0; i < kScales.size(); ++i) {
    const auto [period, salt] = kScales[i];
    Knots& kn = knots_[i];
    if (minute < kn.begin || minute >= kn.end) {
      const std::int64_t k = floor_div(minute, period);
      // The next interval shares its first knot with the end of this one.
      kn.a = k == kn.k + 1 ? kn.b : model_.knot(k, salt);
      kn.b = model_.knot(k + 1, salt);
      kn.k = k;
      kn.begin = k * period;
      kn.end = kn.begin + period;
    }
    noise[i] = blend(minute, kn.k, period, kn.a, kn.b);
  }
  return model_.price_from(minute, noise[0], noise[1], noise[2]);
}

std::optional<int> kline_minutes(futu::KLType k) noexcept {
  switch (k) {
    case futu::KLType::K_1M:
      return 1;
    case futu::KLType::K_3M:
      return 3;
    case futu::KLType::K_5M:
      return 5;
    case futu::KLType::K_15M:
      return 15;
    case futu::KLType::K_30M:
      return 30;
    case futu::KLType::K_60M:
      return 60;
    case futu::KLType::K_DAY:
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<int> kline_minutes(futu::SubType k) noexcept {
  switch (k) {
    case futu::SubType::K_1M:
      return 1;
    case futu::SubType::K_3M:
      return 3;
    case futu::SubType::K_5M:
      return 5;
    case futu::SubType::K_15M:
      return 15;
    case futu::SubType::K_30M:
      return 30;
    case futu::SubType::K_60M:
      return 60;
    case futu::SubType::K_DAY:
      return 0;
    default:
      return std::nullopt;
  }
}

namespace {

// One bar's values.
struct Bar {
  double open, close, high, low;
  std::int64_t volume;
  double turnover, turnover_rate, last_close;
  std::array<char, 32> time_key;  // "YYYY-MM-DD HH:MM:00", time_key_size characters
  std::uint8_t time_key_size;
};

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

HistoryPage plan_history_page(const futu::HistoryKlineArgs& args, DateTime clock,
                              std::uint64_t secret, const HistoryLimits& limits,
                              Schedule schedule) {
  const DateTime now = market_time(schedule, clock);
  auto fail = [](std::string msg) {
    HistoryPage r;
    r.ret = futu::RET_ERROR;
    r.msg = std::move(msg);
    return r;
  };
  if (args.max_count < 1 || args.max_count > 1000)
    return fail(fmt::format("max_count must be between 1 and 1000, got {}", args.max_count));
  auto minutes = kline_minutes(args.ktype);
  if (!minutes)
    return fail(fmt::format("unsupported ktype {} for history", futu::to_string(args.ktype)));
  auto start = parse_date(args.start);
  if (!start)
    return fail(fmt::format("invalid start date '{}' (expected YYYY-MM-DD)", shown(args.start)));
  auto end = parse_date(args.end);
  if (!end)
    return fail(fmt::format("invalid end date '{}' (expected YYYY-MM-DD)", shown(args.end)));
  if (*start > *end)
    return fail(fmt::format("start date {} is after end date {}", args.start, args.end));

  const BarCalendar cal(*minutes, schedule);
  const Days today = std::chrono::floor<std::chrono::days>(now);
  const Days reach = years_before(today, cal.is_day() ? limits.day_years : limits.minute_years);
  std::int64_t first = cal.first_index_from(std::max(*start, reach));
  const std::int64_t last = std::min(cal.last_index_until(*end), cal.last_available(now));

  const std::uint64_t fp = request_fingerprint(args, secret);
  std::int64_t offset = 0;
  if (args.page_req_key) {
    auto key = read_key(*args.page_req_key, fp);
    if (!key || key->first > static_cast<std::uint64_t>(INT64_MAX) ||
        key->offset > static_cast<std::uint64_t>(INT64_MAX / 2))
      return fail("invalid page_req_key: not a key of this request");
    first = static_cast<std::int64_t>(key->first);
    offset = static_cast<std::int64_t>(key->offset);
  }
  const std::int64_t count = last >= first ? last - first + 1 : 0;
  if (args.page_req_key && offset >= count)
    return fail("invalid page_req_key: not a key of this request");

  HistoryPage r;
  r.minutes = *minutes;
  r.schedule = schedule;
  r.first = first + offset;
  r.count = std::min<std::int64_t>(args.max_count, count - offset);
  r.planned_at = epoch_minute(now);
  r.as_of = cut_of(cal, r.first, r.count, r.planned_at);
  if (offset + r.count < count) {
    r.page_req_key = make_key(
        fp, {static_cast<std::uint64_t>(offset + r.count), static_cast<std::uint64_t>(first)});
    r.rows_after = count - offset - r.count;
    r.max_count = args.max_count;
  }
  return r;
}

futu::HistoryKlineRet history_page(const futu::HistoryKlineArgs& args, const PriceModel& model,
                                   DateTime now, std::uint64_t secret,
                                   const HistoryLimits& limits) {
  HistoryPage page = plan_history_page(args, now, secret, limits, model.schedule());
  futu::HistoryKlineRet r;
  if (!page.ok()) {
    r.ret = page.ret;
    r.msg = std::move(page.msg);
    return r;
  }
  r.data = kline_table(args.code, model, BarCalendar(page.minutes, page.schedule), page.first,
                       page.count, page.as_of);
  r.page_req_key = std::move(page.page_req_key);
  return r;
}

// ---- The answer frame of a page ----------------------------------------------------------------

namespace {

// The page's bars made from the price model, as the views the shared writer encodes.
class PageKlines {
 public:
  PageKlines(const PriceModel& model, const HistoryPage& page)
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
  std::span<const futu::opend::KLineView> views() const noexcept { return views_; }

 private:
  std::vector<Bar> bars_;  // the views point into these
  std::vector<futu::opend::KLineView> views_;
};

std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

}  // namespace

futu::opend::Status append_kline_page_frame(std::string& out, std::uint32_t serial,
                                            const std::string& code, const PriceModel& model,
                                            const HistoryPage& page) {
  const PageKlines klines(model, page);
  return futu::opend::append_history_answer_frame(out, serial, code, klines.views(),
                                                  key_view(page.page_req_key));
}

// ---- History answers, the next page made ahead -------------------------------------------------

namespace {

// A page's KLine entries made ahead; its answer wraps them in their envelope.
struct PreparedTable {
  std::string entries;  // S2C.klList entries' bytes

  // The answer frame with these entries, into `out`.
  futu::opend::Status answer(std::string& out, std::uint64_t serial, const std::string& code,
                             const std::optional<std::string>& page_req_key) const {
    return futu::opend::append_history_answer_frame(out, static_cast<std::uint32_t>(serial), code,
                                                    std::string_view(entries),
                                                    key_view(page_req_key));
  }
};

// What a page's Table message is made from: the same seven give the same bytes.
struct PageSource {
  const PriceModel* model;
  std::string code;
  int minutes;
  Schedule schedule;
  std::int64_t first;
  std::int64_t count;
  std::int64_t as_of;  // kWholeBars unless it cuts the page's last bar short

  friend bool operator==(const PageSource&, const PageSource&) = default;

  // The page's entries.
  PreparedTable make() const {
    HistoryPage p;
    p.minutes = minutes;
    p.schedule = schedule;
    p.first = first;
    p.count = count;
    p.as_of = as_of;
    const PageKlines klines(*model, p);
    PreparedTable out;
    futu::opend::append_kline_entries(out.entries, klines.views());
    return out;
  }
};

// A page a key leads to, as planned with the page that handed the key out, and what its answer is
// expected to carry: a serial one more per request, a key of the length of the last one.
struct FollowingPage {
  PageSource source;
  std::uint64_t serial;
  std::optional<std::size_t> key_size;
};

// The first `depth` pages `page`'s key leads to, the answer of `page` having serial `serial`.
std::vector<FollowingPage> following_pages(const PriceModel& model, const std::string& code,
                                           const HistoryPage& page, std::uint64_t serial,
                                           std::size_t depth) {
  std::vector<FollowingPage> out;
  if (!page.page_req_key) return out;
  const BarCalendar cal(page.minutes, page.schedule);
  std::int64_t first = page.first + page.count;
  std::int64_t left = page.rows_after;
  while (out.size() < depth && left > 0 && page.max_count > 0) {
    const std::int64_t count = std::min(left, page.max_count);
    left -= count;
    out.push_back(FollowingPage{PageSource{&model, code, page.minutes, page.schedule, first, count,
                                           cut_of(cal, first, count, page.planned_at)},
                                serial + out.size() + 1,
                                left > 0 && page.page_req_key
                                    ? std::optional<std::size_t>(page.page_req_key->size())
                                    : std::nullopt});
    first += count;
  }
  return out;
}

}  // namespace

struct HistoryAnswers::Impl {
  // A page made ahead for a connection.
  struct Ahead {
    enum class State {
      waiting,  // for the worker
      making,   // by the worker, outside the lock (it reads `page` only)
      ready,    // `table` holds its Table message
      failed,   // the worker could not make it: made at request time
      dropped,  // no longer wanted while the worker made it: the worker erases it
    };
    std::uint64_t connection;
    FollowingPage page;
    State state = State::waiting;
    PreparedTable table;
  };
  using State = Ahead::State;
  using Iter = std::list<Ahead>::iterator;

  explicit Impl(Limits l) : limits(l) {}

  // A page held for `connection` (a dropped one is no longer its own).
  bool holds(const Ahead& a, std::uint64_t connection) const noexcept {
    return a.connection == connection && a.state != State::dropped;
  }
  bool holds(std::uint64_t connection, const PageSource& source) const {
    return std::any_of(pages.begin(), pages.end(), [&](const Ahead& a) {
      return holds(a, connection) && a.page.source == source;
    });
  }
  void drop(Iter it) {
    if (it->state == State::making)
      it->state = State::dropped;
    else
      pages.erase(it);
  }
  // Queues the making of a page, making room by dropping the oldest page not being made.
  void make_ahead(std::uint64_t connection, FollowingPage page) {
    if (limits.pages == 0) return;
    if (pages.size() >= limits.pages) {
      auto old = std::find_if(pages.begin(), pages.end(), [](const Ahead& a) {
        return a.state != State::making && a.state != State::dropped;
      });
      if (old == pages.end()) return;
      pages.erase(old);
    }
    if (!worker.joinable()) {
      try {
        worker = std::thread([this] { run(); });
      } catch (const std::system_error&) {  // no thread: pages are made at request time
        return;
      }
    }
    pages.push_back(Ahead{connection, std::move(page), State::waiting, {}});
    changed.notify_all();
  }
  bool busy() const {
    return std::any_of(pages.begin(), pages.end(), [](const Ahead& a) {
      return a.state == State::waiting || a.state == State::making;
    });
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      Iter it;
      changed.wait(lock, [&] {
        it = std::find_if(pages.begin(), pages.end(),
                          [](const Ahead& a) { return a.state == State::waiting; });
        return stop || it != pages.end();
      });
      if (stop) return;
      it->state = State::making;
      lock.unlock();
      std::optional<PreparedTable> table;
      try {
        table = it->page.source.make();
      } catch (...) {  // out of memory: the page is made when it is asked for
      }
      lock.lock();
      if (it->state == State::dropped) {
        pages.erase(it);
      } else if (table) {
        it->table = std::move(*table);
        it->state = State::ready;
        ++counts.made_ahead;
      } else {
        it->state = State::failed;
      }
      changed.notify_all();
    }
  }

  const Limits limits;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a page queued, made or dropped; stop
  std::list<Ahead> pages;                   // under mu, oldest first
  Counts counts;                            // under mu
  bool stop = false;                        // under mu
  std::thread worker;                       // started with the first page made ahead
};

HistoryAnswers::HistoryAnswers() : HistoryAnswers(Limits{}) {}

HistoryAnswers::HistoryAnswers(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

HistoryAnswers::~HistoryAnswers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->changed.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

futu::opend::Status HistoryAnswers::append_page_frame(std::string& out, std::uint64_t connection,
                                                      std::uint64_t serial, const std::string& code,
                                                      const PriceModel& model,
                                                      const HistoryPage& page) {
  Impl& m = *impl_;
  const PageSource asked{&model,     code,       page.minutes, page.schedule,
                         page.first, page.count, page.as_of};
  const std::vector<FollowingPage> following =
      following_pages(model, code, page, serial, m.limits.per_connection);
  auto follows = [&](const PageSource& s) {
    return std::any_of(following.begin(), following.end(),
                       [&](const FollowingPage& f) { return f.source == s; });
  };
  std::optional<PreparedTable> made;  // this page's Table message, made ahead
  {
    std::unique_lock lock(m.mu);
    // The connection's pages: the one asked for is taken, those following it are kept (the next
    // requests of the same query), any other is dropped.
    auto taken = m.pages.end();
    for (auto it = m.pages.begin(); it != m.pages.end();) {
      const auto here = it++;
      if (!m.holds(*here, connection)) continue;
      if (here->page.source == asked)
        taken = here;
      else if (!follows(here->page.source))
        m.drop(here);
    }
    if (taken != m.pages.end()) {
      // A page the worker has begun is waited for; one it has not begun is made here.
      m.changed.wait(lock, [&] { return taken->state != Impl::State::making; });
      if (taken->state == Impl::State::ready) {
        made = std::move(taken->table);
        ++m.counts.answered_ahead;
      }
      m.pages.erase(taken);
    }
    // Made while this answer is written and read.
    for (const FollowingPage& next : following)
      if (!m.holds(connection, next.source)) m.make_ahead(connection, next);
  }
  if (!made)
    return append_kline_page_frame(out, static_cast<std::uint32_t>(serial), code, model, page);
  return made->answer(out, serial, code, page.page_req_key);
}

void HistoryAnswers::forget(std::uint64_t connection) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->pages.begin(); it != impl_->pages.end();) {
    const auto here = it++;
    if (impl_->holds(*here, connection)) impl_->drop(here);
  }
}

HistoryAnswers::Counts HistoryAnswers::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

void HistoryAnswers::wait_idle() const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return !impl_->busy(); });
}

}  // namespace opend_sim
