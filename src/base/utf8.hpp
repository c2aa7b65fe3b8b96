// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace qeb {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every control character (C0 U+0000-U+001F, DEL U+007F, C1 U+0080-U+009F) written
// as a "\u001b"-style escape (lowercase hex), so that text from outside cannot move the cursor,
// change colours or start new lines on a terminal. Everything else, non-ASCII text included, is
// kept byte for byte.
std::string escape_control_characters(std::string_view text);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the bytes there
// are ill-formed or cut short by the end of `text`. `pos` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The code point of the well-formed sequence that starts at `pos` of valid UTF-8; `length`
// receives the sequence's size.
char32_t decode_utf8(std::string_view valid_utf8, std::size_t pos, std::size_t& length);

// Valid UTF-8 without the characters of the Unicode White_Space property at both ends.
std::string_view trim_unicode_white_space(std::string_view valid_utf8);

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart,
// as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// Text that came from outside (a pack member, a field of a time-stamp token, a certificate name)
// as every report shows it, human or JSON: ill-formed sequences replaced as utf8_lossy does, then
// control characters escaped as escape_control_characters does. The result is valid UTF-8 without
// control characters, and applying the function again changes nothing.
std::string display_text(std::string_view bytes);

}  // namespace qeb
