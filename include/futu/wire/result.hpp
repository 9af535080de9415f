// Outcomes of the wire codec: the daemon protocol's result types (futu/opend/result.hpp), under
// the names the older framing code uses.
#pragma once

#include "futu/opend/result.hpp"

namespace futu::wire {

using opend::Decoded;
using opend::Failure;
using opend::Status;

}  // namespace futu::wire
