// Deterministic K-lines. Every bar is computed on its own from the seed, the security and the bar's
// place in the calendar (no table is precomputed), so any page of any range costs only its rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "futu/common.hpp"
#include "futu/context.hpp"
#include "futu/enums.hpp"
#include "futu/opend/result.hpp"
#include "opend_sim/calendar.hpp"
#include "opend_sim/config.hpp"
#include "opend_sim/ticks.hpp"

namespace opend_sim {

// 64-bit mixing (splitmix64 finaliser) and text hashing used for every derived seed.
std::uint64_t mix64(std::uint64_t x) noexcept;
std::uint64_t hash_text(std::string_view s, std::uint64_t seed = 0) noexcept;

// The price path of one security: a smooth, non-periodic wander around the configured price,
// a function of the minute of the local epoch.
//
// The wander is a yearly wave plus value noise at three scales (a week, a day, an hour: random
// knots at multiples of the period, blended smoothly between) plus a little noise per minute.
// Thread-safe: const after construction, its day cache under a mutex of its own; a Walk is one
// thread's.
class PriceModel {
 public:
  PriceModel(const SecurityConfig& sec, std::uint64_t seed);
  double price_at(std::int64_t minute) const noexcept;
  // The valid price of the security's tick table nearest p.
  double round_tick(double p) const noexcept { return ticks_.round(p); }
  const PriceTicks& ticks() const noexcept { return ticks_; }
  // The trading calendar of its bars (schedule_of the security).
  Schedule schedule() const noexcept { return schedule_; }
  // A value in [0, 1) drawn for (minute, salt).
  double unit(std::int64_t minute, std::uint64_t salt) const noexcept;
  const SecurityConfig& security() const noexcept { return sec_; }

  // A whole day's bar, its one-minute bars taken together (made once per day and kept: a crypto
  // day is 1,440 minute bars). Thread-safe.
  struct DayBar {
    double open, close, high, low;
    std::int64_t volume, turnover_cents;
  };
  std::optional<DayBar> kept_day(std::int64_t day) const;
  void keep_day(std::int64_t day, const DayBar& bar) const;

  // price_at for minutes visited mostly in increasing order (the bars of a page): the same
  // prices, computed the same way, but the knots of the current week, day and hour are kept
  // from one call to the next instead of being drawn again for every minute.
  class Walk {
   public:
    explicit Walk(const PriceModel& model) noexcept : model_(model) {}
    double price_at(std::int64_t minute) noexcept;

   private:
    struct Knots {
      std::int64_t k = INT64_MIN;       // the knots are those of [k * period, (k + 1) * period]
      std::int64_t begin = 0, end = 0;  // the minutes [k * period, (k + 1) * period)
      double a = 0, b = 0;
    };
    const PriceModel& model_;
    std::array<Knots, 3> knots_{};
  };

 private:
  struct Scale {
    std::int64_t period;  // minutes between knots
    std::uint64_t salt;
  };
  static constexpr std::array<Scale, 3> kScales{{{10'080, 1}, {1'440, 2}, {60, 3}}};

  double knot(std::int64_t k, std::uint64_t salt) const noexcept { return 2 * unit(k, salt) - 1; }
  // The noise at `minute` between the knots a (at k * period) and b (at the next one).
  static double blend(std::int64_t minute, std::int64_t k, std::int64_t period, double a,
                      double b) noexcept;
  // The price from the noise of the three scales at `minute`.
  double price_from(std::int64_t minute, double week, double day, double hour) const noexcept;

  struct DayCache;
  SecurityConfig sec_;
  PriceTicks ticks_;
  Schedule schedule_;
  std::shared_ptr<DayCache> days_;
  std::uint64_t key_;
  double scale_;
  double phase_;  // of the yearly wave
};

// Minutes of a K-line type (0 for day bars); absent for a type the daemon does not serve.
std::optional<int> kline_minutes(futu::KLType k) noexcept;
std::optional<int> kline_minutes(futu::SubType k) noexcept;

// No bar is cut short: every bar holds all the minutes of its interval.
inline constexpr std::int64_t kWholeBars = INT64_MAX;

// `count` consecutive bars of `cal` from index `first`, as a table of futu::kKlineColumns whose
// "code" is `code`. One-minute bars come from the price model; every longer bar (minutes or a day)
// is the one-minute bars of its interval taken together (open of the first, close of the last,
// highest high, lowest low, summed volume and turnover), those ended by minute `as_of` (of the
// market's epoch) for a bar still running then.
futu::ResultTable kline_table(const std::string& code, const PriceModel& model,
                              const BarCalendar& cal, std::int64_t first, std::int64_t count,
                              std::int64_t as_of = kWholeBars);

// The minute of the market's epoch of a market time (the `as_of` of the bars at that time).
std::int64_t epoch_minute(DateTime market_time) noexcept;
// `as_of` when it cuts the last of the bars [first, first + count) short, else kWholeBars.
std::int64_t cut_of(const BarCalendar& cal, std::int64_t first, std::int64_t count,
                    std::int64_t as_of) noexcept;

struct HistoryLimits {
  int minute_years = 2;
  int day_years = 10;
  int page_size = kDefaultHistoryPageSize;  // the largest max_count a request may ask for
};

// Which bars one page of a history request holds, decided from the request alone (arguments,
// page key, clock, limits) before any bar is made: bars [first, first + count) of the calendar of
// `minutes`, and the key of the next page when there is one. Failure pairs for bad arguments or a
// page key that was not made for this request.
struct HistoryPage {
  int ret = futu::RET_OK;
  std::string msg;
  int minutes = 0;                       // of the bars (0: day bars)
  Schedule schedule = Schedule::HK;      // of the security's calendar
  std::int64_t as_of = kWholeBars;       // today's day bar: the minute bars ended by then
  std::int64_t planned_at = kWholeBars;  // the minute of the market's epoch it was planned at
  std::int64_t first = 0;
  std::int64_t count = 0;
  std::optional<std::string> page_req_key;
  // The pages page_req_key leads to, as planned at the same clock: the rows of the query after this
  // page (0 after the last) and the rows per page.
  std::int64_t rows_after = 0;
  std::int64_t max_count = 0;
  // What the keys of the pages after it are made of (with page_req_key): the request's
  // fingerprint, the query's first bar and the offset of the next page in the query.
  std::uint64_t key_fingerprint = 0;
  std::int64_t key_first = 0;
  std::int64_t key_offset = 0;
  bool ok() const noexcept { return ret == futu::RET_OK; }
};
// The key a page's answer hands out when the page begins `rows` rows after the page page_req_key
// leads to (rows 0: page_req_key itself), as plan_history_page makes it when that page is asked
// for. Only for a page with a page_req_key.
std::string page_key_after(const HistoryPage& page, std::int64_t rows);
// `now` is the daemon's clock; the dates and bars are those of the schedule's market time.
HistoryPage plan_history_page(const futu::HistoryKlineArgs& args, DateTime now,
                              std::uint64_t secret, const HistoryLimits& limits,
                              Schedule schedule = Schedule::HK);

// The answer frame (Qot_RequestHistoryKL, serial number `serial`) of a planned page, written
// straight from the price model into `out`: the bytes protobuf gives for the Response holding the
// page's kline_table (its security `code`, and its nextReqKey) behind the 44-byte header. Fails,
// leaving `out` unchanged, when the body would be above the protocol's limit.
futu::opend::Status append_kline_page_frame(std::string& out, std::uint32_t serial,
                                            const std::string& code, const PriceModel& model,
                                            const HistoryPage& page);

// The daemon's history answers: the answer frame of each planned page for a connection, always the
// bytes of append_kline_page_frame.
//
// A connection handed a page key is very likely to ask for that page next, while its client is
// still reading the page it got. So the pages an answer's key leads to are made ahead, on a worker
// thread this object owns, as the planner would plan them now; when the request for one comes, the
// answer only wraps the prepared table in its own envelope (serial and key). A prepared page serves
// only a request planned to exactly that page (same code as written, price model, bar length,
// first bar and count: a clock that moved on, another max_count or another query get a page made
// at request time). At most `Limits::per_connection` pages per connection are held, and
// `Limits::pages` in all (the oldest make room); a connection's pages that do not follow the page
// it asks for are dropped, and forget() drops those of a closed connection.
//
// The answer frames of the last `Limits::cached_pages` pages answered are kept as well, over all
// connections, as a daemon keeps the K-lines it has served: a page asked for again (the same
// source and the same key it hands out, as above) is answered from its kept frame, its serial
// written in, and is not made again, ahead or at request time. The least recently answered make
// room.
//
// The price models must outlive this object; the destructor stops and joins the worker.
// Thread safety: append_page_frame and forget are called from one thread (the daemon's io thread),
// counts() from any.
class HistoryAnswers {
 public:
  struct Limits {
    std::size_t pages = 16;          // pages made ahead held at once, over all connections
    std::size_t per_connection = 2;  // the next pages of a connection's query; 0: none made ahead
    // Answer frames kept for pages asked again; 0: none. 512 pages of 500 one-minute bars are
    // about 28 MB, three one-minute queries of two years.
    std::size_t cached_pages = 512;
  };
  // What was made ahead and used, for tests and benchmarks.
  struct Counts {
    std::uint64_t made_ahead = 0;      // pages the worker finished
    std::uint64_t answered_ahead = 0;  // answers that used one
    std::uint64_t answered_kept = 0;   // answers from a kept frame
  };

  HistoryAnswers();
  explicit HistoryAnswers(Limits limits);
  ~HistoryAnswers();
  HistoryAnswers(const HistoryAnswers&) = delete;
  HistoryAnswers& operator=(const HistoryAnswers&) = delete;

  futu::opend::Status append_page_frame(std::string& out, std::uint64_t connection,
                                        std::uint64_t serial, const std::string& code,
                                        const PriceModel& model, const HistoryPage& page);
  void forget(std::uint64_t connection);

  Counts counts() const;

 private:
  friend struct HistoryAnswersProbe;  // tests and benchmarks wait through it for an idle worker
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace opend_sim
