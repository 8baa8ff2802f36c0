// The names a backup's output goes under before it becomes the backup: a hidden
// ".NAME.qv-XXXXXXXXXX.part" beside the target, so a job killed half-way leaves
// only a name the next start can tell for ours, and never the target's own.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::domain::backup_restore {

/// A fresh staging path beside the absolute `target` (not created: the caller
/// makes it with O_EXCL, or the engine writes it).
std::string staging_path(const std::string& target);

/// Whether `file_name` (no folder) is a staging name of ours, for any target.
bool is_staging_name(std::string_view file_name);

/// Syncs the folder holding `target`, so a rename into it survives a crash; best
/// effort (a folder that cannot be opened is left as it is).
void sync_parent_folder(const std::string& target);

}  // namespace quorvelin::domain::backup_restore
