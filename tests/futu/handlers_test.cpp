#include "futu/handlers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "futu/columns.hpp"
#include "futu/common.hpp"
#include "futu/wire/codec.hpp"

namespace {

using futu::CellKind;
using futu::ColumnSpec;
using futu::PushKind;
using futu::PushResult;
using futu::ResultTable;
using futu::Value;
namespace wire = futu::wire;

Value sample_cell(const ColumnSpec& spec, int row) {
  switch (spec.kind) {
    case CellKind::BOOL:
      return Value(row % 2 == 0);
    case CellKind::INT:
      return Value(1000 + row);
    case CellKind::FLOAT:
      return Value(10.25 + row);
    case CellKind::TEXT:
      return Value(std::string(spec.name) + "-" + std::to_string(row));
    case CellKind::NUMBER_OR_TEXT:
      return row % 2 == 0 ? Value("N/A") : Value(1.5);
  }
  return Value();
}

// A valid table of these columns with `rows` rows, and an extra column.
ResultTable table_of(std::span<const ColumnSpec> columns, int rows) {
  ResultTable t;
  for (const ColumnSpec& spec : columns) {
    std::vector<Value> cells;
    for (int r = 0; r < rows; ++r) cells.push_back(sample_cell(spec, r));
    t.add_column(std::string(spec.name), std::move(cells));
  }
  std::vector<Value> extra(static_cast<std::size_t>(rows), Value("extra"));
  t.add_column("extra_column", std::move(extra));
  return t;
}

// Same table with one column replaced (or dropped when cells is empty).
ResultTable replace_column(const ResultTable& src, std::string_view column,
                           std::vector<Value> cells) {
  ResultTable t;
  for (const auto& name : src.column_names()) {
    if (name != column) {
      const auto cells_of = src.column(name);
      t.add_column(name, std::vector<Value>(cells_of.begin(), cells_of.end()));
    } else if (!cells.empty()) {
      t.add_column(name, std::move(cells));
    }
  }
  return t;
}

std::string error_of(const PushResult& r) {
  EXPECT_EQ(r.first, futu::RET_ERROR);
  const auto* msg = std::get_if<std::string>(&r.second);
  return msg ? *msg : std::string();
}

struct TableHandlerCase {
  std::string name;
  std::shared_ptr<futu::HandlerBase> handler;
  PushKind kind;
  std::span<const ColumnSpec> columns;
  std::string what;
};

std::vector<TableHandlerCase> table_handlers() {
  return {
      {"quote", std::make_shared<futu::StockQuoteHandlerBase>(), PushKind::QUOTE,
       futu::kQuoteColumns, "quote push"},
      {"order", std::make_shared<futu::TradeOrderHandlerBase>(), PushKind::ORDER,
       futu::kOrderColumns, "order push"},
      {"deal", std::make_shared<futu::TradeDealHandlerBase>(), PushKind::DEAL, futu::kDealColumns,
       "deal push"},
  };
}

TEST(TableHandlers, ValidPushGivesTheTable) {
  for (const auto& c : table_handlers()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.handler->kind(), c.kind);
    for (int rows : {0, 1, 3}) {
      const ResultTable t = table_of(c.columns, rows);
      const PushResult r = c.handler->on_recv_rsp(futu::encode_push(c.kind, t));
      ASSERT_EQ(r.first, futu::RET_OK) << error_of(r);
      const auto* got = std::get_if<ResultTable>(&r.second);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, t);
    }
  }
}

TEST(TableHandlers, MissingOrWrongKindColumnGivesAnErrorNamingIt) {
  for (const auto& c : table_handlers()) {
    SCOPED_TRACE(c.name);
    const ResultTable good = table_of(c.columns, 2);
    for (const ColumnSpec& spec : c.columns) {
      const PushResult missing =
          c.handler->on_recv_rsp(futu::encode_push(c.kind, replace_column(good, spec.name, {})));
      EXPECT_EQ(error_of(missing), c.what + ": missing column '" + std::string(spec.name) + "'");

      // A bool where anything but a bool is wanted, an int where a bool is wanted.
      const Value wrong = spec.kind == CellKind::BOOL ? Value(1) : Value(true);
      const PushResult bad = c.handler->on_recv_rsp(futu::encode_push(
          c.kind, replace_column(good, spec.name, {good.at(0, spec.name), wrong})));
      const std::string msg = error_of(bad);
      EXPECT_EQ(msg.rfind(c.what + ": column '" + std::string(spec.name) + "' row 1 holds ", 0), 0u)
          << msg;
    }
  }
}

TEST(TableHandlers, MalformedBytesGiveAnError) {
  const std::vector<std::string> bodies{
      std::string("\xff\xff\xff\xff", 4),
      std::string("\x0a\x05", 2),  // truncated length-delimited field
      wire::encode_frame(wire::make_hello(wire::QUOTE)),
      std::string(),  // an empty table: no columns
  };
  for (const auto& c : table_handlers()) {
    for (const std::string& body : bodies) {
      const std::string msg = error_of(c.handler->on_recv_rsp(body));
      EXPECT_EQ(msg.rfind(c.what + ": ", 0), 0u) << msg;
    }
  }
}

TEST(TableHandlers, RandomBytesNeverThrow) {
  std::mt19937 rng(12345);
  const std::string valid = futu::encode_push(PushKind::QUOTE, table_of(futu::kQuoteColumns, 3));
  for (const auto& c : table_handlers()) {
    for (int i = 0; i < 2000; ++i) {
      std::string body = valid;
      // Flip, cut or extend.
      const auto op = rng() % 3;
      if (op == 0) {
        for (int k = 0; k < 3; ++k) body[rng() % body.size()] = static_cast<char>(rng());
      } else if (op == 1) {
        body.resize(rng() % body.size());
      } else {
        for (int k = 0; k < 8; ++k) body.push_back(static_cast<char>(rng()));
      }
      PushResult r;
      EXPECT_NO_THROW(r = c.handler->on_recv_rsp(body));
      if (r.first == futu::RET_OK) {
        EXPECT_TRUE(wire::validate_table(std::get<ResultTable>(r.second), c.columns, c.what).ok());
      } else {
        EXPECT_FALSE(error_of(r).empty());
      }
    }
  }
}

futu::OrderBookPush sample_book(std::size_t bids, std::size_t asks) {
  futu::OrderBookPush b;
  b.code = "HK.00700";
  b.svr_recv_time_bid = "2024-03-01 10:15:30.123";
  b.svr_recv_time_ask = "2024-03-01 10:15:30.456";
  for (std::size_t i = 0; i < bids; ++i) {
    b.Bid.push_back({300.0 - 0.2 * static_cast<double>(i), static_cast<std::int64_t>(100 * i),
                     static_cast<std::int64_t>(i)});
  }
  for (std::size_t i = 0; i < asks; ++i) {
    b.Ask.push_back({300.2 + 0.2 * static_cast<double>(i), static_cast<std::int64_t>(200 + i), 1});
  }
  return b;
}

TEST(OrderBookHandler, ValidPushGivesTheBook) {
  futu::OrderBookHandlerBase h;
  EXPECT_EQ(h.kind(), PushKind::ORDER_BOOK);
  for (const auto& book :
       {sample_book(10, 3), sample_book(0, 0), sample_book(wire::kMaxBookLevels, 1)}) {
    const PushResult r = h.on_recv_rsp(futu::encode_push(book));
    ASSERT_EQ(r.first, futu::RET_OK) << error_of(r);
    EXPECT_EQ(std::get<futu::OrderBookPush>(r.second), book);
  }
}

TEST(OrderBookHandler, BadPushesGiveAnError) {
  futu::OrderBookHandlerBase h;
  futu::OrderBookPush no_code = sample_book(1, 1);
  no_code.code.clear();
  EXPECT_EQ(error_of(h.on_recv_rsp(futu::encode_push(no_code))), "order-book push: empty code");
  EXPECT_EQ(error_of(h.on_recv_rsp(futu::encode_push(sample_book(wire::kMaxBookLevels + 1, 0)))),
            "order-book push: 1001 bid levels exceed the limit of 1000");
  EXPECT_EQ(error_of(h.on_recv_rsp(futu::encode_push(sample_book(0, wire::kMaxBookLevels + 1)))),
            "order-book push: 1001 ask levels exceed the limit of 1000");
  EXPECT_EQ(error_of(h.on_recv_rsp(std::string("\xff\xff", 2))),
            "order-book push: unparsable body of 2 bytes");
  EXPECT_EQ(error_of(h.on_recv_rsp("")), "order-book push: empty code");
}

TEST(EncodePush, RefusesWhatCannotTravel) {
  EXPECT_THROW((void)futu::encode_push(PushKind::ORDER_BOOK, ResultTable{}), std::invalid_argument);
}

}  // namespace
