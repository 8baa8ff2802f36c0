// Config: everything needed to open and log in one TDS connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvelin::tds {

/// The PRELOGIN encryption levels (0-3) and TLS from the first byte (4).
enum class EncryptionLevel : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3, Strict = 4 };

/// A secret held in an exactly sized buffer that is wiped when released.
class SecretString {
 public:
  // Leaves a null pointer and size 0, so view() on a default object is an empty view rather than
  // an error.
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // The object owns a raw buffer, so copying and moving are spelled out: a memberwise copy would
  // leave two objects pointing at the same bytes, and both would release them.
  SecretString(const SecretString& other);
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  // Borrows the buffer without copying it: the view dies with this object or with an assignment to
  // it. Pass the length along, since nothing here promises a terminating zero. After wipe() an
  // 8-byte secret still yields 8 bytes, all zero.
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  /// Overwrites the bytes with zeros in place (the length stays).
  void wipe();

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct AuthSqlServer {
  std::string user;
  SecretString password;
};
struct AuthAccessToken {
  SecretString token;
};
// First alternative of AuthMethod, so a default-constructed method holds it.
struct AuthNone {};
using AuthMethod = std::variant<AuthNone, AuthSqlServer, AuthAccessToken>;

// A plain struct, not a variant: both path and bytes exist whatever the kind is, so look at kind
// before reading either.
struct CaSource {
  enum class Kind { File, Bundle } kind = Kind::File;
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// The inline setters only store their argument and check nothing. An optional string tells "never
// set" from "set to empty": host("") leaves a present, empty host.
class Config {
 public:
  Config() = default;

  void host(std::string h) { host_ = std::move(h); }
  void port(std::uint16_t p) { port_ = p; }
  void database(std::string d) { database_ = std::move(d); }
  void instance_name(std::string n) { instance_name_ = std::move(n); }
  void application_name(std::string n) { application_name_ = std::move(n); }
  void client_host_name(std::string n) { client_host_name_ = std::move(n); }
  void encryption(EncryptionLevel e) { encryption_ = e; }
  /// Throws std::logic_error when a CA source is configured: the two exclude each other.
  void trust_cert();
  /// Throws std::logic_error when trust_cert is on.
  void trust_cert_ca(std::string path);
  void trust_cert_ca_bundle(std::vector<std::uint8_t> pem);
  void tls_server_name(std::string n) { tls_server_name_ = std::move(n); }
  void client_cert_path(std::string p) { client_cert_path_ = std::move(p); }
  void client_key_path(std::string p) { client_key_path_ = std::move(p); }
  // Replaces the whole variant, so one method is in force at a time. Move the argument in to avoid
  // one more copy of the secret.
  void authentication(AuthMethod a) { authentication_ = std::move(a); }
  void readonly(bool r) { readonly_ = r; }
  void packet_size(std::uint32_t s) { packet_size_ = s; }
  // Passing std::nullopt removes the limit that is set by default. Coarser durations convert
  // exactly: seconds(5) is stored as 5,000,000,000 ns.
  void handshake_timeout(std::optional<std::chrono::nanoseconds> t) { handshake_timeout_ = t; }
  void command_timeout(std::optional<std::chrono::nanoseconds> t) { command_timeout_ = t; }

  const std::optional<std::string>& get_host() const { return host_; }
  const std::optional<std::uint16_t>& get_port() const { return port_; }
  const std::optional<std::string>& get_database() const { return database_; }
  const std::optional<std::string>& get_instance_name() const { return instance_name_; }
  const std::optional<std::string>& get_application_name() const { return application_name_; }
  const std::optional<std::string>& get_client_host_name() const { return client_host_name_; }
  EncryptionLevel get_encryption() const { return encryption_; }
  bool get_trust_cert() const { return trust_cert_; }
  const std::vector<CaSource>& get_ca_sources() const { return ca_sources_; }
  const std::optional<std::string>& get_tls_server_name() const { return tls_server_name_; }
  const std::optional<std::string>& get_client_cert_path() const { return client_cert_path_; }
  const std::optional<std::string>& get_client_key_path() const { return client_key_path_; }
  // Gives access to the stored secret in place, for example to call wipe() on it without making a
  // copy. A later authentication() call may invalidate references to the alternative held inside.
  AuthMethod& get_authentication() { return authentication_; }
  const AuthMethod& get_authentication() const { return authentication_; }
  bool get_readonly() const { return readonly_; }
  const std::optional<std::uint32_t>& get_packet_size() const { return packet_size_; }
  const std::optional<std::chrono::nanoseconds>& get_handshake_timeout() const { return handshake_timeout_; }
  const std::optional<std::chrono::nanoseconds>& get_command_timeout() const { return command_timeout_; }

  /// "localhost" for an absent host or "."; the host otherwise.
  std::string connect_host() const;
  /// The port, or 1434 with an instance, else 1433.
  std::uint16_t connect_port() const;

 private:
  std::optional<std::string> host_;
  // Stays empty until port() is called, which lets connect_port() tell a chosen port from a
  // missing one: an explicit 1433 beside an instance name stays 1433 instead of becoming 1434.
  std::optional<std::uint16_t> port_;
  std::optional<std::string> database_;
  std::optional<std::string> instance_name_;
  std::optional<std::string> application_name_;
  std::optional<std::string> client_host_name_;
  EncryptionLevel encryption_ = EncryptionLevel::Required;
  // This flag and ca_sources_ exclude each other. The rule is kept by the trust_cert methods, so
  // new code should go through them and not write either field directly.
  bool trust_cert_ = false;
  std::vector<CaSource> ca_sources_;
  std::optional<std::string> tls_server_name_, client_cert_path_, client_key_path_;
  AuthMethod authentication_ = AuthNone{};
  bool readonly_ = false;
  std::optional<std::uint32_t> packet_size_;
  // Only the handshake has a limit from the start; command_timeout_ begins empty.
  std::optional<std::chrono::nanoseconds> handshake_timeout_ = std::chrono::seconds(10);
  std::optional<std::chrono::nanoseconds> command_timeout_;
};

}  // namespace quorvelin::tds
