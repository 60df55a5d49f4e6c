// What became of one post to the back end, and the transport functions that tell it.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

enum class PostOutcome {
    delivered,  // a 2xx answer
    // A 4xx answer other than 408 (timeout) and 429 (too many requests): the back end has read
    // the body and will refuse the same body again.
    refused,
    // Anything else: no connection, no or an incomplete answer, 5xx, 408, 429, a redirect.
    // The same body may pass later.
    failed,
};

// (URL path, JSON text) -> outcome. A function that answers only true or false converts to one:
// false is then taken as a failure that may pass later.
class PostFunction {
  public:
    using Signature = PostOutcome(const std::string& url, const std::string& text);

    PostFunction() = default;
    template <typename F>
    requires std::invocable<F&, const std::string&, const std::string&> &&
        (!std::same_as<std::remove_cvref_t<F>, PostFunction>)PostFunction(
            F f) {  // NOLINT(google-explicit-constructor): taken where a lambda is given
        using Result = std::invoke_result_t<F&, const std::string&, const std::string&>;
        if constexpr (std::same_as<Result, PostOutcome>) {
            function_ = std::move(f);
        } else {
            function_ = [f = std::move(f)](const std::string& url,
                                           const std::string& text) mutable {
                return f(url, text) ? PostOutcome::delivered : PostOutcome::failed;
            };
        }
    }

    explicit operator bool() const { return static_cast<bool>(function_); }
    PostOutcome operator()(const std::string& url, const std::string& text) const {
        return function_(url, text);
    }

  private:
    std::function<Signature> function_;
};
