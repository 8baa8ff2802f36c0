#include "support/log/span.h"

#include "support/log/logger.h"

namespace quorvelin::support::log {
namespace {

thread_local Span* t_innermost = nullptr;

}  // namespace

Span::Span(std::string_view name, std::string_view target, std::initializer_list<SpanField> fields)
    : name_(name), target_(target), fields_(fields), start_(std::chrono::steady_clock::now()), parent_(t_innermost) {
  t_innermost = this;
  const Logger logger(target_);
  if (logger.enabled(Level::Trace)) logger.trace("open");
}

Span::~Span() {
  const Logger logger(target_);
  if (logger.enabled(Level::Debug)) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed()).count();
    logger.debug("close elapsed_ms={}.{:03}", micros / 1000, micros % 1000);
  }
  t_innermost = parent_;
}

std::chrono::steady_clock::duration Span::elapsed() const { return std::chrono::steady_clock::now() - start_; }

void Span::set_field(std::string_view key, std::string value) {
  for (auto& field : fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return;
    }
  }
  fields_.push_back(SpanField(key, std::move(value)));
}

void Span::append_to(std::string& out) const {
  out += name_;
  if (fields_.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields_[i].key;
    out += '=';
    out += fields_[i].value;
  }
  out += '}';
}

std::string Span::current_chain() {
  std::vector<const Span*> open;
  for (const Span* at = t_innermost; at != nullptr; at = at->parent_) open.push_back(at);
  std::string out;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (!out.empty()) out += ':';
    (*it)->append_to(out);
  }
  return out;
}

}  // namespace quorvelin::support::log
