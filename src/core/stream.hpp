// Streams and cancellation between threads.
//
// Context is a one-shot stop notice: any thread may Cancel() it (calls after
// the first do nothing), any number of threads may wait for it. Copies share
// the same notice: a Context is a handle, so Cancel is const as a handle's
// access to what it shares is (the notice changes, the handle does not), and
// whoever holds a copy or a const reference may cancel.
//
// Stream<T> is an unbuffered rendezvous: Send waits until a receiver has taken
// the value. Its one sender closes it when it stops; a receiver then sees the
// end of the stream. Receive(ctx) waits for a value, the end or the
// cancellation, whichever comes first; when a value and the cancellation are
// ready together, one of the two is picked at random.
//
// Streams are shared between their sender and receiver through shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>

namespace vup::core {

class Context {
 public:
  Context() = default;

  void Cancel() const { src_.request_stop(); }
  bool Cancelled() const { return src_.stop_requested(); }
  std::stop_token Token() const { return src_.get_token(); }

  // Blocks until the context is cancelled.
  void Wait() const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, Token(), [] { return false; });
  }
  // Blocks up to `d`; true when the context was cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, Token(), d, [] { return false; });
    return Cancelled();
  }

 private:
  mutable std::stop_source src_;
};

enum class Got { kValue, kClosed, kCancelled };

template <class T>
class Stream {
 public:
  // Hands `v` over and waits until a receiver has taken it. False when the
  // stream is closed, or `stop` was requested before the value was taken (the
  // value is then withdrawn).
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !slot_ || closed_; });
    if (closed_ || slot_) return false;
    slot_.emplace(std::move(v));
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return taken_ >= mine; });
    if (taken_ < mine) {  // stopped before a receiver came
      slot_.reset();
      --sent_;
      cv_.notify_all();
      return false;
    }
    return true;
  }
  bool Send(T v, const Context& ctx) { return Send(std::move(v), ctx.Token()); }

  // Only the sender closes, when it stops sending.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits for a value or the end of the stream (nullopt).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    return takeLocked();
  }

  // Waits for a value (stored in `out`), the end, or the cancellation of ctx.
  Got Receive(const Context& ctx, T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] { return slot_.has_value() || closed_; });
    const bool cancelled = ctx.Cancelled();
    if (slot_ && !(cancelled && coin())) {
      out = takeLocked();
      return Got::kValue;
    }
    return cancelled ? Got::kCancelled : Got::kClosed;
  }

  // Waits up to `d` for a value; nullopt on time-out or at the end of the
  // stream (then *closed, when given, is set to true).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> d, bool* closed = nullptr) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return slot_.has_value() || closed_; });
    if (closed) *closed = closed_ && !slot_;
    if (!slot_) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T v = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  bool coin() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace vup::core
