/*
 * Checks how stored history is repaired and split for a provider, and how a conversation title is
 * cut from a message. Small builders make blocks and messages, and shape() flattens a message list
 * into one string, so a whole repaired history is compared with a single literal. Details that
 * this string leaves out are asserted separately.
 */
#include "services/assistant/conversations.h"

#include <gtest/gtest.h>

#include "services/assistant/chat_pipeline.h"

namespace quorvelin::services::assistant {
namespace {

namespace da = domain::assistant;
using da::MessageRole;

da::ContentBlock text(std::string t) { return da::TextBlock{std::move(t)}; }
da::ContentBlock use(std::string id, std::string name) { return da::ToolUse{std::move(id), std::move(name), da::Json::object()}; }
// A successful result, so shape() prints it as R, while the synthetic answers print as E.
da::ContentBlock result(std::string id) {
  return da::ToolResult{std::move(id), da::ToolResultJson{da::Json::array()}, false};
}

// Passing nullopt for blocks makes a legacy message that has only its content text. The
// conversation id is fixed, so a test can check that a synthetic message inherits it.
AiMessage msg(std::string id, MessageRole role, std::optional<std::vector<ContentBlock>> blocks,
              std::string content = "") {
  AiMessage m;
  m.id = std::move(id);
  m.conversation_id = "conv";
  m.role = role;
  m.content = std::move(content);
  m.blocks = std::move(blocks);
  return m;
}

// One line per message: role, id, and its blocks as kinds (tool results with their ids).
std::string shape(const std::vector<AiMessage>& messages) {
  // A user message u2 holding one good result for c1 prints as "user:u2[Rc1 ]|". The brackets are
  // missing when there is no block list, which sets that case apart from an empty list, printed as
  // "[]".
  std::string out;
  for (const auto& m : messages) {
    out += std::string(da::as_str(m.role)) + ":" + m.id;
    if (m.blocks) {
      out += "[";
      for (const auto& b : *m.blocks) {
        if (std::holds_alternative<da::TextBlock>(b)) out += "T";
        if (const auto* u = std::get_if<da::ToolUse>(&b)) out += "U" + u->id;
        if (const auto* r = std::get_if<da::ToolResult>(&b)) out += std::string(r->is_error ? "E" : "R") + r->tool_use_id;
        out += " ";
      }
      out += "]";
    }
    out += "|";
  }
  return out;
}

TEST(HistoryReplay, AnswersEveryUnansweredToolCall) {
  struct Case {
    const char* name;
    std::vector<AiMessage> in;
    std::string expected;
  } cases[] = {
      {"stopped while a tool ran",
       {msg("u1", MessageRole::User, std::nullopt), msg("a1", MessageRole::Assistant, {{text("x"), use("c1", "list_tables")}})},
       "user:u1|assistant:a1[T Uc1 ]|user:synth-orphan-a1[Ec1 ]|"},
      {"answered in its own blocks",
       {msg("a1", MessageRole::Assistant, {{use("c1", "t"), result("c1"), text("done")}})},
       "assistant:a1[Uc1 Rc1 T ]|"},
      {"only the second answered",
       {msg("a1", MessageRole::Assistant, {{use("c1", "t"), use("c2", "t"), result("c2")}})},
       "assistant:a1[Uc1 Uc2 Rc2 ]|user:synth-orphan-a1[Ec1 ]|"},
      {"answered by a later message",
       {msg("a1", MessageRole::Assistant, {{use("c1", "t")}}), msg("u2", MessageRole::User, {{result("c1")}})},
       "assistant:a1[Uc1 ]|user:u2[Rc1 ]|"},
      {"legacy, user and system messages pass",
       {msg("s", MessageRole::System, std::nullopt), msg("a", MessageRole::Assistant, std::nullopt),
        msg("u", MessageRole::User, {{use("c9", "t")}})},
       "system:s|assistant:a|user:u[Uc9 ]|"},
      {"two interrupted messages, the new question last",
       {msg("a1", MessageRole::Assistant, {{use("c1", "t")}}), msg("a2", MessageRole::Assistant, {{use("c2", "t"), use("c2", "t")}}),
        msg("u3", MessageRole::User, std::nullopt)},
       "assistant:a1[Uc1 ]|user:synth-orphan-a1[Ec1 ]|assistant:a2[Uc2 Uc2 ]|user:synth-orphan-a2[Ec2 Ec2 ]|user:u3|"},
  };
  for (auto& c : cases) {
    const auto out = history_for_provider(c.in, std::chrono::system_clock::now());
    EXPECT_EQ(shape(out), c.expected) << c.name;
  }
  // shape() shows neither the content, the conversation id nor the result text, so one interrupted
  // call is examined field by field.
  const auto out = history_for_provider({msg("a1", MessageRole::Assistant, {{use("c1", "list_tables")}})},
                                        std::chrono::system_clock::now());
  // Stops the test here on a wrong count, because the lines below index the second message.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[1].conversation_id, "conv");
  const auto& r = std::get<da::ToolResult>(out[1].blocks->at(0));
  // The dash is spelled as its three UTF-8 bytes, which pins the encoding of the text as well as
  // its wording.
  EXPECT_EQ(std::get<da::ToolResultText>(r.content).text,
            "Previous tool call 'list_tables' was interrupted (likely Stop button pressed mid-loop or app restarted "
            "before the result was persisted). Treat as no result \xE2\x80\x94 do not retry blindly; ask the user "
            "what to do next.");
}

// The history covers a legacy message, an assistant message with calls and results mixed in, an
// assistant message with an empty block list, and a user message that mixes text with a result.
TEST(HistoryReplay, ProviderMessagesSplitToolResultRuns) {
  const std::vector<AiMessage> history{
      msg("u1", MessageRole::User, std::nullopt, "question"),
      msg("a1", MessageRole::Assistant, {{text("A"), use("c1", "t"), result("c1"), text("B")}}, "A\n\nB"),
      msg("a2", MessageRole::Assistant, std::vector<ContentBlock>{}, ""),
      msg("u2", MessageRole::User, {{text("x"), result("c1"), text("y")}}),
  };
  const auto out = provider_messages("SYS", history);
  std::string roles;
  // Prints each message as role(content,block count). An absent list and an empty one both count
  // as 0, so the absent ones are asserted on their own below.
  for (const auto& m : out) roles += m.role + "(" + m.content + "," + std::to_string(m.content_blocks ? m.content_blocks->size() : 0) + ") ";
  // a1 becomes three messages whose contents are recomputed from their own blocks, not taken from
  // its stored "A\n\nB". a2 yields none, and the user message u2 stays whole with its 3 blocks.
  EXPECT_EQ(roles, "system(SYS,0) user(question,0) assistant(A,2) user(,1) assistant(B,1) user(x\n\ny,3) ");
  EXPECT_FALSE(out[0].content_blocks);
  EXPECT_FALSE(out[1].content_blocks);

  // The tool call between the two texts adds nothing to the content, not even an extra separator.
  const auto m = chat_message_from_blocks("assistant", {text("A"), use("c", "t"), text("B")});
  EXPECT_EQ(m.content, "A\n\nB");
  EXPECT_EQ(chat_message_from_blocks("user", {result("c")}).content, "");
}

// The limit is 50 bytes, not characters, and the dots come on top of it. Exactly 50 bytes pass
// unchanged, while 51 are cut and get the dots. Trimming also covers the ideographic space U+3000,
// so a message of blanks gives an empty title. With 48 letters before it, the two-byte "é" ends
// exactly at byte 50 and is kept.
TEST(ConversationTitle, TrimsAndCutsAtACharacterBoundary) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string message;
    std::string title;
  } cases[] = {
      {"  hello \n", "hello"},
      {" \t\u3000 ", ""},
      {fifty, fifty},
      {fifty + "b", fifty + "..."},
      // "é" is two bytes: byte 50 falls inside it, so the cut moves back one.
      {std::string(49, 'a') + "\u00e9xyz", std::string(49, 'a') + "..."},
      {std::string(48, 'a') + "\u00e9xyz", std::string(48, 'a') + "\u00e9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation_title(c.message), c.title) << c.message;
}

}  // namespace
}  // namespace quorvelin::services::assistant
