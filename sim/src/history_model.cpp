// The price model of the simulated history: a security's price path as a function of the minute,
// the seeds derived for it, and the K-line types the daemon serves.
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "history_impl.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

using history_impl::floor_div;

// Computes prices on demand instead of storing a path: the key, a minute and a salt are hashed
// into a repeatable fraction, knots at interval ends are blended into three noise terms, and these
// join a yearly sine wave in an exponent. PriceModel::price_at and Walk::price_at must give the
// same price for the same minute; the walk merely keeps its knots between calls. The finished day
// bars are the only state changed here under a lock.
std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a over the bytes, with the mixed seed folded into the starting value. Reading bytes as
// unsigned keeps those above 127 from sign-extending into the hash.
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

// Returns a copy, so the bar stays valid when another call clears the map.
std::optional<PriceModel::DayBar> PriceModel::kept_day(std::int64_t day) const {
  std::lock_guard lock(days_->mu);
  auto it = days_->days.find(day);
  if (it == days_->days.end()) return std::nullopt;
  return it->second;
}

void PriceModel::keep_day(std::int64_t day, const DayBar& bar) const {
  std::lock_guard lock(days_->mu);
  // A full map is emptied as a whole, which costs only making the bars again. Below the limit,
  // emplace leaves a day already present unchanged.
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
  // unit() reads key_, so the phase can be drawn only once the key is set.
  phase_ = unit(0, 99) * 2 * std::numbers::pi;
}

double PriceModel::unit(std::int64_t minute, std::uint64_t salt) const noexcept {
  // Multiplying as unsigned makes negative minutes wrap in a defined way.
  std::uint64_t x = mix64(key_ ^ mix64(static_cast<std::uint64_t>(minute) * 0x2545F4914F6CDD1DULL +
                                       salt * 0x9E3779B97F4A7C15ULL));
  // The top 53 bits fit a double exactly, so the result is at least 0 and strictly below 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

double PriceModel::blend(std::int64_t minute, std::int64_t k, std::int64_t period, double a,
                         double b) noexcept {
  double f = static_cast<double>(minute - k * period) / static_cast<double>(period);
  // The slope is zero at both knots, so neighbouring intervals join without a kink. A quarter of
  // the way, f = 0.25 gives s = 0.0625 * 2.5 = 0.15625.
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
    // Rounding down matters before the epoch: minute -1 with period 60 gives k = -1 and a fraction
    // of 59/60, where plain division would give k = 0 and a negative fraction.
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
      // Overwritten only after kn.a may have taken the old value.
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
      // Zero marks a day bar and differs from nullopt, which means the type is not served.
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

}  // namespace opend_sim
