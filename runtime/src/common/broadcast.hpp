// A bounded broadcast channel: every receiver sees every value sent after it subscribed,
// in order, as long as it keeps within the channel's capacity. Sending never waits: the
// newest value overwrites the oldest slot, and a receiver that fell behind learns how
// many values it missed and goes on with the oldest one still held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  explicit BroadcastShared(size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  std::vector<std::optional<T>> slots;
  uint64_t tail = 0;  // position of the next value to be sent
  size_t senders = 0;
  size_t receivers = 0;

  uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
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
      s_->slots[s_->tail % s_->capacity] = std::move(value);
      ++s_->tail;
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

// A channel holding the last `capacity` values, with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity) {
  auto s = std::make_shared<detail::BroadcastShared<T>>(capacity);
  BroadcastSender<T> tx(s);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace dravik::rt
