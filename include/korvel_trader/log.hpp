// The log sink: where the gateway's and the client layer's lines go.
//
// Every line the gateway (korvel_trader::gateways::futu) and the client layer (futu) write is one
// Record handed to the current sink. By default that sink writes each line, whole and with its
// newline, to the stream it has always gone to, letter for letter:
//
//   source   level    the lines                                                   stream
//   gateway  info     "FUTU successfully connected to Quote and Orderbook.",      standard output
//                     "FUTU successfully connected to Order and Deal.",
//                     "Successfully subscribed K_1M, QUOTE, and ORDER_BOOK for [...]",
//                     the unlock's pair "(0, ...)" when the unlock succeeded
//   gateway  warning  a failed broker request: "[place_order](...) failed: <reason>",  standard
//   output
//                     "[get_all_broker_positions] failed: ...", the history pager's
//                     "error: <reason>"; the unlock's pair when the unlock failed
//   gateway  error    a push the gateway could not apply: "[ORDER push] <what>"     standard error
//   client   info     "futu client: reconnected to ...", which account of several  standard error
//                     is used
//   client   warning  "futu client: connection to ... lost: ...", "futu client:
//                     notice from ...", pushes not taken or dropped, trade pushes
//                     that may be missing
//   client   error    a push handler that raised, a subscription not restored
//
// (The names are those of FutuGateway; its variants write FUTUFUTURES and FUTUCRYPTO.) Nothing
// writes at debug level today; it is there for sinks and for later lines.
//
// An engine replaces the sink with set_sink, at any time and from any thread: calls of the sink
// are serialised (one at a time, in the order the lines were written), and once set_sink returns
// the previous sink is not running and is never called again. A sink runs on the thread that wrote
// the line, which may be a client context's reader or dispatch thread: it must be quick and must
// not wait on the gateway. A line written from inside a sink (and a line whose sink threw) goes to
// the default sink instead; set_sink called from inside a sink throws std::logic_error.
#pragma once

#include <functional>
#include <string_view>

namespace korvel_trader::log {

enum class Level { debug, info, warning, error };

// Who wrote the line.
enum class Source { gateway, client };

// "debug", "info", "warning", "error"; "gateway", "client".
std::string_view to_string(Level level) noexcept;
std::string_view to_string(Source source) noexcept;

struct Record {
  Level level;
  Source source;
  std::string_view text;  // the whole line without its newline; valid during the call only
};

using Sink = std::function<void(const Record&)>;

// The standard streams.
enum class Stream { standard_output, standard_error };

// The stream the default sink writes a record to: gateway lines below error level to standard
// output, everything else to standard error (see the table above).
Stream default_stream(const Record& record) noexcept;

// The default sink: the line and a newline in one write to default_stream(record) (standard output
// through std::cout, the gateway's errors through std::cerr, the client's lines through stdio's
// stderr), flushed. Whole lines: never interleaved with another line written through it.
void write_default(const Record& record);

// Replaces the sink; an empty function puts the default sink back. Thread-safe (see above).
void set_sink(Sink sink);
// set_sink({}).
void reset_sink();

// Hands one line to the current sink. Thread-safe; never throws for a failing sink.
void write(Level level, Source source, std::string_view text) noexcept;

}  // namespace korvel_trader::log
