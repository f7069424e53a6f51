#pragma once

#include <coroutine>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// What a handler may return besides nothing: a lazily produced sequence (Generator, a coroutine
// that co_yields) or an asynchronous sequence (AsyncGenerator, a coroutine that co_yields and may
// co_await asio operations; meshlark/server/async_generator.h, so that only code that writes one
// compiles asio). The server drives either to its end; the values are ignored, so a handler's
// sequence yields the empty default element: `co_yield {};`.
namespace meshlark {

namespace detail {

// Owns a coroutine's frame: destroys it with the last owner. Move-only.
template <typename Promise>
class OwnedCoroutine {
 public:
  explicit OwnedCoroutine(std::coroutine_handle<Promise> handle) noexcept : _handle(handle) {}
  OwnedCoroutine(OwnedCoroutine&& other) noexcept : _handle(std::exchange(other._handle, {})) {}
  OwnedCoroutine& operator=(OwnedCoroutine other) noexcept {
    std::swap(_handle, other._handle);
    return *this;
  }
  ~OwnedCoroutine() {
    if (_handle) _handle.destroy();
  }
  [[nodiscard]] std::coroutine_handle<Promise> get() const noexcept { return _handle; }
  // False once the coroutine ran to its end (or there is none).
  [[nodiscard]] bool running() const noexcept { return _handle && !_handle.done(); }

 private:
  std::coroutine_handle<Promise> _handle;
};

// What the promises of both sequence types share: the element reached, the failure raised, and a
// start that waits until the sequence is first driven.
template <typename Sequence, typename Promise, typename T>
struct SequencePromise {
  std::optional<T> current;
  std::exception_ptr failure;

  Sequence get_return_object() {
    return Sequence(std::coroutine_handle<Promise>::from_promise(static_cast<Promise&>(*this)));
  }
  std::suspend_always initial_suspend() noexcept { return {}; }
  void return_void() noexcept {}
  void unhandled_exception() { failure = std::current_exception(); }
};

}  // namespace detail

// A synchronous lazily produced sequence. Its code runs only while it is driven; it cannot
// co_await. Move-only; iterate it with range-for or next()/value().
template <typename T = std::monostate>
class Generator {
 public:
  struct promise_type : detail::SequencePromise<Generator, promise_type, T> {
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T value) {
      this->current.emplace(std::move(value));
      return {};
    }
    // A synchronous sequence has nothing to wait for; AsyncGenerator can.
    template <typename Awaited>
    void await_transform(Awaited&&) = delete;
  };

  // Runs the sequence to its next element: true with one, false at the end. A failure inside the
  // sequence passes out here.
  bool next() {
    if (!_coroutine.running()) return false;
    auto& promise = _coroutine.get().promise();
    promise.current.reset();
    _coroutine.get().resume();
    if (auto failure = std::exchange(promise.failure, nullptr)) std::rethrow_exception(failure);
    return _coroutine.running();
  }
  // The element the last next() reached.
  T& value() { return *_coroutine.get().promise().current; }

  struct sentinel {};
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    explicit iterator(Generator* owner) : _owner(owner) {}
    T& operator*() const { return _owner->value(); }
    iterator& operator++() {
      if (!_owner->next()) _owner = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(sentinel) const noexcept { return _owner == nullptr; }

   private:
    Generator* _owner;
  };
  iterator begin() { return next() ? iterator(this) : iterator(nullptr); }
  sentinel end() const noexcept { return {}; }

 private:
  friend struct detail::SequencePromise<Generator, promise_type, T>;
  explicit Generator(std::coroutine_handle<promise_type> handle) : _coroutine(handle) {}
  detail::OwnedCoroutine<promise_type> _coroutine;
};

// Drives a lazily produced sequence to its end, ignoring its elements; its failure passes out.
template <typename T>
void consume_generator(Generator<T> gen) {
  while (gen.next()) {
  }
}

// An asynchronous sequence; defined, with asio, in meshlark/server/async_generator.h.
template <typename T = std::monostate>
class AsyncGenerator;

// An asynchronous sequence a handler returned, held without its type so that the server drives
// it without compiling asio itself: the sequence's own header supplies how it is driven.
class AsyncSequence {
 public:
  template <typename Sequence>
  explicit AsyncSequence(Sequence sequence) : _held(std::make_unique<Held<Sequence>>(std::move(sequence))) {}

  // Drives the sequence to its end on a new event loop in the calling thread, ignoring its
  // elements; its failure passes out.
  void drive_to_end() { _held->drive_to_end(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void drive_to_end() = 0;
  };
  template <typename Sequence>
  struct Held final : Base {
    explicit Held(Sequence held) : sequence(std::move(held)) {}
    // Found by argument-dependent lookup beside the sequence's type.
    void drive_to_end() override { consume_async_generator(std::move(sequence)); }
    Sequence sequence;
  };
  std::unique_ptr<Base> _held;
};

}  // namespace meshlark
