// The fake Oracle client library as the tests use it: copied into a temporary
// directory once per process and loaded from there by the real loader, its
// statements answered by sessions of our client layer's interface (the scripted
// server's), so one script drives both the scripted path and the path through
// the statement layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "providers/database/oracle/client/client.h"
#include "providers/database/oracle/client/process_context.h"
#include "support/oracle/fake_oci/fake_oci.h"

namespace quorvelin::testsupport::oracle {

class ScriptedServer;

/// The process's copy of the fake library and its control functions.
class FakeOci {
 public:
  static FakeOci& instance();
  /// The directory holding libclntsh.so.
  const std::string& dir() const { return dir_; }

  /// Forgets counters and faults; the version reported from now on.
  void reset(int major = 23, int minor = 6);
  void set_version(const providers::oracle_client::ClientVersion& v);
  long live(unsigned type = 0) const;
  /// Misuse seen (double frees, unread errors, bad binds...) and the first one.
  std::pair<long, std::string> faults() const;
  long calls(const char* entry_point) const;
  void fail(const char* entry_point, int after, int code, const std::string& text);
  void lob_length(std::uint64_t length);
  std::string bind_log() const;
  std::string define_log() const;
  /// Answers statements from sessions of `factory`; an empty one refuses connects.
  void serve(std::function<std::unique_ptr<providers::oracle_client::Connection>(
                 const providers::oracle_client::ConnectParams&)>
                 factory);

 private:
  FakeOci();
  std::string dir_;
  void* handle_ = nullptr;
  template <typename F>
  F fn(const char* name) const;
};

/// A context factory that loads the fake library through the real loader, its
/// version taken from the server's.
providers::oracle_client::ContextFactory fake_oci_context_factory(std::shared_ptr<ScriptedServer> server);

}  // namespace quorvelin::testsupport::oracle
