/*
 * Renders a code and message as Python tuple text, dropping the message on RET_OK.
 */
#include "futu/common.hpp"

#include <string>

#include "korvel_trader/core/value.hpp"

namespace futu {

std::string pair_text(int ret, const std::string& msg) {
  if (ret == RET_OK) return "(0, None)";
  return "(" + std::to_string(ret) + ", " + korvel_trader::python_text_repr(msg) + ")";
}

}  // namespace futu
