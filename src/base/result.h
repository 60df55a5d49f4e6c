// The one shape of an expected failure: Result<T> holds either the value or an Error.
//
// Policy, for every unit:
// - An operation that can fail for a reason the caller must report or act on (a program that
//   cannot start, a timer that cannot be made, a master that never appears, bytes that are not
//   UTF-8, a command line that does not parse) returns Result<T>, or Result<void> when it has no
//   value. Error::text names the operation and then the cause ("timerfd_create: Too many open
//   files"), so that the caller can log or report it as it stands; Error::code is the errno
//   value when the cause is one, else 0.
// - A plain bool is enough where the failure has already been logged where it happened and the
//   caller only decides whether to go on (the back end's posts, make_work_directory, removals).
// - Exceptions are for what cannot be set up at all: a constructor whose resource (socket,
//   thread, eventfd) cannot be made throws std::system_error, and start-up turns it into a failure
//   with its reason on standard error and in the log. Nothing is thrown across a thread
//   boundary: StoppableThread catches what its body throws and reports it instead.
// - The one who decides what a failure means logs it: the unit that returns an Error does not
//   also log it.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct Error {
    int code = 0;      // the errno value of the cause, or 0
    std::string text;  // "<operation>: <cause>"
};

// The error of a system call that failed with error_number, as std::system_error words it:
// "<operation>: <strerror text>".
inline Error errno_error(int error_number, std::string_view operation) {
    return Error{error_number, std::string(operation) + ": " + std::strerror(error_number)};
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() { return *std::get_if<0>(&state_); }
    const T& value() const { return *std::get_if<0>(&state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when !ok().
    const Error& error() const { return *std::get_if<1>(&state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Only when !ok().
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};
