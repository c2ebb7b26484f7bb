// Locale collations through ICU. Windows locale ids map to ICU locales with
// ICU's own LCID table, so a collation stored by a Windows program names the
// same locale here.
#include "platform/Locale.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace plat {

class LocaleCollator {
 public:
  explicit LocaleCollator(UCollator* C) : FCollator(C) {}
  ~LocaleCollator() { ucol_close(FCollator); }
  UCollator* FCollator;
};

namespace {

// Plain ASCII only: locale names are ASCII, anything else is no locale.
bool AsciiName(std::u16string_view Name, std::string& Out) {
  Out.clear();
  for (char16_t c : Name) {
    if (c == u'-') c = u'_';
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) return false;
    Out += static_cast<char>(c);
  }
  return !Out.empty() && Out.size() < 64;
}

std::string IcuNameOfId(uint32_t LocaleId) {
  char buf[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = uloc_getLocaleForLCID(LocaleId, buf, sizeof buf, &err);
  if (U_FAILURE(err) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::mutex gCollatorLock;
// Collators live until the process ends; callers keep raw pointers to them.
std::map<uint64_t, std::unique_ptr<LocaleCollator>>& Collators() {
  static auto* m = new std::map<uint64_t, std::unique_ptr<LocaleCollator>>();
  return *m;
}

}  // namespace

uint32_t LocaleIdFromName(std::u16string_view Name) {
  std::string name;
  if (!AsciiName(Name, name)) return 0;
  char canon[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  uloc_canonicalize(name.c_str(), canon, sizeof canon, &err);
  if (U_FAILURE(err)) return 0;
  const uint32_t id = uloc_getLCID(canon);
  if (id == 0) return 0;
  // Accept a name only when it round-trips to the same language and country
  // and carries nothing more, so that an unknown region or a stray suffix
  // does not silently become some other locale.
  const std::string back = IcuNameOfId(id);
  char lang1[ULOC_LANG_CAPACITY] = {}, lang2[ULOC_LANG_CAPACITY] = {};
  char ctry1[ULOC_COUNTRY_CAPACITY] = {}, ctry2[ULOC_COUNTRY_CAPACITY] = {};
  char variant[ULOC_FULLNAME_CAPACITY] = {};
  err = U_ZERO_ERROR;
  uloc_getLanguage(canon, lang1, sizeof lang1, &err);
  uloc_getLanguage(back.c_str(), lang2, sizeof lang2, &err);
  uloc_getCountry(canon, ctry1, sizeof ctry1, &err);
  uloc_getCountry(back.c_str(), ctry2, sizeof ctry2, &err);
  uloc_getVariant(canon, variant, sizeof variant, &err);
  if (U_FAILURE(err) || std::string(lang1) != lang2 || variant[0] != 0) return 0;
  if (ctry1[0] != 0 && std::string(ctry1) != ctry2) return 0;
  return id;
}

std::u16string LocaleNameFromId(uint32_t LocaleId) {
  const std::string icu = IcuNameOfId(LocaleId);
  std::u16string out;
  for (char c : icu) out += c == '_' ? u'-' : static_cast<char16_t>(c);
  return out;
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
  const std::string name = IcuNameOfId(LocaleId);
  if (name.empty()) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  UCollator* c = ucol_open(name.c_str(), &err);
  if (U_FAILURE(err) || c == nullptr) return nullptr;
  // Primary: base letters; secondary adds accents; tertiary adds case. Case
  // without accents is the case level on top of primary strength.
  if (AccentSensitive) {
    ucol_setStrength(c, CaseSensitive ? UCOL_TERTIARY : UCOL_SECONDARY);
  } else {
    ucol_setStrength(c, UCOL_PRIMARY);
    if (CaseSensitive) ucol_setAttribute(c, UCOL_CASE_LEVEL, UCOL_ON, &err);
  }
  if (U_FAILURE(err)) {
    ucol_close(c);
    return nullptr;
  }
  auto owned = std::make_unique<LocaleCollator>(c);
  const LocaleCollator* result = owned.get();
  all.emplace(key, std::move(owned));
  return result;
}

int CompareWithCollator(const LocaleCollator* Collator, std::u16string_view A,
                        std::u16string_view B) {
  const UCollationResult r = ucol_strcoll(
      Collator->FCollator, reinterpret_cast<const UChar*>(A.data()), static_cast<int32_t>(A.size()),
      reinterpret_cast<const UChar*>(B.data()), static_cast<int32_t>(B.size()));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

char16_t UpperCaseChar(char16_t C) {
  const UChar32 u = u_toupper(C);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

char16_t LowerCaseChar(char16_t C) {
  const UChar32 u = u_tolower(C);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

namespace {

// Ligatures and the letters they join, by code unit.
struct TLigature {
  char16_t Unit;
  const char16_t* Letters;
};
constexpr TLigature kLigatures[] = {
    {0x00C6, u"AE"},           {0x00DE, u"TH"},           {0x00DF, u"ss"},
    {0x00E6, u"ae"},           {0x00FE, u"th"},           {0x0132, u"IJ"},
    {0x0133, u"ij"},           {0x0152, u"OE"},           {0x0153, u"oe"},
    {0x01C4, u"D\u017D"},      {0x01C5, u"D\u017E"},      {0x01C6, u"d\u017E"},
    {0x01C7, u"LJ"},           {0x01C8, u"Lj"},           {0x01C9, u"lj"},
    {0x01CA, u"NJ"},           {0x01CB, u"Nj"},           {0x01CC, u"nj"},
    {0x01F1, u"DZ"},           {0x01F2, u"Dz"},           {0x01F3, u"dz"},
    {0x05F0, u"\u05D5\u05D5"}, {0x05F1, u"\u05D5\u05D9"}, {0x05F2, u"\u05D9\u05D9"},
    {0xFB00, u"ff"},           {0xFB01, u"fi"},           {0xFB02, u"fl"},
    {0xFB03, u"ffi"},          {0xFB04, u"ffl"},          {0xFB05, u"\u017Ft"},
    {0xFB06, u"st"},
};

const char16_t* LigatureLetters(char16_t C) {
  if (C < 0x00C6) return nullptr;
  const auto* end = std::end(kLigatures);
  const auto* it = std::lower_bound(std::begin(kLigatures), end, C,
                                    [](const TLigature& L, char16_t U) { return L.Unit < U; });
  return it != end && it->Unit == C ? it->Letters : nullptr;
}

}  // namespace

std::u16string ExpandLigatures(std::u16string_view Text) {
  std::u16string out;
  out.reserve(Text.size());
  for (char16_t c : Text) {
    if (const char16_t* l = LigatureLetters(c))
      out += l;
    else
      out += c;
  }
  return out;
}

}  // namespace plat
