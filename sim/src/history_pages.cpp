// Page planning of the simulated history: which bars one page of a request holds, decided from the
// request, the clock and the limits before any bar is made, and the page keys that lead to the
// next page (keyed by a secret, so that a key works only for the request it was made for).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "opend_sim/history.hpp"

namespace opend_sim {

namespace {

// Text of a peer-supplied value for an error message, cut to a sane length.
std::string shown(std::string_view s) {
  // Counts characters, not display width. A value of exactly 40 is shown whole, and one of 41
  // becomes its first 40 and three dots.
  constexpr std::size_t kMax = 40;
  std::string out(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  return out;
}

// Each field's hash seeds the next, so both the values and their order matter. max_count is not
// hashed, so a client may change its page size between pages and still use the key it holds.
// Changing what is hashed here invalidates the keys already handed out.
std::uint64_t request_fingerprint(const futu::HistoryKlineArgs& a, std::uint64_t secret) {
  std::uint64_t h = hash_text(a.code, secret);
  h = hash_text(a.start, h);
  h = hash_text(a.end, h);
  h = hash_text(futu::to_string(a.ktype), h);
  h = hash_text(futu::to_string(a.autype), h);
  return mix64(h ^ (a.extended_time ? 0x9e37u : 0x51u));
}

// The two numbers go through different constants and different depths of mixing, so exchanging
// offset and first does not give the same code.
std::uint64_t key_mac(std::uint64_t fingerprint, std::uint64_t offset, std::uint64_t first) {
  return mix64(mix64(fingerprint ^ mix64(offset + 0x1234567u)) ^ mix64(first ^ 0xabcdefu));
}

// At most 16 digits fit 64 bits exactly, so the conversion cannot overflow. The loop refuses upper
// case, which from_chars would accept.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// offset counts bars from first, and first is the calendar index of the request's earliest bar.
struct PageKey {
  std::uint64_t offset;
  std::uint64_t first;
};

// Offset 1000 and first 52000 give "3e8.cb20." and then the code, padded to the 16 digits that
// read_key insists on.
std::string make_key(std::uint64_t fp, PageKey k) {
  return fmt::format("{:x}.{:x}.{:016x}", k.offset, k.first, key_mac(fp, k.offset, k.first));
}

// Undoes make_key and recomputes the code from the parsed numbers. A third dot would land in the
// last part, where parse_hex refuses it.
std::optional<PageKey> read_key(std::string_view key, std::uint64_t fp) {
  auto dot1 = key.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  auto dot2 = key.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto off = parse_hex(key.substr(0, dot1));
  auto first = parse_hex(key.substr(dot1 + 1, dot2 - dot1 - 1));
  auto mac = parse_hex(key.substr(dot2 + 1));
  if (!off || !first || !mac || key.size() - dot2 - 1 != 16) return std::nullopt;
  if (*mac != key_mac(fp, *off, *first)) return std::nullopt;
  return PageKey{*off, *first};
}

}  // namespace

HistoryPage plan_history_page(const futu::HistoryKlineArgs& args, DateTime clock,
                              std::uint64_t secret, const HistoryLimits& limits,
                              Schedule schedule) {
  const DateTime now = market_time(schedule, clock);
  auto fail = [](std::string msg) {
    HistoryPage r;
    r.ret = futu::RET_ERROR;
    r.msg = std::move(msg);
    return r;
  };
  if (args.max_count < 1 || args.max_count > limits.page_size)
    return fail(fmt::format("max_count must be between 1 and {}, got {}", limits.page_size,
                            args.max_count));
  auto minutes = kline_minutes(args.ktype);
  if (!minutes)
    return fail(fmt::format("unsupported ktype {} for history", futu::to_string(args.ktype)));
  auto start = parse_date(args.start);
  if (!start)
    return fail(fmt::format("invalid start date '{}' (expected YYYY-MM-DD)", shown(args.start)));
  auto end = parse_date(args.end);
  if (!end)
    return fail(fmt::format("invalid end date '{}' (expected YYYY-MM-DD)", shown(args.end)));
  if (*start > *end)
    return fail(fmt::format("start date {} is after end date {}", args.start, args.end));

  const BarCalendar cal(*minutes, schedule);
  const Days today = std::chrono::floor<std::chrono::days>(now);
  // A start older than the history's reach is moved up to it without an error.
  const Days reach = years_before(today, cal.is_day() ? limits.day_years : limits.minute_years);
  std::int64_t first = cal.first_index_from(std::max(*start, reach));
  // This can fall below first, for instance when the range lies wholly in the future; the count
  // below then becomes 0.
  const std::int64_t last = std::min(cal.last_index_until(*end), cal.last_available(now));

  const std::uint64_t fp = request_fingerprint(args, secret);
  std::int64_t offset = 0;
  if (args.page_req_key) {
    auto key = read_key(*args.page_req_key, fp);
    // These bounds keep the casts to signed from turning negative and leave room for adding to
    // offset.
    if (!key || key->first > static_cast<std::uint64_t>(INT64_MAX) ||
        key->offset > static_cast<std::uint64_t>(INT64_MAX / 2))
      return fail("invalid page_req_key: not a key of this request");
    // The first bar comes from the key because reach moves with the clock: recomputing it on a
    // later day could shift the bars that offset is counted from.
    first = static_cast<std::int64_t>(key->first);
    offset = static_cast<std::int64_t>(key->offset);
  }
  const std::int64_t count = last >= first ? last - first + 1 : 0;
  // Without a key an empty range is a valid empty page; with one, at least one bar must remain.
  if (args.page_req_key && offset >= count)
    return fail("invalid page_req_key: not a key of this request");

  HistoryPage r;
  r.minutes = *minutes;
  r.schedule = schedule;
  r.first = first + offset;
  // With 2500 bars and max_count 1000, offset 2000 leaves a page of 500 and no further key, while
  // offset 0 gives a key for 1000 and rows_after 1500.
  r.count = std::min<std::int64_t>(args.max_count, count - offset);
  r.planned_at = epoch_minute(now);
  r.as_of = cut_of(cal, r.first, r.count, r.planned_at);
  if (offset + r.count < count) {
    r.page_req_key = make_key(
        fp, {static_cast<std::uint64_t>(offset + r.count), static_cast<std::uint64_t>(first)});
    r.rows_after = count - offset - r.count;
    r.max_count = args.max_count;
    r.key_fingerprint = fp;
    r.key_first = first;
    r.key_offset = offset + r.count;
  }
  return r;
}

// Moves the next page's start on by `rows` bars; 0 gives the page's own page_req_key. Use it only
// on a page that has such a key, since the plan fills these fields only then.
std::string page_key_after(const HistoryPage& page, std::int64_t rows) {
  return make_key(page.key_fingerprint, {static_cast<std::uint64_t>(page.key_offset + rows),
                                         static_cast<std::uint64_t>(page.key_first)});
}

}  // namespace opend_sim
