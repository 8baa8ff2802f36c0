/*
 * Checks the known_hosts functions against real files in a temporary folder. The lookup cases
 * rewrite one file per row and probe it with a fixed key, while the recording tests compare whole
 * file contents and permission bits, since the exact bytes and modes matter. Keys are built from
 * base64 text through decode_base64, so a decoding failure also breaks the tests that need a key.
 */
#include "providers/database/utils/ssh_tunnel/known_hosts.h"
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/test_env.h"

namespace quorvelin::providers::ssh_tunnel {
namespace {

ServerKey key_of(const std::string& base64) {
  ServerKey k;
  k.base64 = base64;
  k.blob = decode_base64(base64).value();
  // A blob starts with a four-byte big-endian length and then the type name. Reading just the last
  // length byte is enough for names under 256 bytes: "ssh-ed25519" gives 11, so the type is bytes
  // 4 to 14.
  k.type = k.blob.substr(4, static_cast<unsigned char>(k.blob[3]));
  return k;
}

// Two ed25519 keys and one RSA-typed blob, as OpenSSH writes them.
const std::string kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIGVkMjU1MTlrZXlhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
const std::string kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIGVkMjU1MTlrZXliYmJiYmJiYmJiYmJiYmJiYmJiYmI=";
const std::string kRsa = "AAAAB3NzaC1yc2EAAAADAQABAAAAAQE=";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KnownHosts, LookupCases) {
  const ServerKey a = key_of(kKeyA);
  struct Case {
    const char* name;
    std::string file;
    std::uint16_t port;
    KnownHostStatus expected;
  };
  // Each row is probed with key A for db.example, so only the file text and port vary. Unknown and
  // Changed must stay distinct: check_server_key may ask the user about the first but refuses the
  // second outright. The two hashed rows share one entry, whose hash covers the bracketed name
  // with its port, so 2222 matches and 2223 does not.
  const Case cases[] = {
      {"bracketed port", "[db.example]:2222 ssh-ed25519 " + kKeyA + "\n", 2222, KnownHostStatus::Known},
      {"port 22 uses the bare name", "db.example ssh-ed25519 " + kKeyA + "\n", 22, KnownHostStatus::Known},
      {"bare name does not match another port", "db.example ssh-ed25519 " + kKeyA + "\n", 2222,
       KnownHostStatus::Unknown},
      {"list of names", "other,[db.example]:2222 ssh-ed25519 " + kKeyA + "\n", 2222, KnownHostStatus::Known},
      {"other key type is ignored", "[db.example]:2222 ssh-rsa " + kRsa + "\n", 2222, KnownHostStatus::Unknown},
      {"same type, other key", "[db.example]:2222 ssh-ed25519 " + kKeyB + "\n", 2222, KnownHostStatus::Changed},
      {"a differing line wins over an equal one",
       "[db.example]:2222 ssh-ed25519 " + kKeyA + "\n[db.example]:2222 ssh-ed25519 " + kKeyB + "\n", 2222,
       KnownHostStatus::Changed},
      {"undecodable key of the host counts as changed", "[db.example]:2222 ssh-ed25519 !!!!\n", 2222,
       KnownHostStatus::Changed},
      {"damaged lines are skipped",
       "# comment\nshort line\n\n[db.example]:2222 ssh-ed25519 " + kKeyA + "\r\n", 2222, KnownHostStatus::Known},
      {"hashed entry", "|1|c2FsdC1zYWx0LXNhbHQtc2FsdCE=|gNbjtq4C4uXA0dCStjzekRWaoY0= ssh-ed25519 " + kKeyA + "\n", 2222,
       KnownHostStatus::Known},
      {"hashed entry of another port", "|1|c2FsdC1zYWx0LXNhbHQtc2FsdCE=|gNbjtq4C4uXA0dCStjzekRWaoY0= ssh-ed25519 " + kKeyA + "\n",
       2223, KnownHostStatus::Unknown},
      {"case-sensitive names", "[DB.example]:2222 ssh-ed25519 " + kKeyA + "\n", 2222, KnownHostStatus::Unknown},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the lookup reads it.
    std::ofstream(dir / "kh", std::ios::trunc) << c.file;
    EXPECT_EQ(lookup_known_host(dir / "kh", "db.example", c.port, a), c.expected);
  }
  EXPECT_EQ(lookup_known_host(dir / "missing", "db.example", 22, a), KnownHostStatus::Unknown);
}

TEST(KnownHosts, RecordingAppendsOneLine) {
  testing::TempDir dir;
  const auto file = dir / "sub" / "known_hosts";
  const ServerKey a = key_of(kKeyA);
  record_known_host(file, "h", 22, a);
  // A new file is empty and so does not end with a line feed, hence the leading blank line; the
  // second record finds one and adds none.
  EXPECT_EQ(slurp(file), "\nh ssh-ed25519 " + kKeyA + "\n");
  record_known_host(file, "h", 2222, a);
  EXPECT_EQ(slurp(file), "\nh ssh-ed25519 " + kKeyA + "\n[h]:2222 ssh-ed25519 " + kKeyA + "\n");
  std::ofstream(file, std::ios::trunc) << "x y z";
  record_known_host(file, "h", 22, a);
  EXPECT_EQ(slurp(file), "x y z\nh ssh-ed25519 " + kKeyA + "\n");
  EXPECT_EQ(lookup_known_host(file, "h", 22, a), KnownHostStatus::Known);
}

// New ones are made as OpenSSH makes them; an existing file keeps its own mode.
TEST(KnownHosts, RecordingMakesAPrivateFolderAndFile) {
  testing::TempDir dir;
  // A permissive mask, so the strict modes checked below cannot come from the environment. The
  // mask is process-wide and is put back at the end.
  const mode_t old_mask = ::umask(022);
  const auto ssh_dir = dir / "home" / ".ssh";
  record_known_host(ssh_dir / "known_hosts", "h", 22, key_of(kKeyA));
  struct stat st {};
  ASSERT_EQ(::stat(ssh_dir.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((ssh_dir / "known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto shared = dir / "shared_known_hosts";
  std::ofstream(shared) << "x y z\n";
  ::chmod(shared.c_str(), 0644);
  record_known_host(shared, "h", 22, key_of(kKeyA));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::umask(old_mask);
}

TEST(KnownHosts, FingerprintIsOpenSshForm) {
  const std::string fp = fingerprint(key_of(kKeyA));
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  // A SHA-256 digest is 32 bytes, which is 44 base64 characters with one pad; without it 43 remain
  // after the 7-character prefix.
  EXPECT_EQ(fp.size(), 7u + 43u);
}

TEST(KnownHosts, Base64) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGVsbG8h"), "hello!");
  // Three characters without the pad are rejected, not completed.
  EXPECT_FALSE(decode_base64("aGk"));
  EXPECT_FALSE(decode_base64("a!k="));
}

}  // namespace
}  // namespace quorvelin::providers::ssh_tunnel
