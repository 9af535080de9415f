// The simulated daemon's trade requests: accounts (Trd_GetAccList, Trd_UnlockTrade,
// Trd_SubAccPush, Trd_GetFunds), lists with their filters (positions, orders, fills), and the
// trade writes with their replay check (Trd_PlaceOrder, Trd_ModifyOrder). Io thread only.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon_impl.hpp"
#include "futu/opend/fast_writers.hpp"
#include "opend/trd_get_acc_list.pb.h"
#include "opend/trd_get_funds.pb.h"
#include "opend/trd_get_order_fill_list.pb.h"
#include "opend/trd_get_order_list.pb.h"
#include "opend/trd_get_position_list.pb.h"
#include "opend/trd_modify_order.pb.h"
#include "opend/trd_place_order.pb.h"
#include "opend/trd_sub_acc_push.pb.h"
#include "opend/trd_unlock_trade.pb.h"

namespace opend_sim {

namespace {

using daemon_detail::parse_request;
using daemon_detail::shown;

// Text that does not split into market and code comes back whole, so callers need no error path.
std::string_view bare_code(std::string_view prefixed) {
  const auto s = opend::split_security(prefixed);
  return s ? s->code : prefixed;
}

// Builds the answer's header from the broker's account record rather than copying the request's.
// account_of has already matched the two, so they name the same account, environment and market.
pb::trd_common::TrdHeader header_of(const AccountInfo& a) {
  return opend::make_trd_header(a.env, a.acc_id, opend::trd_market_of(a.market));
}

// An empty list means no filter. A listed code matches with or without its market prefix, so both
// "HK.00700" and "00700" select the row "HK.00700".
bool code_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& code) {
  if (fc.codelist_size() == 0) return true;
  for (const auto& c : fc.codelist())
    if (c == code || c == bare_code(code)) return true;
  return false;
}

// An empty list lets every row through. The caller chooses which ID is meant: the position's, the
// order's or the fill's.
bool id_wanted(const pb::trd_common::TrdFilterConditions& fc, std::uint64_t id) {
  if (fc.idlist_size() == 0) return true;
  for (auto x : fc.idlist())
    if (x == id) return true;
  return false;
}

// Times compare as their texts ("YYYY-MM-DD HH:MM:SS[.mmm]").
bool time_wanted(const pb::trd_common::TrdFilterConditions& fc, const std::string& t) {
  // The lower bound is inclusive. A time with milliseconds sorts after the same second without
  // them, so 09:30:00.250 passes a begin of 09:30:00.
  if (fc.has_begintime() && t < fc.begintime()) return false;
  // The row's time is cut to the length of the end text before comparing, which makes the end
  // cover its whole last unit. With an end of "2024-03-05 16:00:00", a row at 16:00:00.500 is cut
  // to the same text and kept; uncut, it would sort after the end and be lost. An end of just
  // "2024-03-05" keeps that whole day.
  if (fc.has_endtime() && t.substr(0, fc.endtime().size()) > fc.endtime()) return false;
  return true;
}

}  // namespace

// The account a trade header names, or why it names none.
std::optional<AccountInfo> Daemon::Impl::account_of(const pb::trd_common::TrdHeader& h,
                                                    std::string& why) {
  // The account ID alone finds the account; environment and market are then checked against its
  // record, so a header that contradicts itself is refused instead of acting on another account.
  // `why` is written only when nothing is returned.
  auto a = broker.account_info(h.accid());
  if (!a) {
    why = fmt::format("unknown account ID {}", h.accid());
    return std::nullopt;
  }
  // A wire value that maps to no environment is refused here like a mismatch.
  auto env = opend::trd_env_from_wire(h.trdenv());
  if (!env || *env != a->env) {
    why = fmt::format("account {} is a {} account; the header's trdEnv is {}", a->acc_id,
                      a->env == futu::TrdEnv::REAL ? "real" : "paper", h.trdenv());
    return std::nullopt;
  }
  if (h.trdmarket() != opend::trd_market_of(a->market)) {
    why = fmt::format("account {} trades market {}; the header's trdMarket is {}", a->acc_id,
                      opend::trd_market_of(a->market), h.trdmarket());
    return std::nullopt;
  }
  return a;
}

// Replay protection of trade writes: the PacketID must be this connection's, its serial number
// above the last one seen here.
std::optional<std::string> Daemon::Impl::check_packet(Connection& c,
                                                      const pb::common::PacketID& p) {
  // Tested first, so a packet carrying another connection's ID leaves the recorded serial
  // untouched.
  if (p.connid() != c.conn_id)
    return fmt::format("refused as a replay: packetID connID {} is not this connection's ({})",
                       p.connid(), c.conn_id);
  // `any_write` lets the first write carry any serial, 0 included. After that the serial must rise
  // but may skip: after 5, both 4 and 5 are refused and 9 is accepted. Placements and
  // modifications share this one sequence.
  if (c.any_write && p.serialno() <= c.last_write_serial)
    return fmt::format(
        "refused as a replay: packetID serialNo {} is not above the last one "
        "seen on this connection ({})",
        p.serialno(), c.last_write_serial);
  // Recorded before the caller checks the rest of the request, so a write refused later for its
  // account, side or operation has still used its serial. A retry needs a higher one.
  c.any_write = true;
  c.last_write_serial = p.serialno();
  return std::nullopt;
}

std::string Daemon::Impl::trd_get_acc_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_acc_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "get_acc_list: " + *why);
  if (req.c2s().userid() != cfg.login_user_id)
    return refuse(
        f, fmt::format("get_acc_list: userID {} is not the user logged in", req.c2s().userid()));
  pb::trd_get_acc_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  for (const auto& a : broker.accounts()) {
    auto* acc = s2c->add_acclist();
    acc->set_trdenv(opend::to_wire(a.env));
    acc->set_accid(a.acc_id);
    acc->add_trdmarketauthlist(opend::trd_market_of(a.market));
    // Futures accounts are reported as margin accounts, and those of any other market as cash
    // accounts.
    acc->set_acctype(a.market == futu::TradeKind::FUTURES ? pb::trd_common::TrdAccType_Margin
                                                          : pb::trd_common::TrdAccType_Cash);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_unlock_trade(Connection&, const opend::FrameView& f) {
  pb::trd_unlock_trade::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "unlock_trade: " + *why);
  const auto& in = req.c2s();
  // Only unlocking needs the password field; a request to lock passes without it.
  if (in.unlock() && !in.has_pwdmd5())
    return refuse(f, "unlock_trade: pwdMD5 is required to unlock");
  // The connection is not passed on, so the broker is told only the wanted state and the password
  // digest, not who asked.
  auto r = broker.unlock_trade(in.unlock(), in.pwdmd5());
  if (!r.ok()) return refuse(f, r.msg);
  pb::trd_unlock_trade::Response rsp;
  // Touching the submessage marks it as present, so the answer carries an empty s2c instead of
  // none.
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_sub_acc_push(Connection& c, const opend::FrameView& f) {
  pb::trd_sub_acc_push::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "sub_acc_push: " + *why);
  // The IDs gather in a local set, so one unknown ID refuses the whole request and leaves the
  // earlier subscription as it was. Repeated IDs collapse into one.
  std::set<std::uint64_t> ids;
  for (std::uint64_t id : req.c2s().accidlist()) {
    if (!broker.account_info(id))
      return refuse(f, fmt::format("sub_acc_push: unknown account ID {}", id));
    ids.insert(id);
  }
  // Replaces rather than adds: after {1, 2}, a request for {2} stops account 1, and an empty list
  // ends them all.
  c.push_accounts = std::move(ids);  // the full list each time
  pb::trd_sub_acc_push::Response rsp;
  rsp.mutable_s2c();
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_funds(Connection&, const opend::FrameView& f) {
  pb::trd_get_funds::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "accinfo_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "accinfo_query: " + why);
  // The broker is asked by market and environment, not by account ID, so the values come from the
  // record account_of found.
  auto t = broker.accinfo_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  return answer_body(f, opend::encode_funds_answer(header_of(*a), t.data));
}

std::string Daemon::Impl::trd_get_position_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_position_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "position_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "position_list_query: " + why);
  auto t = broker.position_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_position_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  // A position's ID is its code's, stable from one answer to the next.
  std::vector<futu::Value> ids;
  // Dropping one bit of the hash keeps the value within the positive range of a signed 64-bit
  // integer, so the ID never turns negative in the table.
  for (std::size_t r = 0; r < t.data.rows(); ++r)
    ids.emplace_back(static_cast<long long>(hash_text(t.data.at(r, "code").as_text("code")) >> 1));
  // Added before the conversion below, because the ID filter reads the position ID back from the
  // converted message.
  t.data.add_column("position_id", std::move(ids));
  google::protobuf::RepeatedPtrField<pb::trd_common::Position> all;
  // All rows are converted before filtering, so a row that cannot be encoded refuses the request
  // even if the filters would have dropped it. The loop relies on message r standing for table row
  // r.
  if (auto st = opend::table_to_positions(t.data, &all); !st.ok())
    return refuse(f, "position_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::Position& p = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, p.positionid()))
      continue;
    // The filter is a fraction while the position's ratio is in percent, hence the factor of 100:
    // a minimum of 0.05 becomes 5 and keeps ratios of 5 and above. Both bounds are inclusive, and
    // an absent one does not filter.
    if (req.c2s().has_filterplratiomin() && p.plratio() < req.c2s().filterplratiomin() * 100)
      continue;
    if (req.c2s().has_filterplratiomax() && p.plratio() > req.c2s().filterplratiomax() * 100)
      continue;
    *s2c->add_positionlist() = std::move(p);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_order_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_order_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "order_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "order_list_query: " + why);
  // The broker returns the account's whole list; the code, ID, time and status filters are applied
  // here, and a row must pass all of them.
  auto t = broker.order_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_order_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  google::protobuf::RepeatedPtrField<pb::trd_common::Order> all;
  if (auto st = opend::table_to_orders(t.data, &all); !st.ok())
    return refuse(f, "order_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  const auto& statuses = req.c2s().filterstatuslist();
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::Order& o = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, o.orderid()) ||
        !time_wanted(fc, o.createtime()))
      continue;
    // An empty status list accepts every status; otherwise the order's status must be one of those
    // listed.
    if (!statuses.empty() &&
        std::find(statuses.begin(), statuses.end(), o.orderstatus()) == statuses.end())
      continue;
    *s2c->add_orderlist() = std::move(o);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_get_order_fill_list(Connection&, const opend::FrameView& f) {
  pb::trd_get_order_fill_list::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "deal_list_query: " + *why);
  std::string why;
  auto a = account_of(req.c2s().header(), why);
  if (!a) return refuse(f, "deal_list_query: " + why);
  auto t = broker.deal_list_query(a->market, a->env);
  if (!t.ok()) return refuse(f, t.msg);
  pb::trd_get_order_fill_list::Response rsp;
  auto* s2c = rsp.mutable_s2c();
  *s2c->mutable_header() = header_of(*a);
  google::protobuf::RepeatedPtrField<pb::trd_common::OrderFill> all;
  if (auto st = opend::table_to_fills(t.data, &all); !st.ok())
    return refuse(f, "deal_list_query: the answer cannot be encoded: " + st.error());
  const auto& fc = req.c2s().filterconditions();
  // Row r of the table and fill r of `all` are the same fill: the code is read from the table, the
  // ID and time from the message. A fill is moved out only after it has passed the filters, since
  // the move empties it.
  for (std::size_t r = 0; r < t.data.rows(); ++r) {
    pb::trd_common::OrderFill& x = all[static_cast<int>(r)];
    if (!code_wanted(fc, t.data.at(r, "code").as_text("code")) || !id_wanted(fc, x.fillid()) ||
        !time_wanted(fc, x.createtime()))
      continue;
    *s2c->add_orderfilllist() = std::move(x);
  }
  return answer_frame(f, rsp);
}

std::string Daemon::Impl::trd_place_order(Connection& c, const opend::FrameView& f) {
  pb::trd_place_order::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "place_order: " + *why);
  const auto& in = req.c2s();
  // The replay check comes before anything reaches the broker, so a repeated packet cannot place a
  // second order.
  if (auto why = check_packet(c, in.packetid())) return refuse(f, "place_order: " + *why);
  std::string why;
  auto a = account_of(in.header(), why);
  if (!a) return refuse(f, "place_order: " + why);
  futu::PlaceOrderArgs args;
  // The conversions give NONE for wire values they do not know. Stopping here names the bad field
  // in the refusal before the broker is called.
  args.trd_side = opend::trd_side_from_wire(in.trdside());
  if (args.trd_side == futu::TrdSide::NONE)
    return refuse(f, fmt::format("place_order: unknown trdSide {}", in.trdside()));
  args.order_type = opend::order_type_from_wire(in.ordertype());
  if (args.order_type == futu::OrderType::NONE)
    return refuse(f, fmt::format("place_order: unknown orderType {}", in.ordertype()));
  // The code's market: its secMarket, else the one the account's market implies.
  if ((!in.has_secmarket() || opend::trd_sec_market_prefix(in.secmarket()).empty()) &&
      opend::trd_market_prefix(in.header().trdmarket(), in.code()).empty())
    return refuse(f, fmt::format("place_order: unknown secMarket {} of code {}", in.secmarket(),
                                 shown(in.code())));
  // An absent secMarket is passed as an empty optional, not as the field's default number, so that
  // the market can be taken from the header's trdMarket instead.
  args.code = opend::trade_code(
      in.has_secmarket() ? std::optional<std::int32_t>(in.secmarket()) : std::nullopt,
      in.header().trdmarket(), in.code());
  args.qty = in.qty();
  // An absent price goes to the broker as 0.0, so the broker cannot tell it from an explicit zero.
  args.price = in.has_price() ? in.price() : 0.0;
  args.trd_env = a->env;
  // Only the table comes back here. The events the order causes stay with the broker until
  // on_request takes them after this handler returns, and they become the trade pushes.
  auto t = broker.place_order(a->market, args, in.remark());
  if (!t.ok()) return refuse(f, t.msg);
  // The answer carries only the order's ID: read from its row's text when that is a number, as
  // the broker writes it, without encoding the whole row first.
  if (t.data.rows() == 1 && t.data.has_column("order_id")) {
    const futu::Value& id = t.data.first("order_id");
    if (id.is_text()) {
      const std::string& text = id.as_text();
      std::uint64_t order_id = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), order_id);
      // The whole text must be digits that fit 64 bits. "1042" passes; "1042a" stops before the
      // end, and a number too large sets an error code. Either of those falls through to the full
      // conversion below.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        std::string out;
        opend::append_order_id_answer_frame(out, ProtoId::Trd_PlaceOrder, f.serial, header_of(*a),
                                            order_id);
        return out;
      }
    }
  }
  // The slower path, for an ID that is not plain numeric text or a result without exactly one row.
  // The converted message then supplies the ID, and an empty result is refused rather than
  // indexed.
  google::protobuf::RepeatedPtrField<pb::trd_common::Order> placed;
  if (auto st = opend::table_to_orders(t.data, &placed); !st.ok() || placed.empty())
    return refuse(f, "place_order: the answer cannot be encoded: " +
                         (st.ok() ? std::string("no order row") : st.error()));
  return answer_body(f, opend::encode_place_order_answer(header_of(*a), placed[0].orderid()));
}

// Follows the same order as trd_place_order: parse, replay check, account, then the operation. A
// refusal from any step after the replay check has therefore used up the packet's serial.
std::string Daemon::Impl::trd_modify_order(Connection& c, const opend::FrameView& f) {
  pb::trd_modify_order::Request req;
  if (auto why = parse_request(f.body, req)) return refuse(f, "modify_order: " + *why);
  const auto& in = req.c2s();
  if (auto why = check_packet(c, in.packetid())) return refuse(f, "modify_order: " + *why);
  std::string why;
  auto a = account_of(in.header(), why);
  if (!a) return refuse(f, "modify_order: " + why);
  const futu::ModifyOrderOp op = opend::modify_order_op_from_wire(in.modifyorderop());
  if (op == futu::ModifyOrderOp::NONE)
    return refuse(f, fmt::format("modify_order: unknown modifyOrderOp {}", in.modifyorderop()));
  // Refused before the broker is called, so a request for all orders never acts on the single
  // order ID it may also carry.
  if (in.forall()) return refuse(f, "modify_order: forAll is not supported by this daemon");
  // The broker takes the order ID as text, so the number is converted. Quantity and price are
  // passed for every operation, whether or not the request set them.
  auto t = broker.modify_order(a->market, op, std::to_string(in.orderid()), in.qty(), in.price(),
                               a->env);
  if (!t.ok()) return refuse(f, t.msg);
  std::string out;
  // The answer repeats the order ID from the request; the broker's result is used only for success
  // or failure.
  opend::append_order_id_answer_frame(out, ProtoId::Trd_ModifyOrder, f.serial, header_of(*a),
                                      in.orderid());
  return out;
}

}  // namespace opend_sim
