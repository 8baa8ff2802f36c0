#include "domain/backup_restore/target_change.h"

namespace quorvelin::domain::backup_restore {
namespace {
// An internal context entry: the service takes it off before the error leaves it.
constexpr std::string_view kTargetMark = "restoreTarget";
}  // namespace

lib::AppError& mark_target(lib::AppError& error, TargetChange change) {
  return error.with_context(kTargetMark, change == TargetChange::Unchanged ? "unchanged" : "partly_changed");
}

lib::AppError mark_target(lib::AppError&& error, TargetChange change) {
  mark_target(error, change);
  return std::move(error);
}

std::optional<TargetChange> take_target_mark(lib::AppError& error) {
  const auto value = error.context_value(kTargetMark);
  if (!value) return std::nullopt;
  error.remove_context(kTargetMark);
  return *value == "unchanged" ? TargetChange::Unchanged : TargetChange::PartlyChanged;
}

}  // namespace quorvelin::domain::backup_restore
