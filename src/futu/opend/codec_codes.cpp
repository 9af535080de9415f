// Codec: security codes and their market prefixes, on the quote side and the trade side.
#include <string>
#include <utility>

#include "codec_internal.hpp"
#include "futu/opend/codec.hpp"

namespace futu::opend {

namespace {

// Ties one text prefix to its market number on the quote side and on the trade side, which number
// markets differently.
struct MarketPrefix {
  std::string_view prefix;
  std::int32_t qot_market;
  std::int32_t trd_sec_market;
};

// Searched by prefix when codes are parsed and by number when they are built. A row added here
// reaches both directions, except trd_market_prefix, which has its own switch.
constexpr MarketPrefix kPrefixes[] = {
    {"HK", pb::qot_common::QotMarket_HK_Security, pb::trd_common::TrdSecMarket_HK},
    {"US", pb::qot_common::QotMarket_US_Security, pb::trd_common::TrdSecMarket_US},
    {"SH", pb::qot_common::QotMarket_CNSH_Security, pb::trd_common::TrdSecMarket_CN_SH},
    {"SZ", pb::qot_common::QotMarket_CNSZ_Security, pb::trd_common::TrdSecMarket_CN_SZ},
    {"CC", kCryptoMarket, kCryptoMarket},
};

// Keeps a code with an unlisted market readable: market 77 and "ABC" give "UNKNOWN77.ABC".
// split_code rejects that text, so it is for display and does not convert back.
std::string unknown_prefixed(std::int32_t market, std::string_view code) {
  return "UNKNOWN" + std::to_string(market) + "." + std::string(code);
}

// Cuts at the first dot only, so "US.BRK.B" gives "US" and "BRK.B". The pointer returned leads
// into the static table and stays valid; the code is a copy. Prefixes are case-sensitive.
Decoded<std::pair<const MarketPrefix*, std::string>> split_code(std::string_view prefixed) {
  const std::size_t dot = prefixed.find('.');
  if (dot == std::string_view::npos) {
    return Failure{"code " + quoted(prefixed) +
                   ": no market prefix (expected e.g. 'HK.00700', 'US.AAPL')"};
  }
  const std::string_view prefix = prefixed.substr(0, dot);
  const std::string_view code = prefixed.substr(dot + 1);
  for (const auto& p : kPrefixes) {
    if (p.prefix == prefix) {
      // "HK." has a known prefix but nothing after it, and gets its own message.
      if (code.empty())
        return Failure{"code " + quoted(prefixed) + ": empty code after the prefix"};
      return std::pair<const MarketPrefix*, std::string>(&p, std::string(code));
    }
  }
  return Failure{"code " + quoted(prefixed) + ": unknown market prefix " + quoted(prefix)};
}

}  // namespace

// Makes input printable for error messages. Quotes, backslashes and bytes outside printable ASCII
// become hex escapes, so a single quote shows as \x27. The limit counts input bytes, so the output
// can be longer than 64 characters.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    // The unsigned type keeps the shift below from giving a negative index for bytes of 0x80 or
    // more.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (text.size() > kMaxShown) out += "...";
  out += "'";
  return out;
}

// The quote-side conversion. to_wire_trade_code parses the same way but takes the trade-side
// number.
Decoded<WireSecurity> to_wire_security(std::string_view prefixed) {
  auto split = split_code(prefixed);
  if (!split) return Failure{split.error()};
  return WireSecurity{split->first->qot_market, std::move(split->second)};
}

Decoded<pb::qot_common::Security> to_security(std::string_view prefixed) {
  auto w = to_wire_security(prefixed);
  if (!w) return Failure{w.error()};
  pb::qot_common::Security s;
  s.set_market(w->market);
  s.set_code(std::move(w->code));
  return s;
}

// Accepts the same codes as split_code but allocates nothing and gives no reason for a refusal.
// The code in the result is a view into prefixed, so that text must outlive it.
std::optional<SecurityRef> split_security(std::string_view prefixed) noexcept {
  const std::size_t dot = prefixed.find('.');
  if (dot == std::string_view::npos || dot + 1 == prefixed.size()) return std::nullopt;
  const std::string_view prefix = prefixed.substr(0, dot);
  for (const auto& p : kPrefixes) {
    if (p.prefix == prefix) return SecurityRef{p.qot_market, prefixed.substr(dot + 1)};
  }
  return std::nullopt;
}

std::string_view qot_market_prefix(std::int32_t qot_market) noexcept {
  // Hong Kong futures are shown with the plain "HK" prefix. Parsing such a code again gives the
  // securities market, so the futures market is lost on the way back.
  if (qot_market == pb::qot_common::QotMarket_HK_Future) return "HK";
  for (const auto& p : kPrefixes) {
    if (p.qot_market == qot_market) return p.prefix;
  }
  return {};
}

// An unlisted market does not fail here; the code comes out in the UNKNOWN form with its number.
std::string prefixed_code(std::int32_t qot_market, std::string_view code) {
  const std::string_view prefix = qot_market_prefix(qot_market);
  if (prefix.empty()) return unknown_prefixed(qot_market, code);
  std::string out;
  out.reserve(prefix.size() + 1 + code.size());
  out.append(prefix).append(".").append(code);
  return out;
}

std::string prefixed_code(const pb::qot_common::Security& security) {
  return prefixed_code(security.market(), security.code());
}

std::string_view trd_sec_market_prefix(std::int32_t trd_sec_market) noexcept {
  // Unknown counts as no answer, which lets trade_code fall back to the header's market.
  if (trd_sec_market == pb::trd_common::TrdSecMarket_Unknown) return {};
  for (const auto& p : kPrefixes) {
    if (p.trd_sec_market == trd_sec_market) return p.prefix;
  }
  return {};
}

// The bare code matters only for the two mainland markets, which cover both exchanges. "600519"
// gives "SH" and "000001" gives "SZ"; an empty code also gives "SZ". An unlisted market gives an
// empty view.
std::string_view trd_market_prefix(std::int32_t trd_market, std::string_view bare_code) noexcept {
  switch (trd_market) {
    case pb::trd_common::TrdMarket_HK:
    case pb::trd_common::TrdMarket_Futures:
      return "HK";
    case pb::trd_common::TrdMarket_US:
      return "US";
    case pb::trd_common::TrdMarket_CN:
    case pb::trd_common::TrdMarket_HKCC:
      // A-shares: Shanghai codes begin with 6 (and 9 for B shares), Shenzhen's with 0, 2 or 3.
      return !bare_code.empty() && (bare_code[0] == '6' || bare_code[0] == '9') ? "SH" : "SZ";
    default:
      return trd_market == kCryptoMarket ? "CC" : std::string_view{};
  }
}

// Prefers the security's own market, which is more exact, and uses the header's market when that
// is absent or unlisted. With no security market, a mainland header and "600519" give "SH.600519".
std::string trade_code(std::optional<std::int32_t> sec_market, std::int32_t header_trd_market,
                       std::string_view bare_code) {
  std::string_view prefix;
  if (sec_market) prefix = trd_sec_market_prefix(*sec_market);
  if (prefix.empty()) prefix = trd_market_prefix(header_trd_market, bare_code);
  // When both fail, the number shown is the header's market, not the security's.
  if (prefix.empty()) return unknown_prefixed(header_trd_market, bare_code);
  std::string out;
  out.reserve(prefix.size() + 1 + bare_code.size());
  out.append(prefix).append(".").append(bare_code);
  return out;
}

// Parses through split_code, so its errors read the same as on the quote side.
Decoded<WireTradeCode> to_wire_trade_code(std::string_view prefixed) {
  auto split = split_code(prefixed);
  if (!split) return Failure{split.error()};
  return WireTradeCode{split->first->trd_sec_market, std::move(split->second)};
}

// Securities map to the Hong Kong market alone, whatever market a code belongs to.
std::int32_t trd_market_of(TradeKind kind) noexcept {
  switch (kind) {
    case TradeKind::SECURITIES:
      return pb::trd_common::TrdMarket_HK;
    case TradeKind::FUTURES:
      return pb::trd_common::TrdMarket_Futures;
    case TradeKind::CRYPTO:
      return kCryptoMarket;
  }
  // Reached only by a value outside the three listed kinds.
  return pb::trd_common::TrdMarket_Unknown;
}

}  // namespace futu::opend
