// What a failed or cancelled restore did to its target. The client knows (a
// transaction rolled back, a tool that had already run statements); the
// service words the answer from it the same way for every engine.
#pragma once

#include <optional>
#include <string_view>

#include "base/error/app_error.h"

namespace quorvelin::domain::backup_restore {

enum class TargetChange { Unchanged, PartlyChanged };

inline constexpr std::string_view kPartlyChangedNote = "the target was partly changed";
inline constexpr std::string_view kUnchangedNote = "the target was not changed";

/// Marks the error with what the restore did to the target; returns it.
lib::AppError& mark_target(lib::AppError& error, TargetChange change);
lib::AppError mark_target(lib::AppError&& error, TargetChange change);
/// The mark, and the error without it; none when the client set none.
std::optional<TargetChange> take_target_mark(lib::AppError& error);

}  // namespace quorvelin::domain::backup_restore
