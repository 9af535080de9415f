// Market data on request: the recent bar, the recent-data dispatch, the capital distribution and
// history (the page-by-page pager, the date-range fetch and the engine's bar request).
//
// Everything here runs on the caller's thread and blocks on the client; no lock is held while the
// client is called, so history requests never hold up the push thread.
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

namespace korvel_trader::gateways::futu {

namespace {

constexpr std::string_view kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view kDateFormat = "%Y-%m-%d";

// The gateway's line writer for code that is not a gateway member (the pager).
struct Lines : FutuGateway {
  using FutuGateway::write_line;
};

const Security& require_security(const SecurityPtr& security, std::string_view operation) {
  if (!security)
    throw TypeError(std::string(operation) + ": security must be a security, not None");
  return *security;
}

::futu::QuoteContext& require_quote_ctx(const std::shared_ptr<::futu::QuoteContext>& ctx) {
  if (!ctx) throw TypeError("quote_ctx is None: the quote connection is not open");
  return *ctx;
}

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

// Inserts or replaces an entry, keeping the first position of its name.
void set_entry(RecentMap& map, const std::string& name, RecentValue value) {
  for (auto& [key, v] : map) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(name, std::move(value));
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

// ---- Recent bar and recent data ------------------------------------------------------------

// The request and reply handling is shared with the crypto gateway, which asks for unadjusted
// prices (recent_bar_with).
std::optional<Bar> FutuGateway::get_recent_bar(const SecurityPtr& security) {
  return recent_bar_with(security, ::futu::AuType::QFQ);
}

RecentData FutuGateway::get_recent_data(const SecurityPtr& security, const Options& opts) {
  std::vector<std::string> fields;
  if (!opts.empty()) {
    const Value* dfield = opts.find("dfield");
    if (dfield == nullptr)
      throw AssertionError("`dfield` should be passed in as kwargs, but kwargs=" + opts.repr());
    fields.push_back(dfield->is_text() ? dfield->as_text("dfield") : dfield->str());
  } else {
    for (auto& [name, path] : korvel_trader_config::DATA_PATH()) fields.push_back(std::move(name));
  }

  RecentMap result;
  for (const std::string& name : fields) {
    if (name == "kline") {
      auto bar = get_recent_bar(security);
      set_entry(result, name, bar ? RecentValue(std::move(*bar)) : RecentValue());
    } else if (name == "capdist") {
      auto cd = get_recent_capital_distribution(security);
      set_entry(result, name, cd ? RecentValue(std::move(*cd)) : RecentValue());
    }
  }

  if (fields.size() == 1) {
    for (auto& [key, value] : result)
      if (key == fields.front()) return std::move(value);
    throw KeyError(fields.front());
  }
  return result;
}

std::optional<CapitalDistribution> FutuGateway::get_recent_capital_distribution(
    const SecurityPtr& security) {
  const Security& sec = require_security(security, "get_recent_capital_distribution");
  ::futu::RetTable answer = require_quote_ctx(quote_ctx).get_capital_distribution(sec.code);
  if (answer.ret != ::futu::RET_OK) {
    write_line("[get_recent_capital_distribution](" + sec.code + ") failed: " + answer.msg);
    return std::nullopt;
  }
  const ::futu::ResultTable& t = answer.data;
  const DateTime when =
      parse_datetime_exact(t.first("update_time").as_text("update_time"), kTimeFormat);
  return CapitalDistribution{
      .datetime = when,
      .security = security,
      .capital_in_big = t.first("capital_in_big").as_double("capital_in_big"),
      .capital_in_mid = t.first("capital_in_mid").as_double("capital_in_mid"),
      .capital_in_small = t.first("capital_in_small").as_double("capital_in_small"),
      .capital_out_big = t.first("capital_out_big").as_double("capital_out_big"),
      .capital_out_mid = t.first("capital_out_mid").as_double("capital_out_mid"),
      .capital_out_small = t.first("capital_out_small").as_double("capital_out_small"),
  };
}

// ---- History pager -------------------------------------------------------------------------

HistoryPager::HistoryPager(std::shared_ptr<::futu::QuoteContext> ctx, ::futu::HistoryKlineArgs args)
    : ctx_(std::move(ctx)), args_(std::move(args)) {}

std::optional<::futu::ResultTable> HistoryPager::next() {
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
  ::futu::HistoryKlineRet answer = ctx_->request_history_kline(args_);
  page_req_key_ = std::move(answer.page_req_key);
  if (answer.ret != ::futu::RET_OK) {
    state_ = State::finished;
    Lines::write_line("error: " + answer.msg);
    return std::nullopt;
  }
  state_ = State::yielded;
  return std::move(answer.data);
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

std::optional<::futu::ResultTable> FutuGateway::_api_get_historical_bar(
    const std::string& instrument, const std::string& asset_type, const std::string& end_date,
    std::optional<std::string> start_date, std::int64_t periods, const Options& opts) {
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
    const DateTime now = market_datetime();
    end_text = format_datetime(now, kDateFormat);
    start_text = format_datetime(now - std::chrono::days(days_back(ktype, periods)), kDateFormat);
  }

  HistoryPager pager =
      _api_req_historical_bar(instrument, std::move(start_text), std::move(end_text), ktype);
  // Each page is cut to the six bar columns as it arrives (moving the columns, copying nothing),
  // so the join moves only those.
  std::vector<::futu::ResultTable> pages;
  while (auto page = pager.next()) pages.push_back(std::move(*page).select(bar_columns()));
  if (pages.empty()) return std::nullopt;

  ::futu::ResultTable joined = ::futu::ResultTable::concat(std::move(pages));
  const auto wanted = static_cast<std::size_t>(periods);
  if (joined.rows() < wanted)
    throw AssertionError("Data received is not sufficient to requested (" +
                         std::to_string(joined.rows()) + " < " + std::to_string(periods) + ").");
  return std::move(joined).tail(wanted);
}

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
  auto table = _api_get_historical_bar(sec.code, asset_type, "today", std::nullopt, periods,
                                       Options{{"freq", freq}});
  if (!table) throw std::runtime_error("no history received for " + sec.code + " at " + freq);

  const auto& time_key = table->column(table->column_index("time_key"));
  const auto& open = table->column(table->column_index("open"));
  const auto& high = table->column(table->column_index("high"));
  const auto& low = table->column(table->column_index("low"));
  const auto& close = table->column(table->column_index("close"));
  const auto& volume = table->column(table->column_index("volume"));
  const std::size_t n = table->rows();
  std::vector<Bar> bars;
  bars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    bars.push_back(Bar{.datetime = try_parsing_datetime(time_key[i].as_text("time_key")),
                       .security = security,
                       .open = number(open[i], "open"),
                       .high = number(high[i], "high"),
                       .low = number(low[i], "low"),
                       .close = number(close[i], "close"),
                       .volume = number(volume[i], "volume")});
  }
  return bars;
}

}  // namespace korvel_trader::gateways::futu
