// The simulated daemon's reading of its state file, as at start-up: the file's bytes given to
// Broker::load_state (what the daemon does with the bytes state_file::read_if_present read) in a
// broker of the default configuration. Each input is fed as it is and, when it starts with the
// file's header line, once more with the payload's length and checksum made right, so that the
// fuzzer's changes reach the decoding of the state behind the envelope.
//
// A load either fails with a DaemonConfigError naming the file and what is wrong, leaving the
// broker's state as it was, or gives a consistent state: nothing of the file was dropped (every
// order in sequence, every fill, every account's cash and positions), the state saves and loads
// again to the same bytes, every list can be read, and orders and fills made after the load get IDs
// of their own (the loaded ones stay listed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "opend_sim/broker.hpp"
#include "opend_sim/config.hpp"
#include "sim_state.pb.h"

namespace {

using futu::TradeKind;
using futu::TrdEnv;
using opend_sim::Broker;

constexpr std::string_view kMagic = "OPENDSIM-STATE 2\n";
constexpr std::size_t kHeader = kMagic.size() + 16;
const std::string kSource = "fuzz.state";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "state file fuzz: %s\n", what.c_str());
  std::abort();
}

std::unique_ptr<Broker> fresh() {
  static const opend_sim::Config cfg = [] {
    opend_sim::Config c = opend_sim::default_config();
    c.place_limit = {};
    c.modify_limit = {};
    return c;
  }();
  // A weekday in the Hong Kong session: the market is open for the placements after a load.
  using namespace std::chrono;
  static const opend_sim::DateTime now =
      opend_sim::DateTime{local_days{year{2026} / January / 14}} + hours{10} + minutes{30};
  return std::make_unique<Broker>(cfg, [] { return now; });
}

// The envelope around `payload` (the daemon's writer's layout: header line, big-endian length and
// FNV-1a 64 checksum).
std::string wrapped(std::string_view payload) {
  std::string out(kMagic);
  auto put = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : payload) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  put(payload.size());
  put(h);
  out.append(payload);
  return out;
}

opend_sim::state::SimState parsed(std::string_view file, const char* what) {
  opend_sim::state::SimState st;
  if (file.size() < kHeader ||
      !st.ParseFromArray(file.data() + kHeader, static_cast<int>(file.size() - kHeader)))
    fail(std::string(what) + " does not parse");
  return st;
}

constexpr TradeKind kMarkets[] = {TradeKind::SECURITIES, TradeKind::FUTURES, TradeKind::CRYPTO};
constexpr TrdEnv kEnvs[] = {TrdEnv::REAL, TrdEnv::SIMULATE};

// Every list of every account can be read; the IDs of all listed orders, and of all listed fills,
// are distinct. The number of orders listed.
std::size_t read_lists(Broker& b) {
  std::set<std::string> orders, fills;
  for (TradeKind m : kMarkets) {
    for (TrdEnv e : kEnvs) {
      (void)b.accinfo_query(m, e);
      (void)b.position_list_query(m, e);
      const auto o = b.order_list_query(m, e);
      if (o.ok())
        for (std::size_t r = 0; r < o.data.rows(); ++r)
          if (!orders.insert(o.data.at(r, "order_id").as_text("order_id")).second)
            fail("order " + o.data.at(r, "order_id").as_text("order_id") + " is listed twice");
      const auto f = b.deal_list_query(m, e);
      if (f.ok())
        for (std::size_t r = 0; r < f.data.rows(); ++r)
          if (!fills.insert(f.data.at(r, "deal_id").as_text("deal_id")).second)
            fail("fill " + f.data.at(r, "deal_id").as_text("deal_id") + " is listed twice");
    }
  }
  return orders.size();
}

// What the file holds is what the broker now holds.
void check_kept(const opend_sim::state::SimState& in, const opend_sim::state::SimState& out) {
  if (in.orders_size() != out.orders_size())
    fail("orders: " + std::to_string(in.orders_size()) + " in the file, " +
         std::to_string(out.orders_size()) + " kept");
  for (int i = 0; i < in.orders_size(); ++i) {
    const auto& a = in.orders(i);
    const auto& b = out.orders(i);
    if (a.id() != b.id() || a.code() != b.code() || a.units() != b.units() ||
        a.dealt() != b.dealt() || a.status() != b.status() || a.remark() != b.remark() ||
        a.price() != b.price() || a.created_us() != b.created_us())
      fail("order " + a.id() + " was not kept as it was");
  }
  if (in.fills_size() != out.fills_size())
    fail("fills: " + std::to_string(in.fills_size()) + " in the file, " +
         std::to_string(out.fills_size()) + " kept");
  for (int i = 0; i < in.fills_size(); ++i) {
    const auto& a = in.fills(i);
    const auto& b = out.fills(i);
    if (a.id() != b.id() || a.order_id() != b.order_id() || a.qty() != b.qty() ||
        a.price() != b.price() || a.time_us() != b.time_us())
      fail("fill " + a.id() + " was not kept as it was");
  }
  std::map<std::pair<std::string, std::string>, const opend_sim::state::Account*> kept;
  for (const auto& a : out.accounts()) kept[{a.market(), a.env()}] = &a;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& a : in.accounts()) {
    const std::string name = a.market() + " " + a.env();
    if (!seen.insert({a.market(), a.env()}).second)
      fail("the account " + name + " is in the file twice and was taken");
    const auto it = kept.find({a.market(), a.env()});
    if (it == kept.end()) fail("the account " + name + " was not kept");
    const auto& k = *it->second;
    if (k.cash() != a.cash() || k.realized() != a.realized())
      fail("the account " + name + "'s cash was not kept");
    std::map<std::string, std::int64_t> held;
    for (const auto& p : a.positions())
      if (!held.emplace(p.code(), p.units()).second)
        fail("the account " + name + " holds " + p.code() + " twice and was taken");
    if (static_cast<std::size_t>(k.positions_size()) != held.size())
      fail("the account " + name + "'s positions were not kept");
    for (const auto& p : k.positions())
      if (held[p.code()] != p.units()) fail("the position in " + p.code() + " was not kept");
  }
  if (in.unlocked() != out.unlocked()) fail("the unlock state was not kept");
}

void check_loaded(Broker& b, std::string_view file) {
  const auto in = parsed(file, "an accepted file");
  const std::string saved = b.save_state();
  check_kept(in, parsed(saved, "the saved state"));
  auto again = fresh();
  try {
    again->load_state(saved, kSource);
  } catch (const opend_sim::DaemonConfigError& e) {
    fail(std::string("the saved state is refused: ") + e.what());
  }
  if (again->save_state() != saved) fail("the saved state loads to another state");

  const std::size_t listed = read_lists(b);
  if (listed != static_cast<std::size_t>(in.orders_size()))
    fail(std::to_string(in.orders_size()) + " orders in the file, " + std::to_string(listed) +
         " listed");
  // Orders (and, where they fill, fills) made after the load; the loaded ones stay.
  (void)b.unlock_trade(b.config().unlock_password);
  std::size_t placed = 0;
  for (TrdEnv env : kEnvs) {
    for (const char* code : {"HK.00700", "CC.BTCUSD"}) {
      const auto sec = b.security(code);
      if (!sec) continue;
      const TradeKind market =
          sec->kind == opend_sim::SecurityKind::CRYPTO ? TradeKind::CRYPTO : TradeKind::SECURITIES;
      const futu::PlaceOrderArgs args{
          0, sec->lot_size, code, futu::TrdSide::BUY, futu::OrderType::MARKET, env};
      if (b.place_order(market, args, "fuzz").ok()) ++placed;
    }
  }
  if (read_lists(b) != listed + placed)
    fail(std::to_string(listed) + " orders loaded and " + std::to_string(placed) +
         " placed, another number listed");
  const std::string after = b.save_state();
  auto third = fresh();
  try {
    third->load_state(after, kSource);
  } catch (const opend_sim::DaemonConfigError& e) {
    fail(std::string("the state after placements is refused: ") + e.what());
  }
}

void feed(std::string_view file) {
  auto b = fresh();
  const std::string before = b->save_state();
  try {
    b->load_state(file, kSource);
  } catch (const opend_sim::DaemonConfigError& e) {
    const std::string_view what = e.what();
    const std::string head = "state file " + kSource + ": ";
    if (what.size() <= head.size() || what.substr(0, head.size()) != head)
      fail("a refusal without the file's name or a reason: " + std::string(what));
    if (b->save_state() != before) fail("a refused file changed the state");
    return;
  }
  check_loaded(*b, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  feed(file);
  if (file.size() >= kHeader && file.substr(0, kMagic.size()) == kMagic) {
    const std::string repaired = wrapped(file.substr(kHeader));
    if (repaired != file) feed(repaired);
  }
  return 0;
}
