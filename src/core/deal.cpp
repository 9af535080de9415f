/*
 * Builds the text form of a deal: dealid and orderid go through text() and come out quoted, the
 * other fields through the field() overload for their type.
 */
#include "korvel_trader/core/deal.hpp"

#include "repr_util.hpp"

namespace korvel_trader {

std::string Deal::repr() const {
  detail::ReprBuilder r("Deal");
  r.field("security", security)
      .field("direction", direction)
      .field("offset", offset)
      .field("order_type", order_type)
      .field("updated_time", updated_time)
      .field("filled_avg_price", filled_avg_price)
      .field("filled_quantity", filled_quantity)
      .text("dealid", dealid)
      .text("orderid", orderid);
  return r.done();
}

}  // namespace korvel_trader
