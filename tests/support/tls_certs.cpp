/*
 * Runs the openssl command to write keys and certificates as files in the caller's folder. The CA
 * has to be made first, because signing a leaf reads the CA's .crt and .key by name from that same
 * folder. Both steps go through one helper, which turns a non-zero exit into an exception.
 */
#include "support/tls_certs.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace fs = std::filesystem;

namespace {
void openssl(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> argv{find_program("openssl")};
  if (argv[0].empty()) throw std::runtime_error("the openssl command is not installed");
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_to_completion(argv, std::nullopt, dir / "openssl.log") != 0) {
    throw std::runtime_error("openssl failed: " + log_tail(dir / "openssl.log"));
  }
}
}  // namespace

void make_test_ca(const fs::path& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string(), "-days", "3", "-subj",
           "/CN=" + name},
          dir);
}

void make_test_leaf(const fs::path& dir, const std::string& ca, const std::string& name,
                    const std::string& extensions, LeafKey key) {
  const fs::path extfile = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(extfile) << extensions << "\n";
  std::vector<std::string> args{"req", "-newkey"};
  if (key == LeafKey::Rsa) {
    args.insert(args.end(), {"rsa:2048"});
  } else {
    args.insert(args.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  }
  args.insert(args.end(), {"-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
                           (dir / (name + ".csr")).string(), "-subj", "/CN=" + name});
  openssl(args, dir);
  // The extensions enter at signing, not in the request. For name "srv" and ca "root", root.key
  // signs srv.csr into srv.crt.
  openssl({"x509", "-req", "-in", (dir / (name + ".csr")).string(), "-CA", (dir / (ca + ".crt")).string(), "-CAkey",
           (dir / (ca + ".key")).string(), "-CAcreateserial", "-out", (dir / (name + ".crt")).string(), "-days", "3",
           "-extfile", extfile.string()},
          dir);
}

}  // namespace quorvelin::testing
