#include "services/mcp/call_admission.h"

#include <deque>

#include <gtest/gtest.h>

namespace quorvelin::services::mcp {
namespace {

TEST(McpCallLimiter, FourCallsOnePerConnectionNeverWaiting) {
  CallLimiter limiter;
  std::deque<CallSlot> held;
  for (const char* id : {"a", "b", "c"}) held.push_back(*limiter.try_admit(std::string(id)));
  EXPECT_FALSE(limiter.try_admit(std::string("a")));  // busy connection, though a permit is free
  EXPECT_EQ(limiter.available(), 1u);                   // the refused call gave its permit back
  held.push_back(*limiter.try_admit(std::nullopt));
  EXPECT_FALSE(limiter.try_admit(std::nullopt));        // the fifth call
  EXPECT_FALSE(limiter.try_admit(std::string("d")));
  held.pop_front();                                     // the call on "a" ends
  EXPECT_FALSE(limiter.busy("a"));
  auto again = limiter.try_admit(std::string("a"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(limiter.busy("a"));
  CallSlot moved = std::move(*again);
  again.reset();                                        // a moved-from slot frees nothing
  EXPECT_TRUE(limiter.busy("a"));
  EXPECT_EQ(limiter.available(), 0u);
}

TEST(McpRedaction, ValuesAreLongestFirstWithoutShortOrRepeatedOnes) {
  EXPECT_EQ(server::redaction_values({std::string("db"), std::nullopt, std::string(" x "), std::string("u"),
                                      std::string("warehouse"), std::string("db"), std::string("ab")}),
            (std::vector<std::string>{"warehouse", "db", "ab"}));
}

TEST(McpRedaction, ContextComesFromTheConnectionSettings) {
  domain::ConnectionConfig config;
  config.host = "pg";
  config.port = 6543;
  config.file_path = "/srv/data/app.db";
  domain::AuthConfig auth;
  auth.username = "u";
  auth.password = domain::SecretString("hunter22");
  config.auth = auth;
  domain::SSHTunnelConfig ssh;
  ssh.host = "bastion.example";
  ssh.username = "deploy";
  config.ssh_tunnel = ssh;
  const auto context = server::redaction_context(config);
  EXPECT_EQ(context.terms, (std::vector<std::string>{"bastion.example", "deploy", "pg"}));
  EXPECT_EQ(context.secrets, (std::vector<std::string>{"/srv/data/app.db", "hunter22"}));
  ASSERT_TRUE(context.extra);
  EXPECT_EQ(errors::redact(context, "could not reach pg:6543 (port 6543) as u, ports 65430"),
            "could not reach [redacted][redacted] ([redacted]) as u, ports 65430");
}

}  // namespace
}  // namespace quorvelin::services::mcp
