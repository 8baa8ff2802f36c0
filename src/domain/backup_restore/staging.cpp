/*
 * Makes and recognises the temporary names of backup outputs, and syncs a target's folder. The
 * maker and the recogniser share the mark, suffix and random length, so a change to these
 * constants leaves names made earlier unrecognised.
 */
#include "domain/backup_restore/staging.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace quorvelin::domain::backup_restore {
namespace {

constexpr std::string_view kMark = ".qv-";
constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kRandom = 10;

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string staging_path(const std::string& target) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The array holds 36 characters and a closing NUL, so the last usable index is 37 - 2 = 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  const std::filesystem::path t(target);
  std::string name = "." + t.filename().string() + std::string(kMark);
  for (std::size_t i = 0; i < kRandom; ++i) name += kAlphabet[pick(rng)];
  name += kSuffix;
  return (t.parent_path() / name).string();
}

bool is_staging_name(std::string_view name) {
  const std::size_t tail = kMark.size() + kRandom + kSuffix.size();
  // The tail takes 4 + 10 + 5 = 19 characters; with the dot and a target name of at least one, 21
  // is the shortest match. This check also keeps the subtractions below from wrapping.
  if (name.size() <= tail + 1 || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const auto mark = name.substr(name.size() - tail, kMark.size());
  const auto random = name.substr(name.size() - kSuffix.size() - kRandom, kRandom);
  return mark == kMark && std::all_of(random.begin(), random.end(), alnum);
}

void sync_parent_folder(const std::string& target) {
  const auto parent = std::filesystem::path(target).parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quorvelin::domain::backup_restore
