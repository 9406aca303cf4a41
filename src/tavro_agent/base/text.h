#pragma once
/// UTF-8 text helpers shared by every unit: lossy decoding, line handling, Unicode-aware
/// case and character classes, character-counted slicing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_agent::base {

/// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts, as Python's
/// "replace" error handler does). Valid input is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Length of the sequence that starts with `lead` (1 for ASCII and for invalid bytes).
size_t utf8_sequence_length(unsigned char lead);

/// Decodes the code point at `pos` of a well-formed string and advances `pos`.
char32_t decode_code_point(std::string_view s, size_t& pos);

/// Decodes a well-formed string into code points.
std::u32string to_u32(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(std::u32string_view s);

/// UTF-16 code units of a well-formed string (surrogate pairs above the BMP).
std::u16string to_utf16(std::string_view s);

/// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

/// Lossy decoding followed by newline normalisation: how command output is read.
std::string decode_output(std::string_view bytes);

/// Splits like Python's str.splitlines(): boundaries are LF, CR, CR LF, VT, FF, FS, GS, RS,
/// NEL, LS and PS; the ends are dropped unless `keep_ends`; no empty last element after a
/// final boundary.
std::vector<std::string> split_lines(std::string_view s, bool keep_ends = false);

/// Unicode-aware lower-casing (utf8proc), for case-insensitive comparisons.
std::string to_lower(std::string_view s);

/// Unicode general categories: letters (L*) and decimal digits/numbers (N*).
bool is_letter(char32_t cp);
bool is_number(char32_t cp);
bool is_space(char32_t cp);

/// Number of code points.
size_t char_count(std::string_view s);

/// Code points [start, start+count) of a well-formed string.
std::string substr_chars(std::string_view s, size_t start, size_t count = std::string::npos);

/// The first / last `n` code points.
std::string head_chars(std::string_view s, size_t n);
std::string tail_chars(std::string_view s, size_t n);

std::string trim(std::string_view s);
std::string trim_chars(std::string_view s, std::string_view chars);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

/// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

/// Bytes that are not UTF-8 (file names) as valid text and back: each byte of an ill-formed
/// sequence becomes the private-use code point U+EF00 + byte (U+EF80..U+EFFF). A valid-UTF-8
/// form, unlike lone surrogates, survives every JSON parser on the way to the model and back.
std::string escape_undecodable(std::string_view bytes);
/// The inverse: every U+EF80..U+EFFF becomes its byte; all else is kept.
std::string unescape_undecodable(std::string_view text);

/// UTF-16 to generalised UTF-8 and back (lone surrogates as their three-byte form, which
/// `escape_undecodable` then writes byte by byte), so any Windows name has a text form.
std::string wtf8_from_utf16(std::u16string_view s);
std::u16string utf16_from_wtf8(std::string_view s);

}  // namespace tavro_agent::base
