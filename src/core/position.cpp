/*
 * Builds the text form of a position, its fields appearing in the order of the calls.
 */
#include "korvel_trader/core/position.hpp"

#include "repr_util.hpp"

namespace korvel_trader {

std::string PositionData::repr() const {
  detail::ReprBuilder r("PositionData");
  r.field("security", security)
      .field("direction", direction)
      .field("holding_price", holding_price)
      .field("quantity", quantity)
      .field("update_time", update_time);
  return r.done();
}

}  // namespace korvel_trader
