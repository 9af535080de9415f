#include "korvel_trader/gateways/futu/futu_gateway.hpp"
