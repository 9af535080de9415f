/*
 * Sorts a failed request by the wording of its reason, then derives the error kind and the message
 * from that. The reason text is searched in classify alone; the other functions switch on its
 * result, so kind and wording agree. A reason that matches no known phrase counts as the daemon's
 * refusal.
 */
#include "support/failures.hpp"

#include <fmt/format.h>

namespace korvel_cli {

Failure classify(std::string_view reason) {
  const auto has = [&](std::string_view part) { return reason.find(part) != reason.npos; };
  // Tested first, so a reason that also holds a later phrase such as "no answer to " still counts
  // as an unknown outcome.
  if (has("the outcome of the order is unknown")) return Failure::OutcomeUnknown;
  // These phrases must stay in step with whatever words the reasons. One that no longer matched
  // would fall through to Refused, and an order that may exist would be reported as refused.
  if (has("not connected to ") || has("cannot send to ") || has("the context is closed"))
    return Failure::NotSent;
  if (has(" lost before the answer") || has("the daemon closed the connection"))
    return Failure::ConnectionLost;
  if (has("no answer to ")) return Failure::NoAnswer;
  return Failure::Refused;
}

ErrorKind error_kind(std::string_view reason, bool order) {
  switch (classify(reason)) {
    case Failure::Refused:
      return ErrorKind::Refused;
    case Failure::NotSent:
      return ErrorKind::Connection;
    case Failure::ConnectionLost:
      // For an order, losing the connection after sending does not show whether it was placed; a
      // plain query can simply be reported as a connection error.
      return order ? ErrorKind::UnknownOutcome : ErrorKind::Connection;
    case Failure::NoAnswer:
      return order ? ErrorKind::UnknownOutcome : ErrorKind::NoAnswer;
    case Failure::OutcomeUnknown:
      return ErrorKind::UnknownOutcome;
  }
  return ErrorKind::Failure;
}

std::string failure_text(std::string_view what, std::string_view reason) {
  switch (classify(reason)) {
    case Failure::Refused:
      break;
    case Failure::NotSent:
      return fmt::format("{} was not sent: no connection to the daemon ({})", what, reason);
    case Failure::ConnectionLost:
      return fmt::format("the connection to the daemon was lost before the answer to {} ({})", what,
                         reason);
    case Failure::NoAnswer:
    case Failure::OutcomeUnknown:
      return fmt::format("the daemon did not answer {} in time ({})", what, reason);
  }
  return fmt::format("the daemon refused {}: {}", what, reason);
}

void throw_request_failure(std::string_view what, std::string_view reason,
                           std::string_view refusal) {
  // The caller's `refusal` wording is used only for a real refusal; a lost connection keeps its
  // own explanation. error_kind runs with `order` false here, so NoAnswer stays NoAnswer.
  if (classify(reason) != Failure::Refused || refusal.empty()) {
    throw RuntimeFailure(failure_text(what, reason), error_kind(reason));
  }
  throw RuntimeFailure(std::string(refusal), ErrorKind::Refused);
}

std::string order_failure_text(std::string_view order, std::string_view reason,
                               std::string_view look_up) {
  switch (classify(reason)) {
    case Failure::Refused:
      // Leaves the switch for the refusal text after it.
      break;
    case Failure::NotSent:
      return fmt::format(
          "the order ({}) was not placed: it was not sent, no connection to the daemon ({})", order,
          reason);
    case Failure::ConnectionLost:
    case Failure::NoAnswer:
    case Failure::OutcomeUnknown:
      // Sent without an answer: the daemon may have placed it, and placing it again could buy
      // or sell twice.
      return fmt::format(
          "the outcome of the order ({}) is unknown: it was sent but no answer came ({}); it may "
          "have been placed: look for it with '{}' before placing it again",
          order, reason, look_up);
  }
  return fmt::format("the daemon refused the order ({}): {}", order, reason);
}
}  // namespace korvel_cli
