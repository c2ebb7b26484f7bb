/*
 * Converts between UTF-16 and UTF-8 through one encoder and one decoder shared by two pairs of
 * entry points. ToUtf8 and FromUtf8 turn malformed input into U+FFFD, while NameFromNative and
 * NameToNative carry each byte that is not UTF-8 through as a lone surrogate U+DC80..U+DCFF and
 * back. DisplayName only masks lone surrogates.
 */
#include "platform/Text.h"

namespace plat {

namespace {

// True for a high surrogate with no low one after it, or a low surrogate with no high one before
// it; both units of a proper pair give false.
bool IsLoneSurrogateAt(std::u16string_view s, size_t i) {
  const char16_t c = s[i];
  if (c >= 0xD800 && c <= 0xDBFF)
    return !(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF);
  if (c >= 0xDC00 && c <= 0xDFFF) return !(i > 0 && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF);
  return false;
}

std::string Encode(std::u16string_view s, bool BytesBack) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (BytesBack && c >= 0xDC80 && c <= 0xDCFF) {
      // U+DC80..U+DCFF gives back byte 0x80..0xFF, so U+DCE9 becomes 0xE9; a valid pair was joined
      // above first, so a low surrogate after a high one is never taken for a byte.
      out += static_cast<char>(c - 0xDC00);  // a byte that was no UTF-8
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Decode(std::string_view s, bool KeepBytes) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= s.size();
      // Payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three, 0x07 for
      // four.
      uint32_t v = b & (0x7F >> len);
      for (size_t k = 1; ok && k < len; ++k) {
        const unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (t & 0x3F);
      }
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms (C0 80 gives 0, below 0x80), values above U+10FFFF and encoded
      // surrogates; only the lead byte is then consumed, and the bytes after it are scanned again.
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
      } else {
        len = 1;
      }
    }
    // C3 28 thus yields U+DCC3 then '(' with KeepBytes, and U+FFFD then '(' without.
    if (KeepBytes && len == 1 && b >= 0x80) c = 0xDC00 + b;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::u16string_view s) { return Encode(s, false); }
std::u16string FromUtf8(std::string_view s) { return Decode(s, false); }
std::string NameToNative(std::u16string_view s) { return Encode(s, true); }
std::u16string NameFromNative(std::string_view s) { return Decode(s, true); }

std::u16string DisplayName(std::u16string_view s) {
  std::u16string out(s);
  for (size_t i = 0; i < out.size(); ++i)
    if (IsLoneSurrogateAt(s, i)) out[i] = u'\uFFFD';
  return out;
}

}  // namespace plat
