// History: the page-by-page pager, the date-range fetch and the engine's bar request. Everything
// here runs on the caller's thread and blocks on the client; no lock is held while the client is
// called, so history requests never hold up the push thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel_trader/core/errors.hpp"
#include "korvel_trader/core/utility.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "request_support.hpp"

namespace korvel_trader::gateways::futu {

using namespace request_support;  // the checks and formats both request files share

namespace {

// The gateway's line writer for code that is not a gateway member (the pager).
struct Lines : FutuGateway {
  using FutuGateway::write_failure;
};

// Calendar days back from today covering `periods` bars of `ktype` (truncated, then the margin).
std::int64_t days_back(::futu::KLType ktype, std::int64_t periods) {
  const double p = static_cast<double>(periods);
  const double days = ktype == ::futu::KLType::K_1M ? (p / 5.0) / 60.0 : p * 7.0 / 5.0;
  const double whole = std::trunc(days);
  // Far beyond any calendar the clock can represent: refuse rather than overflow.
  constexpr double kMaxDays = 3.0e6;
  if (!(std::fabs(whole) <= kMaxDays))
    throw std::invalid_argument("periods=" + std::to_string(periods) +
                                " reaches outside the calendar");
  return static_cast<std::int64_t>(whole) + (ktype == ::futu::KLType::K_1M ? 5 : 60);
}

std::string render_allowed(const std::array<std::string_view, 2>& allowed) {
  std::string out = "(";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i != 0) out += ", ";
    out += '\'';
    out += allowed[i];
    out += '\'';
  }
  out += ')';
  return out;
}

// A numeric cell as a double, read in place for the usual kinds (floating prices, integer
// volumes); any other kind goes through Value::as_double, which names the column.
inline double number(const Value& v, std::string_view column) {
  if (const auto* d = std::get_if<double>(&v.storage())) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return static_cast<double>(*i);
  return v.as_double(column);
}

const std::vector<std::string>& bar_columns() {
  static const std::vector<std::string> cols{"time_key", "open", "high", "low", "close", "volume"};
  return cols;
}

}  // namespace

// ---- History pager -------------------------------------------------------------------------

HistoryPager::HistoryPager(std::shared_ptr<::futu::QuoteContext> ctx, ::futu::HistoryKlineArgs args)
    : ctx_(std::move(ctx)), args_(std::move(args)) {}

std::optional<::futu::ResultTable> HistoryPager::next() {
  // A page asked ahead comes as typed rows: a table is asked for afresh.
  ahead_.reset();
  auto answer = step(false);
  if (!answer) return std::nullopt;
  return std::move(answer->data);
}

std::optional<::futu::HistoryKlineRet> HistoryPager::next_answer() {
  return step(true);
}

std::optional<::futu::HistoryKlineRet> HistoryPager::step(bool typed) {
  switch (state_) {
    case State::finished:
      return std::nullopt;
    case State::created:
      args_.page_req_key.reset();
      break;
    case State::yielded:
      if (!page_req_key_) {
        state_ = State::finished;
        return std::nullopt;
      }
      args_.page_req_key = page_req_key_;
      break;
  }
  if (!ctx_) {
    state_ = State::finished;
    throw TypeError("quote_ctx is None: the quote connection is not open");
  }
  ::futu::HistoryKlineRet answer;
  if (ahead_) {
    const auto call = std::move(ahead_);
    answer = call->wait();
  } else {
    answer = typed ? ctx_->request_history_kline_page(args_) : ctx_->request_history_kline(args_);
  }
  page_req_key_ = std::move(answer.page_req_key);
  if (answer.ret != ::futu::RET_OK) {
    state_ = State::finished;
    Lines::write_failure("error: " + answer.msg);
    return std::nullopt;
  }
  state_ = State::yielded;
  // The next page is asked for now, from this page's key, so that its answer comes while this
  // page is read; a page without a key is the last one.
  if (typed && page_req_key_) {
    args_.page_req_key = page_req_key_;
    ahead_ = ctx_->begin_history_kline_page(args_);
  }
  return answer;
}

// ---- History -------------------------------------------------------------------------------

HistoryPager FutuGateway::_api_req_historical_bar(std::optional<std::string> code,
                                                  std::optional<std::string> start_arg,
                                                  std::optional<std::string> end_arg,
                                                  ::futu::KLType ktype, ::futu::AuType autype,
                                                  std::vector<::futu::KL_FIELD> fields,
                                                  int max_count, bool extended_time) {
  auto required = [](std::optional<std::string>& v, std::string_view name) {
    if (!v)
      throw TypeError("_api_req_historical_bar: argument '" + std::string(name) +
                      "' must be a text, not None");
    return std::move(*v);
  };
  ::futu::HistoryKlineArgs args;
  args.code = required(code, "code");
  args.start = required(start_arg, "start");
  args.end = required(end_arg, "end");
  args.ktype = ktype;
  args.autype = autype;
  args.fields = std::move(fields);
  args.max_count = max_count;
  args.extended_time = extended_time;
  return HistoryPager(quote_ctx, std::move(args));
}

namespace {

// A history request with its range settled: the pager over that range and the rows wanted.
struct HistoryFetch {
  HistoryPager pager;
  std::size_t wanted;
};

// The checks and the date range shared by the table and the bar paths: the asset type, the bar
// length (freq, "1Min" by default), a non-negative periods, then either the "today" window from
// the day count of the bar length or the caller's two dates unchanged.
HistoryFetch settle_history(FutuGateway& gw, const std::string& instrument,
                            const std::string& asset_type, const std::string& end_date,
                            std::optional<std::string> start_date, std::int64_t periods,
                            const Options& opts) {
  if (asset_type != "Equity_SEHK" && asset_type != "Futures_HKFE")
    throw AssertionError("Asset type " + asset_type + " is not supported.");

  ::futu::KLType ktype = ::futu::KLType::K_1M;
  if (const Value* freq = opts.find("freq"); freq != nullptr) {
    if (freq->is_text() && freq->as_text("freq") == "1Min") {
      ktype = ::futu::KLType::K_1M;
    } else if (freq->is_text() && freq->as_text("freq") == "1Day") {
      ktype = ::futu::KLType::K_DAY;
    } else {
      throw std::invalid_argument("Freq " + freq->str() + " is not supported.");
    }
  }
  if (periods < 0)
    throw std::invalid_argument("periods must not be negative, got " + std::to_string(periods));

  std::string end_text = end_date;
  std::optional<std::string> start_text = std::move(start_date);
  if (end_date == "today") {
    const DateTime now = gw.market_datetime();
    end_text = format_datetime(now, kDateFormat);
    start_text = format_datetime(now - std::chrono::days(days_back(ktype, periods)), kDateFormat);
  }
  return HistoryFetch{
      gw._api_req_historical_bar(instrument, std::move(start_text), std::move(end_text), ktype),
      static_cast<std::size_t>(periods)};
}

void require_rows(std::size_t received, std::size_t wanted) {
  if (received < wanted)
    throw AssertionError("Data received is not sufficient to requested (" +
                         std::to_string(received) + " < " + std::to_string(wanted) + ").");
}

// The last `wanted` rows of a run of pages, each page cut to the six bar columns as it arrives
// (moving the cells). A page all of whose rows are older than the last `wanted` rows is released
// as soon as the pages after it hold that many, so at most `wanted` rows plus one page are held.
class LastRows {
 public:
  explicit LastRows(std::size_t wanted) : wanted_(wanted) {}

  void add(::futu::ResultTable page) {
    pages_.push_back(std::move(page).select(bar_columns()));
    received_ += pages_.back().rows();
    held_ += pages_.back().rows();
    // The last page stays even when nothing is wanted: it keeps the columns of the result.
    while (pages_.size() > 1 && held_ - pages_.front().rows() >= wanted_) {
      held_ -= pages_.front().rows();
      pages_.pop_front();
    }
  }
  bool any_page() const noexcept { return !pages_.empty(); }
  std::size_t received() const noexcept { return received_; }

  // The rows in page order; needs a page and at least `wanted` rows received.
  ::futu::ResultTable take() && {
    if (held_ > wanted_) {
      ::futu::ResultTable& oldest = pages_.front();
      const std::size_t keep = oldest.rows() - (held_ - wanted_);
      oldest = std::move(oldest).tail(keep);
    }
    return ::futu::ResultTable::concat(std::vector<::futu::ResultTable>(
        std::make_move_iterator(pages_.begin()), std::make_move_iterator(pages_.end())));
  }

 private:
  std::size_t wanted_;
  std::deque<::futu::ResultTable> pages_;
  std::size_t received_ = 0;  // rows of every page so far
  std::size_t held_ = 0;      // rows of the pages kept
};

// The six bar columns of one page, found by name (a KeyError names the first one missing, in
// the order of bar_columns(), as select() reports it). Each points into the page's own cells.
struct BarCells {
  explicit BarCells(const ::futu::ResultTable& page)
      : time_key(cells(page, "time_key")),
        open(cells(page, "open")),
        high(cells(page, "high")),
        low(cells(page, "low")),
        close(cells(page, "close")),
        volume(cells(page, "volume")) {}

  static const Value* cells(const ::futu::ResultTable& page, std::string_view name) {
    return page.column(page.column_index(name)).data();
  }

  // Row i as a bar: the time read with try_parsing_datetime, the five numbers as doubles; the
  // fields are read in this order, so a row with several bad cells fails on the first.
  Bar bar(std::size_t i, const SecurityPtr& security) const {
    return Bar{.datetime = try_parsing_datetime(time_key[i].as_text("time_key")),
               .security = security,
               .open = number(open[i], "open"),
               .high = number(high[i], "high"),
               .low = number(low[i], "low"),
               .close = number(close[i], "close"),
               .volume = number(volume[i], "volume")};
  }

  const Value *time_key, *open, *high, *low, *close, *volume;
};

// The last `wanted` rows of a run of pages as bars, each page converted as it arrives, so no
// joined table is ever built: the bars are a ring over one vector of at most `wanted` bars
// (reserved once, up to a bound), put back in row order at the end.
//
// A row that cannot be converted fails the request only when it is among the last `wanted`
// rows, as it would after a join and cut; so its error is kept with its row number until later
// rows push it out of the window, and the first error still inside is raised by take().
class LastBars {
 public:
  LastBars(std::size_t wanted, SecurityPtr security)
      : wanted_(wanted), security_(std::move(security)) {}

  void add(const ::futu::ResultTable& page) {
    const BarCells cells(page);
    const std::size_t rows = page.rows();
    // Within a page only its last `wanted` rows can still end up in the result.
    const std::size_t skip = rows > wanted_ ? rows - wanted_ : 0;
    received_ += skip;
    if (bars_.capacity() == 0 && wanted_ != 0) bars_.reserve(std::min(wanted_, kReserveBound));
    for (std::size_t i = skip; i < rows; ++i, ++received_) {
      try {
        put(cells.bar(i, security_));
      } catch (...) {
        put(Bar{});
        failures_.emplace_back(received_, std::current_exception());
      }
    }
    while (!failures_.empty() && received_ - failures_.front().first > wanted_)
      failures_.pop_front();
  }
  // The same for a page of typed rows: the time key read where it lies in the page's text, the
  // numbers as they are.
  void add(const ::futu::HistoryKlinePage& page) {
    const std::size_t rows = page.size();
    const std::size_t skip = rows > wanted_ ? rows - wanted_ : 0;
    received_ += skip;
    if (bars_.capacity() == 0 && wanted_ != 0) bars_.reserve(std::min(wanted_, kReserveBound));
    for (std::size_t i = skip; i < rows; ++i, ++received_) {
      const ::futu::HistoryKline& k = page.rows[i];
      Bar* slot = next_slot();
      try {
        slot->datetime = time_of(page.time_key(k));
      } catch (...) {
        *slot = Bar{.security = security_};
        failures_.emplace_back(received_, std::current_exception());
        continue;
      }
      slot->open = k.open;
      slot->high = k.high;
      slot->low = k.low;
      slot->close = k.close;
      slot->volume = static_cast<double>(k.volume);
    }
    while (!failures_.empty() && received_ - failures_.front().first > wanted_)
      failures_.pop_front();
  }

  std::size_t received() const noexcept { return received_; }

  // The bars in row order; needs at least `wanted` rows received.
  std::vector<Bar> take() && {
    if (!failures_.empty()) std::rethrow_exception(failures_.front().second);
    std::rotate(bars_.begin(), bars_.begin() + static_cast<std::ptrdiff_t>(oldest_), bars_.end());
    return std::move(bars_);
  }

 private:
  // Two years of one-minute bars of a market open around the clock are about 1.05 million bars,
  // the most the broker serves; a larger `periods` cannot be met, so reserving for it would only
  // hold memory until the shortfall error.
  static constexpr std::size_t kReserveBound = std::size_t{1} << 21;

  void put(Bar bar) {
    if (bars_.size() < wanted_) {
      bars_.push_back(std::move(bar));
      return;
    }
    bars_[oldest_] = std::move(bar);
    if (++oldest_ == wanted_) oldest_ = 0;
  }

  // The slot of the next bar, its security set: a new one while the ring fills, then the oldest
  // (whose security is already this one). Every field but the security is the caller's to write.
  Bar* next_slot() {
    if (bars_.size() < wanted_) return &bars_.emplace_back(Bar{.security = security_});
    Bar* slot = &bars_[oldest_];
    if (++oldest_ == wanted_) oldest_ = 0;
    return slot;
  }

  // A time key as try_parsing_datetime reads it: the usual "date time" read in place.
  static DateTime time_of(std::string_view key) {
    if (key.size() > 11 && key[10] == ' ')
      return try_parsing_date_and_time(key.substr(0, 10), key.substr(11));
    return try_parsing_datetime(key);
  }

  std::size_t wanted_;
  SecurityPtr security_;
  std::vector<Bar> bars_;
  std::size_t oldest_ = 0;    // once the ring is full: the slot of the oldest bar
  std::size_t received_ = 0;  // rows of every page so far
  std::deque<std::pair<std::size_t, std::exception_ptr>> failures_;  // row number, its error
};

}  // namespace

std::optional<::futu::ResultTable> FutuGateway::_api_get_historical_bar(
    const std::string& instrument, const std::string& asset_type, const std::string& end_date,
    std::optional<std::string> start_date, std::int64_t periods, const Options& opts) {
  HistoryFetch fetch =
      settle_history(*this, instrument, asset_type, end_date, std::move(start_date), periods, opts);
  LastRows rows(fetch.wanted);
  while (auto page = fetch.pager.next()) rows.add(std::move(*page));
  if (!rows.any_page()) return std::nullopt;
  require_rows(rows.received(), fetch.wanted);
  return std::move(rows).take();
}

// The rows of _api_get_historical_bar, "today" window and all, but each page is turned into
// bars as it arrives instead of being joined first: the same bars, errors and requests, while
// only the bars and one page are held.
std::vector<Bar> FutuGateway::req_historical_bars(const SecurityPtr& security, std::int64_t periods,
                                                  const std::string& freq,
                                                  DateTime /*cur_datetime*/,
                                                  std::optional<Sessions> sessions,
                                                  const std::string& /*mode*/) {
  const auto& allowed = kl_allowed();
  bool known = false;
  for (std::string_view a : allowed) known = known || a == freq;
  if (!known)
    throw AssertionError("Parameter freq=" + freq + " is Not supported. Only " +
                         render_allowed(allowed) + " are allowed.");
  if (freq == "1Day" && !sessions)
    throw std::invalid_argument("Parameters trading_sessions is mandatory if freq=" + freq + ".");

  const Security& sec = require_security(security, "req_historical_bars");
  const std::string asset_type =
      std::string(sec.asset_class()) + "_" + std::string(exchange_value(sec.exchange));
  HistoryFetch fetch = settle_history(*this, sec.code, asset_type, "today", std::nullopt, periods,
                                      Options{{"freq", freq}});
  LastBars bars(fetch.wanted, security);
  bool any_page = false;
  while (auto answer = fetch.pager.next_answer()) {
    any_page = true;
    if (answer->page)
      bars.add(*answer->page);
    else
      bars.add(answer->data);
  }
  if (!any_page) throw std::runtime_error("no history received for " + sec.code + " at " + freq);
  require_rows(bars.received(), fetch.wanted);
  return std::move(bars).take();
}

}  // namespace korvel_trader::gateways::futu
