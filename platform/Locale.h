#pragma once
// Locale-aware text comparison and locale lookup for the engine's collations.
//
// Locales are identified by Windows locale ids (LCIDs), because table files
// and callers exchange those. On POSIX the ids map to the platform's locales.
//
// Thread safety: every function may be called from any thread. Collators are
// created on first use, cached for the life of the process and never changed
// afterwards, so a collator pointer stays valid and may be shared.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// The id of a locale name such as "de-DE", "de_DE", "sv-SE" or "de" (names are
// compared case-insensitively); 0 when the platform knows no such locale.
uint32_t LocaleIdFromName(std::u16string_view Name);

// The platform's name of a locale id ("de-DE"); empty when unknown.
std::u16string LocaleNameFromId(uint32_t LocaleId);

class LocaleCollator;

// The shared collator of a locale id with the given sensitivities, or nullptr
// when the locale is not supported on this computer. Never fails otherwise.
const LocaleCollator* GetLocaleCollator(uint32_t LocaleId, bool CaseSensitive,
                                        bool AccentSensitive);

// Negative, 0 or positive as A sorts before, with or after B. Case and
// non-spacing marks are ignored as the collator was asked for.
int CompareWithCollator(const LocaleCollator* Collator, std::u16string_view A,
                        std::u16string_view B);

// The upper-case form of one UTF-16 code unit by the Unicode simple mapping
// (the unit itself when it has none, or when the mapping leaves the BMP).
char16_t UpperCaseChar(char16_t C);

// The lower-case form of one UTF-16 code unit by the Unicode simple mapping.
char16_t LowerCaseChar(char16_t C);

// Text with each ligature written out as the letters it joins, as the
// system's string folding expands ligatures: "æ" as "ae", "ß" as "ss",
// "ﬁ" as "fi"; every other unit as it is. Never fails.
std::u16string ExpandLigatures(std::u16string_view Text);

}  // namespace plat
