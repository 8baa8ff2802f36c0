/*
 * Keeps secret text in heap memory that is overwritten before it is freed, and settles certificate
 * trust, host and port. Trust is either the trust_cert_ flag or a list of CA sources: whichever
 * kind is set first makes the other throw. The host and port getters work out their defaults on
 * each call and store nothing.
 */
#include "tds/config.h"

#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

namespace quorvelin::tds {

// Copies exactly the given bytes, with no terminator; empty text allocates nothing.
SecretString::SecretString(std::string_view text) {
  if (!text.empty()) {
    data_ = new char[text.size()];
    size_ = text.size();
    std::memcpy(data_, text.data(), size_);
  }
}
SecretString::SecretString(const SecretString& other) : SecretString(other.view()) {}
SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // The copy is made first, so the old secret is still intact if the allocation throws.
    SecretString copy(other);
    *this = std::move(copy);
  }
  return *this;
}
SecretString::SecretString(SecretString&& other) noexcept : data_(other.data_), size_(other.size_) {
  // Nulling the source keeps its destructor from freeing the buffer now owned here.
  other.data_ = nullptr;
  other.size_ = 0;
}
SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}
SecretString::~SecretString() { release(); }
// Zeroes the bytes but keeps the buffer and its size, unlike release().
void SecretString::wipe() {
  if (data_) OPENSSL_cleanse(data_, size_);
}
void SecretString::release() {
  if (data_) {
    OPENSSL_cleanse(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

void Config::trust_cert() {
  if (!ca_sources_.empty()) throw std::logic_error("trust_cert and a trusted CA source exclude each other");
  trust_cert_ = true;
}
void Config::trust_cert_ca(std::string path) {
  if (trust_cert_) throw std::logic_error("trust_cert and a trusted CA source exclude each other");
  ca_sources_.push_back(CaSource{CaSource::Kind::File, std::move(path), {}});
}
void Config::trust_cert_ca_bundle(std::vector<std::uint8_t> pem) {
  if (trust_cert_) throw std::logic_error("trust_cert and a trusted CA source exclude each other");
  ca_sources_.push_back(CaSource{CaSource::Kind::Bundle, {}, std::move(pem)});
}

std::string Config::connect_host() const {
  if (!host_ || *host_ == ".") return "localhost";
  return *host_;
}
std::uint16_t Config::connect_port() const {
  // An explicit port wins even when an instance is named.
  if (port_) return *port_;
  return instance_name_ ? 1434 : 1433;
}

}  // namespace quorvelin::tds
