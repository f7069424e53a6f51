#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "meshlark/http/message_stream.h"
#include "meshlark/http/response.h"
#include "meshlark/server/routes.h"
#include "meshlark/server/sequences.h"

namespace meshlark {

// What a handler returned: nothing, or a sequence the server drives to its end before it sends
// the response (an AsyncGenerator<> held as an AsyncSequence).
using HandlerResult = std::variant<std::monostate, Generator<>, AsyncSequence>;

// A route handler: called with the request stream, the response to fill in (status 200 until
// the handler changes it) and the path parameters by name. Any callable taking those three
// that returns void, Generator<> or AsyncGenerator<> converts to it.
class HandlerType {
 public:
  HandlerType() = default;

  template <typename Handler>
    requires(!std::same_as<std::remove_cvref_t<Handler>, HandlerType> &&
             std::invocable<Handler&, RequestIO&, Response&, const PathParams&>)
  HandlerType(Handler handler)  // NOLINT(google-explicit-constructor): handlers convert freely
      : _call([handler = std::move(handler)](RequestIO& request, Response& response,
                                             const PathParams& params) mutable -> HandlerResult {
          using Result = std::invoke_result_t<Handler&, RequestIO&, Response&, const PathParams&>;
          static_assert(std::is_void_v<Result> || std::is_same_v<Result, Generator<>> ||
                            std::is_same_v<Result, AsyncGenerator<>>,
                        "a handler returns nothing, a Generator<> or an AsyncGenerator<>");
          if constexpr (std::is_void_v<Result>) {
            handler(request, response, params);
            return std::monostate{};
          } else if constexpr (std::is_same_v<Result, AsyncGenerator<>>) {
            return AsyncSequence(handler(request, response, params));
          } else {
            return handler(request, response, params);
          }
        }) {}

  HandlerResult operator()(RequestIO& request, Response& response, const PathParams& params) const {
    return _call(request, response, params);
  }
  explicit operator bool() const noexcept { return static_cast<bool>(_call); }

 private:
  std::function<HandlerResult(RequestIO&, Response&, const PathParams&)> _call;
};

// Sees every answer to a request whose head was read, before it is sent (compression and cache
// headers go here): it may change the status, headers and body. The answer to HEAD, the framing
// and the connection headers are settled after it, from what it left.
using ResponseFilter = std::function<void(RequestIO& request, Response& response)>;

// A handler found for a request, with the placeholders of its pattern and the pattern itself
// (for the default handler, no placeholders and the request path).
struct HandlerMatch {
  HandlerType handler;
  ParamSpec param_spec;
  std::string pattern;
};

}  // namespace meshlark
