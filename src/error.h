// The failure value that every fallible function returns beside its result.
// An error carries one human-readable text: its context first, then its cause.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ddns {

struct Error {
  std::string text;
};

// A value together with an optional error. When `error` is set, `value` holds
// its zero value and must not be used.
template <typename T>
struct Result {
  T value{};
  std::optional<Error> error;

  static Result failure(std::string text) {
    return Result{T{}, Error{std::move(text)}};
  }
};

}  // namespace ddns
