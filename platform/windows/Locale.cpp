// Locale collations through CompareStringEx on the locale's name.
#include "platform/Locale.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>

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
  const LCID id = LocaleNameToLCID(name.c_str(), 0);
  // Unknown names give 0; custom locales give LOCALE_CUSTOM_UNSPECIFIED.
  if (id == 0 || id == LOCALE_CUSTOM_UNSPECIFIED || id == LOCALE_CUSTOM_DEFAULT) return 0;
  return id;
}

std::u16string LocaleNameFromId(uint32_t LocaleId) {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = LCIDToLocaleName(LocaleId, buf, LOCALE_NAME_MAX_LENGTH, 0);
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
  const int n = LCIDToLocaleName(LocaleId, buf, LOCALE_NAME_MAX_LENGTH, 0);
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
  return r == CSTR_LESS_THAN ? -1 : (r == CSTR_GREATER_THAN ? 1 : 0);
}

char16_t UpperCaseChar(char16_t C) {
  wchar_t w = static_cast<wchar_t>(C);
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &w, 1, &w, 1, nullptr, nullptr, 0);
  return static_cast<char16_t>(w);
}

char16_t LowerCaseChar(char16_t C) {
  wchar_t w = static_cast<wchar_t>(C);
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, &w, 1, &w, 1, nullptr, nullptr, 0);
  return static_cast<char16_t>(w);
}

}  // namespace plat
