#pragma once
// Failures cross components as values carrying the system's short texts.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace pellorand {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no failure
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const noexcept { return failed_; }
  const std::string& Text() const noexcept { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  bool failed_ = false;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or the failure that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  // What a coroutine's result holds before it is set: Asio's co_spawn makes one first.
  Result() : err_("no result") {}
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Error err) : err_(std::move(err)) {}     // NOLINT: an error is a failure

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace pellorand
