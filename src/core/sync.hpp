// Small synchronisation pieces of the bridge: a one-shot reply channel, a watch flag,
// the map of pending replies, a set-once slot and the unbounded outgoing frame queue.
// All of them may be used from any thread; waiting happens only in coroutines on the
// asynchronous runtime.
//
// A note on lock poisoning: a std::mutex is never "poisoned". A holder that hits a
// broken invariant ends the process through dravik::fatal (which aborts), so no
// later taker can observe a half-done update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// A wake-up signal for one waiter at a time. A notification given while nobody waits
// is kept (capacity one). The waiter's completion is posted to its own executor;
// cancelling the wait (e.g. from an awaitable operator) completes it with
// operation_aborted.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

  void notify() {
    std::unique_lock lk(m_);
    if (!waiter_) {
      pending_ = true;
      return;
    }
    auto w = std::move(waiter_);
    waiter_ = nullptr;
    lk.unlock();
    w(boost::system::error_code{});
  }

 private:
  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lk(m_);
    if (pending_) {
      pending_ = false;
      lk.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
      return;
    }
    const uint64_t gen = ++gen_;
    waiter_ = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
    };
    lk.unlock();
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), gen](asio::cancellation_type) { self->cancel(gen); });
    }
  }

  void cancel(uint64_t gen) {
    std::unique_lock lk(m_);
    if (!waiter_ || gen != gen_) return;
    auto w = std::move(waiter_);
    waiter_ = nullptr;
    lk.unlock();
    w(asio::error::operation_aborted);
  }

  std::mutex m_;
  bool pending_ = false;
  uint64_t gen_ = 0;
  std::move_only_function<void(boost::system::error_code)> waiter_;
};

inline std::shared_ptr<Signal> make_signal() { return std::make_shared<Signal>(); }

inline void notify(const std::shared_ptr<Signal>& s) {
  if (s) s->notify();
}

// Waits for the signal until the deadline (none: no limit). True when signalled,
// false when the deadline passed first.
inline asio::awaitable<bool> wait_signal(std::shared_ptr<Signal> sig, std::optional<Clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (!deadline) {
    auto [ec] = co_await sig->async_wait(tok);
    co_return !ec;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(*deadline);
  auto r = co_await (sig->async_wait(tok) || timer.async_wait(tok));
  if (r.index() == 0) co_return !std::get<0>(std::get<0>(r));
  co_return false;
}

template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool closed = false;  // the sender went away without a value
  bool receiver_gone = false;
  std::shared_ptr<Signal> signal;  // set by the receiver when it first waits
};

}  // namespace detail

// ---- one-shot ------------------------------------------------------------------

enum class WaitStatus { Value, Closed, Timeout };

template <class T>
struct WaitResult {
  WaitStatus status;
  std::optional<T> value;  // with Value
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; false when the receiver has gone (the value is dropped).
  bool send(T v) {
    auto s = std::move(s_);
    if (!s) return false;
    std::shared_ptr<detail::Signal> sig;
    bool delivered;
    {
      std::lock_guard g(s->m);
      delivered = !s->receiver_gone;
      if (delivered) s->value = std::move(v);
      sig = s->signal;
    }
    detail::notify(sig);
    return delivered;
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    std::shared_ptr<detail::Signal> sig;
    {
      std::lock_guard g(s->m);
      s->closed = true;
      sig = s->signal;
    }
    detail::notify(sig);
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    s_->receiver_gone = true;
  }

  // Waits for the value, the sender's drop, or the deadline (none: no limit).
  asio::awaitable<WaitResult<T>> wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    for (;;) {
      std::shared_ptr<detail::Signal> sig;
      {
        std::lock_guard g(s_->m);
        if (s_->value) {
          WaitResult<T> r{WaitStatus::Value, std::move(s_->value)};
          s_->value.reset();
          s_->closed = true;
          co_return r;
        }
        if (s_->closed) co_return WaitResult<T>{WaitStatus::Closed, std::nullopt};
        if (!s_->signal) s_->signal = detail::make_signal();
        sig = s_->signal;
      }
      if (!co_await detail::wait_signal(sig, deadline)) {
        // The deadline passed; a value that raced in still counts.
        std::lock_guard g(s_->m);
        if (s_->value) {
          WaitResult<T> r{WaitStatus::Value, std::move(s_->value)};
          s_->value.reset();
          co_return r;
        }
        co_return WaitResult<T>{WaitStatus::Timeout, std::nullopt};
      }
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- watch flag -------------------------------------------------------------------

// A boolean with change notification: every stored value bumps the version and wakes
// all waiters; a value stored while nobody waits is kept.
class WatchFlag {
 public:
  explicit WatchFlag(bool v = false) : value_(v) {}

  void set(bool v) {
    std::vector<std::shared_ptr<detail::Signal>> ws;
    {
      std::lock_guard g(m_);
      value_ = v;
      ++version_;
      ws.swap(waiters_);
    }
    for (auto& w : ws) detail::notify(w);
  }

  bool value() const {
    std::lock_guard g(m_);
    return value_;
  }

  std::pair<bool, uint64_t> get() const {
    std::lock_guard g(m_);
    return {value_, version_};
  }

  // Waits until the version differs from `seen`. True on a change, false when the
  // deadline passed first.
  asio::awaitable<bool> changed_since(uint64_t seen, Clock::time_point deadline) {
    auto sig = detail::make_signal();
    {
      std::lock_guard g(m_);
      if (version_ != seen) co_return true;
      waiters_.push_back(sig);
    }
    bool woke = co_await detail::wait_signal(sig, deadline);
    if (!woke) {
      std::lock_guard g(m_);
      std::erase(waiters_, sig);
      co_return version_ != seen;
    }
    co_return true;
  }

 private:
  mutable std::mutex m_;
  bool value_;
  uint64_t version_ = 0;
  std::vector<std::shared_ptr<detail::Signal>> waiters_;
};

// ---- pending replies -----------------------------------------------------------------

// Frame id -> the one-shot sender of that request's reply. The lock is held only for
// one insert, removal or swap; replies are delivered after it is released.
template <class R>
class PendingMap {
 public:
  void insert(uint64_t id, OneShotSender<R> s) {
    std::lock_guard g(m_);
    map_.insert_or_assign(id, std::move(s));
  }

  // Removes the entry and delivers the result; a missing entry drops it.
  bool complete(uint64_t id, R result) {
    OneShotSender<R> s;
    {
      std::lock_guard g(m_);
      auto it = map_.find(id);
      if (it == map_.end()) return false;
      s = std::move(it->second);
      map_.erase(it);
    }
    s.send(std::move(result));
    return true;
  }

  // Removes the entry; its waiter sees a closed channel. A missing entry is no error.
  void remove(uint64_t id) {
    OneShotSender<R> s;
    std::lock_guard g(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return;
    s = std::move(it->second);
    map_.erase(it);
  }

  // Takes every entry out; each waiter sees a closed channel.
  void drain() {
    std::unordered_map<uint64_t, OneShotSender<R>> old;
    {
      std::lock_guard g(m_);
      old.swap(map_);
    }
  }

  size_t size() const {
    std::lock_guard g(m_);
    return map_.size();
  }

 private:
  mutable std::mutex m_;
  std::unordered_map<uint64_t, OneShotSender<R>> map_;
};

// ---- set-once slot -------------------------------------------------------------------

template <class T>
class OnceSlot {
 public:
  // Stores the value when the slot is empty; a later value is dropped (false).
  bool set(T v) {
    std::lock_guard g(m_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    v_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The stored value, or null while empty. It never changes once set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*v_ : nullptr; }

 private:
  std::mutex m_;
  std::atomic<bool> ready_{false};
  std::optional<T> v_;
};

// ---- outgoing frame queue ---------------------------------------------------------------

// Unbounded FIFO of frame texts with counted sending ends and one receiving end.
// Pushing never waits. An item may carry an acknowledgement that the receiver completes
// once the item has been written.
class FrameQueue {
 public:
  struct Item {
    std::string text;
    std::optional<OneShotSender<bool>> written;
  };

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<FrameQueue> q) : q_(std::move(q)) {
      if (q_) q_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.q_) {}
    Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(q_, o.q_);
      return *this;
    }
    ~Sender() {
      if (q_) q_->drop_sender();
    }
    // False when the receiving end has gone (the text is dropped).
    bool push(std::string text) { return q_ && q_->push(Item{std::move(text), std::nullopt}); }
    // Pushes with an acknowledgement; nullopt when the receiving end has gone.
    std::optional<OneShotReceiver<bool>> push_acked(std::string text) {
      if (!q_) return std::nullopt;
      auto [tx, rx] = make_oneshot<bool>();
      if (!q_->push(Item{std::move(text), std::move(tx)})) return std::nullopt;
      return std::move(rx);
    }
    explicit operator bool() const { return static_cast<bool>(q_); }

   private:
    std::shared_ptr<FrameQueue> q_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<FrameQueue> q) : q_(std::move(q)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (q_) q_->drop_receiver();
    }
    // The next item if one is waiting, without waiting.
    std::optional<Item> try_next() {
      std::lock_guard g(q_->m_);
      if (q_->items_.empty()) return std::nullopt;
      Item it = std::move(q_->items_.front());
      q_->items_.pop_front();
      return it;
    }
    // The next item; nullopt once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<Item>> next() {
      for (;;) {
        {
          std::lock_guard g(q_->m_);
          if (!q_->items_.empty()) {
            Item it = std::move(q_->items_.front());
            q_->items_.pop_front();
            co_return it;
          }
          if (q_->senders_ == 0) co_return std::nullopt;
        }
        if (!co_await detail::wait_signal(q_->signal_, std::nullopt)) co_return std::nullopt;
      }
    }

   private:
    std::shared_ptr<FrameQueue> q_;
  };

  // The first sending end and the receiving end.
  static std::pair<Sender, Receiver> create() {
    auto q = std::shared_ptr<FrameQueue>(new FrameQueue());
    return {Sender(q), Receiver(q)};
  }

 private:
  FrameQueue() : signal_(detail::make_signal()) {}

  bool push(Item it) {
    {
      std::lock_guard g(m_);
      if (!receiver_alive_) return false;
      items_.push_back(std::move(it));
    }
    detail::notify(signal_);
    return true;
  }
  void add_sender() {
    std::lock_guard g(m_);
    ++senders_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard g(m_);
      last = --senders_ == 0;
    }
    if (last) detail::notify(signal_);
  }
  void drop_receiver() {
    std::deque<Item> dropped;
    std::lock_guard g(m_);
    receiver_alive_ = false;
    dropped.swap(items_);
  }

  std::mutex m_;
  std::deque<Item> items_;
  size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::shared_ptr<detail::Signal> signal_;
};

}  // namespace dravik
