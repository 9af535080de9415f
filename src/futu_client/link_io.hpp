// What the parts of a daemon link share: the clock, socket writes with a deadline, the daemon's
// text as part of one line of ours, and the reading of a handshake step's answer. Stateless;
// callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "futu/client.hpp"
#include "futu/opend/protocol.hpp"
#include "korvel_trader/log.hpp"
#include "opend/common.pb.h"

namespace futu::detail {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t id(opend::ProtoId p) noexcept {
  return static_cast<std::uint32_t>(p);
}

// "connection refused" from "Connection refused": system messages as a clause.
std::string lower_first(std::string text);
// One whole line "futu client: <text>" through the log sink (korvel_trader/log.hpp), whose default
// writes it on standard error: a reconnection and the account chosen at info level, a lost
// connection, a notice of the daemon and lost or dropped pushes at warning level, a failing handler
// or restoration at error level.
void report_line(korvel_trader::log::Level level, const std::string& text);

std::string errno_text(int err);
// A text of the daemon's as part of one line: control characters become spaces, long text is cut.
std::string one_line(std::string_view text);
// Milliseconds to `deadline` for poll(), rounded up (0: passed).
int remaining_ms(Clock::time_point deadline);
// Writes all bytes before the deadline. Returns what went wrong (empty: written); `written`
// counts the bytes that left.
std::string send_all(int fd, std::string_view bytes, Clock::time_point deadline,
                     std::size_t& written);
// The thread's name as tools (top, perf, gdb) show it; at most 15 characters.
void name_this_thread(const char* name);
std::string_view env_name(TrdEnv env);
// "securities", "futures", "crypto": the account kind in messages.
std::string_view kind_words(TradeKind k);

// The failure of a handshake step's answer, or empty when it succeeded. `what` names the step.
template <class Response>
std::string step_failure(const std::optional<std::string>& body, Response& r,
                         std::string_view what) {
  if (!r.ParsePartialFromArray(body->data(), static_cast<int>(body->size())))
    return "unreadable answer to " + std::string(what) + " (" + std::to_string(body->size()) +
           " bytes)";
  if (r.rettype() != pb::common::RetType_Succeed)
    return std::string(what) + " refused: " +
           (r.retmsg().empty() ? "retType " + std::to_string(r.rettype()) : one_line(r.retmsg()));
  return {};
}

}  // namespace futu::detail
