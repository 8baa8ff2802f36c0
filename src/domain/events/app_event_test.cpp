#include "domain/events/app_event.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

using namespace std::chrono;

UtcTime at(std::int64_t ns) { return UtcTime(duration_cast<system_clock::duration>(nanoseconds(ns))); }

TEST(Rfc3339, FractionOnlyWhenNotZeroWithFewestDigits) {
  const std::int64_t base = 1714558830LL * 1000000000LL;  // 2024-05-01T10:20:30Z
  struct Case {
    std::int64_t extra_ns;
    const char* want;
  } cases[] = {
      {0, "2024-05-01T10:20:30Z"},
      {120000000, "2024-05-01T10:20:30.120Z"},
      {123000, "2024-05-01T10:20:30.000123Z"},
      {123, "2024-05-01T10:20:30.000000123Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339_utc(at(base + c.extra_ns)), c.want);
  }
}

TEST(AppEvent, StatusWithoutErrorOrLeaseHasSixKeysInOrder) {
  ConnectionStatusSnapshot s;
  s.connection_id = "c1";
  s.state = ConnectionState::Connected;
  s.state_version = 3;
  s.attempt = 1;
  s.origin = StatusOrigin::User;
  s.ts = at(1714558830LL * 1000000000LL);
  AppEvent e{AppEvent::ConnectionStatus{s}};
  EXPECT_EQ(e.name(), "conn://status");
  EXPECT_EQ(e.payload().dump(),
            R"({"connectionId":"c1","state":"connected","stateVersion":3,"attempt":1,"origin":"user",)"
            R"("ts":"2024-05-01T10:20:30Z"})");
  s.lease_expiry = s.ts;
  s.error_message = "boom";
  s.origin = StatusOrigin::HealthCheck;
  auto j = AppEvent{AppEvent::ConnectionStatus{s}}.payload();
  EXPECT_EQ(j.dump(), R"({"connectionId":"c1","state":"connected","stateVersion":3,)"
                      R"("leaseExpiry":"2024-05-01T10:20:30Z","attempt":1,"origin":"health-check",)"
                      R"("ts":"2024-05-01T10:20:30Z","errorMessage":"boom"})");
}

TEST(AppEvent, OtherVariantsKeepTheirShapes) {
  ExecutionLogEntry log;
  log.id = "e1";
  log.connection_id = "c1";
  log.statement = "SELEC";
  log.is_error = true;
  log.error_message = "syntax";
  auto j = AppEvent{AppEvent::ExecutionLog{log}}.payload();
  EXPECT_EQ(j.size(), 12u);
  EXPECT_TRUE(j["tabId"].is_null());
  EXPECT_TRUE(j["rowCount"].is_null());
  EXPECT_EQ(j["statementType"], "OTHER");

  EXPECT_TRUE(AppEvent{AppEvent::HistoryUpdated{}}.payload().is_null());
  EXPECT_EQ(AppEvent{AppEvent::HistoryUpdated{}}.name(), "history-updated");

  PubSubMessage first, second;
  first.subscription_id = "s";
  second.subscription_id = "t";
  AppEvent pubsub{AppEvent::PubSub{{first, second}}};
  EXPECT_EQ(pubsub.name(), "redis://pubsub");
  EXPECT_EQ(pubsub.payload().size(), 2u);
  EXPECT_EQ(pubsub.payload()[1].size(), 8u);
}

class RecordingSink : public AppEventSink {
 public:
  bool emit(std::string_view name, const nlohmann::ordered_json&) override {
    names.emplace_back(name);
    return accept;
  }
  bool emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override { return accept; }
  std::vector<std::string> names;
  bool accept = true;
};

TEST(EventHandle, ClosedHandleSendsNothing) {
  auto sink = std::make_shared<RecordingSink>();
  EventHandle handle(sink);
  EXPECT_TRUE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
  sink->accept = false;
  EXPECT_FALSE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
  handle.close();
  EXPECT_FALSE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
  EXPECT_EQ(sink->names.size(), 2u);
}

}  // namespace
}  // namespace quorvelin::domain

#include "domain/events/emitter_event_sink.h"

namespace quorvelin::domain {
namespace {

class LineEmitter : public lib::EventEmitter {
 public:
  void emit(std::string_view event, const lib::Json& payload) override {
    if (fail) throw std::runtime_error("closed");
    lines.push_back(std::string(event) + " " + payload.dump());
  }
  std::vector<std::string> lines;
  bool fail = false;
};

TEST(EmitterEventSink, HandsEventsToTheEmitterAndSurvivesItsFailures) {
  auto emitter = std::make_shared<LineEmitter>();
  EventHandle handle(std::make_shared<EmitterEventSink>(emitter));
  EXPECT_TRUE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
  EXPECT_EQ(emitter->lines, (std::vector<std::string>{"history-updated null"}));
  emitter->fail = true;
  EXPECT_FALSE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
  emitter.reset();
  EXPECT_FALSE(handle.send(AppEvent{AppEvent::HistoryUpdated{}}));
}

}  // namespace
}  // namespace quorvelin::domain
