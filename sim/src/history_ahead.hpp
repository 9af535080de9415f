// The pages HistoryAnswers makes ahead and the state its worker shares with the io thread
// (history_answers.cpp). Private to the simulator; tests reach the worker's state through it only
// to wait until the worker is idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "futu/opend/fast_writers.hpp"
#include "futu/opend/frame.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

namespace history_impl {

inline std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

// A page's answer frame made ahead, for the serial and the page key its request is expected to
// come with: the frame's SHA1 (of its body, which holds the key but not the serial) is taken by
// the worker, and the answer only copies the frame, its serial written in.
struct PreparedTable {
  std::string frame;               // empty when the answer could not be written
  std::optional<std::string> key;  // the page key in it

  // Whether it is the answer that hands out `page_req_key` (false when it could not be made).
  bool serves(const std::optional<std::string>& page_req_key) const {
    return frame.size() >= futu::opend::kHeaderSize && key == page_req_key;
  }
  // The answer frame with serial `serial`, appended to `out` (when serves()); into an empty `out`
  // the frame itself is moved, not copied.
  void answer(std::string& out, std::uint64_t serial) && {
    const std::size_t at = out.size();
    if (out.empty())
      out = std::move(frame);
    else
      out.append(frame);
    auto* s = reinterpret_cast<unsigned char*>(out.data() + at + futu::opend::kOffSerial);
    for (int i = 0; i < 4; ++i) s[i] = static_cast<unsigned char>(serial >> (8 * i));
  }
};

// What a page's Table message is made from: the same seven give the same bytes.
struct PageSource {
  const PriceModel* model;
  std::string code;
  int minutes;
  Schedule schedule;
  std::int64_t first;
  std::int64_t count;
  std::int64_t as_of;  // kWholeBars unless it cuts the page's last bar short

  friend bool operator==(const PageSource&, const PageSource&) = default;

  // The page's answer frame, with serial `serial` and page key `key`.
  PreparedTable make(std::uint64_t serial, const std::optional<std::string>& key) const;
};

// A page a key leads to, as planned with the page that handed the key out, and what its answer is
// expected to carry: a serial one more per request (written in again when it is another), the key
// of the page after it (none after the last).
struct FollowingPage {
  PageSource source;
  std::uint64_t serial;
  std::optional<std::string> key;
};

}  // namespace history_impl

struct HistoryAnswers::Impl {
  using PageSource = history_impl::PageSource;
  using FollowingPage = history_impl::FollowingPage;
  using PreparedTable = history_impl::PreparedTable;

  // A page made ahead for a connection.
  struct Ahead {
    enum class State {
      waiting,  // for the worker
      making,   // by the worker, outside the lock (it reads `page` only)
      ready,    // `table` holds its Table message
      failed,   // the worker could not make it: made at request time
      dropped,  // no longer wanted while the worker made it: the worker erases it
    };
    std::uint64_t connection;
    FollowingPage page;
    State state = State::waiting;
    PreparedTable table;
  };
  using State = Ahead::State;
  using Iter = std::list<Ahead>::iterator;

  // A page's answer frame kept after it was answered.
  struct Kept {
    PageSource source;
    PreparedTable table;
  };

  explicit Impl(Limits l) : limits(l) {}

  // The kept frame of `source` handing out `key`, made the most recently answered; none when
  // there is none.
  const PreparedTable* kept(const PageSource& source, const std::optional<std::string>& key);
  bool is_kept(const PageSource& source, const std::optional<std::string>& key) const;
  // Keeps the frame `frame` (a whole answer frame, any serial) of `source` handing out `key`.
  void keep(const PageSource& source, const std::optional<std::string>& key,
            std::string_view frame);

  // A page held for `connection` (a dropped one is no longer its own).
  bool holds(const Ahead& a, std::uint64_t connection) const noexcept;
  bool holds(std::uint64_t connection, const PageSource& source) const;
  // Drops a page; one the worker is making is marked, and the worker erases it.
  void drop(Iter it);
  // Queues the making of a page, making room by dropping the oldest page not being made.
  void make_ahead(std::uint64_t connection, FollowingPage page);
  // The worker: makes the waiting pages, oldest first, outside the lock, until stop.
  void run();

  const Limits limits;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a page queued, made or dropped; stop
  std::list<Ahead> pages;                   // under mu, oldest first
  std::list<Kept> kept_pages;               // io thread only, most recently answered first
  // The kept pages by their first bar (io thread only).
  std::unordered_multimap<std::int64_t, std::list<Kept>::iterator> kept_by_first;
  Counts counts;       // under mu
  bool stop = false;   // under mu
  std::thread worker;  // started with the first page made ahead
};

}  // namespace opend_sim
