// SecretString: text that holds a password, key or token. Its buffer is overwritten
// with zero bytes whenever the value is released (destroyed, replaced or moved from),
// so secrets do not linger in freed memory.
//
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace quorvelin::domain {

class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  SecretString(const char* value) : value_(value) {}              // NOLINT
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  const std::string& str() const noexcept { return value_; }
  std::string_view view() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }

 private:
  void wipe() noexcept {
    OPENSSL_cleanse(value_.data(), value_.capacity());
    value_.clear();
  }

  std::string value_;
};

}  // namespace quorvelin::domain
