// The hand-written hot-path readers: a quote push, an order-book push and a history page read
// straight from their bytes into records and columns. One concern, kept whole: the three share
// one cursor over the wire's fields and one rule (the encoders' layout in straight-line code,
// any other layout through the field loop); fast_readers_test.cpp holds each to the codec's
// general decoder.
#include "futu/opend/fast_readers.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "futu/columns.hpp"
#include "futu/opend/codec.hpp"
#include "futu/opend/protocol.hpp"

namespace futu::opend {

namespace {

constexpr std::uint32_t kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5;

// A cursor over one message's bytes. Every read checks the bytes left; a form the general decoder
// might read otherwise (an over-long varint, a group) fails the read, and with it the fast path.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) noexcept
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const noexcept { return p_ == end_; }

  // Steps over the next byte when it is `b` (a one-byte tag the caller expects next).
  [[gnu::always_inline]] bool take(unsigned char b) noexcept {
    if (p_ == end_ || *p_ != b) return false;
    ++p_;
    return true;
  }
  // The same for a two-byte tag.
  [[gnu::always_inline]] bool take(unsigned char b0, unsigned char b1) noexcept {
    if (end_ - p_ < 2 || p_[0] != b0 || p_[1] != b1) return false;
    p_ += 2;
    return true;
  }

  [[gnu::always_inline]] bool varint(std::uint64_t& v) noexcept {
    const unsigned char* p = p_;
    if (p != end_ && *p < 0x80) {
      v = *p;
      p_ = p + 1;
      return true;
    }
    std::uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end_) return false;
      const unsigned char b = *p++;
      if (shift == 63 && b > 1) return false;  // bits past 64
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        v = out;
        p_ = p;
        return true;
      }
    }
    return false;
  }

  // A field's number and wire type; false at the end of a broken tag or for field number 0.
  bool tag(std::uint32_t& field, std::uint32_t& type) noexcept {
    std::uint64_t t = 0;
    if (!varint(t) || t > 0xffffffffULL) return false;
    field = static_cast<std::uint32_t>(t >> 3);
    type = static_cast<std::uint32_t>(t & 7);
    return field != 0;
  }

  [[gnu::always_inline]] bool fixed64(double& d) noexcept {
    if (end_ - p_ < 8) return false;
    std::uint64_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&bits, p_, 8);
    } else {
      for (int i = 7; i >= 0; --i) bits = bits << 8 | p_[i];
    }
    p_ += 8;
    d = std::bit_cast<double>(bits);
    return true;
  }

  [[gnu::always_inline]] bool bytes(std::string_view& s) noexcept {
    std::uint64_t n = 0;
    if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  // Skips a field unknown to the schema (groups are not taken).
  bool skip(std::uint32_t type) noexcept {
    std::uint64_t v = 0;
    std::string_view s;
    switch (type) {
      case kVarint:
        return varint(v);
      case kFixed64:
        if (end_ - p_ < 8) return false;
        p_ += 8;
        return true;
      case kLen:
        return bytes(s);
      case kFixed32:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Marks field `field` seen; false when it was seen before (the general decoder would merge or
// replace: left to it).
bool first_time(std::uint64_t& seen, std::uint32_t field) noexcept {
  const std::uint64_t bit = std::uint64_t{1} << field;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// Moves to the next field numbered at most `last` (the reader's own fields), skipping the others:
// Next::field, Next::end at the end of the message, Next::fail for a broken field or one seen
// before (see first_time).
enum class Next { field, end, fail };
Next next_field(Cursor& c, std::uint32_t last, std::uint64_t& seen, std::uint32_t& field,
                std::uint32_t& type) noexcept {
  while (!c.done()) {
    if (!c.tag(field, type)) return Next::fail;
    if (field > last) {
      if (!c.skip(type)) return Next::fail;
      continue;
    }
    return first_time(seen, field) ? Next::field : Next::fail;
  }
  return Next::end;
}

bool read_security(std::string_view bytes, std::int32_t& market, std::string_view& code) noexcept {
  Cursor c(bytes);
  std::uint64_t seen = 0;
  while (!c.done()) {
    std::uint32_t field = 0, type = 0;
    if (!c.tag(field, type)) return false;
    if (field == 1 || field == 2) {
      if (!first_time(seen, field)) return false;
      if (field == 1) {
        std::uint64_t v = 0;
        if (type != kVarint || !c.varint(v)) return false;
        market = static_cast<std::int32_t>(v);
      } else if (type != kLen || !c.bytes(code)) {
        return false;
      }
    } else if (!c.skip(type)) {
      return false;
    }
  }
  return seen == 0b110;  // both required fields
}

// Where each double field of BasicQot goes, by field number.
constexpr double QuotePushRecord::*kNumberAt[] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &QuotePushRecord::price_spread,
    nullptr,
    &QuotePushRecord::high_price,
    &QuotePushRecord::open_price,
    &QuotePushRecord::low_price,
    &QuotePushRecord::cur_price,
    &QuotePushRecord::last_close_price,
    nullptr,
    &QuotePushRecord::turnover,
    &QuotePushRecord::turnover_rate,
    &QuotePushRecord::amplitude,
};

// A one-byte tag: field (below 16) and wire type.
constexpr unsigned char tag_byte(std::uint32_t field, std::uint32_t type) noexcept {
  return static_cast<unsigned char>(field << 3 | type);
}

// BasicQot as the encoders write it, by straight-line code: fields 1 to 14 in number order, then
// darkStatus, listTimestamp, updateTimestamp and secStatus when present, in number order, and
// nothing else. Each field once, with its wire type, so it reads what read_basic_qot reads; false
// for any other layout (`q` then partly written: the caller reads the message again the general
// way).
bool read_basic_qot_in_order(std::string_view bytes, QuotePushRecord& q) noexcept {
  Cursor c(bytes);
  q.has_sec_status = false;
  q.sec_status = 0;
  std::uint64_t v = 0;
  std::string_view s;
  const auto number = [&c](std::uint32_t field, double& d) __attribute__((always_inline)) {
    return c.take(tag_byte(field, kFixed64)) && c.fixed64(d);
  };
  if (!c.take(tag_byte(1, kLen)) || !c.bytes(s) || !read_security(s, q.market, q.code))
    return false;
  if (!c.take(tag_byte(2, kVarint)) || !c.varint(v)) return false;
  q.is_suspended = v != 0;
  if (!c.take(tag_byte(3, kLen)) || !c.bytes(s)) return false;
  if (!number(4, q.price_spread)) return false;
  if (!c.take(tag_byte(5, kLen)) || !c.bytes(q.update_time)) return false;
  if (!number(6, q.high_price) || !number(7, q.open_price) || !number(8, q.low_price) ||
      !number(9, q.cur_price) || !number(10, q.last_close_price)) {
    return false;
  }
  if (!c.take(tag_byte(11, kVarint)) || !c.varint(v)) return false;
  q.volume = static_cast<std::int64_t>(v);
  if (!number(12, q.turnover) || !number(13, q.turnover_rate) || !number(14, q.amplitude))
    return false;
  if (c.take(tag_byte(15, kVarint)) && !c.varint(v)) return false;
  double ignored = 0;
  if (c.take(0x89, 0x01) && !c.fixed64(ignored)) return false;  // 17, fixed64
  if (c.take(0x91, 0x01) && !c.fixed64(ignored)) return false;  // 18, fixed64
  if (c.take(0xA8, 0x01)) {                                     // 21, varint
    if (!c.varint(v)) return false;
    q.has_sec_status = true;
    q.sec_status = static_cast<std::int32_t>(v);
  }
  return c.done();
}

bool read_basic_qot(std::string_view bytes, QuotePushRecord& q) noexcept {
  if (read_basic_qot_in_order(bytes, q)) return true;
  q = QuotePushRecord{};
  Cursor c(bytes);
  std::uint64_t seen = 0;
  for (;;) {
    std::uint32_t field = 0, type = 0;
    const Next next = next_field(c, 22, seen, field, type);
    if (next == Next::end) break;
    if (next == Next::fail) return false;
    std::uint64_t v = 0;
    std::string_view s;
    switch (field) {
      case 1:
        if (type != kLen || !c.bytes(s) || !read_security(s, q.market, q.code)) return false;
        break;
      case 2:
        if (type != kVarint || !c.varint(v)) return false;
        q.is_suspended = v != 0;
        break;
      case 3:  // listTime, not kept
        if (type != kLen || !c.bytes(s)) return false;
        break;
      case 5:
        if (type != kLen || !c.bytes(q.update_time)) return false;
        break;
      case 4:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
      case 12:
      case 13:
      case 14: {
        double d = 0;
        if (type != kFixed64 || !c.fixed64(d)) return false;
        q.*kNumberAt[field] = d;
        break;
      }
      case 11:
        if (type != kVarint || !c.varint(v)) return false;
        q.volume = static_cast<std::int64_t>(v);
        break;
      case 21:
        if (type != kVarint || !c.varint(v)) return false;
        q.has_sec_status = true;
        q.sec_status = static_cast<std::int32_t>(v);
        break;
      case 15:
      case 17:
      case 18:
        // darkStatus, listTimestamp, updateTimestamp: not kept; their form is checked.
        if (type != (field == 15 ? kVarint : kFixed64) || !c.skip(type)) return false;
        break;
      default:
        // optionExData, preMarket, afterMarket, futureExData: messages with required fields of
        // their own, which the general decoder checks.
        return false;
    }
  }
  constexpr std::uint64_t kRequired = ((std::uint64_t{1} << 15) - 1) & ~std::uint64_t{1};
  return (seen & kRequired) == kRequired;
}

// The Response around a push's S2C: retType 0 (required), retMsg and errCode skipped, the S2C
// once.
bool read_response(std::string_view body, std::string_view& s2c, bool* ret_msg = nullptr) noexcept {
  {
    // As the encoders write it: retType 0, then the S2C, nothing else.
    Cursor c(body);
    if (c.take(tag_byte(1, kVarint)) && c.take(0) && c.take(tag_byte(4, kLen)) && c.bytes(s2c) &&
        c.done()) {
      return true;
    }
    s2c = {};
  }
  Cursor c(body);
  std::uint64_t seen = 0;
  std::int32_t ret_type = -1;
  for (;;) {
    std::uint32_t field = 0, type = 0;
    const Next next = next_field(c, 4, seen, field, type);
    if (next == Next::end) break;
    if (next == Next::fail) return false;
    std::uint64_t v = 0;
    std::string_view s;
    switch (field) {
      case 1:
        if (type != kVarint || !c.varint(v)) return false;
        ret_type = static_cast<std::int32_t>(v);
        break;
      case 2:
        if (type != kLen || !c.bytes(s)) return false;
        if (ret_msg) *ret_msg = true;
        break;
      case 3:
        if (type != kVarint || !c.varint(v)) return false;
        break;
      default:
        if (type != kLen || !c.bytes(s2c)) return false;
        break;
    }
  }
  return ret_type == 0 && (seen & 0b10010) == 0b10010;
}

// A level in any other layout, by the field loop.
bool read_level_fields(std::string_view bytes, OrderBookPush::Level& l) noexcept {
  Cursor c(bytes);
  std::uint64_t seen = 0;
  while (!c.done()) {
    std::uint32_t field = 0, type = 0;
    if (!c.tag(field, type)) return false;
    std::uint64_t v = 0;
    switch (field) {
      case 1:
        if (!first_time(seen, field) || type != kFixed64 || !c.fixed64(l.price)) return false;
        break;
      case 2:
        if (!first_time(seen, field) || type != kVarint || !c.varint(v)) return false;
        l.volume = static_cast<std::int64_t>(v);
        break;
      case 3:
        if (!first_time(seen, field) || type != kVarint || !c.varint(v)) return false;
        l.orders = static_cast<std::int32_t>(v);
        break;
      case 4:
        return false;  // detailList: messages with required fields of their own
      default:
        if (!c.skip(type)) return false;
    }
  }
  return seen == 0b1110;
}

// A level as the encoders write it (price, volume, order count, nothing else) by straight-line
// code, inline in the side's loop; any other layout by the field loop.
[[gnu::always_inline]] inline bool read_level(std::string_view bytes,
                                              OrderBookPush::Level& l) noexcept {
  Cursor c(bytes);
  std::uint64_t volume = 0, orders = 0;
  double price = 0;
  if (c.take(tag_byte(1, kFixed64)) && c.fixed64(price) && c.take(tag_byte(2, kVarint)) &&
      c.varint(volume) && c.take(tag_byte(3, kVarint)) && c.varint(orders) && c.done()) {
    l.price = price;
    l.volume = static_cast<std::int64_t>(volume);
    l.orders = static_cast<std::int32_t>(orders);
    return true;
  }
  l = OrderBookPush::Level{};
  return read_level_fields(bytes, l);
}

// One KLine: its time and its numbers by field number (absent ones 0, as the general decoder's
// defaults).
struct KLineFields {
  std::string_view time;
  double number[14] = {};  // by field number: 3..7 and 9..13
  std::int64_t volume = 0;
};

// A KLine laid out as the daemon's writer lays it out (every field it writes once, in the order
// of their numbers: time, isBlank, the five prices, volume, turnover, turnoverRate, pe,
// changeRate), read by straight-line code: each field's tag is the one byte expected there. False
// for any other layout, which read_kline takes field by field.
bool read_usual_kline(std::string_view bytes, KLineFields& k) noexcept {
  Cursor c(bytes);
  std::uint64_t v = 0;
  if (!c.take(tag_byte(1, kLen)) || !c.bytes(k.time) || !c.take(tag_byte(2, kVarint)) ||
      !c.varint(v))
    return false;
  for (std::uint32_t f = 3; f <= 7; ++f)
    if (!c.take(tag_byte(f, kFixed64)) || !c.fixed64(k.number[f])) return false;
  if (!c.take(tag_byte(8, kVarint)) || !c.varint(v)) return false;
  k.volume = static_cast<std::int64_t>(v);
  for (std::uint32_t f = 9; f <= 12; ++f)
    if (!c.take(tag_byte(f, kFixed64)) || !c.fixed64(k.number[f])) return false;
  return c.done();
}

bool read_kline(std::string_view bytes, KLineFields& k) noexcept {
  if (read_usual_kline(bytes, k)) return true;
  k = KLineFields{};
  Cursor c(bytes);
  std::uint64_t seen = 0;
  for (;;) {
    std::uint32_t field = 0, type = 0;
    const Next next = next_field(c, 13, seen, field, type);
    if (next == Next::end) break;
    if (next == Next::fail) return false;
    std::uint64_t v = 0;
    switch (field) {
      case 1:
        if (type != kLen || !c.bytes(k.time)) return false;
        break;
      case 2:
        if (type != kVarint || !c.varint(v)) return false;
        break;
      case 8:
        if (type != kVarint || !c.varint(v)) return false;
        k.volume = static_cast<std::int64_t>(v);
        break;
      default:
        if (type != kFixed64 || !c.fixed64(k.number[field])) return false;
    }
  }
  return (seen & 0b110) == 0b110;  // time and isBlank are required
}

// The same layout read straight into a page's row, its time key an offset from `base`; false
// for any other layout (`r` then partly written).
[[gnu::always_inline]] inline bool read_usual_kline_row(std::string_view bytes, const char* base,
                                                        HistoryKline& r) noexcept {
  Cursor c(bytes);
  std::string_view time;
  std::uint64_t blank = 0, volume = 0;
  double change = 0;
  if (!(c.take(tag_byte(1, kLen)) && c.bytes(time) && c.take(tag_byte(2, kVarint)) &&
        c.varint(blank) && c.take(tag_byte(3, kFixed64)) && c.fixed64(r.high) &&
        c.take(tag_byte(4, kFixed64)) && c.fixed64(r.open) && c.take(tag_byte(5, kFixed64)) &&
        c.fixed64(r.low) && c.take(tag_byte(6, kFixed64)) && c.fixed64(r.close) &&
        c.take(tag_byte(7, kFixed64)) && c.fixed64(r.last_close) && c.take(tag_byte(8, kVarint)) &&
        c.varint(volume) && c.take(tag_byte(9, kFixed64)) && c.fixed64(r.turnover) &&
        c.take(tag_byte(10, kFixed64)) && c.fixed64(r.turnover_rate) &&
        c.take(tag_byte(11, kFixed64)) && c.fixed64(r.pe_ratio) && c.take(tag_byte(12, kFixed64)) &&
        c.fixed64(change) && c.done())) {
    return false;
  }
  r.time_at = static_cast<std::uint32_t>(time.data() - base);
  r.time_size = static_cast<std::uint32_t>(time.size());
  r.volume = static_cast<std::int64_t>(volume);
  return true;
}

// A KLine into a page's row: the usual layout straight, any other by the field loop.
bool read_kline_row(std::string_view bytes, const char* base, HistoryKline& r) noexcept {
  if (read_usual_kline_row(bytes, base, r)) return true;
  KLineFields k;
  if (!read_kline(bytes, k)) return false;
  r.time_at = static_cast<std::uint32_t>(k.time.data() - base);
  r.time_size = static_cast<std::uint32_t>(k.time.size());
  r.open = k.number[4];
  r.close = k.number[6];
  r.high = k.number[3];
  r.low = k.number[5];
  r.volume = k.volume;
  r.turnover = k.number[9];
  r.pe_ratio = k.number[11];
  r.turnover_rate = k.number[10];
  r.last_close = k.number[7];
  return true;
}

}  // namespace

bool read_history_kline_page(std::string_view body, HistoryKlinePage& out,
                             std::optional<std::string>& next_page_key) {
  std::string_view s2c;
  bool ret_msg = false;
  if (!read_response(body, s2c, &ret_msg) || ret_msg) return false;

  // Room for the bars of the usual size (about 110 bytes each with their tag); smaller ones grow
  // it.
  std::vector<HistoryKline>& rows = out.rows;
  rows.clear();
  rows.reserve(s2c.size() / 100 + 1);
  Cursor c(s2c);
  std::uint64_t seen = 0;
  std::int32_t market = 0;
  std::string_view code, next_key;
  const char* const base = body.data();
  while (!c.done()) {
    std::string_view s;
    if (c.take(tag_byte(2, kLen))) {  // a bar, with its tag as encoders write it
      if (!c.bytes(s) || !read_kline_row(s, base, rows.emplace_back())) return false;
      continue;
    }
    std::uint32_t field = 0, type = 0;
    if (!c.tag(field, type)) return false;
    switch (field) {
      case 1:
        if (!first_time(seen, field) || type != kLen || !c.bytes(s) ||
            !read_security(s, market, code)) {
          return false;
        }
        break;
      case 2:
        if (type != kLen || !c.bytes(s) || !read_kline_row(s, base, rows.emplace_back()))
          return false;
        break;
      case 3:
        if (!first_time(seen, field) || type != kLen || !c.bytes(next_key)) return false;
        break;
      default:
        if (!c.skip(type)) return false;
    }
  }
  if ((seen & 0b10) == 0) return false;  // the security is required

  out.code = prefixed_code(market, code);
  if ((seen & 0b1000) != 0)
    next_page_key = std::string(next_key);
  else
    next_page_key.reset();
  return true;
}

ResultTable history_page_table(const HistoryKlinePage& page, std::string_view text) {
  enum { CODE, TIME, OPEN, CLOSE, HIGH, LOW, VOLUME, TURNOVER, PE, RATE, LAST_CLOSE, COLUMNS };
  static_assert(kKlineColumns.size() == COLUMNS);
  std::array<std::vector<Value>, COLUMNS> cols;
  const std::size_t n = page.rows.size();
  for (auto& col : cols) col.reserve(n);
  const Value code_cell(page.code);
  for (const HistoryKline& k : page.rows) {
    cols[CODE].push_back(code_cell);
    cols[TIME].emplace_back(text.substr(k.time_at, k.time_size));
    cols[OPEN].emplace_back(k.open);
    cols[CLOSE].emplace_back(k.close);
    cols[HIGH].emplace_back(k.high);
    cols[LOW].emplace_back(k.low);
    cols[VOLUME].emplace_back(static_cast<long long>(k.volume));
    cols[TURNOVER].emplace_back(k.turnover);
    cols[PE].emplace_back(k.pe_ratio);
    cols[RATE].emplace_back(k.turnover_rate);
    cols[LAST_CLOSE].emplace_back(k.last_close);
  }
  ResultTable table;
  for (std::size_t i = 0; i < COLUMNS; ++i)
    table.add_column(std::string(kKlineColumns[i].name), std::move(cols[i]));
  return table;
}

bool read_history_kline_answer(std::string_view body, HistoryKlineRet& out) {
  HistoryKlinePage page;
  std::optional<std::string> key;
  if (!read_history_kline_page(body, page, key)) return false;
  out.data = history_page_table(page, body);
  out.ret = RET_OK;
  out.msg.clear();
  out.page_req_key = std::move(key);
  out.page.reset();
  return true;
}

bool read_single_quote_push(std::string_view body, QuotePushRecord& out) noexcept {
  std::string_view s2c;
  if (!read_response(body, s2c)) return false;
  Cursor c(s2c);
  std::size_t quotes = 0;
  while (!c.done()) {
    std::uint32_t field = 0, type = 0;
    if (!c.tag(field, type)) return false;
    if (field != 1) {
      if (!c.skip(type)) return false;
      continue;
    }
    std::string_view qot;
    if (type != kLen || !c.bytes(qot) || ++quotes > 1) return false;
    if (!read_basic_qot(qot, out)) return false;
  }
  return quotes == 1;
}

namespace {

// The order book's S2C as the encoders write it, by straight-line code: the security, the ask
// levels, the bid levels, then the times and time stamps present, in field number order, nothing
// else. It reads what the field loop of read_order_book_push reads; false for any other layout
// (`out` then partly written: the caller reads the S2C again the general way).
bool read_order_book_in_order(std::string_view s2c, OrderBookPushRecord& out) noexcept {
  Cursor c(s2c);
  std::string_view s;
  if (!c.take(tag_byte(1, kLen)) || !c.bytes(s) || !read_security(s, out.market, out.code))
    return false;
  const auto side = [&c, &s](std::uint32_t field, std::span<OrderBookPush::Level> room,
                             std::size_t& count) {
    while (c.take(tag_byte(field, kLen))) {
      if (!c.bytes(s) || count == room.size() || count == kMaxOrderBookLevels ||
          !read_level(s, room[count])) {
        return false;
      }
      ++count;
    }
    return true;
  };
  if (!side(2, out.ask_room, out.ask_count) || !side(3, out.bid_room, out.bid_count)) return false;
  if (c.take(tag_byte(4, kLen)) && !c.bytes(out.svr_recv_time_bid)) return false;
  if (c.take(tag_byte(5, kFixed64)) && !c.skip(kFixed64)) return false;
  if (c.take(tag_byte(6, kLen)) && !c.bytes(out.svr_recv_time_ask)) return false;
  if (c.take(tag_byte(7, kFixed64)) && !c.skip(kFixed64)) return false;
  return c.done() && !out.code.empty();
}

}  // namespace

bool read_order_book_push(std::string_view body, OrderBookPushRecord& out) noexcept {
  std::string_view s2c;
  if (!read_response(body, s2c)) return false;
  out.ask_count = 0;
  out.bid_count = 0;
  out.svr_recv_time_bid = {};
  out.svr_recv_time_ask = {};
  if (read_order_book_in_order(s2c, out)) return true;
  Cursor c(s2c);
  std::uint64_t seen = 0;
  out.ask_count = 0;
  out.bid_count = 0;
  out.svr_recv_time_bid = {};
  out.svr_recv_time_ask = {};
  while (!c.done()) {
    std::uint32_t field = 0, type = 0;
    if (!c.tag(field, type)) return false;
    std::string_view s;
    switch (field) {
      case 1:
        if (!first_time(seen, field) || type != kLen || !c.bytes(s) ||
            !read_security(s, out.market, out.code)) {
          return false;
        }
        break;
      case 2:
      case 3: {
        if (type != kLen || !c.bytes(s)) return false;
        std::span<OrderBookPush::Level> room = field == 2 ? out.ask_room : out.bid_room;
        std::size_t& count = field == 2 ? out.ask_count : out.bid_count;
        if (count == room.size() || count == kMaxOrderBookLevels) return false;
        room[count] = OrderBookPush::Level{};
        if (!read_level(s, room[count])) return false;
        ++count;
        break;
      }
      case 4:
      case 6:
        if (!first_time(seen, field) || type != kLen ||
            !c.bytes(field == 4 ? out.svr_recv_time_bid : out.svr_recv_time_ask)) {
          return false;
        }
        break;
      case 5:
      case 7:
        if (!first_time(seen, field) || type != kFixed64 || !c.skip(type)) return false;
        break;
      default:
        if (!c.skip(type)) return false;
    }
  }
  return (seen & 0b10) != 0 && !out.code.empty();
}

}  // namespace futu::opend
