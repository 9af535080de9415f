// The market's random stream: the 64-bit Mersenne Twister, number for number the stream of
// std::mt19937_64 for the same seed (discard included), so a seed keeps its market.
//
// It is written out here for the state's regeneration: libstdc++ picks the twist's constant with a
// branch on the low bit of each word, which is random and so mispredicted half the time, 312 times
// a regeneration. Here the constant is masked in, and both halves of the regeneration are loops
// without a dependency closer than 156 words, which the compiler turns into vector code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace opend_sim {

class MersenneTwister64 {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }

  explicit MersenneTwister64(result_type seed) {
    x_[0] = seed;
    for (std::size_t i = 1; i < kN; ++i) x_[i] = kInit * (x_[i - 1] ^ (x_[i - 1] >> 62)) + i;
  }

  result_type operator()() {
    if (next_ == kN) regenerate();
    result_type z = x_[next_++];
    z ^= (z >> 29) & 0x5555555555555555ULL;
    z ^= (z << 17) & 0x71d67fffeda60000ULL;
    z ^= (z << 37) & 0xfff7eee000000000ULL;
    return z ^ (z >> 43);
  }

  void discard(unsigned long long n) {
    while (n > kN - next_) {
      n -= kN - next_;
      regenerate();
    }
    next_ += static_cast<std::size_t>(n);
  }

 private:
  static constexpr std::size_t kN = 312, kM = 156;
  static constexpr std::uint64_t kInit = 6364136223846793005ULL;
  static constexpr std::uint64_t kTwist = 0xb5026f5aa96619e9ULL;
  static constexpr std::uint64_t kUpper = ~std::uint64_t{0} << 31, kLower = ~kUpper;

  // A word of the next state from the word, its successor and the word kM along (cyclically).
  static std::uint64_t twisted(std::uint64_t word, std::uint64_t successor, std::uint64_t along) {
    const std::uint64_t y = (word & kUpper) | (successor & kLower);
    return along ^ (y >> 1) ^ (kTwist & (0 - (y & 1)));
  }

  // Out of line: a draw stays a few instructions, inlined where it is made.
  [[gnu::noinline]] void regenerate() {
    std::size_t k = 0;
    for (; k < kN - kM; ++k) x_[k] = twisted(x_[k], x_[k + 1], x_[k + kM]);
    for (; k < kN - 1; ++k) x_[k] = twisted(x_[k], x_[k + 1], x_[k + kM - kN]);
    x_[kN - 1] = twisted(x_[kN - 1], x_[0], x_[kM - 1]);
    next_ = 0;
  }

  std::array<std::uint64_t, kN> x_;
  std::size_t next_ = kN;
};

}  // namespace opend_sim
