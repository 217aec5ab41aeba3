// A min-heap of records ordered by a due time, each record holding its own place in it, and
// the millisecond arithmetic of the daemon's own timers. Header only, no dependencies.
#ifndef DUVUZO_COMMON_DEADLINE_HEAP_H
#define DUVUZO_COMMON_DEADLINE_HEAP_H

#include <time.h>

#include <cstdint>
#include <utility>

/// What a record keeps of its place in a deadline_heap.
struct deadline_slot {
  std::int64_t due_ms = 0;  ///< CLOCK_MONOTONIC milliseconds
  int pos = -1;             ///< index in the heap; -1: not in it
  std::uint8_t kind = 0;    ///< the owner's label for what is due; 0 while not in the heap
};

/// Records of type T (with a member `deadline_slot timer`) by due time, earliest on top.
/// Storage is given by the owner and never grows: `schedule` refuses a record once `capacity`
/// are held. Every operation is O(log n); a record is in the heap at most once.
template <class T>
class deadline_heap {
 public:
  deadline_heap(T** storage, int capacity) : items_(storage), capacity_(capacity) {}

  /// Puts `item` in the heap due at `due_ms` with `kind` (non-zero), or moves it there when
  /// it is in already. False, with `item` left out, when the heap is full.
  bool schedule(T* item, std::int64_t due_ms, std::uint8_t kind) {
    deadline_slot& s = item->timer;
    if (s.pos < 0) {
      if (size_ >= capacity_) return false;
      s.pos = size_++;
      items_[s.pos] = item;
    }
    s.due_ms = due_ms;
    s.kind = kind;
    sift_down(sift_up(s.pos));
    return true;
  }
  /// Takes `item` out of the heap; nothing when it is not in it.
  void cancel(T* item) {
    deadline_slot& s = item->timer;
    const int pos = s.pos;
    if (pos < 0) return;
    s.pos = -1;
    s.kind = 0;
    T* last = items_[--size_];
    if (pos == size_) return;
    items_[pos] = last;
    last->timer.pos = pos;
    sift_down(sift_up(pos));
  }
  /// The earliest record, or null when the heap is empty.
  T* top() const { return size_ > 0 ? items_[0] : nullptr; }
  int size() const { return size_; }

 private:
  bool before(int a, int b) const { return items_[a]->timer.due_ms < items_[b]->timer.due_ms; }
  void swap_at(int a, int b) {
    std::swap(items_[a], items_[b]);
    items_[a]->timer.pos = a;
    items_[b]->timer.pos = b;
  }
  int sift_up(int pos) {
    while (pos > 0 && before(pos, (pos - 1) / 2)) {
      swap_at(pos, (pos - 1) / 2);
      pos = (pos - 1) / 2;
    }
    return pos;
  }
  void sift_down(int pos) {
    for (;;) {
      int least = pos;
      const int left = 2 * pos + 1;
      if (left < size_ && before(left, least)) least = left;
      if (left + 1 < size_ && before(left + 1, least)) least = left + 1;
      if (least == pos) return;
      swap_at(pos, least);
      pos = least;
    }
  }

  T** items_;
  int capacity_;
  int size_ = 0;
};

/// CLOCK_MONOTONIC in milliseconds.
inline std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

/// The longest an epoll wait may take so that it ends by `due_ms`: `wait_ms` (-1: no limit)
/// when that ends sooner, else the milliseconds left (0 when already due).
inline int wait_until_due(int wait_ms, std::int64_t due_ms, std::int64_t now_ms) {
  const std::int64_t left = due_ms > now_ms ? due_ms - now_ms : 0;
  if (wait_ms >= 0 && wait_ms <= left) return wait_ms;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

/// What is left at `now_ms` of a limit of `limit_ms` that started at `start_ms`; 0 when
/// nothing is left.
inline std::int64_t limit_left_ms(std::int64_t limit_ms, std::int64_t start_ms,
                                  std::int64_t now_ms) {
  const std::int64_t left = start_ms + limit_ms - now_ms;
  return left > 0 ? left : 0;
}

#endif  // DUVUZO_COMMON_DEADLINE_HEAP_H
