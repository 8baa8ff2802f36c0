#include "support/json/array_text.h"

namespace quorvelin::support::json {

void append_dump(std::string& out, const Value& value) {
  // What dump() does, with the caller's text as the output.
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             nlohmann::detail::error_handler_t::strict);
  writer.dump(value, false, false, 0);
}

void ArrayText::add(const Value& item) {
  if (count_++ > 0) out_ += ',';
  append_dump(out_, item);
}

}  // namespace quorvelin::support::json
