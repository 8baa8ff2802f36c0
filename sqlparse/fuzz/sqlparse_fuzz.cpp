// libFuzzer target: any bytes, any dialect. The first byte picks the dialect.
// Beyond "no crash, no sanitizer report, no hang" it checks that every span of an
// accepted tree lies inside the input and that statements come in text order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sqlparse/sqlparse.h"

namespace {

using namespace sqlparse;

class SpanChecker : public Visitor {
 public:
  explicit SpanChecker(std::size_t size) : size_(size) {}
  Visit statement(const Statement& s) override { return check(s.span); }
  Visit query(const Query& q) override { return check(q.span); }
  Visit set_expr(const SetExpr& s) override { return check(s.span); }
  Visit table_factor(const TableFactor& t) override { return check(t.span); }
  Visit expr(const Expr& e) override { return check(e.span); }

 private:
  Visit check(Span s) {
    if (s.begin > s.end || s.end > size_) __builtin_trap();
    return Visit::Continue;
  }
  std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto dialect = static_cast<Dialect>(data[0] % 7);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)tokenize(text, dialect);
  auto result = parse(text, dialect);
  if (!result) {
    if (result.error().offset > text.size()) __builtin_trap();
    return 0;
  }
  std::size_t last_end = 0;
  for (const auto& st : result.value()) {
    if (st->span.begin < last_end) __builtin_trap();
    last_end = st->span.end;
    SpanChecker checker(text.size());
    walk(*st, checker);
  }
  return 0;
}
