// Locale collations through CompareStringEx on the locale's name.
#include "platform/Locale.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat {

class LocaleCollator {
 public:
  std::wstring FName;
  DWORD FFlags = 0;
};

namespace {

std::mutex gCollatorLock;
// Collators live until the process ends; callers keep raw pointers to them.
std::map<uint64_t, std::unique_ptr<LocaleCollator>>& Collators() {
  static auto* m = new std::map<uint64_t, std::unique_ptr<LocaleCollator>>();
  return *m;
}

}  // namespace

uint32_t LocaleIdFromName(std::u16string_view Name) {
  if (Name.empty() || Name.size() >= LOCALE_NAME_MAX_LENGTH) return 0;
  std::wstring name(Name.begin(), Name.end());
  for (auto& c : name)
    if (c == L'_') c = L'-';
  // Neutral names ("de") keep their neutral id, as Windows programs store it.
  const LCID id = LocaleNameToLCID(name.c_str(), LOCALE_ALLOW_NEUTRAL_NAMES);
  // Unknown names give 0; custom locales give LOCALE_CUSTOM_UNSPECIFIED.
  if (id == 0 || id == LOCALE_CUSTOM_UNSPECIFIED || id == LOCALE_CUSTOM_DEFAULT) return 0;
  return id;
}

std::u16string LocaleNameFromId(uint32_t LocaleId) {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = LCIDToLocaleName(LocaleId, buf, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES);
  if (n <= 1) return {};
  return std::u16string(buf, buf + n - 1);
}

const LocaleCollator* GetLocaleCollator(uint32_t LocaleId, bool CaseSensitive,
                                        bool AccentSensitive) {
  if (LocaleId == 0) return nullptr;
  const uint64_t key = (static_cast<uint64_t>(LocaleId) << 2) | (CaseSensitive ? 1u : 0u) |
                       (AccentSensitive ? 2u : 0u);
  std::lock_guard<std::mutex> guard(gCollatorLock);
  auto& all = Collators();
  auto it = all.find(key);
  if (it != all.end()) return it->second.get();
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = LCIDToLocaleName(LocaleId, buf, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES);
  if (n <= 1 || !IsValidLocaleName(buf)) return nullptr;
  auto owned = std::make_unique<LocaleCollator>();
  owned->FName.assign(buf, buf + n - 1);
  if (!CaseSensitive) owned->FFlags |= NORM_IGNORECASE;
  if (!AccentSensitive) owned->FFlags |= NORM_IGNORENONSPACE;
  const LocaleCollator* result = owned.get();
  all.emplace(key, std::move(owned));
  return result;
}

int CompareWithCollator(const LocaleCollator* Collator, std::u16string_view A,
                        std::u16string_view B) {
  const int r =
      CompareStringEx(Collator->FName.c_str(), Collator->FFlags, reinterpret_cast<LPCWCH>(A.data()),
                      static_cast<int>(A.size()), reinterpret_cast<LPCWCH>(B.data()),
                      static_cast<int>(B.size()), nullptr, nullptr, 0);
  if (r == CSTR_LESS_THAN) return -1;
  if (r == CSTR_GREATER_THAN) return 1;
  if (r == CSTR_EQUAL) return 0;
  // The call failed (it should not for a collator we built): order by code
  // units rather than call different texts equal.
  return A.compare(B) < 0 ? -1 : (A == B ? 0 : 1);
}

namespace {

// One unit through the invariant locale's case table (no language rules such
// as the Turkish dotted i); the unit itself when it maps to anything but one unit.
char16_t MapCase(char16_t C, DWORD Flag) {
  const wchar_t in = static_cast<wchar_t>(C);
  wchar_t out = in;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, Flag, &in, 1, &out, 1, nullptr, nullptr, 0) != 1)
    return C;
  return static_cast<char16_t>(out);
}

}  // namespace

char16_t UpperCaseChar(char16_t C) { return MapCase(C, LCMAP_UPPERCASE); }

char16_t LowerCaseChar(char16_t C) { return MapCase(C, LCMAP_LOWERCASE); }

std::u16string ExpandLigatures(std::u16string_view Text) {
  if (Text.empty() || Text.size() > 0x1000000) return std::u16string(Text);
  const auto* src = reinterpret_cast<LPCWSTR>(Text.data());
  const int n = static_cast<int>(Text.size());
  const int need = FoldStringW(MAP_EXPAND_LIGATURES, src, n, nullptr, 0);
  if (need <= 0) return std::u16string(Text);
  std::u16string out(static_cast<size_t>(need), u'\0');
  const int got =
      FoldStringW(MAP_EXPAND_LIGATURES, src, n, reinterpret_cast<LPWSTR>(out.data()), need);
  if (got <= 0) return std::u16string(Text);
  out.resize(static_cast<size_t>(got));
  return out;
}

}  // namespace plat
