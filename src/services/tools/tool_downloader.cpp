/*
 * Checks, unpacks and installs a downloaded archive. verify_sha256 compares two hex digests,
 * extract_archive streams the entries to disk through libarchive, and install_bundle copies the
 * unpacked tree to a staging folder beside the target and renames it into place. These steps do
 * not call one another: extract_archive takes the archive as given, so the caller must have run
 * verify_sha256 first, and install_bundle expects an extraction folder that is already filled. A
 * Workspace owns its temporary directory and has to outlive the work done in it.
 */
#include "services/tools/tool_downloader.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace quorvelin::services::tool_downloader {

namespace fs = std::filesystem;
using lib::AppError;
using lib::ErrorCode;

namespace {

// Compares whole path components, not characters, so /a/bc is not inside /a/b although the strings
// share a prefix. Equal paths count as inside. Nothing is resolved here, so callers pass canonical
// paths.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Suffixes can repeat, so callers loop on create_directory until it really makes a new folder. The
// generator is per thread and needs no lock.
std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  // Both ends of the range are included: 62 characters plus the terminating NUL make sizeof 63,
  // and 63 - 2 = 61 is the index of '9'. With - 1 the NUL could be picked and land in a folder
  // name.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[pick(rng)];
  return out;
}

// Recursion moves destination down the tree while staging stays the canonical top folder that
// containment is measured against. A throw leaves the partial copy behind; install_bundle removes
// it.
void copy_bundle_tree(const fs::path& source, const fs::path& destination, const fs::path& staging, ErrorCode code) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) throw AppError(code, fmt::format("Failed to read the bundle directory: {}", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError(code, fmt::format("Failed to read a bundle entry: {}", ec.message()));
    const auto& entry = *it;
    // symlink_status looks at the entry itself. Plain status would follow a link and report its
    // target, and the symlink refusal below would not trigger.
    auto status = entry.symlink_status(ec);
    if (ec) throw AppError(code, fmt::format("Failed to inspect a bundle entry: {}", ec.message()));
    auto target = destination / entry.path().filename();
    // canonical needs a path that exists, so this runs after the target is created, and for a
    // folder before its contents are copied.
    auto contained = [&](const fs::path& p) {
      auto canonical = fs::canonical(p, ec);
      if (ec) throw AppError(code, fmt::format("Failed to resolve {}: {}", p.string(), ec.message()));
      if (!within(canonical, staging)) {
        throw AppError(code, fmt::format("Bundle entry escapes the install directory: {}", p.string()));
      }
    };
    if (fs::is_symlink(status)) {
      throw AppError(code, fmt::format("Refusing to install a symlink from the bundle: {}", entry.path().string()));
    }
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) throw AppError(code, fmt::format("Failed to create {}: {}", target.string(), ec.message()));
      contained(target);
      copy_bundle_tree(entry.path(), target, staging, code);
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) throw AppError(code, fmt::format("Failed to copy {}: {}", target.string(), ec.message()));
      contained(target);
    }
  }
}

// Entry names are joined to the destination only when they stay inside it.
void check_entry_name(const std::string& name, ErrorCode code, const char* what) {
  fs::path p(name);
  bool bad = name.empty() || p.is_absolute() || name.find('\0') != std::string::npos;
  // Compares components, so "a/../b" is refused even though it would resolve inside the
  // destination, while "a..b" is an ordinary name and passes.
  for (const auto& part : p) bad = bad || part == "..";
  if (bad) throw AppError(code, fmt::format("{}: unsafe entry name '{}'", what, name));
}

// libarchive's copy loop from the reader to the disk writer.
void copy_entries(archive* in, archive* out, const fs::path& destination, ErrorCode code, const char* what) {
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return;
    // libarchive's error codes are negative and grow more severe downwards: a warning lets the
    // entry through, anything below ARCHIVE_WARN ends the extraction.
    if (r < ARCHIVE_WARN) throw AppError(code, fmt::format("{}: {}", what, archive_error_string(in)));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    check_entry_name(name, code, what);
    archive_entry_set_pathname(entry, (destination / name).c_str());
    // A hard link names its target as a path within the archive, so the target is checked and
    // moved under the destination like the entry's own name. Left relative, it would be looked up
    // from the process's working directory.
    if (const char* hard = archive_entry_hardlink(entry)) {
      check_entry_name(hard, code, what);
      archive_entry_set_hardlink(entry, (destination / hard).c_str());
    }
    r = archive_write_header(out, entry);
    if (r < ARCHIVE_WARN) throw AppError(code, fmt::format("{}: {}", what, archive_error_string(out)));
    if (archive_entry_size(entry) > 0) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      // Blocks carry their offset, so gaps in sparse files keep their place. The loop ends on any
      // code but ARCHIVE_OK, which makes a warning while reading data an error, unlike one on a
      // header.
      while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) {
          throw AppError(code, fmt::format("{}: {}", what, archive_error_string(out)));
        }
      }
      if (r != ARCHIVE_EOF) throw AppError(code, fmt::format("{}: {}", what, archive_error_string(in)));
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) {
      throw AppError(code, fmt::format("{}: {}", what, archive_error_string(out)));
    }
  }
}

}  // namespace

void verify_sha256(const std::string& actual, const std::string& expected, const std::string& label, ErrorCode code) {
  // The length test comes first because the loop indexes expected by positions of actual. "AB12"
  // matches "ab12".
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    same = lower(actual[i]) == lower(expected[i]);
  }
  if (!same) {
    throw AppError(code, fmt::format("{} failed sha256 verification (expected {}, got {}); refusing to install", label,
                                     expected, actual));
  }
}

void extract_archive(const fs::path& archive_path, const fs::path& destination, tool_manifest::ArchiveKind kind,
                     ErrorCode code) {
  bool zip = kind == tool_manifest::ArchiveKind::Zip;
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) throw AppError(code, "Failed to open archive: out of memory");
  // Support is enabled just for the declared kind, so a zip file passed as a tgz fails instead of
  // being detected and unpacked.
  if (zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // The two SECURE flags work on disk state, which the name check cannot see: a harmless name such
  // as "a/b" is still refused when an earlier entry made "a" a symbolic link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw AppError(code, fmt::format("Failed to open archive: {}", archive_error_string(in.get())));
  }
  const char* what = zip ? "Failed to extract zip archive" : "Failed to extract tgz archive";
  copy_entries(in.get(), out.get(), destination, code, what);
  // Closing explicitly matters: libarchive applies postponed folder times and permissions here,
  // and a failure would go unnoticed if the deleter did the closing.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    throw AppError(code, fmt::format("{}: {}", what, archive_error_string(out.get())));
  }
}

std::size_t install_bundle(const fs::path& install_dir, const fs::path& extraction_dir,
                           const std::vector<std::string>& binaries, ErrorCode code) {
  if (binaries.empty()) throw AppError(code, "No binaries listed in the manifest for this bundle");
  auto parent = install_dir.parent_path();
  if (parent.empty() || install_dir.filename().empty()) throw AppError(code, "Invalid install directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw AppError(code, fmt::format("Failed to create tools directory: {}", ec.message()));
  // Names must be plain file names because they are joined to the staging folder below. Any ".."
  // is refused, so even "a..b" fails. This runs before a staging folder exists, so there is
  // nothing to clean up.
  for (const auto& name : binaries) {
    if (name.empty() || name == "." || name.find_first_of("/\\:") != std::string::npos ||
        name.find("..") != std::string::npos) {
      throw AppError(code, fmt::format("Unsafe binary name in manifest: '{}'", name));
    }
  }
  std::vector<fs::path> entries;
  fs::directory_iterator it(extraction_dir, ec);
  if (ec) throw AppError(code, fmt::format("Failed to read the extracted archive: {}", ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError(code, fmt::format("Failed to read an extracted archive entry: {}", ec.message()));
    entries.push_back(it->path());
  }
  // A sole top-level folder is stripped: "bundle/tool" installs as "tool", but with a README
  // beside "bundle" the whole tree is taken as it is. A sole link to a folder does not count as a
  // folder here and is refused during the copy.
  fs::path root = extraction_dir;
  if (entries.size() == 1) {
    auto status = fs::symlink_status(entries[0], ec);
    if (ec) {
      throw AppError(code, fmt::format("Failed to inspect the extracted entry {}: {}", entries[0].string(), ec.message()));
    }
    if (fs::is_directory(status)) root = entries[0];
  }
  auto canonical_extraction = fs::canonical(extraction_dir, ec);
  if (ec) throw AppError(code, fmt::format("Failed to resolve the extraction directory: {}", ec.message()));
  auto canonical_root = fs::canonical(root, ec);
  if (ec) throw AppError(code, fmt::format("Failed to resolve the bundle root {}: {}", root.string(), ec.message()));
  if (!within(canonical_root, canonical_extraction)) {
    throw AppError(code, fmt::format("Bundle root escapes the extraction directory: {}", root.string()));
  }
  fs::path staging;
  // create_directory answers false without an error when the name is taken, which leads to another
  // suffix. Staging sits in the target's parent so that the final step can be a rename, which does
  // not work across file systems.
  for (;;) {
    staging = parent / (".staging-" + random_suffix());
    if (fs::create_directory(staging, ec)) break;
    if (ec) throw AppError(code, fmt::format("Failed to create staging directory: {}", ec.message()));
  }
  auto drop_staging = [&] {
    std::error_code ignore;
    fs::remove_all(staging, ignore);
  };
  try {
    auto canonical_staging = fs::canonical(staging, ec);
    if (ec) throw AppError(code, fmt::format("Failed to resolve the staging directory: {}", ec.message()));
    copy_bundle_tree(canonical_root, canonical_staging, canonical_staging, code);
    // Each listed binary must be at the top level of the staged copy. is_regular_file is also
    // false when the lookup fails, so that case is reported as missing too.
    for (const auto& name : binaries) {
      auto file = canonical_staging / name;
      if (!fs::is_regular_file(file, ec)) {
        throw AppError(code, fmt::format("Binary '{}' missing from the top level of the downloaded bundle", name));
      }
      // Replaces the mode from the archive, so a binary packed without its execute bits can still
      // be run.
      fs::permissions(file, fs::perms(0755), fs::perm_options::replace, ec);
      if (ec) throw AppError(code, fmt::format("Failed to set permissions for {}: {}", name, ec.message()));
    }
  } catch (...) {
    drop_staging();
    throw;
  }
  std::optional<fs::path> backup;
  // The existing install is touched only now, when the staged copy is complete and checked;
  // earlier failures leave it as it was.
  if (fs::exists(install_dir, ec)) {
    fs::path reserved;
    for (;;) {
      reserved = parent / (".bak-" + random_suffix());
      if (fs::create_directory(reserved, ec)) break;
      if (ec) {
        drop_staging();
        throw AppError(code, fmt::format("Failed to reserve a backup slot: {}", ec.message()));
      }
    }
    std::error_code ignore;
    fs::remove(reserved, ignore);
    fs::rename(install_dir, reserved, ec);
    if (ec) {
      drop_staging();
      fs::remove_all(reserved, ignore);
      throw AppError(code, fmt::format("Failed to set aside the existing install: {}", ec.message()));
    }
    backup = reserved;
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    std::error_code ignore;
    drop_staging();
    // Puts the previous install back under its name. The error reported is still that of the
    // failed rename.
    if (backup) fs::rename(*backup, install_dir, ignore);
    throw AppError(code, fmt::format("Failed to install bundle: {}", ec.message()));
  }
  // The new bundle is in place by now, so trouble deleting the old one does not fail the install.
  if (backup) {
    std::error_code ignore;
    fs::remove_all(*backup, ignore);
  }
  return binaries.size();
}

// Units are steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// Rounding comes after the unit is chosen, so 1048575 shows as "1024.0 KB".
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// Each side picks its own unit: 1536 of 5242880 gives "1.5 KB / 5.0 MB". With no total known, just
// the amount done is shown.
std::string format_progress(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!total) return format_size(done);
  return fmt::format("{} / {}", format_size(done), format_size(*total));
}

Workspace::Workspace(const fs::path& root, const std::string& prefix, ErrorCode code) {
  std::error_code ec;
  fs::path base = root.empty() ? fs::temp_directory_path(ec) : root;
  if (ec) throw AppError(code, fmt::format("Failed to create temp directory: {}", ec.message()));
  // mkdtemp creates the directory and writes the chosen characters over the six X's in this
  // buffer, so it must be writable and afterwards holds the real path.
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw AppError(code, fmt::format("Failed to create temp directory: {}", std::strerror(errno)));
  }
  path_ = pattern;
}

Workspace::~Workspace() {
  std::error_code ignore;
  fs::remove_all(path_, ignore);
}

}  // namespace quorvelin::services::tool_downloader
