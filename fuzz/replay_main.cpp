// Replays corpora through a fuzz target without libFuzzer: every regular file of each directory
// given (in name order; a file may be given directly too) is fed once to LLVMFuzzerTestOneInput.
// Built with the normal compiler in the normal build trees, so the ASan+UBSan build replays every
// seed and every crash file kept in fuzz/corpus/<target>/ on each run: a fixed crash stays fixed.
//
// Each input's name is printed before it is fed; if the target aborts, a sanitizer reports or a
// signal ends the process, the last line names the input ("fuzz replay: died on <file>").
// Usage: <replayer> <dir or file> ...  Exit 0 when every input ran; 1 when a path holds no input.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_REPLAY_SANITIZED 1
#endif
#endif
#ifdef KORVEL_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being fed, for the handlers (a fixed buffer: nothing is allocated when they run).
char g_current[4096] = "";

// Said once: a sanitizer's report ends in its death callback and then, with abort_on_error, in
// SIGABRT.
volatile sig_atomic_t g_said = 0;

void say_died() {
  if (g_current[0] == '\0' || g_said) return;
  g_said = 1;
  static const char head[] = "\nfuzz replay: died on ";
  ssize_t ignored = ::write(2, head, sizeof head - 1);
  ignored = ::write(2, g_current, std::strlen(g_current));
  ignored = ::write(2, "\n", 1);
  (void)ignored;
}

extern "C" void on_signal(int sig) {
  say_died();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#ifdef KORVEL_REPLAY_SANITIZED
extern "C" void on_sanitizer_death() {
  say_died();
}
#endif

void install_handlers() {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);
#ifdef KORVEL_REPLAY_SANITIZED
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

// The inputs a path names: the file itself, or a directory's regular files in name order.
std::vector<fs::path> inputs_of(const fs::path& path, std::string& error) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
    return out;
  }
  if (!fs::is_directory(path, ec)) {
    error = "no such file or directory";
    return out;
  }
  for (const auto& e : fs::directory_iterator(path, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  if (ec) error = ec.message();
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir or input file> ...\n", argv[0]);
    return 2;
  }
  install_handlers();
  std::size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const auto files = inputs_of(argv[i], error);
    if (files.empty()) {
      std::fprintf(stderr, "fuzz replay: %s: %s\n", argv[i],
                   error.empty() ? "holds no input" : error.c_str());
      return 1;
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "fuzz replay: %s: cannot be read\n", file.c_str());
        return 1;
      }
      std::snprintf(g_current, sizeof g_current, "%s", file.c_str());
      std::fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
      std::fflush(stderr);
      // A private copy of exactly the input's size: a read past its end is an ASan report.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      (void)LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
      g_current[0] = '\0';
      ++total;
    }
  }
  std::fprintf(stderr, "fuzz replay: %zu inputs, all passed\n", total);
  return 0;
}
