#include "korvel_trader/log.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvel_trader::log {

namespace {

// The current sink and the serialisation of its calls: a sink is called, and replaced, only under
// this lock.
struct SinkState {
  std::mutex mu;
  Sink sink;  // empty: the default sink
};

// Never destroyed: lines may be written, and the sink replaced, by the destructors of other
// static objects at exit.
SinkState& state() {
  static SinkState* const s = new SinkState;
  return *s;
}

// Set while the calling thread runs a sink (its own lines go to the default sink).
thread_local bool in_sink = false;

// Whole lines on the standard streams, never interleaved with each other.
std::mutex& default_mutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "unknown";
}

std::string_view to_string(Source source) noexcept {
  return source == Source::gateway ? "gateway" : "client";
}

Stream default_stream(const Record& record) noexcept {
  return record.source == Source::gateway && record.level != Level::error ? Stream::standard_output
                                                                          : Stream::standard_error;
}

void write_default(const Record& record) {
  std::string whole;
  whole.reserve(record.text.size() + 1);
  whole.append(record.text);
  whole.push_back('\n');
  std::lock_guard lock(default_mutex());
  if (record.source == Source::client) {
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
    return;
  }
  std::ostream& out = default_stream(record) == Stream::standard_output ? std::cout : std::cerr;
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out.flush();
}

void set_sink(Sink sink) {
  if (in_sink) throw std::logic_error("korvel_trader::log::set_sink called from inside a sink");
  SinkState& s = state();
  {
    std::lock_guard lock(s.mu);
    std::swap(s.sink, sink);
  }
  // The previous sink is destroyed here, outside the lock (its captures may log).
}

void reset_sink() {
  set_sink({});
}

void write(Level level, Source source, std::string_view text) noexcept {
  const Record record{level, source, text};
  try {
    if (!in_sink) {
      SinkState& s = state();
      std::lock_guard lock(s.mu);
      if (s.sink) {
        in_sink = true;
        try {
          s.sink(record);
          in_sink = false;
          return;
        } catch (...) {
          in_sink = false;  // the line goes to the default sink below
        }
      }
    }
    write_default(record);
  } catch (...) {
    // Nothing is left to write the line with (no memory, or the standard streams throw).
  }
}

}  // namespace korvel_trader::log
