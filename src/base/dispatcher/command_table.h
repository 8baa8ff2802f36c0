// CommandTable: the named commands the page can call, matched byte for byte.
//
// A command enters the table only when its body is built; an unknown name is
// answered "Command {} not found". Built once at start-up, read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/dispatcher/invocation.h"

namespace quorvelin::lib {

enum class CommandMode {
  /// Runs as a detached task on the worker pool.
  Async,
  /// Answers on the thread that delivered the call; quick work only.
  Sync,
};

using CommandBody = std::function<Json(Invocation&)>;
/// A body that writes its result as JSON text itself, so that a large result (a
/// page of rows) is serialised once, with no tree in between. The text must be
/// one complete JSON value.
/// A text body's answer: a text of its own, or one it shares with a cache (a schema
/// snapshot), answered without a copy.
class TextAnswer {
 public:
  TextAnswer(std::string text) : own_(std::move(text)) {}  // NOLINT: a body's plain text converts
  TextAnswer(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}  // NOLINT
  const std::string& text() const { return shared_ ? *shared_ : own_; }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};
using TextCommandBody = std::function<TextAnswer(Invocation&)>;

struct Command {
  std::string name;
  CommandMode mode = CommandMode::Async;
  CommandBody body;
  /// Set instead of `body` for commands added with add_text().
  TextCommandBody text_body;
};

class CommandTable {
 public:
  /// Adds a command; a second command of the same name is a programming error.
  void add(std::string name, CommandBody body, CommandMode mode = CommandMode::Async);
  void add_sync(std::string name, CommandBody body) { add(std::move(name), std::move(body), CommandMode::Sync); }
  void add_text(std::string name, TextCommandBody body, CommandMode mode = CommandMode::Async);

  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> commands_;
};

}  // namespace quorvelin::lib
