// The daemon's trade frames byte for byte: a fixed run of placements, fills and cancellations (a
// fixed clock and seed, no market step) gives the same answer and push bodies, in the same order
// of answers and in the same order of pushes on each connection, as the daemon gave when this
// fingerprint was taken; and each order's pushes follow the answer that named it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "futu/opend/frame.hpp"
#include "futu/opend/protocol.hpp"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"
#include "opend/trd_update_order.pb.h"
#include "opend/trd_update_order_fill.pb.h"
#include "opend_sim/config.hpp"
#include "opend_sim/daemon.hpp"
#include "raw_client.hpp"
#include "sim_test_support.hpp"

namespace {

namespace opend = futu::opend;
namespace pb = futu::pb;
using opend::ProtoId;
using sim_test::RawClient;
using sim_test::RawFrame;

constexpr std::int32_t kTrdHK = 1;
constexpr std::int32_t kReal = 1, kPaper = 0;

// FNV-1a over a frame's protocol ID, serial number and body, chained.
std::uint64_t fold(std::uint64_t h, const RawFrame& f) {
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 0x100000001b3ULL;
    }
  };
  mix(&f.proto_id, sizeof f.proto_id);
  mix(&f.serial, sizeof f.serial);
  mix(f.body.data(), f.body.size());
  return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// One connection's frames after its setup: answers and pushes in the order received.
struct Seen {
  std::vector<RawFrame> frames;
  std::uint64_t answers_print() const {
    std::uint64_t h = kFnvBasis;
    for (const auto& f : frames)
      if (f.serial != opend::kPushSerialNo) h = fold(h, f);
    return h;
  }
  std::uint64_t pushes_print() const {
    std::uint64_t h = kFnvBasis;
    for (const auto& f : frames)
      if (f.serial == opend::kPushSerialNo) h = fold(h, f);
    return h;
  }
  // Each frame on a line (what a failure shows).
  std::string listing() const {
    std::ostringstream out;
    for (const auto& f : frames) {
      out << opend::proto_name(f.proto_id) << " serial " << f.serial << ", " << f.body.size()
          << " bytes";
      if (f.is(ProtoId::Trd_UpdateOrder)) {
        if (auto p = sim_test::parse<pb::trd_update_order::Response>(f.body))
          out << ": order " << p->s2c().order().orderid() << " status "
              << p->s2c().order().orderstatus() << " dealt " << p->s2c().order().fillqty();
      } else if (f.is(ProtoId::Trd_UpdateOrderFill)) {
        if (auto p = sim_test::parse<pb::trd_update_order_fill::Response>(f.body))
          out << ": fill " << p->s2c().orderfill().fillid() << " of order "
              << p->s2c().orderfill().orderid() << " qty " << p->s2c().orderfill().qty();
      } else if (f.is(ProtoId::Trd_PlaceOrder)) {
        if (auto a = sim_test::parse<pb::trd_place_order::Response>(f.body))
          out << ": retType " << a->rettype() << " order " << a->s2c().orderid() << " "
              << a->retmsg();
      }
      out << "\n";
    }
    return out.str();
  }
};

class TradeFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = opend_sim::default_config();
    cfg.push_interval_ms = 3'600'000;  // no market step within the test: the book stays put
    cfg.place_limit = {};
    cfg.modify_limit = {};
    daemon_ = std::make_unique<opend_sim::Daemon>(cfg, clock_.clock());
    daemon_->start();
    ASSERT_GT(daemon_->port(), 0);
  }

  struct Conn {
    explicit Conn(int port) : c(port) {}
    RawClient c;
    std::vector<pb::trd_common::TrdAcc> accounts;
    pb::trd_common::TrdHeader header(std::int32_t env) {
      auto a = sim_test::account_in(accounts, kTrdHK, env);
      EXPECT_TRUE(a.has_value());
      return a ? sim_test::header_of(*a) : pb::trd_common::TrdHeader{};
    }
  };
  std::unique_ptr<Conn> conn(const std::vector<std::int32_t>& push_envs) {
    auto t = std::make_unique<Conn>(daemon_->port());
    EXPECT_TRUE(t->c.init());
    t->accounts = t->c.accounts();
    pb::trd_sub_acc_push::Request r;
    for (auto env : push_envs) r.mutable_c2s()->add_accidlist(t->header(env).accid());
    auto a = t->c.call<pb::trd_sub_acc_push::Response>(ProtoId::Trd_SubAccPush, r);
    EXPECT_TRUE(a && a->rettype() == 0);
    return t;
  }

  sim_test::TestClock clock_{sim_test::at(2026, 1, 14, 10, 15, 30)};  // a Wednesday morning
  std::unique_ptr<opend_sim::Daemon> daemon_;
};

TEST_F(TradeFramesTest, PlacementsFillsAndCancellationsGiveTheSameBytesInTheSameOrder) {
  auto a = conn({kReal, kPaper});
  auto b = conn({kPaper});
  pb::trd_unlock_trade::Request u;
  u.mutable_c2s()->set_unlock(true);
  u.mutable_c2s()->set_pwdmd5(opend::md5_hex(opend_sim::default_config().unlock_password));
  ASSERT_EQ(a->c.call<pb::trd_unlock_trade::Response>(ProtoId::Trd_UnlockTrade, u)->rettype(), 0);

  // Frames with a's serial numbers from here on.
  std::uint32_t next = a->c.next_serial();
  auto frame_of = [&](auto&& make) {
    std::string f = make(next);
    ++next;
    return f;
  };
  auto place = [&](std::int32_t env, std::int32_t side, std::int32_t type, const char* code,
                   double qty, double price, const char* remark) {
    return frame_of([&](std::uint32_t serial) {
      pb::trd_place_order::Request r;
      auto* in = r.mutable_c2s();
      in->mutable_packetid()->set_connid(a->c.conn_id());
      in->mutable_packetid()->set_serialno(serial);
      *in->mutable_header() = a->header(env);
      in->set_trdside(side);
      in->set_ordertype(type);
      in->set_code(code);
      in->set_secmarket(1);
      in->set_qty(qty);
      in->set_price(price);
      if (*remark) in->set_remark(remark);
      std::string f;
      opend::append_frame(f, ProtoId::Trd_PlaceOrder, serial, r.SerializeAsString());
      return f;
    });
  };
  auto cancel = [&](std::int32_t env, std::uint64_t order_id) {
    return frame_of([&](std::uint32_t serial) {
      pb::trd_modify_order::Request r;
      auto* in = r.mutable_c2s();
      in->mutable_packetid()->set_connid(a->c.conn_id());
      in->mutable_packetid()->set_serialno(serial);
      *in->mutable_header() = a->header(env);
      in->set_orderid(order_id);
      in->set_modifyorderop(2);  // Cancel
      std::string f;
      opend::append_frame(f, ProtoId::Trd_ModifyOrder, serial, r.SerializeAsString());
      return f;
    });
  };
  Seen seen_a, seen_b;
  // Reads a's frames up to the answer of `serial` (and everything before it).
  auto read_to = [&](std::uint32_t serial) {
    for (;;) {
      auto f = a->c.next();
      ASSERT_TRUE(f.has_value()) << "no answer " << serial << "; so far:\n" << seen_a.listing();
      seen_a.frames.push_back(*f);
      if (f->serial == serial) return;
    }
  };
  // Sends frames in one write (the daemon reads them in one read or more), the clock 1.5 ms on.
  auto send = [&](const std::vector<std::string>& frames) {
    clock_.advance(std::chrono::microseconds(1500));
    std::string all;
    for (const auto& f : frames) all += f;
    a->c.send_raw(all);
    read_to(next - 1);
  };
  auto order_of = [&](std::uint32_t serial) -> std::uint64_t {
    for (const auto& f : seen_a.frames)
      if (f.serial == serial)
        if (auto p = sim_test::parse<pb::trd_place_order::Response>(f.body))
          return p->s2c().orderid();
    return 0;
  };

  // One at a time: a paper limit buy that rests, a paper market buy that fills, a real market buy
  // that fills with deals, a refusal (an odd lot).
  const std::uint32_t resting = next;
  send({place(kPaper, 1, 1, "00700", 100, 1.0, "rests")});
  send({place(kPaper, 1, 2, "00700", 100, 0, "paper-market")});
  send({place(kReal, 1, 2, "00700", 300, 0, "real-market")});
  send({place(kReal, 1, 1, "00700", 50, 100, "odd")});
  // Several in one write: a real limit sell that rests, another placement and the cancel of the
  // first resting order, then the cancel of the sell.
  const std::uint32_t sell = next;
  send({place(kReal, 2, 1, "00700", 100, 9000, "sell"), place(kPaper, 1, 2, "09988", 100, 0, ""),
        cancel(kPaper, order_of(resting))});
  send({cancel(kReal, order_of(sell)), place(kReal, 2, 2, "00700", 100, 0, "close")});
  // The order list closes the run: every push before it has been queued ahead of its answer.
  pb::trd_get_order_list::Request list;
  *list.mutable_c2s()->mutable_header() = a->header(kPaper);
  const std::uint32_t list_serial = next++;
  a->c.send_with_serial(ProtoId::Trd_GetOrderList, list_serial, list);
  read_to(list_serial);
  for (;;) {  // b's pushes: as many order pushes of the paper account as a saw
    std::size_t want = 0, got = 0;
    for (const auto& f : seen_a.frames)
      if (f.is(ProtoId::Trd_UpdateOrder)) {
        auto p = sim_test::parse<pb::trd_update_order::Response>(f.body);
        if (p && p->s2c().header().trdenv() == kPaper) ++want;
      }
    for (const auto& f : seen_b.frames) got += f.is(ProtoId::Trd_UpdateOrder);
    if (got >= want) break;
    auto f = b->c.next();
    ASSERT_TRUE(f.has_value()) << "b has " << got << " of " << want << " pushes:\n"
                               << seen_b.listing();
    seen_b.frames.push_back(*f);
  }

  // Each order's pushes follow the answer that named it.
  std::set<std::uint64_t> answered;
  for (const auto& f : seen_a.frames) {
    if (f.is(ProtoId::Trd_PlaceOrder)) {
      if (auto p = sim_test::parse<pb::trd_place_order::Response>(f.body))
        answered.insert(p->s2c().orderid());
    } else if (f.is(ProtoId::Trd_UpdateOrder)) {
      auto p = sim_test::parse<pb::trd_update_order::Response>(f.body);
      ASSERT_TRUE(p.has_value());
      EXPECT_TRUE(answered.contains(p->s2c().order().orderid()))
          << "a push of order " << p->s2c().order().orderid() << " before its answer:\n"
          << seen_a.listing();
    } else if (f.is(ProtoId::Trd_UpdateOrderFill)) {
      auto p = sim_test::parse<pb::trd_update_order_fill::Response>(f.body);
      ASSERT_TRUE(p.has_value());
      EXPECT_TRUE(answered.contains(p->s2c().orderfill().orderid())) << seen_a.listing();
    }
  }
  // The fingerprints of the daemon's frames as they were (a change here is a change of the bytes
  // the daemon writes, or of their order).
  EXPECT_EQ(seen_a.answers_print(), 0xcc80fb677552df54ULL) << seen_a.listing();
  EXPECT_EQ(seen_a.pushes_print(), 0x0d718de08b116e53ULL) << seen_a.listing();
  EXPECT_EQ(seen_b.pushes_print(), 0x9c574f8c9faf8ea9ULL) << seen_b.listing();
}

}  // namespace
