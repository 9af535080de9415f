// Return codes and reply types of the client layer. A request answers (ret code, data): with
// RET_OK the data is a result table, otherwise an error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "futu/result_table.hpp"

namespace futu {

inline constexpr int RET_OK = 0;
inline constexpr int RET_ERROR = -1;
// Failure code of a request whose outcome is not known (answer lost, timed out after sending).
inline constexpr int RET_TIMEOUT = -100;

// (ret code, error message): the answer of subscribe.
struct RetMsg {
  int ret = RET_OK;
  std::string msg;
  bool ok() const noexcept { return ret == RET_OK; }
};

// (ret code, result table or error message).
struct RetTable {
  int ret = RET_OK;
  ResultTable data;  // valid when ret == RET_OK
  std::string msg;   // valid otherwise
  bool ok() const noexcept { return ret == RET_OK; }

  static RetTable success(ResultTable t) { return {RET_OK, std::move(t), {}}; }
  static RetTable failure(std::string m, int code = RET_ERROR) { return {code, {}, std::move(m)}; }
};

// One K-line of a history page as typed values: every column of the page's table
// (kKlineColumns) but the code, which is the page's, and the time key, which is a view into the
// page's text.
struct HistoryKline {
  std::uint32_t time_at = 0;  // the time key: page.text.substr(time_at, time_size)
  std::uint32_t time_size = 0;
  double open = 0;
  double close = 0;
  double high = 0;
  double low = 0;
  std::int64_t volume = 0;
  double turnover = 0;
  double pe_ratio = 0;
  double turnover_rate = 0;
  double last_close = 0;
};

// A history page read straight from its answer into typed rows, in the broker's order: what its
// table holds, without a cell per value or a text per time key. `text` is the answer's bytes,
// which the time keys are views into.
struct HistoryKlinePage {
  std::string code;  // the code column of every row, prefixed ("HK.00700")
  std::string text;
  std::vector<HistoryKline> rows;

  std::size_t size() const noexcept { return rows.size(); }
  std::string_view time_key(const HistoryKline& k) const noexcept {
    return std::string_view(text).substr(k.time_at, k.time_size);
  }
};

// (ret code, page or error message, next-page key): the answer of request_history_kline.
struct HistoryKlineRet {
  int ret = RET_OK;
  ResultTable data;
  std::string msg;
  std::optional<std::string> page_req_key;  // absent on the last page
  // From request_history_kline_page only: the page as typed rows when it was read straight from
  // the answer, `data` then left empty; absent when the page is `data` (or on failure).
  std::optional<HistoryKlinePage> page;
  bool ok() const noexcept { return ret == RET_OK; }
  // The page's row count, whichever form it came in.
  std::size_t rows() const noexcept { return page ? page->size() : data.rows(); }
};

// Text form of a pair: "(0, None)" on success, "(-1, 'message')" on failure.
std::string pair_text(int ret, const std::string& msg);

}  // namespace futu
