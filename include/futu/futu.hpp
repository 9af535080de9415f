// The client layer in one include.
#pragma once

#include "futu/columns.hpp"
#include "futu/common.hpp"
#include "futu/context.hpp"
#include "futu/enums.hpp"
#include "futu/handlers.hpp"
#include "futu/result_table.hpp"
