// The daemon's history answers: the answer frame of a planned page (written through the shared
// codec's writers), and HistoryAnswers, whose worker makes the pages a page key leads to ahead of
// their requests.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "futu/opend/fast_writers.hpp"
#include "history_ahead.hpp"
#include "history_impl.hpp"
#include "opend_sim/history.hpp"

namespace opend_sim {

namespace {

using history_impl::FollowingPage;
using history_impl::key_view;
using history_impl::PageKlines;
using history_impl::PageSource;
using history_impl::PreparedTable;

// The first `depth` pages `page`'s key leads to, the answer of `page` having serial `serial`.
std::vector<FollowingPage> following_pages(const PriceModel& model, const std::string& code,
                                           const HistoryPage& page, std::uint64_t serial,
                                           std::size_t depth) {
  std::vector<FollowingPage> out;
  if (!page.page_req_key) return out;
  const BarCalendar cal(page.minutes, page.schedule);
  std::int64_t first = page.first + page.count;
  std::int64_t left = page.rows_after;
  std::int64_t rows = 0;  // from the page the key leads to to the end of this one
  while (out.size() < depth && left > 0 && page.max_count > 0) {
    const std::int64_t count = std::min(left, page.max_count);
    left -= count;
    rows += count;
    out.push_back(FollowingPage{
        PageSource{&model, code, page.minutes, page.schedule, first, count,
                   cut_of(cal, first, count, page.planned_at)},
        serial + out.size() + 1,
        left > 0 ? std::optional<std::string>(page_key_after(page, rows)) : std::nullopt});
    first += count;
  }
  return out;
}

}  // namespace

futu::opend::Status append_kline_page_frame(std::string& out, std::uint32_t serial,
                                            const std::string& code, const PriceModel& model,
                                            const HistoryPage& page) {
  const PageKlines klines(model, page);
  return futu::opend::append_history_answer_frame(out, serial, code, klines.views(),
                                                  key_view(page.page_req_key));
}

history_impl::PreparedTable history_impl::PageSource::make(
    std::uint64_t serial, const std::optional<std::string>& key) const {
  HistoryPage p;
  p.minutes = minutes;
  p.schedule = schedule;
  p.first = first;
  p.count = count;
  p.as_of = as_of;
  p.page_req_key = key;
  PreparedTable out;
  out.key = key;
  if (!append_kline_page_frame(out.frame, static_cast<std::uint32_t>(serial), code, *model, p).ok())
    out.frame.clear();  // made again at request time, which names the fault
  return out;
}

// ---- History answers, the next page made ahead -------------------------------------------------

bool HistoryAnswers::Impl::holds(const Ahead& a, std::uint64_t connection) const noexcept {
  return a.connection == connection && a.state != State::dropped;
}

bool HistoryAnswers::Impl::holds(std::uint64_t connection, const PageSource& source) const {
  return std::any_of(pages.begin(), pages.end(), [&](const Ahead& a) {
    return holds(a, connection) && a.page.source == source;
  });
}

void HistoryAnswers::Impl::drop(Iter it) {
  if (it->state == State::making)
    it->state = State::dropped;
  else
    pages.erase(it);
}

const PreparedTable* HistoryAnswers::Impl::kept(const PageSource& source,
                                                const std::optional<std::string>& key) {
  const auto [begin, end] = kept_by_first.equal_range(source.first);
  for (auto at = begin; at != end; ++at) {
    const auto it = at->second;
    if (!(it->source == source) || !it->table.serves(key)) continue;
    kept_pages.splice(kept_pages.begin(), kept_pages, it);  // iterators stay valid
    return &kept_pages.front().table;
  }
  return nullptr;
}

bool HistoryAnswers::Impl::is_kept(const PageSource& source,
                                   const std::optional<std::string>& key) const {
  const auto [begin, end] = kept_by_first.equal_range(source.first);
  return std::any_of(begin, end, [&](const auto& at) {
    return at.second->source == source && at.second->table.serves(key);
  });
}

void HistoryAnswers::Impl::keep(const PageSource& source, const std::optional<std::string>& key,
                                std::string_view frame) {
  if (limits.cached_pages == 0 || frame.size() < futu::opend::kHeaderSize) return;
  if (kept_pages.size() >= limits.cached_pages) {
    // The least recently answered makes room, its buffer reused.
    const auto oldest = std::prev(kept_pages.end());
    const auto [begin, end] = kept_by_first.equal_range(oldest->source.first);
    for (auto at = begin; at != end; ++at) {
      if (at->second == oldest) {
        kept_by_first.erase(at);
        break;
      }
    }
    kept_pages.splice(kept_pages.begin(), kept_pages, oldest);
    Kept& k = kept_pages.front();
    k.source = source;
    k.table.key = key;
    k.table.frame.assign(frame);
  } else {
    kept_pages.push_front(Kept{source, PreparedTable{std::string(frame), key}});
  }
  kept_by_first.emplace(source.first, kept_pages.begin());
}

void HistoryAnswers::Impl::make_ahead(std::uint64_t connection, FollowingPage page) {
  if (limits.pages == 0) return;
  if (pages.size() >= limits.pages) {
    auto old = std::find_if(pages.begin(), pages.end(), [](const Ahead& a) {
      return a.state != State::making && a.state != State::dropped;
    });
    if (old == pages.end()) return;
    pages.erase(old);
  }
  if (!worker.joinable()) {
    try {
      worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {  // no thread: pages are made at request time
      return;
    }
  }
  pages.push_back(Ahead{connection, std::move(page), State::waiting, {}});
  changed.notify_all();
}

void HistoryAnswers::Impl::run() {
  std::unique_lock lock(mu);
  for (;;) {
    Iter it;
    changed.wait(lock, [&] {
      it = std::find_if(pages.begin(), pages.end(),
                        [](const Ahead& a) { return a.state == State::waiting; });
      return stop || it != pages.end();
    });
    if (stop) return;
    it->state = State::making;
    lock.unlock();
    std::optional<PreparedTable> table;
    try {
      table = it->page.source.make(it->page.serial, it->page.key);
    } catch (...) {  // out of memory: the page is made when it is asked for
    }
    lock.lock();
    if (it->state == State::dropped) {
      pages.erase(it);
    } else if (table) {
      it->table = std::move(*table);
      it->state = State::ready;
      ++counts.made_ahead;
    } else {
      it->state = State::failed;
    }
    changed.notify_all();
  }
}

HistoryAnswers::HistoryAnswers() : HistoryAnswers(Limits{}) {}

HistoryAnswers::HistoryAnswers(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

HistoryAnswers::~HistoryAnswers() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->changed.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

futu::opend::Status HistoryAnswers::append_page_frame(std::string& out, std::uint64_t connection,
                                                      std::uint64_t serial, const std::string& code,
                                                      const PriceModel& model,
                                                      const HistoryPage& page) {
  Impl& m = *impl_;
  const PageSource asked{&model,     code,       page.minutes, page.schedule,
                         page.first, page.count, page.as_of};
  const std::vector<FollowingPage> following =
      following_pages(model, code, page, serial, m.limits.per_connection);
  auto follows = [&](const PageSource& s) {
    return std::any_of(following.begin(), following.end(),
                       [&](const FollowingPage& f) { return f.source == s; });
  };
  std::optional<PreparedTable> made;  // this page's Table message, made ahead
  const PreparedTable* kept = m.kept(asked, page.page_req_key);
  {
    std::unique_lock lock(m.mu);
    // The connection's pages: the one asked for is taken, those following it are kept (the next
    // requests of the same query), any other is dropped.
    auto taken = m.pages.end();
    for (auto it = m.pages.begin(); it != m.pages.end();) {
      const auto here = it++;
      if (!m.holds(*here, connection)) continue;
      if (here->page.source == asked)
        taken = here;
      else if (!follows(here->page.source))
        m.drop(here);
    }
    if (taken != m.pages.end() && kept != nullptr) {
      m.drop(taken);  // a kept frame answers
    } else if (taken != m.pages.end()) {
      // A page the worker has begun is waited for; one it has not begun is made here.
      m.changed.wait(lock, [&] { return taken->state != Impl::State::making; });
      // Used when it carries the key this answer hands out (the same query).
      if (taken->state == Impl::State::ready && taken->table.serves(page.page_req_key)) {
        made = std::move(taken->table);
        ++m.counts.answered_ahead;
      }
      m.pages.erase(taken);
    }
    if (kept != nullptr) ++m.counts.answered_kept;
    // Made while this answer is written and read, unless kept.
    for (const FollowingPage& next : following)
      if (!m.holds(connection, next.source) && !m.is_kept(next.source, next.key))
        m.make_ahead(connection, next);
  }
  if (kept != nullptr) {
    PreparedTable(*kept).answer(out, serial);
    return {};
  }
  const std::size_t at = out.size();
  if (!made) {
    const futu::opend::Status st =
        append_kline_page_frame(out, static_cast<std::uint32_t>(serial), code, model, page);
    if (st.ok()) m.keep(asked, page.page_req_key, std::string_view(out).substr(at));
    return st;
  }
  std::move(*made).answer(out, serial);
  m.keep(asked, page.page_req_key, std::string_view(out).substr(at));
  return {};
}

void HistoryAnswers::forget(std::uint64_t connection) {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->pages.begin(); it != impl_->pages.end();) {
    const auto here = it++;
    if (impl_->holds(*here, connection)) impl_->drop(here);
  }
}

HistoryAnswers::Counts HistoryAnswers::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

}  // namespace opend_sim
