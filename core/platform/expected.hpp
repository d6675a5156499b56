/*
 * Carries either a result or an error message as a return value. A function returns a plain value
 * or `fail(...)`, and the implicit constructors wrap either; the caller tests the object before
 * reading one side. The void form keeps a flag and a string instead of a variant.
 */
#pragma once
// A value or one error string: the one error style of the core.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace djt {

struct Error {
  std::string message;
};

[[nodiscard]] inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // With NDEBUG the assert is gone, but std::get still throws std::bad_variant_access on an error.
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const std::string& error() const { assert(!ok()); return std::get<1>(state_).message; }
  // Moves the message out, so it can be returned as the error of an Expected of another type.
  [[nodiscard]] Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error.message)), failed_(true) {}
  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] const std::string& error() const { assert(failed_); return error_; }
  [[nodiscard]] Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  // The flag marks failure, not the text, so an error with an empty message still counts.
  bool failed_ = false;
};

}  // namespace djt
