// Column names of the result tables the daemon answers and pushes, with the kind of value each
// column holds. The client validates every table it reads against these lists.
#pragma once

#include <array>
#include <string_view>

namespace futu {

enum class CellKind { BOOL, INT, FLOAT, TEXT, NUMBER_OR_TEXT };

struct ColumnSpec {
  std::string_view name;
  CellKind kind;
};

// Quote push (one row per security).
inline constexpr std::array kQuoteColumns{
    ColumnSpec{"code", CellKind::TEXT},           ColumnSpec{"data_date", CellKind::TEXT},
    ColumnSpec{"data_time", CellKind::TEXT},      ColumnSpec{"last_price", CellKind::FLOAT},
    ColumnSpec{"open_price", CellKind::FLOAT},    ColumnSpec{"high_price", CellKind::FLOAT},
    ColumnSpec{"low_price", CellKind::FLOAT},     ColumnSpec{"prev_close_price", CellKind::FLOAT},
    ColumnSpec{"volume", CellKind::INT},          ColumnSpec{"turnover", CellKind::FLOAT},
    ColumnSpec{"turnover_rate", CellKind::FLOAT}, ColumnSpec{"amplitude", CellKind::FLOAT},
    ColumnSpec{"suspension", CellKind::BOOL},     ColumnSpec{"price_spread", CellKind::FLOAT},
    ColumnSpec{"sec_status", CellKind::TEXT},
};

// Current K-line and history pages.
inline constexpr std::array kKlineColumns{
    ColumnSpec{"code", CellKind::TEXT},        ColumnSpec{"time_key", CellKind::TEXT},
    ColumnSpec{"open", CellKind::FLOAT},       ColumnSpec{"close", CellKind::FLOAT},
    ColumnSpec{"high", CellKind::FLOAT},       ColumnSpec{"low", CellKind::FLOAT},
    ColumnSpec{"volume", CellKind::INT},       ColumnSpec{"turnover", CellKind::FLOAT},
    ColumnSpec{"pe_ratio", CellKind::FLOAT},   ColumnSpec{"turnover_rate", CellKind::FLOAT},
    ColumnSpec{"last_close", CellKind::FLOAT},
};

// K-line pushes: the K-line columns and the bar period ("k_type", a SubType name such as "K_1M").
inline constexpr std::array kCurKlinePushColumns{
    ColumnSpec{"code", CellKind::TEXT},        ColumnSpec{"time_key", CellKind::TEXT},
    ColumnSpec{"open", CellKind::FLOAT},       ColumnSpec{"close", CellKind::FLOAT},
    ColumnSpec{"high", CellKind::FLOAT},       ColumnSpec{"low", CellKind::FLOAT},
    ColumnSpec{"volume", CellKind::INT},       ColumnSpec{"turnover", CellKind::FLOAT},
    ColumnSpec{"pe_ratio", CellKind::FLOAT},   ColumnSpec{"turnover_rate", CellKind::FLOAT},
    ColumnSpec{"last_close", CellKind::FLOAT}, ColumnSpec{"k_type", CellKind::TEXT},
};

// Static information of securities (one row per security).
inline constexpr std::array kStaticInfoColumns{
    ColumnSpec{"code", CellKind::TEXT},      ColumnSpec{"name", CellKind::TEXT},
    ColumnSpec{"lot_size", CellKind::INT},   ColumnSpec{"stock_type", CellKind::TEXT},
    ColumnSpec{"stock_id", CellKind::INT},   ColumnSpec{"listing_date", CellKind::TEXT},
    ColumnSpec{"delisting", CellKind::BOOL},
};

inline constexpr std::array kCapitalDistributionColumns{
    ColumnSpec{"capital_in_super", CellKind::FLOAT},
    ColumnSpec{"capital_in_big", CellKind::FLOAT},
    ColumnSpec{"capital_in_mid", CellKind::FLOAT},
    ColumnSpec{"capital_in_small", CellKind::FLOAT},
    ColumnSpec{"capital_out_super", CellKind::FLOAT},
    ColumnSpec{"capital_out_big", CellKind::FLOAT},
    ColumnSpec{"capital_out_mid", CellKind::FLOAT},
    ColumnSpec{"capital_out_small", CellKind::FLOAT},
    ColumnSpec{"update_time", CellKind::TEXT},
};

// Order pushes and the answer of place_order / modify_order.
inline constexpr std::array kOrderColumns{
    ColumnSpec{"trd_side", CellKind::TEXT},     ColumnSpec{"order_type", CellKind::TEXT},
    ColumnSpec{"order_status", CellKind::TEXT}, ColumnSpec{"order_id", CellKind::TEXT},
    ColumnSpec{"code", CellKind::TEXT},         ColumnSpec{"stock_name", CellKind::TEXT},
    ColumnSpec{"qty", CellKind::FLOAT},         ColumnSpec{"price", CellKind::FLOAT},
    ColumnSpec{"create_time", CellKind::TEXT},  ColumnSpec{"updated_time", CellKind::TEXT},
    ColumnSpec{"dealt_qty", CellKind::FLOAT},   ColumnSpec{"dealt_avg_price", CellKind::FLOAT},
    ColumnSpec{"last_err_msg", CellKind::TEXT}, ColumnSpec{"trd_env", CellKind::TEXT},
};

// Columns decoded order tables carry beyond kOrderColumns (tables made elsewhere, e.g. by test
// doubles, may lack them): the order's remark, which holds the placing client's key.
inline constexpr std::array kOrderExtraColumns{
    ColumnSpec{"remark", CellKind::TEXT},
};

// The one-row answer of place_order (and of modify_order): an order row holding "order_id".
inline constexpr const auto& kPlaceOrderColumns = kOrderColumns;

inline constexpr std::array kDealColumns{
    ColumnSpec{"code", CellKind::TEXT},     ColumnSpec{"stock_name", CellKind::TEXT},
    ColumnSpec{"deal_id", CellKind::TEXT},  ColumnSpec{"order_id", CellKind::TEXT},
    ColumnSpec{"qty", CellKind::FLOAT},     ColumnSpec{"price", CellKind::FLOAT},
    ColumnSpec{"trd_side", CellKind::TEXT}, ColumnSpec{"create_time", CellKind::TEXT},
    ColumnSpec{"trd_env", CellKind::TEXT},
};

// Account funds. In the paper environment max_power_short and net_cash_power may be text ("N/A").
inline constexpr std::array kAccInfoColumns{
    ColumnSpec{"power", CellKind::FLOAT},
    ColumnSpec{"max_power_short", CellKind::NUMBER_OR_TEXT},
    ColumnSpec{"net_cash_power", CellKind::NUMBER_OR_TEXT},
    ColumnSpec{"total_assets", CellKind::FLOAT},
    ColumnSpec{"cash", CellKind::FLOAT},
    ColumnSpec{"market_val", CellKind::FLOAT},
    ColumnSpec{"available_funds", CellKind::FLOAT},
    ColumnSpec{"maintenance_margin", CellKind::FLOAT},
    ColumnSpec{"unrealized_pl", CellKind::FLOAT},
    ColumnSpec{"realized_pl", CellKind::FLOAT},
    ColumnSpec{"currency", CellKind::TEXT},
};

inline constexpr std::array kPositionColumns{
    ColumnSpec{"code", CellKind::TEXT},           ColumnSpec{"stock_name", CellKind::TEXT},
    ColumnSpec{"position_side", CellKind::TEXT},  ColumnSpec{"qty", CellKind::FLOAT},
    ColumnSpec{"can_sell_qty", CellKind::FLOAT},  ColumnSpec{"cost_price", CellKind::FLOAT},
    ColumnSpec{"nominal_price", CellKind::FLOAT}, ColumnSpec{"market_val", CellKind::FLOAT},
    ColumnSpec{"pl_val", CellKind::FLOAT},        ColumnSpec{"trd_env", CellKind::TEXT},
};

}  // namespace futu
