// Return codes and reply types of the client layer. A request answers (ret code, data): with
// RET_OK the data is a result table, otherwise an error message.
#pragma once

#include <optional>
#include <string>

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

// (ret code, page or error message, next-page key): the answer of request_history_kline.
struct HistoryKlineRet {
  int ret = RET_OK;
  ResultTable data;
  std::string msg;
  std::optional<std::string> page_req_key;  // absent on the last page
  bool ok() const noexcept { return ret == RET_OK; }
};

// Text form of a pair: "(0, None)" on success, "(-1, 'message')" on failure.
std::string pair_text(int ret, const std::string& msg);

}  // namespace futu
