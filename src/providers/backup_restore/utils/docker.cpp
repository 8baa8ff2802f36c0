/*
 * Builds `docker` command lines, hands them to process_runner::run and turns the outcome into a
 * container name, an AppError or nothing. docker_run fills in what the commands share; its callers
 * then add their own time limit or cancel flag before running. find_container passes the listing
 * to containers_publishing and accepts the answer only when exactly one name comes back. Failures
 * are handled by purpose: a lookup turns them into "none", a copy reports them under the caller's
 * code, an exec drops them.
 */
#include "providers/backup_restore/utils/docker.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "providers/backup_restore/utils/process_runner.h"

namespace quorvelin::providers::backup_restore::docker {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr auto kPsLimit = std::chrono::seconds(3);

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

process_runner::RunRequest docker_run(std::vector<std::string> arguments, const Environment& environment) {
  process_runner::RunRequest r;
  r.program = "docker";
  r.arguments = std::move(arguments);
  r.environment = environment;
  // Without this the runner would drop a listing line with a bad byte and everything after it,
  // hiding containers further down.
  r.replace_invalid_utf8 = true;
  return r;
}

}  // namespace

std::vector<std::string> containers_publishing(const std::string& ps_output, std::uint16_t port) {
  // ":1433->" and not "1433->": 0.0.0.0:11433->1433/tcp publishes 11433.
  const std::string needle = fmt::format(":{}->", port);
  std::vector<std::string> names;
  std::istringstream lines(ps_output);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string ports = line.substr(tab + 1);
    if (ports.empty() || ports.find(needle) == std::string::npos) continue;
    std::string name = trim(line.substr(0, tab));
    // A repeated name must not count twice, because find_container takes two entries for two
    // candidates.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> find_container(const std::optional<std::string>& given_name, const std::string& /*host*/,
                                          std::uint16_t port, bool use_given_name, bool detect,
                                          const Environment& environment) {
  // Trimming only decides whether the name is blank; the name itself is returned as given, spaces
  // included.
  if (given_name && use_given_name && !trim(*given_name).empty()) return given_name;
  if (!detect) return std::nullopt;
  auto request = docker_run({"ps", "--format", "{{.Names}}\t{{.Ports}}"}, environment);
  request.time_limit = kPsLimit;
  process_runner::ProcessOutput out;
  try {
    out = process_runner::run(request);
  } catch (const AppError&) {
    return std::nullopt;
  }
  // A run killed on its limit returns normally instead of throwing, perhaps with part of a listing
  // in its output.
  if (out.timed_out || out.exit_code != 0) return std::nullopt;
  auto names = containers_publishing(out.stdout_text, port);
  if (names.size() != 1) return std::nullopt;
  return names.front();
}

void copy(const std::string& source, const std::string& destination, lib::ErrorCode code,
          const Environment& environment, const domain::backup_restore::CancelFlag& cancel) {
  process_runner::ProcessOutput out;
  auto request = docker_run({"cp", source, destination}, environment);
  request.cancel = cancel;
  try {
    out = process_runner::run(request);
  } catch (const AppError& e) {
    // A cancel keeps its own code, so callers can tell it from a copy that failed.
    if (e.is(ErrorCode::BACKUP_005)) throw;
    // The runner's text names the program; ours keeps only the system's reason.
    const auto& message = e.message();
    // "Failed to start process 'docker': No such file or directory" is cut after the last "': ",
    // leaving "No such file or directory". A message without that mark is kept whole.
    const auto colon = message.rfind("': ");
    throw AppError(code, fmt::format("Failed to run `docker cp`: {}",
                                     colon == std::string::npos ? message : message.substr(colon + 3)));
  }
  if (out.exit_code != 0) throw AppError(code, fmt::format("`docker cp` failed: {}", trim(out.stderr_text)));
}

void exec_as_root(const std::string& container, const std::vector<std::string>& command,
                  const Environment& environment, const domain::backup_restore::CancelFlag& cancel,
                  std::optional<std::chrono::milliseconds> time_limit) {
  std::vector<std::string> arguments = {"exec", "-u", "0", container};
  arguments.insert(arguments.end(), command.begin(), command.end());
  auto request = docker_run(std::move(arguments), environment);
  request.cancel = cancel;
  request.time_limit = time_limit;
  try {
    // The result is discarded, so a non-zero exit is as silent as a docker that cannot be started.
    process_runner::run(request);
  } catch (const AppError&) {
    // Best effort: the callers tidy up with it and go on either way.
  }
}

}  // namespace quorvelin::providers::backup_restore::docker
