#pragma once
// Failures cross components as values. One that callers decide on is a code (an enum of its owner,
// see CodeCategory) with an optional detail; the system's short text is made from the code where the
// failure leaves the program (a log line, a reply, a record). A failure that nothing decides on is
// plain: its text is all there is.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace pellorand {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no failure
  explicit Error(std::string text) : detail_(std::move(text)), failed_(true) {}
  explicit Error(std::error_code code, std::string detail = {})
      : code_(code), detail_(std::move(detail)), failed_(static_cast<bool>(code)) {}
  template <typename E>
    requires std::is_error_code_enum_v<E>
  Error(E code, std::string detail = {}) : Error(make_error_code(code), std::move(detail)) {}  // NOLINT: a code is a failure

  explicit operator bool() const noexcept { return failed_; }
  // What callers decide on: `err.Code() == agent::Errc::timeout`. None (0) for a plain failure.
  const std::error_code& Code() const noexcept { return code_; }
  // The described text: a plain failure's own; otherwise the code's, then ": " and the detail if any.
  std::string Text() const {
    if (!code_) return detail_;
    std::string text = code_.message();
    if (!detail_.empty()) {
      text += ": ";
      text += detail_;
    }
    return text;
  }
  bool operator==(const Error&) const = default;

 private:
  // A plain failure has none: no category is compared across the program and its window module,
  // which each hold their own copy of this library.
  std::error_code code_;
  std::string detail_;
  bool failed_ = false;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The category of an owner's enum of failures (values from 1; 0 means none), named `name`, whose
// texts `Describe` gives: the one table of that owner's texts.
template <typename E, std::string_view (*Describe)(E) noexcept>
class CodeCategory final : public std::error_category {
 public:
  explicit CodeCategory(const char* name) noexcept : name_(name) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int code) const override { return std::string(Describe(static_cast<E>(code))); }

 private:
  const char* name_;
};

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
