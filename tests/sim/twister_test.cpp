// The market's random stream against std::mt19937_64: the same numbers for the same seed, across
// regenerations and discards of every size around the state's length, and the same normal draws.
#include "twister.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

using opend_sim::MersenneTwister64;

TEST(MarketRandomStream, IsTheStreamOfStdMt19937_64) {
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0x9e3779b97f4a7c15ULL, ~0ULL}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 want(seed);
    MersenneTwister64 got(seed);
    // Runs of draws between discards, the discards straddling the 312-word state.
    for (unsigned long long skip :
         {0ULL, 1ULL, 155ULL, 156ULL, 311ULL, 312ULL, 313ULL, 1000ULL, 7ULL, 624ULL, 0ULL}) {
      for (int i = 0; i < 500; ++i) ASSERT_EQ(got(), want()) << "after skipping " << skip;
      want.discard(skip);
      got.discard(skip);
    }
    std::normal_distribution<double> a(0.0, 1.0), b(0.0, 1.0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a(got), b(want));
  }
}

}  // namespace
