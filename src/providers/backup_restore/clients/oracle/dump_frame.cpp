/*
 * Writes and reads the frames that hold the statements of an Oracle dump. write_frame emits a
 * marker line with the byte count, then the raw statement and a line feed; read_frames finds the
 * first marker and from there hops from frame to frame by those counts. The first malformed frame
 * ends the read with an error text, and the statements gathered before it are dropped.
 */
#include "providers/backup_restore/clients/oracle/dump_frame.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore::oracle_dump {

void write_frame(DumpOutput& out, std::string_view statement) {
  out.write(fmt::format("{}{}\n", kMarker, statement.size()));
  out.write(statement);
  out.write("\n");
}

ReadResult read_frames(std::string_view file) {
  std::vector<std::string> statements;
  if (file.size() < kMarker.size()) return statements;
  // The marker is searched for only here, so the header or any other text before it is skipped.
  std::size_t pos = file.find(kMarker);
  if (pos == std::string_view::npos) return statements;
  for (;;) {
    if (file.size() - pos < kMarker.size() || file.compare(pos, kMarker.size(), kMarker) != 0) {
      return std::string("dump: unexpected bytes between framed statements (not a Quorvelin Oracle dump, or it is "
                         "corrupt)");
    }
    const std::size_t digits = pos + kMarker.size();
    std::size_t end = digits;
    while (end < file.size() && file[end] >= '0' && file[end] <= '9') ++end;
    if (end == digits) return std::string("dump: statement header has no byte count");
    std::uint64_t length = 0;
    const auto parsed = std::from_chars(file.data() + digits, file.data() + end, length);
    if (parsed.ec != std::errc() || parsed.ptr != file.data() + end) {
      return std::string("dump: unparseable statement length");
    }
    if (end == file.size() || file[end] != '\n') return std::string("dump: statement header missing newline");
    const std::size_t body = end + 1;
    // Comparing with the bytes left, instead of adding length to body, cannot overflow on a huge
    // count.
    if (length > file.size() - body) return std::string("dump: truncated statement body");
    const std::string_view text = file.substr(body, static_cast<std::size_t>(length));
    if (!domain::backup_restore::is_valid_utf8(text)) return std::string("dump: non-utf8 statement body");
    statements.emplace_back(text);
    const std::size_t after = body + text.size();
    if (after == file.size() || file[after] != '\n') {
      return std::string("dump: statement body missing trailing newline");
    }
    // The loop ends well only when the file stops right after a frame's line feed.
    pos = after + 1;
    if (pos == file.size()) return statements;
  }
}

}  // namespace quorvelin::providers::backup_restore::oracle_dump
