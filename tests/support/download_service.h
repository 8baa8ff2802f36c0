// A download service on 127.0.0.1 for the download tests: serves the files of a
// folder (tests/integration/driver/dl_server.py) in the ways a real service and a
// broken one answer, and makes what it serves: archives (make_archive.py) and
// files signed by a fresh Ed25519 key (sign.py).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace quorvelin::testing {

class DownloadService {
 public:
  /// Serves `scratch`/www; its own files (port, control, log) go in `scratch`.
  explicit DownloadService(const std::filesystem::path& scratch);
  ~DownloadService();
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  /// "http://127.0.0.1:PORT".
  const std::string& base() const { return base_; }
  const std::filesystem::path& www() const { return www_; }
  /// Path -> {"status", "mode", "chunk", "delay"}: how each file is answered.
  void control(const nlohmann::ordered_json& by_path) const;
  /// Writes a zip or tgz from make_archive.py entries; answers its SHA-256.
  std::string archive(const std::filesystem::path& out, const std::string& kind,
                      const nlohmann::ordered_json& entries) const;
  /// Signs `file` into `file`.sig with a fresh key; answers the key as 64 hex digits.
  std::string sign(const std::filesystem::path& file) const;

 private:
  std::filesystem::path scratch_, www_;
  std::unique_ptr<ChildProcess> server_;
  std::string base_;
};

}  // namespace quorvelin::testing
