// Quote and order-book pushes stored straight from their bytes (the library's own gateway class)
// against the same pushes through the tables of the general path (a derived class): the same
// records in the stores, or none in both; and the deals store's retention.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "futu/opend/codec.hpp"
#include "futu/opend/fast_writers.hpp"
#include "futu/opend/frame.hpp"
#include "korvel_trader/concurrent/retained_store.hpp"
#include "korvel_trader/core/errors.hpp"
#include "spine_support.hpp"

namespace {

using namespace spine_support;

// Gives each encoded push to two gateways, one storing it from the bytes and one going through
// tables, and compares answers and stored records, with the table path as the reference. The
// handlers are built by hand on each gateway, because both share one connector and the same body
// has to go to each. The remaining tests turn to the keyed store that evicts its oldest keys: with
// a fixed sequence, against a simple model, with a concurrent reader, and finally as the deals
// store sized by a setting.
class DirectPushes : public GatewayFixture {
 protected:
  // A gateway of the library's own class (direct pushes) and a derived one (tables).
  std::unique_ptr<kg::FutuGateway> make_direct(std::vector<kt::SecurityPtr> served) {
    // Swallows the connection lines printed during construction. The capture ends when the
    // function returns, so later output of the test is not hidden.
    test_support::Captured quiet;
    // The exact class matters: a derived gateway takes the table path, and then both sides of the
    // comparison would run the same code.
    return std::make_unique<kg::FutuGateway>(std::move(served), "futu", std::nullopt, std::nullopt,
                                             kt::gateways::BaseFees::model(), kt::Options{}, conn);
  }
  // A Hong Kong stock, a US stock and a future, so more than one exchange and product kind is
  // read. The tests rely on the first element being HK.00700.
  std::vector<kt::SecurityPtr> securities{hk_stock("HK.00700"), us_stock("US.AAPL"),
                                          futures("HK.HSImain", "20260330")};
};

// Makes a full quote row in which only the arguments vary. The fixed numbers all differ from one
// another, so a path that mixed up two of these columns would give a record unlike the other's.
Row quote_cells(const std::string& code, const std::string& date, const std::string& time,
                const std::string& status, bool suspended, double last) {
  return {{"code", Value(code)},
          {"data_date", Value(date)},
          {"data_time", Value(time)},
          {"last_price", Value(last)},
          {"open_price", Value(349.0)},
          {"high_price", Value(352.4)},
          {"low_price", Value(348.2)},
          {"prev_close_price", Value(347.8)},
          {"volume", Value(1234567)},
          {"turnover", Value(4.3e8)},
          {"turnover_rate", Value(0.12)},
          {"amplitude", Value(1.2)},
          {"suspension", Value(suspended)},
          {"price_spread", Value(0.2)},
          {"sec_status", Value(status)}};
}

// What a handler made of a push: its ret code, or the error it raised.
std::string outcome(futu::HandlerBase& handler, const std::string& body) {
  // Turning both results into text lets a return and an exception be compared directly. Two paths
  // agree only if they give the same code or raise the same message; a success reads "ret 0".
  try {
    return "ret " + std::to_string(handler.on_recv_rsp(body).first);
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

void expect_same(const std::optional<kt::Quote>& a, const std::optional<kt::Quote>& b) {
  // Stops the helper before the fields are read when only one side has a quote. Two empty sides
  // count as agreement and end on the next line.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->security->code, b->security->code);
  EXPECT_EQ(a->exchange, b->exchange);
  EXPECT_EQ(a->datetime, b->datetime);
  EXPECT_EQ(a->last_price, b->last_price);
  EXPECT_EQ(a->open_price, b->open_price);
  EXPECT_EQ(a->high_price, b->high_price);
  EXPECT_EQ(a->low_price, b->low_price);
  EXPECT_EQ(a->prev_close_price, b->prev_close_price);
  EXPECT_EQ(a->volume, b->volume);
  EXPECT_EQ(a->turnover, b->turnover);
  EXPECT_EQ(a->turnover_rate, b->turnover_rate);
  EXPECT_EQ(a->amplitude, b->amplitude);
  EXPECT_EQ(a->suspension, b->suspension);
  EXPECT_EQ(a->price_spread, b->price_spread);
  EXPECT_EQ(a->sec_status, b->sec_status);
}

TEST_F(DirectPushes, AQuoteStoredFromItsBytesIsTheQuoteOfTheTablePath) {
  auto direct = make_direct(securities);
  auto general = make_gateway(securities);
  kg::QuoteHandler to_direct(*direct), to_general(*general);

  // The cases run in order on the same two gateways, so records build up. A push that raises is
  // thus also checked for leaving the earlier quote of its code alike on both sides.
  const struct {
    const char* name;
    Row row;
  } cases[] = {
      {"a stock", quote_cells("HK.00700", "2024-03-01", "10:15:01", "NORMAL", false, 350.6)},
      {"milliseconds", quote_cells("HK.00700", "2024-03-01", "10:15:01.250", "NORMAL", false, 1)},
      {"suspended", quote_cells("US.AAPL", "2024-03-01", "09:30:00", "SUSPENDED", true, 180.5)},
      {"a future", quote_cells("HK.HSImain", "2024-03-01", "10:00:00", "NORMAL", false, 16000)},
      {"a date alone", quote_cells("HK.00700", "2024-03-02", "", "NORMAL", false, 351.0)},
      {"a code not served", quote_cells("HK.09988", "2024-03-01", "10:15:01", "NORMAL", false, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        futu::encode_push(futu::PushKind::QUOTE, make_table(futu::kQuoteColumns, {c.row}));
    EXPECT_EQ(outcome(to_direct, body), outcome(to_general, body));
    // All served securities are compared, not just the one in the push, so a quote stored under
    // the wrong security would show.
    for (const auto& s : securities) expect_same(direct->get_quote(s), general->get_quote(s));
  }
  // Six pushes name four codes, of which three are served. The code that is not served must leave
  // no entry behind.
  EXPECT_EQ(direct->quote.size(), 3u);
  // Index 4 is the case with a date alone. Date and time are joined by a blank before they are
  // read, so an empty time leaves the trailing blank seen in the message.
  EXPECT_EQ(outcome(to_direct, futu::encode_push(futu::PushKind::QUOTE,
                                                 make_table(futu::kQuoteColumns, {cases[4].row}))),
            "raised: cannot read a date-time from '2024-03-02 '");  // as the table path reads it

  // The daemon's own frame bytes.
  std::string frame;
  futu::opend::append_quote_push_frame(
      frame, futu::opend::QuoteView{"HK.00700", "2024-03-03", "11:00:00.5", 360.0, 1, 2, 3, 4, 5, 6,
                                    7, 8, false, 0.2, "HALTED"});
  // The writer produces a whole frame, while a handler expects only the body, so the header is cut
  // off first.
  const std::string body = frame.substr(futu::opend::kHeaderSize);
  EXPECT_EQ(to_direct.on_recv_rsp(body).first, futu::RET_OK);
  EXPECT_EQ(to_general.on_recv_rsp(body).first, futu::RET_OK);
  expect_same(direct->get_quote(securities[0]), general->get_quote(securities[0]));
  // Equal records alone would also result if both paths had ignored the push. The value 360 shows
  // that it was really stored.
  EXPECT_EQ(direct->get_quote(securities[0])->last_price, 360.0);

  // Bytes no decoder reads: the base's error, nothing stored.
  const auto bad = to_direct.on_recv_rsp("\x01\x02 not a push");
  EXPECT_EQ(bad.first, futu::RET_ERROR);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad.second));
  EXPECT_FALSE(std::get<std::string>(bad.second).empty());
  // The price is still that of the previous push, so unreadable bytes did not disturb the stored
  // record.
  EXPECT_EQ(direct->get_quote(securities[0])->last_price, 360.0);
}

TEST_F(DirectPushes, ABookStoredFromItsBytesIsTheBookOfTheTablePath) {
  auto direct = make_direct(securities);
  auto general = make_gateway(securities);
  kg::OrderBookHandler to_direct(*direct), to_general(*general);
  // Builds a book whose bids fall from 100 and whose asks rise from 101 by 1 per level. Volumes
  // start from 1000 and 2000, so neither a shifted level nor swapped sides can go unnoticed.
  const auto book = [](std::string code, std::string bid_time, std::string ask_time,
                       std::size_t depth) {
    futu::OrderBookPush b{std::move(code), std::move(bid_time), std::move(ask_time), {}, {}};
    for (std::size_t i = 0; i < depth; ++i) {
      b.Bid.push_back({100.0 - static_cast<double>(i), static_cast<std::int64_t>(1000 + i),
                       static_cast<std::int64_t>(i + 1)});
      b.Ask.push_back({101.0 + static_cast<double>(i), static_cast<std::int64_t>(2000 + i), 3});
    }
    return b;
  };
  const struct {
    const char* name;
    futu::OrderBookPush push;
  } cases[] = {
      {"ten levels, one time",
       book("HK.00700", "2024-03-01 10:00:00.100", "2024-03-01 10:00:00.100", 10)},
      {"the later time of two", book("US.AAPL", "2024-03-01 09:30:02", "2024-03-01 09:30:01", 3)},
      {"no levels", book("HK.HSImain", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 0)},
      {"no times", book("HK.HSImain", "", "", 1)},
      {"deeper than the direct path's room",
       book("HK.00700", "2024-03-01 10:00:01", "2024-03-01 10:00:01", 80)},
      {"a code not served", book("HK.09988", "2024-03-01 10:00:00", "2024-03-01 10:00:00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = futu::encode_push(c.push);
    EXPECT_EQ(outcome(to_direct, body), outcome(to_general, body));
    for (const auto& s : securities) {
      const auto a = direct->get_orderbook(s);
      const auto b = general->get_orderbook(s);
      // Checked before the contents, as the next lines dereference both books. A security without
      // any book so far gives null on both sides and is skipped.
      ASSERT_EQ(a == nullptr, b == nullptr) << s->code;
      if (!a) continue;
      EXPECT_EQ(a->datetime, b->datetime);
      EXPECT_EQ(a->exchange, b->exchange);
      // Levels count from 1. Going to 81 asks one level beyond the deepest book of 80, so the
      // answers for levels that do not exist are compared too.
      for (std::size_t level = 1; level <= 81; ++level) {
        EXPECT_EQ(a->bid(level), b->bid(level)) << level;
        EXPECT_EQ(a->ask(level), b->ask(level)) << level;
      }
    }
  }
  // Level 80 has index 79, so its bid is 100 - 79 = 21. This shows that the deep book was kept in
  // full, which agreement of the two paths would not prove if both had cut it.
  EXPECT_EQ(direct->get_orderbook(securities[0])->bid(80).price, 21.0);
}

// Books of changing depths, many more than the store holds back before it releases replaced
// ones (so later books are made in the memory of released books' sides): each book reads back
// with exactly its own levels, whichever path made it, and a book an engine still holds keeps
// its levels.
TEST_F(DirectPushes, BooksMadeInTheMemoryOfReleasedBooksHoldOnlyTheirOwnLevels) {
  auto direct = make_direct(securities);
  auto general = make_gateway(securities);
  kg::OrderBookHandler to_direct(*direct), to_general(*general);
  // The prices and bid volumes depend on the push number i, so a level left over from an earlier
  // book has values that do not belong to the current one.
  const auto book = [](int i, std::size_t depth) {
    futu::OrderBookPush b{"HK.00700", "2024-03-01 10:00:00", "2024-03-01 10:00:00", {}, {}};
    for (std::size_t l = 0; l < depth; ++l) {
      b.Bid.push_back({static_cast<double>(i) - static_cast<double>(l), i, 1});
      b.Ask.push_back({static_cast<double>(i) + 0.5 + static_cast<double>(l), i + 1, 2});
    }
    return b;
  };
  // The depths are used in rotation, so a deep book is followed by a shallower or an empty one, as
  // in 10, 3, 0. Levels surviving from the larger book would then show as a wrong depth.
  const std::size_t depths[] = {10, 3, 0, 7, 1, 10, 64, 65, 2};
  std::shared_ptr<const kt::OrderBook> held;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t depth = depths[static_cast<std::size_t>(i) % std::size(depths)];
    const std::string body = futu::encode_push(book(i, depth));
    // Pairs each gateway with its own handler, so both paths see the same body and pass the same
    // absolute checks, not merely a comparison with each other.
    const std::pair<kg::FutuGateway*, futu::HandlerBase*> paths[] = {{direct.get(), &to_direct},
                                                                     {general.get(), &to_general}};
    for (const auto& [gw, handler] : paths) {
      ASSERT_EQ(outcome(*handler, body), "ret 0");
      const auto b = gw->get_orderbook(securities[0]);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->bid_depth(), depth) << "push " << i;
      ASSERT_EQ(b->ask_depth(), depth) << "push " << i;
      for (std::size_t l = 1; l <= depth; ++l) {
        // Level l was written at index l - 1, so its price is i - l + 1. For push 7 and level 3
        // that is 5, with volume 7 and 1 order. The subtraction is done in int because early
        // pushes have negative prices, which an unsigned l would wrap.
        ASSERT_EQ(b->bid(l), (kt::BookLevel{static_cast<double>(i - static_cast<int>(l) + 1),
                                            static_cast<double>(i), 1.0}))
            << "push " << i << " level " << l;
        ASSERT_EQ(b->ask(l).price, static_cast<double>(i) + 0.5 + static_cast<double>(l - 1));
      }
    }
    // Push 100 has depth 3, since 100 % 9 = 1. Holding its book through the remaining 1899 pushes
    // shows that replaced books stay intact while someone still refers to them.
    if (i == 100) held = direct->get_orderbook(securities[0]);
  }
  ASSERT_EQ(held->bid_depth(), depths[100 % std::size(depths)]);
  // The best bid of push 100 is 100, and the ask volume is i + 1 = 101. Values from a later push
  // here would mean that the held book's memory had been used again.
  EXPECT_EQ(held->bid(1).price, 100.0);
  EXPECT_EQ(held->ask(1).volume, 101.0);
}

// ---- Deals retention ------------------------------------------------------------------------

using Store = kt::gateways::RetainedStore<std::string, std::shared_ptr<const int>>;

TEST(RetainedStore, KeepsTheNewestKeysUpToItsRetention) {
  Store store;
  EXPECT_EQ(store.retention(), Store::kDefaultRetention);
  store.set_retention(1000);
  for (int i = 0; i < 1'000'000; ++i) {
    store.put("deal-" + std::to_string(i), std::make_shared<const int>(i));
    // Checked after each put, so eviction must happen within put() itself and the store may not
    // exceed its limit even for a moment between calls.
    ASSERT_LE(store.size(), 1000u);
  }
  EXPECT_EQ(store.size(), 1000u);
  // A million different keys with 1000 kept leaves 999,000 evicted. The last one to go is
  // deal-998999 and the oldest one kept is deal-999000.
  EXPECT_EQ(store.evicted(), 999'000u);
  // A key that was evicted reads as a null pointer and not as an error, so callers have to test
  // the result.
  EXPECT_EQ(store.get("deal-0"), nullptr);
  EXPECT_FALSE(store.contains("deal-998999"));
  ASSERT_NE(store.get("deal-999000"), nullptr);
  EXPECT_EQ(*store.get("deal-999999"), 999'999);
  const auto items = store.items();
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.front().first, "deal-999000");  // oldest first
  EXPECT_EQ(items.back().first, "deal-999999");

  // A replaced value keeps its key's place; lowering the retention evicts the oldest at once.
  store.put("deal-999000", std::make_shared<const int>(-1));
  EXPECT_EQ(*store.get("deal-999000"), -1);
  // The store is full, so a new key pushes out the oldest. That is deal-999000 although it was
  // written just before: age counts from when a key was inserted, not from its last write.
  store.put("new", std::make_shared<const int>(1));
  EXPECT_FALSE(store.contains("deal-999000"));
  store.set_retention(2);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(store.contains("deal-999999"));
  EXPECT_TRUE(store.contains("new"));
  // A retention of zero is refused by an exception, so the smallest usable limit is 1.
  EXPECT_THROW(store.set_retention(0), std::invalid_argument);
}

// Random puts of recurring keys against a plain model (a map and the keys' order): the same
// keys, values and order after every step, across retentions changed on the way.
TEST(RetainedStore, AgreesWithAPlainModel) {
  // The fixed seed gives the same sequence in each run, so the step named in a failure can be
  // reproduced.
  std::mt19937_64 rng(7);
  Store store;
  std::size_t retention = 50;
  store.set_retention(retention);
  // The model: values holds what each kept key maps to, and order holds the same keys with the
  // oldest in front. Both must change together, or the size checks below lose their meaning.
  std::map<std::string, int> values;
  std::deque<std::string> order;
  for (int step = 0; step < 200'000; ++step) {
    // True at steps 49,999, 99,999, 149,999 and 199,999, so the limit changes four times while the
    // store is in use.
    if (step % 50'000 == 49'999) {
      // Gives 1 to 300, so the refused value 0 cannot occur. There are 400 possible keys, more
      // than any of these limits, so evictions go on under each of them.
      retention = 1 + rng() % 300;
      store.set_retention(retention);
      // A loop, because a lower limit can drop many keys at once. A higher limit drops none, and
      // keys evicted earlier do not come back.
      while (order.size() > retention) {
        values.erase(order.front());
        order.pop_front();
      }
    }
    const std::string key = "k" + std::to_string(rng() % 400);
    store.put(key, std::make_shared<const int>(step));
    // emplace inserts only when the key is absent. A key that was evicted and returns therefore
    // counts as new and goes to the end, while a key still present keeps its place and gets its
    // value in the else branch.
    if (values.emplace(key, step).second) {
      order.push_back(key);
      // A single test is enough here, since one put adds at most one key.
      if (order.size() > retention) {
        values.erase(order.front());
        order.pop_front();
      }
    } else {
      values[key] = step;
    }
    // Drawn separately from the key just written, so lookups also hit older keys and keys that
    // were evicted or not yet written.
    const std::string probe = "k" + std::to_string(rng() % 400);
    const auto got = store.get(probe);
    const auto want = values.find(probe);
    ASSERT_EQ(got != nullptr, want != values.end()) << "step " << step << ", key " << probe;
    if (got) {
      ASSERT_EQ(*got, want->second) << "step " << step;
    }
    ASSERT_EQ(store.size(), values.size());
    // Comparing the full contents and order is costly, so it is done only about two hundred times
    // over the run. The size and one lookup are checked in each step.
    if (step % 997 == 0) {
      const auto items = store.items();
      ASSERT_EQ(items.size(), order.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(items[i].first, order[i]) << "step " << step << ", place " << i;
        ASSERT_EQ(*items[i].second, values[order[i]]);
      }
    }
  }
}

TEST(RetainedStore, ReadersAndAWriterMeetSafely) {
  Store store;
  store.set_retention(64);
  // Atomic because the main thread writes it while the reader polls it; with a plain bool this
  // would be a data race.
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The reader dereferences each value while the writer is evicting, so a value must stay
      // alive for as long as the list returned by items() is being walked.
      for (const auto& [key, value] : store.items()) seen += *value >= 0 ? 1 : 0;
      // The key k-100 is put once every 5000 steps and evicted after 64 further keys, so a lookup
      // may find it or get null, and both must be handled.
      if (auto v = store.get("k-100")) seen += *v;
    }
  });
  for (int i = 0; i < 50'000; ++i)
    store.put("k-" + std::to_string(i % 5000), std::make_shared<const int>(i));
  // Must come before join(), as the reader leaves its loop only when it sees the flag.
  stop.store(true);
  reader.join();
  // 5000 keys in rotation against a limit of 64 mean that each key is long evicted when its turn
  // comes again, so the store ends exactly full.
  EXPECT_EQ(store.size(), 64u);
}

TEST_F(GatewayFixture, TheDealsStoreKeepsTheNewestDealsOfItsSetting) {
  auto entry = futu_entry();
  // Set on the entry before it is installed, because the gateway takes its settings from the
  // captured entry when it is built.
  entry.set("deals_retained", Value(3));
  install_settings({{"Futu", entry}});
  auto gw = make_gateway();
  EXPECT_EQ(gw->deals.retention(), 3u);
  // The pushes below refer to order 1, so that order is put in the store before the first deal
  // arrives.
  gw->orders.put("1", std::make_shared<kt::Order>(tencent, 350.0, 5.0, kt::Direction::LONG,
                                                  kt::OrderType::LIMIT));
  // Five deals with room for three: D-4 pushes out D-1, and D-5 pushes out D-2.
  for (int i = 1; i <= 5; ++i) gw->process_deal(deal_push("1", "D-" + std::to_string(i), 100));
  EXPECT_EQ(gw->deals.size(), 3u);
  EXPECT_FALSE(gw->deals.contains("D-1"));
  EXPECT_FALSE(gw->deals.contains("D-2"));
  for (const char* kept : {"D-3", "D-4", "D-5"}) EXPECT_NE(gw->deals.get(kept), nullptr) << kept;

  // Without the setting: the default.
  install_settings();
  EXPECT_EQ(make_gateway()->deals.retention(), kt::gateways::DealStore::kDefaultRetention);

  // Zero, a negative number and a text each make construction fail, instead of falling back to the
  // default as an absent setting does.
  for (const Value& bad : {Value(0), Value(-5), Value("many")}) {
    auto wrong = futu_entry();
    wrong.set("deals_retained", bad);
    install_settings({{"Futu", wrong}});
    try {
      make_gateway();
      ADD_FAILURE() << "a gateway was made with deals_retained " << bad.repr();
    } catch (const std::exception& e) {
      // The message must name the setting, which also rules out that construction failed for some
      // unrelated reason.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("deals_retained"));
    }
  }
}

}  // namespace
