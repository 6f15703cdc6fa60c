// A bounded broadcast channel: every receiver sees every value sent after it subscribed,
// in order, as long as it keeps within the channel's capacity. Sending never waits: the
// newest value overwrites the oldest slot, and a receiver that fell behind learns how
// many values it missed and goes on with the oldest one still held. The capacity counts
// values and, optionally, bytes (as a size function measures them): the newest value is
// always held, older ones leave once the bytes held pass the bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace dravik::rt {

template <class T>
struct RecvResult {
  enum class Status {
    Value,   // `value` holds the next value
    Lagged,  // `lagged` values were lost; the next receive gives the oldest one held
    Empty,   // nothing new (poll) or nothing within the time-out (wait)
    Closed,  // every sender is gone and every held value was received
  };
  Status status = Status::Empty;
  std::optional<T> value;
  uint64_t lagged = 0;
};

namespace detail {

template <class T>
struct BroadcastShared {
  using SizeFn = size_t (*)(const T&);
  explicit BroadcastShared(size_t cap, size_t max_bytes_ = 0, SizeFn size_ = nullptr)
      : capacity(cap == 0 ? 1 : cap), max_bytes(max_bytes_), size(size_), slots(capacity), sizes(capacity, 0) {}

  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  const size_t max_bytes;  // 0: no byte bound
  const SizeFn size;
  std::vector<std::optional<T>> slots;
  std::vector<size_t> sizes;
  uint64_t head = 0;  // position of the oldest value held
  uint64_t tail = 0;  // position of the next value to be sent
  size_t bytes = 0;
  size_t senders = 0;
  size_t receivers = 0;

  uint64_t oldest() const { return head; }

  void push(T value) {
    if (tail - head == capacity) drop_oldest();
    const size_t n = size ? size(value) : 0;
    slots[tail % capacity] = std::move(value);
    sizes[tail % capacity] = n;
    bytes += n;
    ++tail;
    while (max_bytes != 0 && bytes > max_bytes && tail - head > 1) drop_oldest();
  }
  void drop_oldest() {
    bytes -= sizes[head % capacity];
    sizes[head % capacity] = 0;
    slots[head % capacity].reset();
    ++head;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending end. Copies share the channel; the channel closes when the last copy goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) { attach(); }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Hands a copy of the value to every current receiver without waiting. With no
  // receiver the value is dropped. Returns the number of receivers it reached.
  size_t send(T value) {
    if (!s_) return 0;
    size_t n;
    {
      std::lock_guard lk(s_->mu);
      n = s_->receivers;
      if (n == 0) return 0;
      s_->push(std::move(value));
    }
    s_->cv.notify_all();
    return n;
  }

  // send() for each element of `values` in order, under one lock: `get(element)` gives
  // the value sent. With no receiver nothing is taken from the elements.
  template <class Range, class Get>
  size_t send_each(Range& values, Get get) {
    if (!s_) return 0;
    size_t n;
    {
      std::lock_guard lk(s_->mu);
      n = s_->receivers;
      if (n == 0) return 0;
      for (auto& v : values) s_->push(get(v));
    }
    s_->cv.notify_all();
    return n;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
};

// A receiving end with its own cursor. Not meant for concurrent use by several threads;
// subscribe once per consumer instead.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  // Never blocks.
  RecvResult<T> try_recv() {
    if (!s_) return {RecvResult<T>::Status::Closed, std::nullopt, 0};
    std::unique_lock lk(s_->mu);
    return take(lk);
  }

  // Waits at most `timeout` for a value (or a lag report, or the close).
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return {RecvResult<T>::Status::Closed, std::nullopt, 0};
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return next_ != s_->tail || s_->senders == 0; });
    return take(lk);
  }

  // Waits for a value (or a lag report, or the close) until `stop` is requested; Empty
  // then.
  RecvResult<T> recv(std::stop_token stop) {
    if (!s_) return {RecvResult<T>::Status::Closed, std::nullopt, 0};
    auto s = s_;
    // Taking the lock before notifying: a wait between its check and its sleep still wakes.
    std::stop_callback wake(stop, [s] {
      { std::lock_guard lk(s->mu); }
      s->cv.notify_all();
    });
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return next_ != s->tail || s->senders == 0 || stop.stop_requested(); });
    return take(lk);
  }

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    auto& s = *s_;
    const uint64_t oldest = s.oldest();
    if (next_ < oldest) {
      const uint64_t missed = oldest - next_;
      next_ = oldest;
      return {RecvResult<T>::Status::Lagged, std::nullopt, missed};
    }
    if (next_ < s.tail) {
      RecvResult<T> r{RecvResult<T>::Status::Value, s.slots[next_ % s.capacity], 0};
      ++next_;
      return r;
    }
    if (s.senders == 0) return {RecvResult<T>::Status::Closed, std::nullopt, 0};
    return {RecvResult<T>::Status::Empty, std::nullopt, 0};
  }

  void detach() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lk(s->mu);
    --s->receivers;
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
  uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->tail);
}

// A channel holding the last `capacity` values (and, with a size function, at most
// `max_bytes` of them but the newest), with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(
    size_t capacity, size_t max_bytes = 0, typename detail::BroadcastShared<T>::SizeFn size = nullptr) {
  auto s = std::make_shared<detail::BroadcastShared<T>>(capacity, max_bytes, size);
  BroadcastSender<T> tx(s);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace dravik::rt
