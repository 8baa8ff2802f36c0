// The scripted Oracle client's script as a JSON file, so another process (the
// scripted headless driver) can answer what a test wrote down.
//
//   {"version": [23, 6, 0, 0, 0],
//    "commitError": "ORA-...", "rollbackError": "ORA-...", "connectError": "ORA-...",
//    "statements": {"<exact SQL text>": {
//        "columns": [{"name": "ID", "type": "Number", "typeName": "NUMBER",
//                     "precision": 10, "scale": 0, "nullable": false}],
//        "rows": [[1, "a", null, {"datetime": [2026, 1, 2, 3, 4, 5, 0]},
//                  {"bytes": "00ff"}, {"readError": "ORA-..."}, true]],
//        "generate": {"rows": 1000000, "cells": ["index", "text", "timestamp"]},
//        "rowCount": 3, "executeError": "ORA-...", "blockUntilBreak": true,
//        "fetchErrorAfter": 10, "fetchError": "ORA-...", "outClob": "...",
//        "markOnExecute": "/path/written/when/the/statement/executes"}},
//    "boundStatements": [{"sql": "<exact SQL text>", "binds": ["HR"], "answer": {...}}]}
//
// A JSON number is a number cell (text in the client's own form), a string a
// text cell. Generated cells for row i: "index" is i + 1 as a number, "text" is
// "row <i + 1>", "timestamp" is 2026-01-01 00:00:00 plus i seconds.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/oracle/scripted_client.h"

namespace quorvelin::testsupport::oracle {

/// Throws std::runtime_error naming what is wrong with the script.
void apply_script(ScriptedServer& server, const nlohmann::ordered_json& script);
std::shared_ptr<ScriptedServer> load_script_file(const std::filesystem::path& file);

/// The generated row i, as the script's "generate" cells make it.
void generate_row(const std::vector<std::string>& cells, std::size_t i, std::vector<ScriptValue>& row);

}  // namespace quorvelin::testsupport::oracle
