/*
 * Maps a collation to its code page and converts column text between that code page and UTF-8 with
 * ICU. collation_encoding() picks the page by sort ID or, when that is 0, by LCID.
 * decode_code_page() goes from bytes to UTF-16 to UTF-8, and encode_code_page() runs the reverse
 * path for every page but Utf16Le, whose input it hands back. Both draw converters from a
 * per-thread cache and apply the same checks, so malformed or undefined input throws instead of
 * being replaced.
 */
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "detail/codepage.h"
#include "tds/error.h"

namespace quorvelin::tds {

namespace {
// Both bounds are inclusive.
struct Range {
  int lo, hi;
  CodePage page;
};

// Searched from the top, first match wins. The ranges do not overlap, so their order has no
// effect; a new one must keep it that way.
const Range kSortIds[] = {
    {50, 54, CodePage::Windows1252}, {71, 75, CodePage::Windows1252}, {183, 186, CodePage::Windows1252},
    {210, 217, CodePage::Windows1252}, {80, 98, CodePage::Windows1250}, {104, 108, CodePage::Windows1251},
    {112, 114, CodePage::Windows1253}, {120, 122, CodePage::Windows1253}, {124, 124, CodePage::Windows1253},
    {128, 130, CodePage::Windows1254}, {136, 138, CodePage::Windows1255}, {144, 146, CodePage::Windows1256},
    {152, 160, CodePage::Windows1257}, {192, 193, CodePage::ShiftJis}, {200, 200, CodePage::ShiftJis},
    {194, 195, CodePage::EucKr}, {196, 197, CodePage::Big5}, {201, 202, CodePage::Big5},
    {198, 199, CodePage::Gb18030}, {203, 203, CodePage::Gb18030}, {204, 206, CodePage::Windows874},
};

const std::uint16_t k1252[] = {0x0403, 0x0406, 0x0407, 0x0409, 0x040A, 0x040B, 0x040C, 0x040F, 0x0410, 0x0413, 0x0414, 0x0416, 0x0417, 0x041D, 0x0421, 0x042B, 0x042D, 0x042E, 0x0432, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x043B, 0x043E, 0x0441, 0x0452, 0x0456, 0x045D, 0x045E, 0x0462, 0x0464, 0x0468, 0x046A, 0x046B, 0x046C, 0x046E, 0x046F, 0x0470, 0x0478, 0x047A, 0x047C, 0x047E, 0x0482, 0x0483, 0x0484, 0x0486, 0x0487, 0x0488, 0x0807, 0x0809, 0x080A, 0x080C, 0x0810, 0x0813, 0x0814, 0x0816, 0x081D, 0x082E, 0x083B, 0x083C, 0x083E, 0x085D, 0x085F, 0x086B, 0x0C07, 0x0C09, 0x0C0A, 0x0C0C, 0x0C3B, 0x0C6B, 0x1007, 0x1009, 0x100A, 0x100C, 0x103B, 0x1407, 0x1409, 0x140A, 0x140C, 0x143B, 0x1809, 0x180A, 0x180C, 0x183B, 0x1C09, 0x1C0A, 0x1C3B, 0x2009, 0x200A, 0x203B, 0x2409, 0x240A, 0x243B, 0x2809, 0x280A, 0x2C09, 0x2C0A, 0x3009, 0x300A, 0x3409, 0x340A, 0x380A, 0x3C0A, 0x4009, 0x400A, 0x4409, 0x440A, 0x4809, 0x480A, 0x4C0A, 0x500A, 0x540A};
const std::uint16_t k1250[] = {0x0405, 0x040E, 0x0415, 0x0418, 0x041A, 0x041B, 0x041C, 0x0424, 0x0442, 0x081A, 0x101A, 0x141A, 0x181A};
const std::uint16_t k1251[] = {0x0402, 0x0419, 0x0422, 0x0423, 0x0428, 0x042F, 0x043F, 0x0440, 0x0444, 0x0450, 0x046D, 0x0485, 0x082C, 0x0843, 0x0850, 0x0C1A, 0x1C1A, 0x201A};
const std::uint16_t k1254[] = {0x041F, 0x042C, 0x0443};
const std::uint16_t k1256[] = {0x0401, 0x0420, 0x0429, 0x0480, 0x048C, 0x0801, 0x0C01, 0x1001, 0x1401, 0x1801, 0x1C01, 0x2001, 0x2401, 0x2801, 0x2C01, 0x3001, 0x3401, 0x3801, 0x3C01, 0x4001};
const std::uint16_t k1257[] = {0x0425, 0x0426, 0x0427, 0x0827};
const std::uint16_t kGb[] = {0x0804, 0x1004};
const std::uint16_t kBig5[] = {0x0404, 0x0C04, 0x1404};
const std::uint16_t kUtf16[] = {0x0439, 0x043A, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0451, 0x0453, 0x0454, 0x0457, 0x045A, 0x045B, 0x0461, 0x0463, 0x0465, 0x0481, 0x0845};

// Built on first use, with thread-safe static initialization, and never deleted, so it can still
// be read during program exit. emplace() keeps an existing entry, so an LCID listed twice would
// stay with the page added first.
const std::unordered_map<std::uint16_t, CodePage>& lcid_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::uint16_t, CodePage>;
    auto add = [&](const auto& list, CodePage page) {
      for (auto lcid : list) t->emplace(lcid, page);
    };
    add(k1252, CodePage::Windows1252);
    add(k1250, CodePage::Windows1250);
    add(k1251, CodePage::Windows1251);
    t->emplace(0x0408, CodePage::Windows1253);
    add(k1254, CodePage::Windows1254);
    t->emplace(0x040D, CodePage::Windows1255);
    add(k1256, CodePage::Windows1256);
    add(k1257, CodePage::Windows1257);
    t->emplace(0x042A, CodePage::Windows1258);
    t->emplace(0x041E, CodePage::Windows874);
    t->emplace(0x0411, CodePage::ShiftJis);
    add(kGb, CodePage::Gb18030);
    t->emplace(0x0412, CodePage::EucKr);
    add(kBig5, CodePage::Big5);
    add(kUtf16, CodePage::Utf16Le);
    return t;
  }();
  return *table;
}

// The WHATWG labels name the Windows code pages; ICU's windows-9xx tables are those.
const char* icu_name(CodePage page) {
  switch (page) {
    case CodePage::Windows1250: return "windows-1250";
    case CodePage::Windows1251: return "windows-1251";
    case CodePage::Windows1252: return "windows-1252";
    case CodePage::Windows1253: return "windows-1253";
    case CodePage::Windows1254: return "windows-1254";
    case CodePage::Windows1255: return "windows-1255";
    case CodePage::Windows1256: return "windows-1256";
    case CodePage::Windows1257: return "windows-1257";
    case CodePage::Windows1258: return "windows-1258";
    case CodePage::Windows874: return "windows-874";
    // ICU gets the Windows variants of the double-byte pages, while code_page_label() reports the
    // plain names.
    case CodePage::ShiftJis: return "windows-932";
    case CodePage::Gb18030: return "gb18030";
    case CodePage::EucKr: return "windows-949";
    case CodePage::Big5: return "windows-950";
    case CodePage::Utf16Le: return "UTF-16LE";
  }
  return "windows-1252";
}

struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One strict converter per code page and thread: ucnv_open is too slow per value.
UConverter* converter(CodePage page) {
  thread_local std::unordered_map<int, std::unique_ptr<UConverter, ConverterDeleter>> cache;
  auto& slot = cache[static_cast<int>(page)];
  // A failed open throws with the slot still empty, so the next call tries again.
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* c = ucnv_open(icu_name(page), &status);
    if (U_FAILURE(status) || !c) fail(TdsError::encoding(std::string("code page unavailable: ") + icu_name(page)));
    // The STOP callbacks turn a bad sequence into an error status. ICU's default would put in a
    // substitution character and report success.
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    slot.reset(c);
  }
  // Clears what an earlier conversion may have left behind, for instance after stopping in the
  // middle of a character.
  ucnv_reset(slot.get());
  return slot.get();
}
}  // namespace

const char* code_page_label(CodePage page) {
  switch (page) {
    case CodePage::ShiftJis: return "Shift_JIS";
    case CodePage::EucKr: return "EUC-KR";
    case CodePage::Big5: return "Big5";
    default: return icu_name(page);
  }
}

// A nonzero sort ID decides alone: 52 gives Windows1252, and 60, which is in no range, fails
// without a look at the LCID. With sort ID 0, LCID 0x0419 gives Windows1251.
CodePage collation_encoding(const Collation& c) {
  if (c.sort_id != 0) {
    for (const auto& r : kSortIds) {
      if (c.sort_id >= r.lo && c.sort_id <= r.hi) return r.page;
    }
  } else {
    auto it = lcid_table().find(c.lcid());
    if (it != lcid_table().end()) return it->second;
  }
  char lcid[16];
  std::snprintf(lcid, sizeof lcid, "%#04x", c.lcid());
  // The # flag adds no prefix to a zero, which would print as 0000, so that case is written by
  // hand.
  if (c.lcid() == 0) std::snprintf(lcid, sizeof lcid, "0x00");
  fail(TdsError::encoding(std::string("encoding: unspported encoding (LCID: ") + lcid +
                          ", sort ID: " + std::to_string(c.sort_id) + ")"));
}

namespace {
// ICU fills holes of the Windows single-byte pages with C1 controls or private-use
// characters, and reads a lone 0x80 of the double-byte pages as U+0080; those bytes
// are undefined in the code pages themselves, so strict conversion refuses them.
bool single_byte_windows(CodePage page) {
  return page != CodePage::ShiftJis && page != CodePage::Gb18030 && page != CodePage::EucKr &&
         page != CodePage::Big5 && page != CodePage::Utf16Le;
}
// The C1 check applies to whichever page is passed. Private-use characters are refused for the
// single-byte pages only, since double-byte pages can map to them legitimately.
bool undefined_unit(CodePage page, char16_t u) {
  if (u >= 0x80 && u <= 0x9F) return true;
  if (!single_byte_windows(page)) return false;
  // 0xAA is a hole of windows-1253 that ICU's table maps to U+00AA.
  return (u >= 0xE000 && u <= 0xF8FF) || (page == CodePage::Windows1253 && u == 0x00AA);
}
bool has_undefined(CodePage page, const char16_t* units, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (undefined_unit(page, units[i])) return true;
  }
  return false;
}
// ICU's Shift_JIS tables carry IBM's control layout, reading 0x1A, 0x1C and 0x7F as
// U+001C, U+007F and U+001A; the Windows code page keeps them as they are.
char16_t sjis_control_from_icu(char16_t u) {
  return u == 0x1C ? 0x1A : u == 0x7F ? 0x1C : u == 0x1A ? 0x7F : u;
}
// The inverse of sjis_control_from_icu(): 0x1A becomes 0x1C here and 0x1C becomes 0x1A there. The
// two must change together or control characters no longer survive a round trip.
char16_t sjis_control_to_icu(char16_t u) {
  return u == 0x1A ? 0x1C : u == 0x1C ? 0x7F : u == 0x7F ? 0x1A : u;
}
}  // namespace

// Returns UTF-8, or throws an encoding error for the whole value; there is no partial result.
std::string decode_code_page(CodePage page, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return {};
  UConverter* c = converter(page);
  // Room for two UTF-16 units per input byte plus a terminator. Too small a buffer would come back
  // as a failure status and look like invalid input.
  std::u16string units(n * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t len = ucnv_toUChars(c, units.data(), static_cast<std::int32_t>(units.size()),
                                         reinterpret_cast<const char*>(data), static_cast<std::int32_t>(n), &status);
  if (U_FAILURE(status)) fail(TdsError::encoding("invalid sequence"));
  // Utf16Le is left out because there U+0080 to U+009F are real characters of the text, not
  // fillers for undefined bytes.
  if (page != CodePage::Utf16Le && has_undefined(page, units.data(), len)) fail(TdsError::encoding("invalid sequence"));
  if (page == CodePage::ShiftJis) {
    for (std::int32_t i = 0; i < len; ++i) units[i] = sjis_control_from_icu(units[i]);
  }
  // A UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  // Byte 0xE9 in windows-1252 is U+00E9 and comes out as the two bytes C3 A9.
  std::string out(static_cast<std::size_t>(len) * 3 + 1, '\0');
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_len, units.data(), len, &status);
  if (U_FAILURE(status)) fail(TdsError::encoding("invalid sequence"));
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

std::vector<std::uint8_t> encode_code_page(CodePage page, std::string_view utf8) {
  if (page == CodePage::Utf16Le) return {utf8.begin(), utf8.end()};
  if (utf8.empty()) return {};
  // Each UTF-8 byte yields at most one UTF-16 unit, so the input length plus a terminator is
  // enough.
  std::u16string units(utf8.size() + 1, u'\0');
  std::int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &len, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) fail(TdsError::encoding("unrepresentable character"));
  // Checked before ICU sees the text, because its tables would encode these characters to bytes
  // that decode_code_page() refuses.
  if (has_undefined(page, units.data(), len)) fail(TdsError::encoding("unrepresentable character"));
  if (page == CodePage::ShiftJis) {
    for (std::int32_t i = 0; i < len; ++i) units[i] = sjis_control_to_icu(units[i]);
  }
  UConverter* c = converter(page);
  // Sized for four bytes per unit, the longest gb18030 form, with some slack, then cut to the
  // length ICU reports.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len) * 4 + 8);
  status = U_ZERO_ERROR;
  const std::int32_t n = ucnv_fromUChars(c, reinterpret_cast<char*>(out.data()), static_cast<std::int32_t>(out.size()),
                                         units.data(), len, &status);
  if (U_FAILURE(status)) fail(TdsError::encoding("unrepresentable character"));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvelin::tds
