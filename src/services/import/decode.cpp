/*
 * Turns the bytes of an import file into UTF-8 text, either whole or a piece at a time. The label
 * picks a route when a decoder is built, but an ICU converter is opened later, once the first
 * bytes have shown whether a byte-order mark overrides the label. Each piece then goes from decode
 * to feed, which copies it, handles two encodings by hand, or converts through UTF-16. Whatever a
 * cut leaves unfinished is carried over, so pieces must come in file order, and the final call
 * must set `last` to flush it. The file readers below all drive this one decoder.
 */
#include "services/import/decode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/error/app_error.h"
#include "support/file_path.h"

namespace quorvelin::services::imports {

using lib::AppError;
using lib::ErrorCode;

namespace {

// Labels must be stored in lower case without surrounding blanks, because the lookup compares a
// normalised key with them exactly. The encoding is handed on as written, so it has to be a name
// ICU opens or one of the two that feed handles itself.
struct Label {
  const char* label;
  const char* encoding;
};

// The labels of the Encoding Standard, each with the ICU converter that
// decodes that encoding.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "ibm-866"}, {"cp866", "ibm-866"}, {"csibm866", "ibm-866"}, {"ibm866", "ibm-866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"}, {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"}, {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874-2000"}, {"iso-8859-11", "windows-874-2000"}, {"iso8859-11", "windows-874-2000"},
    {"iso885911", "windows-874-2000"}, {"tis-620", "windows-874-2000"}, {"windows-874", "windows-874-2000"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "Big5-HKSCS"}, {"big5-hkscs", "Big5-HKSCS"}, {"cn-big5", "Big5-HKSCS"}, {"csbig5", "Big5-HKSCS"},
    {"x-x-big5", "Big5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "windows-31j"}, {"ms932", "windows-31j"}, {"ms_kanji", "windows-31j"},
    {"shift-jis", "windows-31j"}, {"shift_jis", "windows-31j"}, {"sjis", "windows-31j"},
    {"windows-31j", "windows-31j"}, {"x-sjis", "windows-31j"},
    {"cseuckr", "windows-949"}, {"csksc56011987", "windows-949"}, {"euc-kr", "windows-949"},
    {"iso-ir-149", "windows-949"}, {"korean", "windows-949"}, {"ks_c_5601-1987", "windows-949"},
    {"ks_c_5601-1989", "windows-949"}, {"ksc5601", "windows-949"}, {"ksc_5601", "windows-949"},
    {"windows-949", "windows-949"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Shared between the ICU callback, which sets it, and feed, which reads it after a conversion.
// Nothing resets it, so one bad sequence marks the decoder for the rest of its life.
struct Substitute {
  bool failed = false;
};

// Every malformed sequence becomes one U+FFFD (ICU's own substitute is U+001A
// for some single-byte tables).
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                         UConverterCallbackReason reason, UErrorCode* error) {
  // Reasons above UCNV_IRREGULAR are ICU's reset, close and clone notices. They carry no malformed
  // input, so they must not set the flag or write a character.
  if (reason > UCNV_IRREGULAR) return;
  auto* state = static_cast<Substitute*>(const_cast<void*>(context));
  state->failed = true;
  static const UChar kFffd[] = {0xFFFD};
  *error = U_ZERO_ERROR;
  // The error was cleared first because ICU stops converting if the callback leaves it set. The
  // substitute goes out through the callback writer, which also handles a full target buffer.
  ucnv_cbToUWriteUChars(args, kFffd, 1, 0, error);
}

// Writes one to three UTF-8 bytes, which covers code points up to U+FFFF. The one caller passes at
// most 0xF7FF; for example 0xF780 becomes EF 9E 80.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Builds the error and leaves the throw to the caller. The message carries the label as the caller
// gave it, even where a byte-order mark switched the encoding.
AppError invalid_sequence(std::string_view label) {
  return AppError(ErrorCode::IMPORT_002, fmt::format("Failed to decode file as {}: invalid byte sequence", label));
}

std::string lower_trimmed(std::string_view label) {
  const auto first = label.find_first_not_of(" \t\n\f\r");
  // An empty or all-blank label gives an empty key, which matches no table entry and so ends up as
  // an unsupported encoding.
  if (first == std::string_view::npos) return {};
  const auto last = label.find_last_not_of(" \t\n\f\r");
  std::string out(label.substr(first, last - first + 1));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// A linear scan over the normalised key: " Latin1 " becomes "latin1" and gives "windows-1252".
std::optional<std::string> encoding_for_label(std::string_view label) {
  const auto key = lower_trimmed(label);
  for (const auto& entry : kLabels) {
    if (key == entry.label) return std::string(entry.encoding);
  }
  return std::nullopt;
}

// Holds everything ICU needs between pieces. The converter's callback keeps a pointer to `state`,
// so the object must not move while the converter is open; the unique_ptr keeps its address fixed.
struct TextDecoder::Icu {
  UConverter* conv = nullptr;
  Substitute state;
  // UTF-16 scratch space, kept between pieces so that its allocation is reused.
  std::u16string wide;
  // A lead surrogate the last piece ended with, waiting for its trail.
  std::optional<UChar> lead;
  ~Icu() {
    // The pointer is still null when ucnv_open failed and the decoder is being torn down. Closing
    // calls the callback once more with the close reason; `state` is still alive then, since
    // members go after this body.
    if (conv != nullptr) ucnv_close(conv);
  }
};

TextDecoder::TextDecoder(const std::optional<std::string>& label, bool strict)
    : label_(label.value_or("utf-8")), strict_(strict) {
  const std::string key = lower_trimmed(label_);
  // These two spellings skip ICU altogether. The other UTF-8 labels in the table, such as
  // "unicode11utf8", go through a converter like any other encoding.
  if (key == "utf-8" || key == "utf8") {
    passthrough_ = true;
    return;
  }
  auto encoding = encoding_for_label(label_);
  // An unknown label is refused here, before any input is taken.
  if (!encoding) throw AppError(ErrorCode::IMPORT_002, fmt::format("Unsupported encoding: {}", label_));
  encoding_ = *encoding;
}

// Defined here and not in the header because unique_ptr needs the complete Icu type to delete it.
TextDecoder::~TextDecoder() = default;

void TextDecoder::decode(std::string_view bytes, bool last, std::string& out) {
  if (!started_) {
    // A byte-order mark never belongs to the text, whatever the label says; it
    // is looked for in the first three bytes, however the file is cut.
    head_.append(bytes);
    // Nothing is appended while fewer than three bytes have come, so a mark cut as EF, then BB BF,
    // is still recognised. `last` lets a shorter input through.
    if (head_.size() < 3 && !last) return;
    started_ = true;
    std::string head = std::move(head_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    head_.clear();
    // compare clamps the range to the head's length, so a head shorter than the mark is simply
    // unequal.
    auto starts = [&](std::string_view bom) { return head.compare(0, bom.size(), bom) == 0; };
    std::size_t skip = 0;
    if (starts("\xEF\xBB\xBF")) {
      skip = 3;
      // The mark wins over any label, "replacement" included: a file labelled "latin1" that starts
      // with EF BB BF is read as UTF-8.
      if (!passthrough_) encoding_ = "UTF-8";
    } else if (!passthrough_ && starts("\xFF\xFE")) {
      skip = 2;
      encoding_ = "UTF-16LE";
    } else if (!passthrough_ && starts("\xFE\xFF")) {
      skip = 2;
      encoding_ = "UTF-16BE";
    }
    // Opened after the mark check, since the mark may have changed the encoding. The two encodings
    // excluded here have their own branches in feed and leave icu_ null.
    if (!passthrough_ && encoding_ != "replacement" && encoding_ != "x-user-defined") {
      icu_ = std::make_unique<Icu>();
      UErrorCode status = U_ZERO_ERROR;
      icu_->conv = ucnv_open(encoding_.c_str(), &status);
      if (U_FAILURE(status)) throw AppError(ErrorCode::IMPORT_002, fmt::format("Unsupported encoding: {}", label_));
      ucnv_setToUCallBack(icu_->conv, to_unicode_callback, &icu_->state, nullptr, nullptr, &status);
    }
    // `last` is passed on because the head may be the whole input, as it is when decode_bytes
    // hands over everything in one call.
    feed(std::string_view(head).substr(std::min(skip, head.size())), last, out);
    return;
  }
  feed(bytes, last, out);
}

// Expects decode to have settled the encoding and, for any that needs ICU, opened the converter.
// Text is appended to `out`, and what is already there stays.
void TextDecoder::feed(std::string_view bytes, bool last, std::string& out) {
  if (passthrough_) {
    out.append(bytes);
    return;
  }
  if (encoding_ == "replacement") {
    // The whole input, if any, decodes to one U+FFFD.
    if (bytes.empty() || replaced_) return;
    if (strict_) throw invalid_sequence(label_);
    replaced_ = true;
    out += kReplacement;
    return;
  }
  if (encoding_ == "x-user-defined") {
    out.reserve(out.size() + bytes.size() * 3);
    // ASCII stays as it is, and 0x80 to 0xFF map to U+F780 to U+F7FF. Each byte stands alone, so
    // there is nothing to carry between pieces and nothing for strict mode to refuse.
    for (unsigned char b : bytes) append_code_point(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    return;
  }
  auto& icu = *icu_;
  icu.wide.clear();
  // The lead held back from the last piece goes first, so that it sits directly before the trail
  // this conversion writes.
  if (icu.lead) icu.wide.push_back(static_cast<char16_t>(*icu.lead));
  icu.lead.reset();
  const std::size_t kept = icu.wide.size();
  // Two units per byte plus 16: ten bytes after a held lead give 1 + 20 + 16 = 37. A full buffer
  // would make ICU report an overflow, which is thrown below as an invalid sequence. Resizing may
  // move the storage, so the pointers are taken afterwards.
  icu.wide.resize(kept + bytes.size() * 2 + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  UChar* begin = reinterpret_cast<UChar*>(icu.wide.data());
  UChar* target = begin + kept;
  UErrorCode status = U_ZERO_ERROR;
  // With flush off, ICU keeps an incomplete byte sequence inside the converter for the next piece.
  // On the last piece it treats such a tail as malformed, which reaches the callback.
  ucnv_toUnicode(icu.conv, &target, begin + icu.wide.size(), &source, source_end, nullptr, last, &status);
  if (U_FAILURE(status)) throw invalid_sequence(label_);
  // Checked before this piece's text is appended, though text from earlier pieces is already in
  // `out`.
  if (strict_ && icu.state.failed) throw invalid_sequence(label_);
  auto length = static_cast<std::size_t>(target - begin);
  // If one piece ended in D83D and the next began with DE00, converting them apart would give two
  // U+FFFD instead of one character. On the last piece a lone lead stays and is substituted below.
  if (!last && length > 0 && U16_IS_LEAD(begin[length - 1])) {
    icu.lead = begin[length - 1];
    --length;
  }
  const std::size_t at = out.size();
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so this is an upper bound. The surplus is cut off once the written length is known.
  out.resize(at + length * 3 + 4);
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + at, static_cast<int32_t>(out.size() - at), &written, begin,
                     static_cast<int32_t>(length), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw invalid_sequence(label_);
  out.resize(at + static_cast<std::size_t>(written));
}

std::string decode_bytes(std::string bytes, const std::optional<std::string>& label, bool strict) {
  TextDecoder decoder(label, strict);
  std::string out;
  decoder.decode(bytes, true, out);
  return out;
}

// The decoder is built before the file is opened, so a bad label throws with no descriptor to
// close. A piece of zero is raised to one, because a zero-length read returns 0 and would look
// like the end of the file.
FileText::FileText(const std::string& path, const std::optional<std::string>& label, std::size_t piece)
    : decoder_(label, false), piece_(std::max<std::size_t>(piece, 1)) {
  std::string why;
  fd_ = support::open_regular_for_read(path, why);
  if (fd_ < 0) throw AppError(ErrorCode::IMPORT_002, fmt::format("Failed to read file: {}", why));
}

FileText::~FileText() {
  if (fd_ >= 0) ::close(fd_);
}

// The call that meets the end of the file still returns true, since flushing the decoder may add
// text; the one after it returns false. A true result may therefore append nothing.
bool FileText::next(std::string& out) {
  if (ended_) return false;
  buffer_.resize(piece_);
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError(ErrorCode::IMPORT_002, fmt::format("Failed to read file: {}", std::strerror(errno)));
    }
    if (n == 0) {
      // Set before the flush, so that a decoder already given its last piece is not fed again.
      ended_ = true;
      decoder_.decode({}, true, out);
      return true;
    }
    decoder_.decode(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), false, out);
    return true;
  }
}

// Holds the whole file in memory. The label is looked up after reading, so a file that cannot be
// read is reported ahead of an unsupported label.
std::string read_and_decode(const std::string& path, const std::optional<std::string>& label, bool strict) {
  auto fail = [](int error) {
    return AppError(ErrorCode::IMPORT_002, fmt::format("Failed to read file: {}", std::strerror(error)));
  };
  std::string why;
  const int fd = support::open_regular_for_read(path, why);
  if (fd < 0) throw AppError(ErrorCode::IMPORT_002, fmt::format("Failed to read file: {}", why));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw fail(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return decode_bytes(std::move(bytes), label, strict);
}

std::string read_sql_file(const std::string& path, const std::optional<std::string>& label, bool any_bytes) {
  auto text = read_and_decode(path, label, true);
  // The check matters for the passthrough route, which copies bytes without looking at them. It is
  // waived when `any_bytes` is set and the label takes that route; with "latin1" the text is
  // checked even then. The temporary decoder just resolves the label and opens no converter.
  if (!(any_bytes && TextDecoder(label, true).passes_bytes()) && !is_valid_utf8(text)) {
    throw AppError(ErrorCode::IMPORT_002, "SQL file is not valid UTF-8 after decoding: invalid UTF-8 sequence");
  }
  return text;
}

}  // namespace quorvelin::services::imports
