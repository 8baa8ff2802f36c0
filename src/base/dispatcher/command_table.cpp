/*
 * Stores commands by exact name, each with either a JSON body or a text body and the other left
 * null, and refuses duplicates.
 */
#include "base/dispatcher/command_table.h"

#include <algorithm>
#include <stdexcept>

namespace quorvelin::lib {

void CommandTable::add(std::string name, CommandBody body, CommandMode mode) {
  // Copied because name itself is moved into the Command within the same call.
  auto key = name;
  auto [it, inserted] = commands_.emplace(std::move(key), Command{std::move(name), mode, std::move(body), nullptr});
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
}

void CommandTable::add_text(std::string name, TextCommandBody body, CommandMode mode) {
  auto key = name;
  auto [it, inserted] = commands_.emplace(std::move(key), Command{std::move(name), mode, nullptr, std::move(body)});
  if (!inserted) throw std::logic_error("command registered twice: " + it->first);
}

const Command* CommandTable::find(std::string_view name) const {
  // std::string equality is a byte comparison: no folding, trimming or aliases.
  auto it = commands_.find(std::string(name));
  // The pointer stays valid across later adds, since unordered_map doesn't relocate its elements
  // on rehash.
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, _] : commands_) out.push_back(name);
  // Hash order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvelin::lib
