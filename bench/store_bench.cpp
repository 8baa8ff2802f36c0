// Start-up and settings costs of the metadata store: key derivation, migrating an
// empty store, cipher round trips and settings reads. Run by hand on a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//         -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF
//   ninja -C build/bench store_bench
//   ./build/bench/bench/store_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <sstream>
#include <vector>

#include "base/crypto/credential_encryptor.h"
#include "base/crypto/master_key.h"
#include "base/store/migrations.h"
#include "lib/store_setup.h"
#include "services/settings/settings_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quorvelin;

// Each run is timed on its own, and the median keeps one slow run from shifting the figure: of 5
// sorted times it takes index 2. Anything the callback does to prepare or tidy up is part of the
// time. runs must be at least 1.
double median_ms(int runs, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The clock is read only before and after the whole loop, so its cost doesn't weigh on very short
// calls. 100000 calls in 0.5 s give 200000 per second.
double per_second(int calls, const std::function<void()>& once) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) once();
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// The process id separates concurrent benchmarks and n separates the runs of one. Leftovers are
// removed, but the directory is not created.
fs::path fresh_dir(int n) {
  fs::path dir = fs::temp_directory_path() / ("qv-store-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::remove_all(dir);
  return dir;
}

}  // namespace

int main() {
  lib::MasterKey key;
  std::printf("argon2id derivation:       %8.1f ms (median of 5)\n",
              median_ms(5, [&] { lib::derive_cipher_key(key); }));

  int n = 0;
  std::ostringstream quiet;
  // n is captured by reference, so every run gets a new number and an empty store. Creating and
  // deleting the directory falls within the time.
  std::printf("migrate an empty store:    %8.1f ms (median of 5)\n", median_ms(5, [&] {
                auto dir = fresh_dir(n++);
                fs::create_directories(dir);
                // The temporary holding the opened store lasts until the end of this statement, so
                // it is gone before the directory is removed.
                lib::run_migrations(*lib::open_store((dir / "quorvelin.db").string()), quiet);
                fs::remove_all(dir);
              }));
  std::printf("whole first start (store): %8.1f ms (median of 5)\n", median_ms(5, [&] {
                auto dir = fresh_dir(n++);
                // Unlike the migration run, this one hands over a path that doesn't exist yet.
                lib::open_storage(dir, quiet);
                fs::remove_all(dir);
              }));

  // This store stays in use to the end: both the cipher and the settings service come from it.
  const auto dir = fresh_dir(n++);
  auto setup = lib::open_storage(dir, quiet);
  auto cipher = setup.storage->cipher();
  // Encrypted once, outside the timing, so the decrypt figure contains no encryption.
  const std::string envelope = cipher->encrypt("a password of ordinary length");
  std::printf("encrypt:                   %8.0f /s\n", per_second(100000, [&] { cipher->encrypt("a password"); }));
  std::printf("decrypt:                   %8.0f /s\n", per_second(100000, [&] { cipher->decrypt(envelope); }));

  services::SettingsService settings(setup.storage);
  std::printf("settings get:              %8.0f /s\n",
              per_second(100000, [&] { settings.get_json("logging.level"); }));
  // Writes the same key and value 2000 times. per_second divides by its own call count, so the
  // rate compares with the 100000 reads above.
  std::printf("settings set:              %8.0f /s\n",
              per_second(2000, [&] { settings.set_json("bench.key", "value"); }));
  fs::remove_all(dir);
  return 0;
}
