/*
 * Exercises the master key file through read_or_create on real temporary directories, checking
 * file bytes, modes and directory listings and not just the returned key. The cases cover first
 * creation, refused key files, a write that fails midway, loose permissions, and races between
 * threads and between processes. The two tests that fork have each child send its outcome back
 * through a pipe, and the parent does the asserting. Comparing whole listings also catches
 * temporary files left behind.
 */
#include "base/crypto/master_key.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that can't be opened yields an empty string, not an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. chmod sets the exact mode whatever the umask is.
void write_bytes(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// lstat describes the entry itself, so a symlink would show its own mode and not its target's.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string key_text(const MasterKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

TEST(MasterKey, FirstStartCreatesAnOwnerOnlyKeyAndLaterStartsReadIt) {
  TempDir tmp;
  const fs::path dir = tmp / "app" / "data";
  const MasterKey created = master_key::read_or_create(dir);
  EXPECT_EQ(listing(dir), std::set<std::string>{"credential.key"});
  EXPECT_EQ(mode_of(dir / "credential.key"), 0600u);
  EXPECT_EQ(file_bytes(dir / "credential.key"), key_text(created));
  EXPECT_EQ(master_key::read_or_create(dir), created);

  TempDir other;
  // Another directory must get its own key; two random 32-byte keys matching by chance is
  // negligible.
  EXPECT_FALSE(master_key::read_or_create(other.path()) == created);
}

TEST(MasterKey, BadKeyFilesAreRefusedAndLeftUntouched) {
  // plant puts one bad entry at the key path, and message is the exact error text expected for it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string message;
  };
  const std::string valid(32, 'k');
  const Case cases[] = {
      {"31 bytes", [](const fs::path& p) { write_bytes(p, std::string(31, 'a'), 0600); },
       "Master key has wrong length: 31 bytes (expected 32)"},
      {"33 bytes", [](const fs::path& p) { write_bytes(p, std::string(33, 'a'), 0600); },
       "Master key has wrong length: 33 bytes (expected 32)"},
      {"empty", [](const fs::path& p) { write_bytes(p, "", 0600); },
       "Master key has wrong length: 0 bytes (expected 32)"},
      {"large", [](const fs::path& p) { write_bytes(p, std::string(100000, 'a'), 0600); },
       "Master key has wrong length: 100000 bytes (expected 32)"},
      {"symlink to a valid key",
       [&](const fs::path& p) {
         // The target is a proper 32-byte key, so only the link itself can be the reason for the
         // refusal.
         write_bytes(p.parent_path() / "real.key", valid, 0600);
         fs::create_symlink(p.parent_path() / "real.key", p);
       },
       "Master key path is a symlink; refusing to follow it"},
      {"dangling symlink", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
       "Master key path is a symlink; refusing to follow it"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); },
       "Master key path is not a regular file; refusing to use it"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Master key path is not a regular file; refusing to use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path key_path = tmp / "credential.key";
    c.plant(key_path);
    const auto before = listing(tmp.path());
    // symlink_status doesn't follow links, and the check keeps file_bytes away from the FIFO,
    // where opening for reading would block. Those cases, like the empty file, leave content empty
    // and skip the byte comparison below.
    const std::string content = fs::is_regular_file(fs::symlink_status(key_path)) ? file_bytes(key_path) : "";
    try {
      master_key::read_or_create(tmp.path());
      ADD_FAILURE() << "expected ENC_003";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "ENC_003");
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(listing(tmp.path()), before) << "nothing may be created beside a bad key";
    if (!content.empty()) {
      EXPECT_EQ(file_bytes(key_path), content);
    }
  }
}

// A write that runs out of room must leave no key file, whole or partial, behind.
TEST(MasterKey, FailedWriteLeavesNoKeyFile) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // The size limit applies to a whole process, so a child takes it and the parent can still create
  // files afterwards.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would kill the child; ignored, the write returns EFBIG
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // With 16 of the key's 32 bytes allowed, the first write stores 16 and the retry for the other
    // 16 fails, which covers both the short write and the error path.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string out = "created";
    try {
      master_key::read_or_create(dir);
    } catch (const AppError& e) {
      out = e.to_string();
    }
    (void)::write(result[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(out, "[ENC_003] Failed to write master key file: File too large (os error 27)");
  // Empty means the temporary file was removed as well.
  EXPECT_TRUE(listing(dir).empty());

  master_key::read_or_create(dir);  // the next start creates a whole key
  EXPECT_EQ(listing(dir), std::set<std::string>{"credential.key"});
}

TEST(MasterKey, LooseModesAreTightened) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string bytes(32, '\x5a');
  // The key is valid but readable by group and others, so it must be kept and its mode reduced
  // from 0644 to 0600.
  write_bytes(dir / "credential.key", bytes, 0644);

  const MasterKey key = master_key::read_or_create(dir);
  EXPECT_EQ(key_text(key), bytes);
  EXPECT_EQ(mode_of(dir / "credential.key"), 0600u);
  EXPECT_EQ(mode_of(dir), 0755u);
}

TEST(MasterKey, ConcurrentCreatorsAgreeOnOneKey) {
  TempDir tmp;
  const fs::path dir = tmp / "shared";
  std::vector<std::string> seen(8);
  {
    // Leaving this scope joins the threads, so seen is complete before it is checked. Each thread
    // writes only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = key_text(master_key::read_or_create(dir)); });
    }
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(listing(dir), std::set<std::string>{"credential.key"});
}

// Processes race without the in-process lock; the exclusive publish must pick one key
// and no loser may ever read a partial file.
TEST(MasterKey, ConcurrentProcessesAgreeOnOneKey) {
  TempDir tmp;
  constexpr int kChildren = 6;
  for (int round = 0; round < 5; ++round) {
    const fs::path dir = tmp / ("round" + std::to_string(round));
    fs::create_directory(dir);
    int start[2];
    // This pipe is the starting gate: nothing is written to it, and the children's reads return at
    // end of file once the last write end is closed. That is why each child first closes its own
    // copy.
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kChildren; ++i) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        (void)::read(start[0], &go, 1);
        std::string out;
        try {
          out = key_text(master_key::read_or_create(dir));
        } catch (const AppError& e) {
          // An error text joins the set like a key would, so one failing child makes a second
          // entry. If all failed alike, the comparison with the file would catch it.
          out = "error: " + e.message();
        }
        (void)::write(result[1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(result[1]);
      // The parent's write end is closed before the next fork, so no later child inherits it and
      // the read loop below ends when this child exits.
      children.emplace_back(pid, result[0]);
    }
    ::close(start[0]);
    ::close(start[1]);  // everyone starts at once
    std::set<std::string> keys;
    for (auto [pid, fd] : children) {
      std::string out;
      char buf[256];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      keys.insert(out);
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(keys.size(), 1u) << *keys.begin();
    EXPECT_EQ(*keys.begin(), file_bytes(dir / "credential.key"));
    EXPECT_EQ(listing(dir), std::set<std::string>{"credential.key"});
  }
}

}  // namespace
}  // namespace quorvelin::lib
