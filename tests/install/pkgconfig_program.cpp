// A program built from the installed package with nothing but pkg-config's flags:
//   c++ -std=c++20 pkgconfig_program.cpp $(pkg-config --cflags --libs korvel_trader)
// It reaches the host core, the configuration, the gateway, the client layer (TCP connector) and
// the log sink, so that every library of the link line is needed.
#include <iostream>
#include <string>

#include "futu/client.hpp"
#include "korvel_trader/gateways/futu/futu_gateway.hpp"
#include "korvel_trader/log.hpp"
#include "korvel_trader_config.hpp"

int main() {
  namespace kt = korvel_trader;
  std::string line;
  kt::log::set_sink([&](const kt::log::Record& r) {
    line = std::string(kt::log::to_string(r.level)) + " " + std::string(r.text);
  });
  kt::log::write(kt::log::Level::warning, kt::log::Source::gateway, "through the sink");
  kt::log::reset_sink();

  korvel_trader_config::set_TIME_STEP(60000);
  const auto env = kt::gateways::futu::convert_trade_mode_hx2futu(kt::TradeMode::SIMULATE);
  const auto connector = futu::tcp_connector();
  const bool ok = env == futu::TrdEnv::SIMULATE && connector != nullptr &&
                  line == "warning through the sink" && korvel_trader_config::TIME_STEP() == 60000;
  std::cout << (ok ? "korvel_trader from pkg-config: ok" : "korvel_trader from pkg-config: WRONG")
            << " (" << futu::to_string(env) << ", " << line << ")\n";
  return ok ? 0 : 1;
}
