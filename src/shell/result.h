#pragma once
// Small result type of the shell: a value or an Error. Errors become bridge
// rejections at exactly one place (the router), never exceptions in between.
#include <string>
#include <utility>
#include <variant>

namespace shell {

enum class ErrorKind {
  NotFound,         // no command of that name
  InvalidArguments, // a required argument is missing or has the wrong type
  NotAllowed,       // refused by the permission check
  Failed,           // the command ran and failed; message is its own text
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;

  static Error failed(std::string m) { return {ErrorKind::Failed, std::move(m)}; }
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}       // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace shell
