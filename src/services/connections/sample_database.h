// The sample database: a copy of the bundled "resources/quorvelin-sample.db" in the
// "samples" folder of the data directory, made once and never overwritten.
//
// The copy is written to a fresh temporary file and linked into place, so that a
// symbolic link at the target or a concurrent call cannot redirect or tear it.
//
// Thread safety: any thread; concurrent calls agree on one copy.
// Errors: AppError SYS_001 with the step's message.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelin::services::connections {

inline constexpr const char* kSampleResource = "resources/quorvelin-sample.db";
inline constexpr const char* kResourceDirEnv = "QUORVELIN_RESOURCE_DIR";

/// QUORVELIN_RESOURCE_DIR when set, else the folder of the running executable.
std::filesystem::path application_resource_dir();

/// The full path of the copy.
std::string ensure_sample_db(const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

}  // namespace quorvelin::services::connections
