// Small request and reply pieces that several providers build or read the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "providers/ai/ai_provider.h"
#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai {

/// {"role", "content"} from the message's texts, blocks ignored.
Json plain_message(const ChatMessage& message);
/// Texts joined by two line feeds.
std::string join_texts(const std::vector<std::string>& texts);
/// {"type": "function", "function": {"name", "description", "parameters"}}.
Json function_tool(const ToolDefinition& tool);

/// A GET with the short overall limit of listings and probes.
HttpRequest short_get(std::string url, Headers headers);
/// A JSON POST with no limit of its own.
HttpRequest json_post(std::string url, Headers headers, const Json& body);

/// A connection test: the clock starts before the probe is sent; never throws.
ProviderTestResult probe(const HttpClient& client, const HttpRequest& request, const runtime::CancellationToken& cancel,
                         const runtime::Clock& clock);

/// The string `key` of each element of reply[array], in order, skipping others.
std::vector<std::string> strings_of(const Json& reply, std::string_view array, std::string_view key);

/// Fails with `code` and "{prefix}{body}" unless the status is 2xx.
void require_success(const HttpResponse& response, lib::ErrorCode code, const std::string& prefix);

}  // namespace quorvelin::providers::ai
