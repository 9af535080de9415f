// The simulated daemon's request service: the table from protocol ID to handler (one entry per
// served request), the refusals before InitConnect and of what is not served, the order in which a
// request's answer and the pushes it caused leave, and the answer's way past the fault switches.
// The handlers live by group in daemon_system.cpp, daemon_quote.cpp and daemon_trade.cpp. Io thread
// only.
#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "daemon_impl.hpp"

namespace opend_sim {

namespace {

std::uint64_t probe_ns(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The envelope of a refusal. Every protocol's Response has the same envelope fields, so one
// message writes the bytes of any of them.
std::string refusal_body(std::string_view msg) {
  return opend::encode_failure(pb::common::RetType_Failed, msg);
}

}  // namespace

// The requests served, by protocol ID: one entry a request. A new served request: its handler
// declared in daemon_impl.hpp and written in its group's file, and one entry here.
Daemon::Impl::Handler Daemon::Impl::handler_of(std::uint32_t id) {
  static const std::map<std::uint32_t, Handler> table = {
      {opend::to_u32(ProtoId::InitConnect), &Impl::init_again},
      {opend::to_u32(ProtoId::GetGlobalState), &Impl::get_global_state},
      {opend::to_u32(ProtoId::KeepAlive), &Impl::keep_alive},
      {opend::to_u32(ProtoId::Qot_Sub), &Impl::qot_sub},
      {opend::to_u32(ProtoId::Qot_GetBasicQot), &Impl::qot_get_basic_qot},
      {opend::to_u32(ProtoId::Qot_GetOrderBook), &Impl::qot_get_order_book},
      {opend::to_u32(ProtoId::Qot_GetKL), &Impl::qot_get_kl},
      {opend::to_u32(ProtoId::Qot_RequestHistoryKL), &Impl::qot_request_history_kl},
      {opend::to_u32(ProtoId::Qot_GetCapitalDistribution), &Impl::qot_get_capital_distribution},
      {opend::to_u32(ProtoId::Qot_GetStaticInfo), &Impl::qot_get_static_info},
      {opend::to_u32(ProtoId::Trd_GetAccList), &Impl::trd_get_acc_list},
      {opend::to_u32(ProtoId::Trd_UnlockTrade), &Impl::trd_unlock_trade},
      {opend::to_u32(ProtoId::Trd_SubAccPush), &Impl::trd_sub_acc_push},
      {opend::to_u32(ProtoId::Trd_GetFunds), &Impl::trd_get_funds},
      {opend::to_u32(ProtoId::Trd_GetPositionList), &Impl::trd_get_position_list},
      {opend::to_u32(ProtoId::Trd_GetOrderList), &Impl::trd_get_order_list},
      {opend::to_u32(ProtoId::Trd_GetOrderFillList), &Impl::trd_get_order_fill_list},
      {opend::to_u32(ProtoId::Trd_PlaceOrder), &Impl::trd_place_order},
      {opend::to_u32(ProtoId::Trd_ModifyOrder), &Impl::trd_modify_order},
  };
  auto it = table.find(id);
  return it == table.end() ? nullptr : it->second;
}

std::string Daemon::Impl::name_of(const opend::FrameView& f) {
  return std::string(opend::proto_name(f.proto_id));
}

// A refusal: retType -1 with the message.
std::string Daemon::Impl::refuse(const opend::FrameView& f, std::string_view msg) {
  std::string out;
  opend::append_frame(out, f.proto_id, f.serial, refusal_body(msg));
  return out;
}

// A success answer whose body the codec encoded; its failure is refused naming the protocol.
std::string Daemon::Impl::answer_body(const opend::FrameView& f,
                                      const opend::Decoded<std::string>& body) {
  if (!body)
    return refuse(f, fmt::format("{}: the answer cannot be encoded: {}", name_of(f), body.error()));
  if (body->size() > opend::kMaxBodyBytes)
    return refuse(f, fmt::format("{}: the answer of {} bytes exceeds the limit of {} bytes",
                                 name_of(f), body->size(), opend::kMaxBodyBytes));
  std::string out;
  opend::append_frame(out, f.proto_id, f.serial, *body);
  return out;
}

// The end of a batch: the connections it queued bytes on are written (the answers of the requests
// it served), then the trade pushes those requests caused are made and queued behind them (written
// at the end of deliver's own batch, or when the answers' write ends).
void Daemon::Impl::end_batch() {
  const auto t0 =
      probe.on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  flush_batch();
  const auto t1 = probe.on ? std::chrono::steady_clock::now() : t0;
  if (!batch_events.empty()) {
    std::vector<Event> events;
    events.swap(batch_events);
    deliver(std::move(events));
  }
  if (probe.on) {
    const auto t2 = std::chrono::steady_clock::now();
    probe.answers_ns += probe_ns(t1 - t0);
    probe.pushes_ns += probe_ns(t2 - t1);
  }
}

// A write of `c` ended. What was queued meanwhile leaves now, unless it holds no answer while the
// io thread polls (io_busy_poll_us): pushes then wait for the end of the next batch (another
// read's answers, to this connection or another) or for the first poll that finds nothing to do
// (flush_held), whichever comes first, and leave in one write with what is queued by then: under
// a stream of requests the pushes of one read go out with the answers of the next instead of in
// a write of their own.
void Daemon::Impl::flush_after_write(Connection& c) {
  if (cfg.io_busy_poll_us > 0 && !c.answer_queued && c.queued != 0 && !c.closing &&
      c.queued <= cfg.write_slice_bytes) {
    if (!c.flush_pending) {
      c.flush_pending = true;
      to_flush.push_back(c.id);
    }
    return;
  }
  flush(c);
}

// Writes what waits for the end of a batch outside any batch (pushes held by flush_after_write);
// whether there was any.
bool Daemon::Impl::flush_held() {
  if (batch_depth != 0 || to_flush.empty()) return false;
  flush_batch();
  return true;
}

void Daemon::Impl::on_frame(Connection& c, const opend::FrameView& f) {
  if (!c.initialized && f.proto_id != opend::to_u32(ProtoId::InitConnect)) {
    send_answer(c,
                refuse(f, fmt::format("{}: refused before InitConnect (InitConnect must be "
                                      "the first request of a connection)",
                                      name_of(f))),
                f);
    return;
  }
  if (!c.initialized) {
    std::string answer = init_connect(c, f);
    send_answer(c, std::move(answer), f);
    return;
  }
  on_request(c, f);
}

void Daemon::Impl::on_request(Connection& c, const opend::FrameView& f) {
  IoProbe::Stages* stages = nullptr;
  std::chrono::steady_clock::time_point t0;
  if (probe.on) {
    if (f.proto_id == opend::to_u32(ProtoId::Trd_PlaceOrder)) stages = &probe.place;
    if (f.proto_id == opend::to_u32(ProtoId::Trd_ModifyOrder)) stages = &probe.modify;
    t0 = std::chrono::steady_clock::now();
  }
  std::vector<Event> events;
  std::string answer;
  try {
    answer = serve(c, f);
    events = broker.take_events();
  } catch (const std::exception& e) {
    answer = refuse(f, fmt::format("{}: internal error: {}", name_of(f), e.what()));
    events = broker.take_events();
  }
  save_if_changed();
  const auto t1 = probe.on ? std::chrono::steady_clock::now() : t0;
  auto t2 = t1;
  const bool pushes_first = cfg.trade_pushes_before_answer;
  if (pushes_first) deliver(std::move(events));
  send_answer(c, std::move(answer), f);
  if (!pushes_first) {
    // The answer leaves before the trade pushes it caused are encoded: the caller is waiting
    // for it, the pushes follow in the next write. Within a batch (the requests of one read)
    // every answer of the batch leaves first, in one write, then their pushes (end_batch).
    if (batch_depth > 0) {
      if (batch_events.empty()) {
        batch_events = std::move(events);
      } else {
        batch_events.insert(batch_events.end(), std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.end()));
      }
      if (probe.on) t2 = std::chrono::steady_clock::now();
    } else {
      flush(c);
      if (probe.on) t2 = std::chrono::steady_clock::now();
      deliver(std::move(events));
    }
  }
  if (probe.on) {
    const auto t3 = std::chrono::steady_clock::now();
    if (stages) {
      ++stages->count;
      stages->serve_ns += probe_ns(t1 - t0);
    }
    probe.answers_ns += probe_ns(t2 - t1);
    probe.pushes_ns += probe_ns(t3 - t2);
  }
}

std::string Daemon::Impl::IoProbe::summary() const {
  const auto per = [](std::uint64_t ns, std::uint64_t n) {
    return n == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(n) / 1000.0;
  };
  const std::uint64_t writes = place.count + modify.count;
  return fmt::format(
      "io probe: {} events run while polling, {:.3f} s ({:.2f} us each); reads with frames {}, "
      "frames {}; placements {} served in {:.2f} us each, cancels {} in {:.2f} us; per trade "
      "write: answers written {:.2f} us, pushes made and queued {:.2f} us, polled time {:.2f} us",
      polled_events, static_cast<double>(polled_ns) / 1e9, per(polled_ns, polled_events), reads,
      read_frames, place.count, per(place.serve_ns, place.count), modify.count,
      per(modify.serve_ns, modify.count), per(answers_ns, writes), per(pushes_ns, writes),
      per(polled_ns, writes));
}

std::string Daemon::Impl::serve(Connection& c, const opend::FrameView& f) {
  if (opend::is_push(f.proto_id))
    return refuse(f, fmt::format("{} is a push of the daemon, not a request", name_of(f)));
  const Handler h = handler_of(f.proto_id);
  if (!h) return refuse(f, fmt::format("{}: not served by this daemon", name_of(f)));
  return (this->*h)(c, f);
}

// An armed fault for this request replaces the answer; an answer delay holds it back. KeepAlive
// answers go ahead of the queued pushes.
void Daemon::Impl::send_answer(Connection& c, std::string bytes, const opend::FrameView& f) {
  if (c.closed || c.closing) return;
  if (auto fault = faults.take(opend::proto_name(f.proto_id))) {
    apply_fault(c, *fault, std::move(bytes), f.proto_id, f.serial);
    return;
  }
  const bool urgent = f.proto_id == opend::to_u32(ProtoId::KeepAlive);
  const int delay = faults.plan().answer_delay_ms;
  if (delay <= 0) {
    // Pushes held for the next write (flush_after_write) leave before a KeepAlive answer, which
    // would go ahead of them: they were made before it was asked.
    if (urgent && c.flush_pending && !c.write_in_flight) flush(c);
    c.answer_queued = true;
    enqueue(c, std::move(bytes), urgent);
    return;
  }
  auto self = conns.at(c.id);
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
  timer->async_wait(
      [this, self, timer, urgent, bytes = std::move(bytes)](std::error_code e) mutable {
        if (e || self->closed) return;
        self->answer_queued = true;
        enqueue(*self, std::move(bytes), urgent);
      });
}

}  // namespace opend_sim
