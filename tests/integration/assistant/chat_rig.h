// The assistant's chat through the headless driver, the scripted peer standing in
// for the model services: a saved OpenAI configuration, connections made as the
// page makes them, chats sent with their stream's events collected, and the
// metadata store read back with sqlite3.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ai_wire_server.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/test_env.h"
#include "turns.h"

namespace quorvelin::testing {

class ChatRig {
 public:
  explicit ChatRig(AiWireServer& peer) : peer_(peer) {
    driver_ = std::make_unique<HeadlessClient>(
        home_.path(), std::vector<std::string>{"QUORVELIN_OPENAI_BASE=" + peer.url() + "/v1",
                                               "QUORVELIN_ANTHROPIC_BASE=" + peer.url(),
                                               "QUORVELIN_GEMINI_BASE=" + peer.url() + "/v1beta"});
  }

  HeadlessClient& driver() { return *driver_; }
  const TempDir& home() const { return home_; }

  /// Saves a configuration of the kind; its connection test meets the unscripted
  /// peer and fails, which a save reports and survives.
  std::string save_config(const std::string& kind, const std::string& key) {
    auto saved = driver_->call("assistant_provider_configs_create",
                               Json{{"data", {{"provider_type", kind}, {"api_key", key}, {"default_model", "m"}}}});
    EXPECT_TRUE(saved.ok) << saved.value.dump();
    peer_.reset();
    return saved.ok ? saved.value["config"]["id"].get<std::string>() : "";
  }

  void script(const std::vector<turns::Json>& answers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : answers) list.push_back(nlohmann::json::parse(a.dump()));
    peer_.script(list);
  }

  struct Chat {
    DriverAnswer answer;
    std::vector<Json> events;
    std::string types() const {
      std::string out;
      for (const auto& e : events) out += e["type"].get<std::string>() + " ";
      return out;
    }
  };

  /// Sends the request (stream_id, provider_type "openai" and model filled in
  /// when missing) and collects its stream's events up to the last.
  Chat chat(Json request, const std::string& stream_id) {
    request["stream_id"] = stream_id;
    if (!request.contains("provider_type")) request["provider_type"] = "openai";
    if (!request.contains("model")) request["model"] = "gpt-x";
    Chat out;
    out.answer = driver_->call("assistant_chat_send", Json{{"request", request}}, std::chrono::seconds(120));
    const std::string name = "assistant://stream/" + stream_id;
    // Events are written before the answer; give the reader a moment to see them.
    for (int i = 0; i < 50; ++i) {
      out.events = driver_->events(name);
      if (!out.events.empty()) {
        const auto& last = out.events.back()["type"];
        if (last == "done" || last == "error") break;
      }
      if (!out.answer.ok && i > 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  std::filesystem::path store_file() const { return home_.path() / "io.quorvelin.app" / "quorvelin.db"; }

  /// Rows of a query on the metadata store, cells as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> store_rows(const std::string& sql) const {
    return sqlite_rows(store_file(), sql);
  }

  static std::vector<std::vector<std::string>> sqlite_rows(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const auto* t = sqlite3_column_text(st, i);
          row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

 private:
  AiWireServer& peer_;
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
};

}  // namespace quorvelin::testing
