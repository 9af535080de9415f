// What a failure the gateway reported was: the daemon's refusal, or no answer at all (a lost
// connection, a request that was never sent, a placement whose outcome is unknown). A user told
// "refused" may place an order again; one told "unknown" must look first.
#pragma once

#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace korvel_cli {

// What a failure reported by the gateway was: the daemon's refusal, or no answer at all. The
// client layer words a failure without an answer itself; anything else is the daemon's reason.
enum class Failure {
  Refused,         // the daemon answered no
  NotSent,         // no connection: the request never reached the daemon
  ConnectionLost,  // the connection was lost before the answer
  NoAnswer,        // the daemon did not answer in time
  OutcomeUnknown,  // a placement without an answer: the order may have been placed
};

Failure classify(std::string_view reason);
// The kind of error a failure reported with this reason is: refused, connection (not sent, or
// lost), no_answer, unknown_outcome. For an order placement (`order`) a lost connection or a
// missing answer leaves the outcome unknown.
ErrorKind error_kind(std::string_view reason, bool order = false);
// "the daemon refused <what>: <reason>", or what happened instead when no answer came.
std::string failure_text(std::string_view what, std::string_view reason);

// Throws the RuntimeFailure of a request (`what`: "the balance query of Futu") that failed with
// `reason`: what happened when no answer came (failure_text, with its error kind), else the
// daemon's refusal, worded `refusal` when given (failure_text's wording when not).
[[noreturn]] void throw_request_failure(std::string_view what, std::string_view reason,
                                        std::string_view refusal = {});

// Why a placement got no order ID, for `order` ("BUY 1 HK.00700 MARKET"): refused with the
// daemon's reason, not sent, or an unknown outcome (sent without an answer: the order may have
// been placed, and `look_up` is the command that lists it).
std::string order_failure_text(std::string_view order, std::string_view reason,
                               std::string_view look_up);

}  // namespace korvel_cli
