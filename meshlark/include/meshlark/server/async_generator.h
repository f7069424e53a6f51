#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "meshlark/errors.h"
#include "meshlark/server/sequences.h"

// Asynchronous sequences and the running of asio awaitables from ordinary code: the part of the
// handler results that needs asio, for the code that writes or drives them.
namespace meshlark {

namespace detail {

// A move-only completion handler of an asio operation, kept until the operation completes.
template <typename... Args>
class PendingCompletion {
 public:
  PendingCompletion() = default;
  template <typename Handler>
  explicit PendingCompletion(Handler handler)
      : _holder(std::make_unique<Holder<Handler>>(std::move(handler))) {}
  explicit operator bool() const noexcept { return _holder != nullptr; }
  void operator()(Args... args) {
    auto holder = std::move(_holder);
    holder->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };
  template <typename Handler>
  struct Holder final : Base {
    explicit Holder(Handler handler) : handler(std::move(handler)) {}
    void complete(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };
  std::unique_ptr<Base> _holder;
};

// Whether the calling thread is inside the run of some asio event loop.
bool thread_runs_event_loop() noexcept;

}  // namespace detail

// An asynchronous sequence: a coroutine that co_yields elements and may, between them,
// `co_await` asio operations given as awaitables (`timer.async_wait(asio::use_awaitable)`) and
// `co_await asio::this_coro::executor`. It runs on the executor of whoever pulls it, one step
// per next(). Move-only.
template <typename T>
class AsyncGenerator {
 public:
  struct promise_type : detail::SequencePromise<AsyncGenerator, promise_type, T> {
    asio::any_io_executor executor;
    detail::PendingCompletion<std::exception_ptr, bool> step;

    auto final_suspend() noexcept { return StepEnd{false}; }
    auto yield_value(T value) {
      this->current.emplace(std::move(value));
      return StepEnd{true};
    }

    template <typename Result, typename Executor>
    auto await_transform(asio::awaitable<Result, Executor> operation) {
      return Awaited<Result, Executor>{*this, std::move(operation)};
    }
    auto await_transform(asio::this_coro::executor_t) noexcept {
      struct CurrentExecutor {
        const asio::any_io_executor& executor;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        asio::any_io_executor await_resume() const { return executor; }
      };
      return CurrentExecutor{executor};
    }

    // Completes the pending next() on its executor, with the failure the step ended in.
    void finish_step(bool has_element) {
      asio::post(executor, [step = std::move(step), failure = std::exchange(this->failure, nullptr),
                            has_element]() mutable { step(failure, has_element); });
    }
  };

  // An asio operation that runs the sequence to its next element; it completes with
  // (failure, whether there is an element). The completion handler's executor runs the steps.
  template <typename CompletionToken>
  auto async_next(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, bool)>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          if (!_coroutine.running()) {
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(std::exception_ptr(), false);
            });
            return;
          }
          auto& promise = _coroutine.get().promise();
          promise.executor = executor;
          promise.current.reset();
          promise.step = detail::PendingCompletion<std::exception_ptr, bool>(std::move(handler));
          asio::post(promise.executor, [handle = _coroutine.get()] { handle.resume(); });
        },
        token);
  }
  // Inside an asio coroutine: `if (co_await sequence.next()) use(sequence.value());`.
  asio::awaitable<bool> next() { return async_next(asio::use_awaitable); }
  T& value() { return *_coroutine.get().promise().current; }

 private:
  // Suspends at a yield or at the end and hands the step's result to its waiting next().
  struct StepEnd {
    bool has_element;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
      handle.promise().finish_step(has_element);
    }
    void await_resume() const noexcept {}
  };

  // An asio awaitable awaited inside the sequence: spawned on the sequence's executor, which
  // resumes the sequence with its result.
  template <typename Result, typename Executor>
  struct Awaited {
    promise_type& promise;
    asio::awaitable<Result, Executor> operation;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<promise_type> handle) {
      asio::co_spawn(promise.executor, std::move(operation),
                     [this, handle](std::exception_ptr error, auto... value) {
                       failure = error;
                       if constexpr (!std::is_void_v<Result>) result.emplace(std::move(value)...);
                       handle.resume();
                     });
    }
    Result await_resume() {
      if (failure) std::rethrow_exception(failure);
      if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }
  };

  friend struct detail::SequencePromise<AsyncGenerator, promise_type, T>;
  explicit AsyncGenerator(std::coroutine_handle<promise_type> handle) : _coroutine(handle) {}
  detail::OwnedCoroutine<promise_type> _coroutine;
};

// Runs an asio awaitable to completion on a new event loop in the calling thread and returns its
// result (or passes on its failure). RuntimeError, without running it, when the calling thread
// is already running an event loop.
template <typename Result>
Result await_in_sync(asio::awaitable<Result> operation) {
  if (detail::thread_runs_event_loop()) {
    throw RuntimeError("await_in_sync cannot run on a thread that is running an event loop");
  }
  asio::io_context loop(1);
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>> result;
  asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, auto... value) {
    failure = error;
    if constexpr (!std::is_void_v<Result>) result.emplace(std::move(value)...);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

namespace detail {
template <typename T>
asio::awaitable<void> pull_all(AsyncGenerator<T> sequence) {
  // Not `while (co_await ...)`: GCC 12 miscompiles a co_await in a loop condition.
  for (;;) {
    const bool more = co_await sequence.next();
    if (!more) break;
  }
}
}  // namespace detail

// Drives an asynchronous sequence to its end from ordinary code, on a new event loop
// (await_in_sync), ignoring its elements; its failure passes out.
template <typename T>
void consume_async_generator(AsyncGenerator<T> gen) {
  await_in_sync(detail::pull_all(std::move(gen)));
}

}  // namespace meshlark
