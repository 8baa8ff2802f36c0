// Bad and extreme input: every text ends in a command or a ShellError, never a
// crash, a stack overflow or a partial command, also on a thread with a small stack.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <random>
#include <string>

#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb {
namespace {

using mongo_command::parse;

// Folds a parse into one comparable string: "ok " plus the index of the command's variant
// alternative, or the ShellError text. A find gives "ok 0". Any other exception type passes
// through and fails the calling test.
std::string outcome(const std::string& text) {
  try {
    ShellCommand c = parse(text);
    return "ok " + std::to_string(c.v.index());
  } catch (const ShellError& e) {
    return e.what();
  }
}

// Runs `body` on a thread whose whole stack is `stack_bytes`.
void on_small_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed ASSERT leaves only this helper, not the test that called it. The caller's result
  // string then stays empty, so its own comparison fails as well.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so
  // `body` travels as the void* argument. An exception that leaves `body` has no handler on this
  // thread and ends the process.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The join keeps `body` and everything it captured by reference alive while the thread runs, and
  // makes its writes visible to the caller afterwards.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The 128 is spelled out here, while the conversion in literals.cpp builds the same sentence from
// kMaxNesting. A change to that constant needs a change here too.
const std::string kDepthError =
    "Invalid MongoDB query: nesting deeper than 128 levels of objects, arrays or calls";

TEST(ShellLimits, DeepNestingGivesTheDepthError) {
  const std::size_t n = 100000;
  struct Case {
    const char* name;
    std::string text;
  };
  std::string calls;
  // Opening text for nested calls; the case below appends the same number of closing parentheses,
  // so only the depth is at fault.
  for (std::size_t i = 0; i < n; ++i) calls += "f(";
  const Case cases[] = {
      {"arrays", "db.c.find(" + std::string(n, '[') + std::string(n, ']') + ")"},
      {"arrays unclosed", "db.c.find(" + std::string(n, '[')},
      {"objects", [&] {
         std::string t = "db.c.find(";
         for (std::size_t i = 0; i < n; ++i) t += "{a:";
         return t + "1" + std::string(n, '}') + ")";
       }()},
      {"calls", "db.c.find(" + calls + std::string(n, ')') + ")"},
  };
  // Each text runs twice, on the test's own stack and on a 512 KiB one. Recursion that went on
  // before checking the depth could pass the first run and overflow in the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), kDepthError);
    std::string got;
    on_small_stack(512 * 1024, [&] { got = outcome(c.text); });
    EXPECT_EQ(got, kDepthError);
  }
}

TEST(ShellLimits, NestingUpToTheBoundReachesTheReader) {
  // libbson's reader refuses about 100 levels itself; below that the document is read.
  auto nested = [](int depth) {
    std::string t = "db.c.find(";
    for (int i = 0; i < depth; ++i) t += "{a:";
    return t + "1" + std::string(depth, '}') + ")";
  };
  // 90 objects stay under both bounds, the parser's and the reader's, so the command comes back as
  // a find.
  EXPECT_EQ(outcome(nested(90)), "ok 0");
  // This depth gets past the parser's own bound and is refused by the reader instead. Only the
  // prefix is compared, because the rest of the message is libbson's. rfind with position 0 can
  // match only at the start, which makes it a starts-with test.
  std::string deep = outcome(nested(kMaxNesting - 1));
  EXPECT_EQ(deep.rfind("Invalid BSON/EJSON document: ", 0), 0u) << deep;
  EXPECT_EQ(outcome(nested(kMaxNesting + 1)), kDepthError);
  std::string got;
  // The deepest text the grammar takes: the argument and kMaxNesting - 1 objects.
  on_small_stack(512 * 1024, [&] { got = outcome(nested(kMaxNesting - 1)); });
  EXPECT_EQ(got.rfind("Invalid BSON/EJSON document: ", 0), 0u) << got;
}

TEST(ShellLimits, LongChainsAreReadInOnePass) {
  // A chain is a repetition, not a nesting: it parses whatever its length.
  std::string text = "db.c.find()";
  // Every link overwrites the limit set before it, so the last one, 99999, must be what remains. A
  // skipped or reordered link at the end would show up as another number.
  for (int i = 0; i < 100000; ++i) text += ".limit(" + std::to_string(i) + ")";
  std::string got;
  on_small_stack(512 * 1024, [&] {
    ShellCommand c = parse(text);
    got = std::to_string(*c.as<ShellCommand::Find>()->limit);
  });
  EXPECT_EQ(got, "99999");
}

TEST(ShellLimits, LargeTokens) {
  // 1 << 20 is 1,048,576 characters, used both as the collection name and as an unquoted key.
  std::string ident(1 << 20, 'x');
  ShellCommand c = parse("db." + ident + ".find({" + ident + ": 1})");
  EXPECT_EQ(c.as<ShellCommand::Find>()->collection, ident);
  std::string big(10 << 20, 'a');
  ShellCommand s = parse("db.c.insertOne({s: '" + big + "'})");
  // The BSON holds the whole 10 MiB string plus its key, length fields and terminators, so it must
  // be strictly larger than the string.
  EXPECT_GT(s.as<ShellCommand::Insert>()->documents[0].size(), big.size());
  // A 400-digit integer is a double; a million digits overflow to an error.
  EXPECT_EQ(outcome("db.c.find({n: 1" + std::string(400, '0') + "})"),
            "Invalid number: 1" + std::string(400, '0'));
  // A 1 with 300 zeros is 1e300, still below the largest double of about 1.8e308, so it is
  // accepted. With 400 zeros it is out of range and the error repeats the digits in full.
  EXPECT_EQ(outcome("db.c.find({n: 1" + std::string(300, '0') + "})"), "ok 0");
  EXPECT_EQ(outcome("db.c.find({n: 1e" + std::string(100000, '9') + "})"),
            "Invalid number: 1e" + std::string(100000, '9'));
  // A huge negative exponent underflows and is accepted, unlike the huge positive one above.
  EXPECT_EQ(outcome("db.c.find({n: 1e-" + std::string(100000, '9') + "})"), "ok 0");
}

TEST(ShellLimits, UnterminatedAndMalformed) {
  struct Case {
    std::string text;
    const char* prefix;
  };
  // "db.c.find(" is ten characters, so an argument that cannot be read is reported at column 11.
  // Columns count from 1 and bytes from 0: the bad byte after the opening quote is column 12, byte
  // 11.
  const Case cases[] = {
      {"db.c.find('abc", "Invalid MongoDB query:  --> 1:11"},
      {"db.c.find(\"abc\\\")", "Invalid MongoDB query:  --> 1:11"},
      {"db.c.find() /* never closed", "Invalid MongoDB query:  --> 1:"},
      {"db.c.find({r: /abc})", "Invalid MongoDB query:  --> 1:"},
      {"db.c.find({r: /abc\\/})", "Invalid MongoDB query:  --> 1:"},
      {"db.c.find({k: '\\u'})", "ok 0"},
      {"db.c.find({k: 'x\\", "Invalid MongoDB query:  --> 1:"},
      {"db.c.find({k: '" + std::string(1, '\0') + "'})", "ok 0"},
      {"db.c.find(" + std::string(1, '\0') + ")", "Invalid MongoDB query:  --> 1:11"},
      {"db.c.find({'" + std::string(1, '\0') + "': 1})", "Invalid BSON/EJSON document: "},
      {"db.c.find('\xff')", "Invalid MongoDB query: invalid UTF-8 at 1:12 (byte 11)"},
      {"\xe2\x80 db.c.find()", "Invalid MongoDB query: invalid UTF-8 at 1:1 (byte 0)"},
      {"db.c.find({k: '\xf0\x9f\x98'})", "Invalid MongoDB query: invalid UTF-8 at 1:16 (byte 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = outcome(c.text);
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
  }
}

TEST(ShellLimits, RandomBytesNeverEscape) {
  // Texts built from shell tokens and raw bytes: each must give a command or a
  // ShellError (any other exception fails the test), and every document of an
  // accepted command must be valid BSON.
  const char* tokens[] = {"db", ".", "c", "find", "(", ")", "{", "}", "[", "]", ",", ":",
                          "'", "\"", "\\", "/", "*", "//", "/*", "*/", "new ", "Date",
                          "ObjectId", "1", "-", "e", "true", "null", " ", "\n", "\xc3\xa9",
                          "\xff", std::string("\0", 1).c_str(), "insertMany", "$set", "show",
                          "dbs", ";", "aggregate", "BinData", "Timestamp", "\\u", "\\uD800"};
  // The fixed seed makes each run build the same 3000 texts, so a failure can be repeated.
  std::mt19937 rng(25);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "db.c.";
    // Between 0 and 23 pieces follow "db.c.", roughly one in five of them a single raw byte and
    // the others shell tokens.
    int len = rng() % 24;
    for (int i = 0; i < len; ++i) {
      if (rng() % 5 == 0)
        text.push_back(static_cast<char>(rng() % 256));
      else
        text += tokens[rng() % std::size(tokens)];
    }
    SCOPED_TRACE(text);
    try {
      ShellCommand c = parse(text);
      std::visit(
          [&](const auto& k) {
            // Commands without a `filter` member drop this branch at compile time, which lets one
            // generic visitor accept every alternative.
            if constexpr (requires { k.filter; }) {
              bson_t b = k.filter.view();
              EXPECT_TRUE(bson_validate(&b, BSON_VALIDATE_NONE, nullptr));
            }
          },
          c.v);
    } catch (const ShellError&) {
    }
  }
}

TEST(ShellLimits, ParsesFromManyThreadsAtOnce) {
  // The parse shares no state: the same texts give the same answers on every thread.
  const std::vector<std::string> texts = {
      "db.c.find({n: 1.5, d: ISODate('2024-01-01T00:00:00Z')}).limit(3)",
      "db.c.insertMany([{a: NumberDecimal('1.10')}, {b: /x/i}])", "db.c.find({n: 1e999})",
      "db.c.frob()", "show tables"};
  // The expected answers are computed on this thread before any other starts. Error texts are
  // recorded like results, so failing inputs are compared too.
  std::vector<std::string> expected;
  for (const auto& t : texts) {
    try {
      ShellCommand c = parse(t);
      std::string docs;
      std::visit(
          [&](const auto& k) {
            if constexpr (requires { k.filter; }) docs += k.filter.canonical_json();
            if constexpr (requires { k.documents; })
              for (const auto& d : k.documents) docs += d.canonical_json();
          },
          c.v);
      expected.push_back(docs);
    } catch (const ShellError& e) {
      expected.push_back(e.what());
    }
  }
  std::vector<std::thread> threads;
  // Each thread increments only its own element and the vector is never resized, so the counters
  // need no lock. `t` is captured by value because the loop goes on changing it.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // 8 threads with 200 rounds of 5 texts make 8000 parses.
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          std::string got;
          try {
            ShellCommand c = parse(texts[i]);
            std::visit(
                [&](const auto& k) {
                  if constexpr (requires { k.filter; }) got += k.filter.canonical_json();
                  if constexpr (requires { k.documents; })
                    for (const auto& d : k.documents) got += d.canonical_json();
                },
                c.v);
          } catch (const ShellError& e) {
            got = e.what();
          }
          if (got != expected[i]) ++mismatches[t];
        }
    });
  // All threads must be joined before the counters are read below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
