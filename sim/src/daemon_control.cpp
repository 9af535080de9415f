// The simulated daemon's control port: a loopback listener taking one text command a line, each
// starting with the control token, answered with one line ("ok ..." or "error: ..."); the
// commands set the fault switches, cut or fault the connections, save the state and tell the
// status. Io thread only (but listen_control, from start()).
#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "daemon_impl.hpp"

namespace opend_sim {

namespace {

// Names match exactly, case included; anything else gives nullopt, which control_command answers
// with the list of accepted names.
std::optional<FrameFault> fault_named(std::string_view n) {
  if (n == "MALFORMED") return FrameFault::MALFORMED;
  if (n == "BAD_SHA1") return FrameFault::BAD_SHA1;
  if (n == "OVERSIZED") return FrameFault::OVERSIZED;
  if (n == "HALF_FRAME") return FrameFault::HALF_FRAME;
  if (n == "LOST_ANSWER") return FrameFault::LOST_ANSWER;
  return std::nullopt;
}

// Digits only, so a sign, a space or a fraction gives nullopt. The limit of 12 digits keeps the
// value far below what 64 bits hold, so stoull cannot throw here.
std::optional<std::uint64_t> whole(const std::string& t) {
  if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(t);
}

}  // namespace

void Daemon::Impl::listen_control() {
  std::error_code ec;
  // The configured token wins and the environment is read only when it is empty. With neither,
  // this throws before a socket is opened.
  control_token = cfg.control_token;
  if (control_token.empty())
    if (const char* env = std::getenv("OPEND_SIM_CONTROL_TOKEN")) control_token = env;
  if (control_token.empty())
    throw DaemonConfigError(
        "control_port: the control interface needs a token (config control_token or the "
        "environment's OPEND_SIM_CONTROL_TOKEN)");
  tcp::endpoint cep(asio::ip::address_v4::loopback(),
                    static_cast<unsigned short>(cfg.control_port));
  // Built as a local and moved into control_acceptor only once it listens: a throw on the way
  // closes the socket and leaves the member empty.
  tcp::acceptor cacc(io);
  cacc.open(cep.protocol());
  cacc.set_option(tcp::acceptor::reuse_address(true));
  cacc.bind(cep, ec);
  if (ec)
    throw std::system_error(
        ec, fmt::format("cannot listen for control on 127.0.0.1:{}", cfg.control_port));
  cacc.listen();
  // Read back from the socket, because with control_port 0 the system picks the port.
  control_bound_port = cacc.local_endpoint().port();
  control_acceptor.emplace(std::move(cacc));
}

void Daemon::Impl::do_accept_control() {
  control_acceptor->async_accept([this](std::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !control_acceptor->is_open()) return;
    } else {
      auto c = std::make_shared<Control>(std::move(s));
      controls.push_back(c);
      read_control(c);
    }
    do_accept_control();
  });
}

// One command at a time: the next line is read only after the answer is written, so c->out is not
// replaced under a write in flight. The handlers' shared_ptr keeps the connection alive meanwhile.
void Daemon::Impl::read_control(const std::shared_ptr<Control>& c) {
  asio::async_read_until(c->socket, c->in, '\n', [this, c](std::error_code ec, std::size_t n) {
    if (ec) {
      end_control(c);
      return;
    }
    // n ends just after the newline, but the buffer may already hold later lines; only n bytes are
    // copied and consumed, and the rest serve the next read.
    std::string line(asio::buffers_begin(c->in.data()),
                     asio::buffers_begin(c->in.data()) + static_cast<std::ptrdiff_t>(n));
    c->in.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    c->out = control_command(line) + "\n";
    asio::async_write(c->socket, asio::buffer(c->out), [this, c](std::error_code e, std::size_t) {
      if (e) {
        end_control(c);
        return;
      }
      read_control(c);
    });
  });
}

void Daemon::Impl::end_control(const std::shared_ptr<Control>& c) {
  std::error_code ignored;
  c->socket.close(ignored);
  std::erase(controls, c);
}

// Whether `given` is the control token, in a time that does not depend on where they differ.
bool Daemon::Impl::is_control_token(std::string_view given) const {
  const std::string_view secret = control_token;
  // An empty secret must be refused here, as the loop below divides by its size.
  if (secret.empty()) return false;
  // A length mismatch sets a bit that the loop, which only ORs, cannot clear. With secret "ab",
  // the given "abab" matches at every wrapped index yet is still refused.
  unsigned diff = given.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(secret[i % secret.size()]);
  return diff == 0;
}

// Runs one control command, "TOKEN COMMAND [ARGS]"; the answer line ("ok ...", or
// "error: ..."). A line without the token does nothing.
std::string Daemon::Impl::control_command(const std::string& line) {
  std::vector<std::string> w;
  // Runs of spaces make no empty words: in "T  hang on" the second space has end == i and is
  // skipped, leaving T, hang, on.
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t j = line.find(' ', i);
    const std::size_t end = j == std::string::npos ? line.size() : j;
    if (end > i) w.push_back(line.substr(i, end - i));
    i = end + 1;
  }
  if (w.empty() || !is_control_token(w[0]))
    return "error: refused: a control command starts with the control token";
  // From here w[0] is the command, so the size checks below count it: "hang on" has size 2.
  w.erase(w.begin());
  auto on_off = [&](const std::function<void(bool)>& set) -> std::string {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
      return fmt::format("error: {} takes on or off", w[0]);
    set(w[1] == "on");
    return "ok";
  };
  if (w.empty()) return "error: empty command";
  const std::string& cmd = w[0];
  if (cmd == "hang") return on_off([this](bool on) { faults.hang(on); });
  if (cmd == "stop_pushes") return on_off([this](bool on) { faults.stop_pushes(on); });
  if (cmd == "delay" || cmd == "drop_after") {
    auto n = w.size() == 2 ? whole(w[1]) : std::nullopt;
    // The cap on delay (one hour in ms) also keeps the cast to int in range. For drop_after, 0
    // means no limit, as queued_frame reads it.
    if (!n || (cmd == "delay" && *n > 3'600'000))
      return fmt::format("error: {} takes a whole number", cmd);
    if (cmd == "delay") {
      faults.delay_answers(static_cast<int>(*n));
    } else {
      faults.drop_after_frames(*n);
    }
    return "ok";
  }
  if (cmd == "arm" || cmd == "inject") {
    auto f = w.size() >= 2 ? fault_named(w[1]) : std::nullopt;
    if (!f || w.size() > (cmd == "arm" ? 3u : 2u))
      return fmt::format(
          "error: {} takes one of MALFORMED, BAD_SHA1, OVERSIZED, HALF_FRAME, LOST_ANSWER{}", cmd,
          cmd == "arm" ? " and optionally a request name" : "");
    // inject acts at once on the initialized connections and answers how many; arm waits for a
    // matching request, and an empty name matches the first one that comes.
    if (cmd == "inject") return fmt::format("ok {}", inject_now(*f));
    faults.arm(*f, w.size() == 3 ? w[2] : std::string());
    return "ok";
  }
  // Counts every open connection, also those not yet initialized, which the connections figure of
  // status leaves out.
  if (cmd == "drop" && w.size() == 1) return fmt::format("ok {}", drop_all());
  if (cmd == "clear" && w.size() == 1) {
    faults.clear();
    return "ok";
  }
  if (cmd == "save" && w.size() == 1) {
    if (cfg.state_file.empty()) return "error: no state_file is configured";
    try {
      // A failed save becomes the answer line; uncaught, the exception would leave the handler and
      // reach the io thread's loop.
      save_now();
    } catch (const std::exception& e) {
      return fmt::format("error: {}", e.what());
    }
    return "ok";
  }
  if (cmd == "status" && w.size() == 1) {
    // One copy, so the switches shown belong together; armed and fired are read after it under
    // separate locks and may be newer.
    const FaultPlan p = faults.plan();
    return fmt::format(
        "ok connections={} queued_out_bytes={} delay={} hang={} stop_pushes={} drop_after={} "
        "armed={} fired={}",
        initialized_count.load(), queued_total.load(), p.answer_delay_ms, p.hang ? "on" : "off",
        p.stop_pushes ? "on" : "off", p.drop_after_frames, faults.armed(), faults.fired());
  }
  // A known command with surplus words, such as "drop now", ends here too. The echoed name is cut
  // to 40 bytes.
  return fmt::format(
      "error: unknown command '{}' (hang, stop_pushes, delay, drop_after, arm, "
      "inject, drop, clear, save, status)",
      cmd.substr(0, 40));
}

}  // namespace opend_sim
