// Code page 437, the PC's character set, to and from Unicode and ASCII.
#pragma once

#include <cstdint>
#include <string>

// The Unicode glyph of a code as the PC screen shows it.
char32_t cp437_to_unicode(uint8_t code);
// The code page 437 code of a Unicode character, or -1 when it has none.
// Characters 32-126 map to themselves; control codes map to nothing.
int unicode_to_cp437(char32_t ch);
void append_utf8(std::string& out, char32_t ch);
// An ASCII look-alike for terminals without UTF-8 (box characters as + - |,
// blocks and shades as #).
char cp437_to_ascii(uint8_t code);
