// The blocks of the records the push thread makes for the order-book store (an OrderBook with its
// reference count, one block each), kept for reuse on the thread that lets them go. (Quotes are
// values, written in place into the quote store's nodes: they need no block.) The stores release a
// replaced record on the push thread that put its successor, so at a steady rate of pushes a record
// costs no call into the general allocator: the push takes the block the last release gave back. A
// record released on another thread (an engine thread held it longest) is kept there, or freed.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel_trader/core/data.hpp"

namespace korvel_trader::gateways::futu {

using korvel_trader::BookLevel;
using korvel_trader::OrderBook;

namespace record_blocks_detail {

// Set once this thread's list is gone (a trivially destructible thread_local outlives the list's
// destructor): blocks released later go straight back to the general allocator.
inline thread_local bool lists_gone = false;

template <std::size_t Size, std::size_t Align>
class BlockList {
 public:
  static void* take() {
    if (!lists_gone) {
      List& l = list();
      if (l.count > 0) return l.blocks[--l.count];
    }
    return ::operator new (Size, std::align_val_t{Align});
  }
  static void give(void* block) noexcept {
    if (!lists_gone) {
      List& l = list();
      if (l.count < kKept) {
        l.blocks[l.count++] = block;
        return;
      }
    }
    ::operator delete (block, std::align_val_t{Align});
  }

 private:
  // Enough for the replaced records a store holds back until no reader can hold them (its
  // batches of replacements), for a few stores on one thread.
  static constexpr std::size_t kKept = 256;
  struct List {
    void* blocks[kKept];
    std::size_t count = 0;
    ~List() {
      lists_gone = true;
      while (count > 0) ::operator delete (blocks[--count], std::align_val_t{Align});
    }
  };
  static List& list() {
    thread_local List l;
    return l;
  }
};

// The level vectors of released order books, kept (emptied, with their memory) for the next books
// made on this thread: at a steady rate of book pushes a book's two sides cost no call into the
// general allocator either. Vectors of deep books are not kept.
class LevelVectors {
 public:
  static std::vector<BookLevel> take() noexcept {
    if (!lists_gone) {
      List& l = list();
      if (l.count > 0) return std::move(l.vectors[--l.count]);
    }
    return {};
  }
  static void give(std::vector<BookLevel>&& v) noexcept {
    if (lists_gone || v.capacity() == 0 || v.capacity() > kMaxLevels) return;  // freed by `v`
    List& l = list();
    if (l.count == kKept) return;
    v.clear();
    l.vectors[l.count++] = std::move(v);
  }

 private:
  static constexpr std::size_t kKept = 256;
  static constexpr std::size_t kMaxLevels = 64;
  struct List {
    std::array<std::vector<BookLevel>, kKept> vectors;
    std::size_t count = 0;
    ~List() { lists_gone = true; }
  };
  static List& list() {
    thread_local List l;
    return l;
  }
};

}  // namespace record_blocks_detail

// An allocator for std::allocate_shared over the per-thread block lists (stateless: every
// instance serves every block of its type).
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(record_blocks_detail::BlockList<sizeof(T), alignof(T)>::take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    record_blocks_detail::BlockList<sizeof(T), alignof(T)>::give(p);
  }
  // An order book's level vectors are kept for the next books of the releasing thread.
  template <class U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<std::remove_cv_t<U>, OrderBook>) {
      auto [bids, asks] = p->take_levels();
      record_blocks_detail::LevelVectors::give(std::move(bids));
      record_blocks_detail::LevelVectors::give(std::move(asks));
    }
    p->~U();
  }
  template <class U>
  friend bool operator==(const RecordAllocator&, const RecordAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace korvel_trader::gateways::futu
