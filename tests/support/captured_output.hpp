// Standard output and error captured by a test, shown when the test fails. gtest writes its
// failure messages on standard output, so output captured and thrown away would hide why a test
// failed: every capture ends by printing what it took when the test has failed by then.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace test_support {

// Prints `text`, captured from `stream` ("standard output", "standard error"), on standard output
// when the current test has failed; nothing otherwise.
inline void show_if_failed(std::string_view stream, std::string_view text) {
  if (!::testing::Test::HasFailure()) return;
  std::string block = "---- " + std::string(stream) + " captured by the failed test";
  if (text.empty()) {
    block += ": nothing ----\n";
  } else {
    block += " ----\n";
    block += text;
    if (block.back() != '\n') block += '\n';
    block += "---- end of the captured " + std::string(stream) + " ----\n";
  }
  std::fflush(stdout);
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);
}

enum class Stream { STDOUT, STDERR };

// gtest's capture of standard output or error for a scope. text() ends the capture (the first
// call) and gives what was captured; the end of the scope ends it at the latest, also after a
// failed ASSERT, and shows the captured text when the test has failed.
class Captured {
 public:
  explicit Captured(Stream s = Stream::STDOUT) : stream_(s) {
    if (stream_ == Stream::STDOUT)
      ::testing::internal::CaptureStdout();
    else
      ::testing::internal::CaptureStderr();
  }
  ~Captured() {
    (void)text();
    show_if_failed(stream_ == Stream::STDOUT ? "standard output" : "standard error", text_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  const std::string& text() {
    if (active_) {
      active_ = false;
      text_ = stream_ == Stream::STDOUT ? ::testing::internal::GetCapturedStdout()
                                        : ::testing::internal::GetCapturedStderr();
    }
    return text_;
  }

 private:
  Stream stream_;
  bool active_ = true;
  std::string text_;
};

}  // namespace test_support
