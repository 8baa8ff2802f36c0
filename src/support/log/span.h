// Span: a named operation in progress on the current thread, as an RAII scope.
//
//   log::Span span("test_connection", "quorvelin::services::connections",
//                  {{"db_type", display_name(type)}, {"id", id}});
//
// While it is open, every line logged on this thread carries the chain of open spans
// ("outer{k=v}:inner: message"). When it closes, one debug line reports it:
//   {target}: {chain}: close elapsed_ms={milliseconds with 3 decimals}
// Field values are formatted with fmt and, like every logged text, redacted.
//
// Thread ownership: a Span belongs to the thread that opened it and must close on it,
// in reverse order of opening (the natural order of scopes); it cannot be copied or
// moved. Work handed to another thread opens its own span there.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvelin::support::log {

struct SpanField {
  template <class T>
  SpanField(std::string_view key_in, T&& value_in)
      : key(key_in), value(fmt::format("{}", std::forward<T>(value_in))) {}
  std::string key;
  std::string value;
};

class Span {
 public:
  Span(std::string_view name, std::string_view target, std::initializer_list<SpanField> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  /// Adds or replaces a field (shown on later lines and on the closing line).
  template <class T>
  void record(std::string_view key, T&& value) {
    set_field(key, fmt::format("{}", std::forward<T>(value)));
  }
  std::chrono::steady_clock::duration elapsed() const;
  const std::string& name() const noexcept { return name_; }

  /// "outer{k=v}:inner" for the spans open on this thread; empty when none.
  static std::string current_chain();

 private:
  void set_field(std::string_view key, std::string value);
  void append_to(std::string& out) const;

  std::string name_;
  std::string target_;
  std::vector<SpanField> fields_;
  std::chrono::steady_clock::time_point start_;
  Span* parent_;
};

}  // namespace quorvelin::support::log
