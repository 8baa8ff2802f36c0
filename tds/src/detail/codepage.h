// Code pages of single-byte (and double-byte) character data, by collation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tds/types.h"

namespace quorvelin::tds {

enum class CodePage {
  Windows1250, Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256,
  Windows1257, Windows1258, Windows874, ShiftJis, Gb18030, EucKr, Big5, Utf16Le,
};

/// The standard label: windows-1252, Shift_JIS, EUC-KR, Big5, gb18030, UTF-16LE, ...
const char* code_page_label(CodePage page);
/// Throws Encoding "encoding: unspported encoding (LCID: {}, sort ID: {})".
CodePage collation_encoding(const Collation& collation);
/// Strict: bytes the code page does not define fail with Encoding "invalid sequence".
std::string decode_code_page(CodePage page, const std::uint8_t* data, std::size_t n);
/// Strict: characters the code page lacks fail with Encoding "unrepresentable character".
/// UTF-16LE yields UTF-8 bytes.
std::vector<std::uint8_t> encode_code_page(CodePage page, std::string_view utf8);

}  // namespace quorvelin::tds
