#include "opend_sim/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "futu/columns.hpp"

namespace opend_sim {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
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

PriceModel::PriceModel(const SecurityConfig& sec, std::uint64_t seed)
    : sec_(sec), key_(mix64(seed ^ hash_text(sec.code))), scale_(sec.volatility / 0.0005) {
  double inv = 1.0 / sec_.tick;
  double r = std::round(inv);
  inv_tick_ = (sec_.tick < 1.0 && std::abs(inv - r) < 1e-9) ? r : 0.0;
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
    const std::int64_t k = floor_div(minute, period);
    Knots& kn = knots_[i];
    if (k != kn.k) {
      // The next interval shares its first knot with the end of this one.
      kn.a = k == kn.k + 1 ? kn.b : model_.knot(k, salt);
      kn.b = model_.knot(k + 1, salt);
      kn.k = k;
    }
    noise[i] = blend(minute, k, period, kn.a, kn.b);
  }
  return model_.price_from(minute, noise[0], noise[1], noise[2]);
}

double PriceModel::round_tick(double p) const noexcept {
  if (!(p > 0)) return sec_.tick;
  double v;
  if (inv_tick_ > 0) {
    v = std::round(p * inv_tick_) / inv_tick_;
  } else {
    v = std::round(p / sec_.tick) * sec_.tick;
  }
  return std::max(v, sec_.tick);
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

futu::ResultTable kline_table(const std::string& code, const PriceModel& model,
                              const BarCalendar& cal, std::int64_t first, std::int64_t count) {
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

  const SecurityConfig& sec = model.security();
  const double spread = cal.is_day() ? 0.012 : 0.0008;
  const double bars_in_day = cal.is_day() ? 330.0 : static_cast<double>(cal.minutes());
  const double pe_ratio =
      sec.kind == SecurityKind::STOCK ? 8.0 + std::floor(model.unit(-7, 5) * 300) / 10 : 0.0;
  PriceModel::Walk prices(model);
  std::int64_t prev_end = cal.end_minute(first - 1);
  double prev_close = prices.price_at(prev_end);
  // The time keys of one day share their date: it is formatted once per day, and each key is
  // made at its full length at once ("YYYY-MM-DD HH:MM:00").
  std::int64_t key_day = std::numeric_limits<std::int64_t>::min();
  std::string key_date;
  for (std::int64_t j = first; j < first + static_cast<std::int64_t>(n); ++j) {
    std::int64_t t0 = cal.begin_minute(j), t1 = cal.end_minute(j);
    // Within a session a bar opens where the previous one closed.
    double o = t0 == prev_end ? prev_close : prices.price_at(t0);
    double c = prices.price_at(t1);
    double h = model.round_tick(std::max(o, c) * (1 + spread * model.unit(t1, 11)));
    double l = model.round_tick(std::min(o, c) * (1 - spread * model.unit(t1, 12)));
    h = std::max({h, o, c});
    l = std::min({l, o, c});
    double lots = 1 + std::floor(model.unit(t1, 13) * 200 * bars_in_day);
    std::int64_t vol = 0;
    switch (sec.kind) {
      case SecurityKind::STOCK:
        vol = static_cast<std::int64_t>(lots * sec.lot_size);
        break;
      case SecurityKind::FUTURE:
        vol = static_cast<std::int64_t>(lots);
        break;
      case SecurityKind::CRYPTO:
        vol = static_cast<std::int64_t>(lots / 4) + 1;
        break;
    }
    double vd = static_cast<double>(vol);
    const std::int64_t day = t1 / 1440;
    if (day != key_day) {
      key_day = day;
      key_date = format_day(cal.day_of(j)) + ' ';
    }
    const int mod = cal.is_day() ? 0 : static_cast<int>(t1 - day * 1440);
    std::string key(key_date.size() + 8, ':');
    std::copy(key_date.begin(), key_date.end(), key.begin());
    char* hms = key.data() + key_date.size();
    hms[0] = static_cast<char>('0' + mod / 600);
    hms[1] = static_cast<char>('0' + (mod / 60) % 10);
    hms[3] = static_cast<char>('0' + (mod % 60) / 10);
    hms[4] = static_cast<char>('0' + mod % 10);
    hms[6] = '0';
    hms[7] = '0';
    std::vector<Value> row;
    row.reserve(names.size());
    row.emplace_back(code);
    row.emplace_back(std::move(key));
    row.emplace_back(o);
    row.emplace_back(c);
    row.emplace_back(h);
    row.emplace_back(l);
    row.emplace_back(vol);
    row.emplace_back(std::round(vd * (o + c) / 2 * sec.multiplier * 100) / 100);  // turnover
    row.emplace_back(pe_ratio);
    row.emplace_back(std::round(vd / (sec.lot_size * 1e6) * 1e5) / 1e5);  // turnover_rate
    row.emplace_back(prev_close);                                         // last_close
    t.add_row(std::move(row));
    prev_end = t1;
    prev_close = c;
  }
  return t;
}

futu::HistoryKlineRet history_page(const futu::HistoryKlineArgs& args, const PriceModel& model,
                                   DateTime now, std::uint64_t secret,
                                   const HistoryLimits& limits) {
  auto fail = [](std::string msg) {
    futu::HistoryKlineRet r;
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

  const BarCalendar cal(*minutes);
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

  const std::int64_t n = std::min<std::int64_t>(args.max_count, count - offset);
  futu::HistoryKlineRet r;
  r.data = kline_table(args.code, model, cal, first + offset, n);
  if (offset + n < count)
    r.page_req_key =
        make_key(fp, {static_cast<std::uint64_t>(offset + n), static_cast<std::uint64_t>(first)});
  return r;
}

}  // namespace opend_sim
