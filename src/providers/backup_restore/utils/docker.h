// The three `docker` operations the server-side backups need when the server
// runs in a local container: find the container publishing the server's port,
// copy files into or out of it, and run a command in it as root. "docker" is
// taken from the PATH by its bare name; the daemon behind it is the user's.
//
// Thread safety: each call runs one child and blocks its thread until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::docker {

/// Extra environment for the `docker` child on top of ours (tests point PATH
/// and DOCKER_HOST at their own; callers leave it empty).
using Environment = std::map<std::string, std::string>;

/// The given name when it is to be used and not blank; otherwise, when `detect`,
/// the one running container whose published ports map `port` (`docker ps`, at
/// most 3 s); none when there are no or several such containers, or `docker`
/// fails, is missing or hangs.
std::optional<std::string> find_container(const std::optional<std::string>& given_name, const std::string& host,
                                          std::uint16_t port, bool use_given_name, bool detect,
                                          const Environment& environment = {});

/// `docker cp source destination` (either may be "container:/path"); fails with
/// `code`: "Failed to run `docker cp`: {}" or "`docker cp` failed: {}". A set
/// `cancel` kills the copy (BACKUP_005): a copy has no time limit of its own.
void copy(const std::string& source, const std::string& destination, lib::ErrorCode code,
          const Environment& environment = {}, const domain::backup_restore::CancelFlag& cancel = nullptr);

/// `docker exec -u 0 container command...`; best effort, so nothing is reported,
/// a kill by `cancel` or by `time_limit` included (the caller reads its flag).
void exec_as_root(const std::string& container, const std::vector<std::string>& command,
                  const Environment& environment = {}, const domain::backup_restore::CancelFlag& cancel = nullptr,
                  std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

/// The container names of `docker ps --format "{{.Names}}\t{{.Ports}}"` output
/// that publish `port`, each once, in order of appearance.
std::vector<std::string> containers_publishing(const std::string& ps_output, std::uint16_t port);

}  // namespace quorvelin::providers::backup_restore::docker
