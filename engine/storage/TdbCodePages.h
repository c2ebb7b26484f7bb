#pragma once
// Fixed code-page tables for 8-bit text, so that it reads the same on every
// platform: Windows-1252 (the ANSI code page of String columns, old headers
// and the session names in lock files) <-> UTF-16, and OEM code page 850 <->
// Windows-1252 for Char columns of level-1 tables.
//
// Thread safety: pure functions over constant tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tdb {

// Windows-1252 <-> UTF-16. Unmappable UTF-16 units become "?" (a surrogate
// pair one "?"); the five unassigned bytes map to the control characters of
// the same number and back, so every byte survives the round trip.
std::u16string AnsiToWide(std::string_view Ansi);
std::string WideToAnsi(std::u16string_view Wide);
char16_t AnsiCharToWide(uint8_t C);
uint8_t WideCharToAnsi(char16_t C);  // '?' when unmappable
// UTF-16 text stored little-endian at any alignment (record slices, keys).
std::u16string ReadWideChars(const uint8_t* P, size_t Units);
// OEM code page 850 <-> Windows-1252, for Char columns of level-1 tables.
uint8_t OemToAnsiChar(uint8_t C);
uint8_t AnsiToOemChar(uint8_t C);

}  // namespace tdb
