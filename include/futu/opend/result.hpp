// Outcomes of the daemon protocol's readers and codecs: a decoded value or the message telling what
// was wrong. They never throw on bad input; they answer a Failure instead.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace futu::opend {

// What was wrong, as one message (never empty).
struct Failure {
  std::string message;
};

// Success, or a Failure.
class Status {
 public:
  Status() = default;
  Status(Failure f) : error_(std::move(f.message)) {
    if (error_.empty()) error_ = "error";
  }
  bool ok() const noexcept { return error_.empty(); }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const noexcept { return error_; }

 private:
  std::string error_;
};

// A decoded T, or a Failure.
template <class T>
class Decoded {
 public:
  Decoded(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Decoded(const T& value) : v_(std::in_place_index<0>, value) {}
  Decoded(Failure f) : v_(std::in_place_index<1>, std::move(f)) {
    if (std::get<1>(v_).message.empty()) std::get<1>(v_).message = "error";
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // The value (only when ok()).
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  // The message (only when !ok()).
  const std::string& error() const { return std::get<1>(v_).message; }
  Status status() const { return ok() ? Status{} : Status{Failure{error()}}; }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace futu::opend
