#include "platform/LineEnds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PLAT_LINE_ENDS_X86 1
#include <immintrin.h>
#else
#define PLAT_LINE_ENDS_X86 0
#endif

namespace plat {

namespace {

bool IsTerminator(uint8_t C) { return C == 0 || C == 26; }

// ---------------------------------------------------------------------------
// Portable: sixteen bytes compared at a time where the byte order allows it,
// with a branch per line end.

constexpr bool kVectorScan = std::endian::native == std::endian::little;
using TBytes16 = uint8_t __attribute__((vector_size(16)));

// The high bits of the eight bytes of X (each 0 or 0xFF) as eight bits.
inline uint32_t PackBytes(uint64_t X) {
  return static_cast<uint32_t>(((X & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56);
}

// A comparison's sixteen bytes (each 0 or 0xFF) as two halves.
struct TMatch16 {
  uint64_t Lo, Hi;
  explicit TMatch16(TBytes16 Match) {
    std::memcpy(&Lo, &Match, 8);
    std::memcpy(&Hi, reinterpret_cast<const char*>(&Match) + 8, 8);
  }
  bool Any() const { return (Lo | Hi) != 0; }
  // The first matching byte; Any() must hold.
  unsigned First() const {
    return static_cast<unsigned>(Lo != 0 ? std::countr_zero(Lo) / 8 : 8 + std::countr_zero(Hi) / 8);
  }
  // Bit i set for matching byte i.
  uint32_t Bits() const { return PackBytes(Lo) | PackBytes(Hi) << 8; }
};

inline bool IsStoredSpecial(uint8_t C) { return C == 0 || C == 26 || C == 13 || C == 10; }

// Copies 32 bytes from In to Out: the position of the first of them that
// Special marks, or 32 when none. Two at a time where the text runs on
// without a line end.
template <class Marks>
unsigned CopyTwoUntil(const void* In, char* Out, Marks Special) {
  TBytes16 v, w;
  std::memcpy(&v, In, 16);
  std::memcpy(&w, static_cast<const char*>(In) + 16, 16);
  std::memcpy(Out, &v, 16);
  std::memcpy(Out + 16, &w, 16);
  const TBytes16 mv = Special(v), mw = Special(w);
  if (!TMatch16(mv | mw).Any()) return 32;
  const TMatch16 first(mv);
  return first.Any() ? first.First() : 16 + TMatch16(mw).First();
}

// Copies Step (32 or 16) bytes from In to Out: the position of the first of
// them that Special marks, or Step when none.
template <class Marks>
unsigned CopyUntil(const void* In, char* Out, unsigned Step, Marks Special) {
  if (Step == 32) return CopyTwoUntil(In, Out, Special);
  TBytes16 v;
  std::memcpy(&v, In, 16);
  std::memcpy(Out, &v, 16);
  const TMatch16 m(Special(v));
  return m.Any() ? m.First() : 16;
}

// Every control byte is found with one comparison; the others among them
// are taken as text.
struct TControlBytes {
  TBytes16 operator()(TBytes16 V) const { return V <= 31; }
};
struct TLineFeeds {
  TBytes16 operator()(TBytes16 V) const { return V == 10; }
};
constexpr TControlBytes ControlBytes;
constexpr TLineFeeds LineFeeds;

// One block's text (Count bytes at Text) expanded into Out; Out needs room
// for 2 * Count + 16 bytes, as sixteen bytes are stored at a time.
size_t ExpandTextPortable(const uint8_t* Text, size_t Count, char* Out, bool SupressCrLf,
                          bool& Ended) {
  char* o = Out;
  size_t i = 0;
  if (kVectorScan && Count >= 16) {
    while (i < Count) {
      unsigned k;
      if (Count - i >= 16) {
        const unsigned step = Count - i >= 32 ? 32 : 16;
        k = CopyUntil(Text + i, o, step, ControlBytes);
        if (k == step) {
          i += step;
          o += step;
          continue;
        }
      } else {
        // The text's last sixteen bytes, of which the first 16 - rest are done.
        const size_t rest = Count - i;
        uint8_t last[32] = {};
        TBytes16 v;
        std::memcpy(&v, Text + Count - 16, 16);
        std::memcpy(last, &v, 16);
        std::memcpy(o, last + 16 - rest, 16);
        const uint32_t m = TMatch16(ControlBytes(v)).Bits() >> (16 - rest);
        if (m == 0) return static_cast<size_t>(o - Out) + rest;
        k = static_cast<unsigned>(std::countr_zero(m));
      }
      i += k;
      o += k;
      const uint8_t c = Text[i++];
      if (!IsStoredSpecial(c)) {
        *o++ = static_cast<char>(c);  // another control byte: text
      } else if (IsTerminator(c)) {
        Ended = true;
        return static_cast<size_t>(o - Out);
      } else if (c == 10 || SupressCrLf) {
        *o++ = ' ';
      } else {
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
      }
    }
    return static_cast<size_t>(o - Out);
  }
  for (; i < Count; ++i) {
    const uint8_t c = Text[i];
    if (IsTerminator(c)) {
      Ended = true;
      break;
    }
    if (c == 10 || (c == 13 && SupressCrLf)) {
      *o++ = ' ';
    } else {
      *o++ = static_cast<char>(c);
      if (c == 13) *o++ = '\n';
    }
  }
  return static_cast<size_t>(o - Out);
}

size_t ExpandPortable(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip, char* Out,
                      bool SupressCrLf, bool& Ended) {
  const size_t text = BlockSize - Skip;
  char* o = Out;
  for (size_t b = 0; b < Blocks && !Ended; ++b)
    o += ExpandTextPortable(Raw + b * BlockSize + Skip, text, o, SupressCrLf, Ended);
  return static_cast<size_t>(o - Out);
}

size_t StorePortable(const char* In, size_t Count, char* Out) {
  char* o = Out;
  size_t i = 0;
  if constexpr (kVectorScan) {
    while (Count - i >= 16) {
      const unsigned step = Count - i >= 32 ? 32 : 16;
      const unsigned k = CopyUntil(In + i, o, step, LineFeeds);
      i += k;
      o += k;
      if (k == step) continue;
      // In[i] is 10: the 13 before it stands for the pair.
      if (i == 0 || In[i - 1] != '\r') *o++ = '\r';
      ++i;
    }
  }
  for (; i < Count; ++i) {
    if (In[i] != '\n')
      *o++ = In[i];
    else if (i == 0 || In[i - 1] != '\r')
      *o++ = '\r';
  }
  return static_cast<size_t>(o - Out);
}

size_t StoredLengthPortable(const char* In, size_t Count) {
  size_t pairs = 0;
  for (size_t i = 1; i < Count; ++i) pairs += In[i] == '\n' && In[i - 1] == '\r';
  return Count - pairs;
}

#if PLAT_LINE_ENDS_X86

// ---------------------------------------------------------------------------
// AVX2: 32 bytes at a time without a branch per line end. Bytes are moved in
// groups of eight by pshufb with a table entry per group's line-end mask.

struct TShuffleTables {
  // Expansion: the eight bytes of a group, each 13 followed by a slot with
  // the high bit set (filled with 10); the slots past the group's output too.
  alignas(16) uint8_t Expand[256][16];
  // Compaction: the indices of the bytes a group keeps, then 0x80.
  alignas(16) uint8_t Compact[256][16];
};

constexpr TShuffleTables MakeShuffleTables() {
  TShuffleTables t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned e = 0, c = 0;
    for (unsigned i = 0; i < 8; ++i) {
      t.Expand[m][e++] = static_cast<uint8_t>(i);
      if (m >> i & 1)
        t.Expand[m][e++] = 0x80;
      else
        t.Compact[m][c++] = static_cast<uint8_t>(i);
    }
    for (; e < 16; ++e) t.Expand[m][e] = 0x80;
    for (; c < 16; ++c) t.Compact[m][c] = 0x80;
  }
  return t;
}

constexpr TShuffleTables kShuffle = MakeShuffleTables();

#define PLAT_AVX2 __attribute__((target("avx2,popcnt")))

// Two table rows as the two lanes of one vector.
PLAT_AVX2 inline __m256i Rows(const uint8_t (*Table)[16], unsigned Lo, unsigned Hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(Table[Lo]))),
      _mm_load_si128(reinterpret_cast<const __m128i*>(Table[Hi])), 1);
}

// Expands the 32 bytes V (13 and 10 marked in Cr and Space; bytes marked in
// neither are copied) into Out; returns the count of the first Valid bytes'
// output (Valid a mask of the first bytes). Stores up to 64 bytes.
PLAT_AVX2 inline size_t Expand32Avx2(__m256i V, uint32_t Cr, __m256i Space, uint32_t Valid,
                                     char* Out) {
  const __m256i ten = _mm256_set1_epi8(10);
  V = _mm256_blendv_epi8(V, _mm256_set1_epi8(' '), Space);
  const unsigned m0 = Cr & 0xFF, m1 = Cr >> 8 & 0xFF, m2 = Cr >> 16 & 0xFF, m3 = Cr >> 24;
  // Groups 0 and 2 sit in the low halves of the lanes, 1 and 3 in the high.
  const __m256i i02 = Rows(kShuffle.Expand, m0, m2);
  const __m256i i13 = _mm256_add_epi8(Rows(kShuffle.Expand, m1, m3), _mm256_set1_epi8(8));
  const __m256i o02 = _mm256_blendv_epi8(_mm256_shuffle_epi8(V, i02), ten, i02);
  const __m256i o13 = _mm256_blendv_epi8(_mm256_shuffle_epi8(V, i13), ten, i13);
  char* o = Out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(o02));
  o += 8 + std::popcount(m0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(o13));
  o += 8 + std::popcount(m1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_extracti128_si256(o02, 1));
  o += 8 + std::popcount(m2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_extracti128_si256(o13, 1));
  return static_cast<size_t>(std::popcount(Valid) + std::popcount(Cr & Valid));
}

PLAT_AVX2 inline uint32_t MaskOf(__m256i Match) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(Match));
}

// One chunk of up to 32 text bytes (the first Valid ones count) expanded
// into Out. Returns the count written; a terminator sets Ended.
template <bool Supress>
PLAT_AVX2 inline size_t ExpandChunkAvx2(__m256i V, uint32_t Valid, char* Out, bool& Ended) {
  const __m256i eq13 = _mm256_cmpeq_epi8(V, _mm256_set1_epi8(13));
  const __m256i eq10 = _mm256_cmpeq_epi8(V, _mm256_set1_epi8(10));
  const __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi8(V, _mm256_setzero_si256()),
                                       _mm256_cmpeq_epi8(V, _mm256_set1_epi8(26)));
  const uint32_t t = MaskOf(ends) & Valid;
  Valid &= (t & (0u - t)) - 1;  // the bytes before the first terminator
  Ended = t != 0;
  if constexpr (Supress)
    return Expand32Avx2(V, 0, _mm256_or_si256(eq10, eq13), Valid, Out);
  else
    return Expand32Avx2(V, MaskOf(eq13) & Valid, eq10, Valid, Out);
}

template <bool Supress>
PLAT_AVX2 size_t ExpandAvx2(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip,
                            char* Out, bool& Ended) {
  const size_t text = BlockSize - Skip;
  const uint8_t* const rawEnd = Raw + Blocks * BlockSize;
  char* o = Out;
  for (size_t b = 0; b < Blocks; ++b) {
    const uint8_t* p = Raw + b * BlockSize + Skip;
    const uint8_t* const end = p + text;
    for (; end - p >= 32; p += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      bool ended = false;  // a local: the stores to Out cannot change it
      o += ExpandChunkAvx2<Supress>(v, ~0u, o, ended);
      if (ended) {
        Ended = true;
        return static_cast<size_t>(o - Out);
      }
    }
    if (p < end) {
      // The rest of the block: read in place where 32 bytes lie inside the
      // blocks (the bytes past the text are not counted), else from a copy.
      const auto rest = static_cast<unsigned>(end - p);
      __m256i v;
      if (rawEnd - p >= 32) {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      } else {
        alignas(32) uint8_t tail[32] = {};
        std::memcpy(tail, p, rest);
        v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
      }
      bool ended = false;  // a local: the stores to Out cannot change it
      o += ExpandChunkAvx2<Supress>(v, (1u << rest) - 1, o, ended);
      if (ended) {
        Ended = true;
        return static_cast<size_t>(o - Out);
      }
    }
  }
  return static_cast<size_t>(o - Out);
}

// Stores the 32 bytes V without the bytes marked in Drop; returns the count
// kept. Stores up to 48 bytes.
PLAT_AVX2 inline size_t Compact32Avx2(__m256i V, uint32_t Drop, char* Out) {
  const unsigned m0 = Drop & 0xFF, m1 = Drop >> 8 & 0xFF, m2 = Drop >> 16 & 0xFF, m3 = Drop >> 24;
  const __m256i i02 = Rows(kShuffle.Compact, m0, m2);
  const __m256i i13 = _mm256_add_epi8(Rows(kShuffle.Compact, m1, m3), _mm256_set1_epi8(8));
  const __m256i o02 = _mm256_shuffle_epi8(V, i02);
  const __m256i o13 = _mm256_shuffle_epi8(V, i13);
  char* o = Out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(o02));
  o += 8 - std::popcount(m0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(o13));
  o += 8 - std::popcount(m1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_extracti128_si256(o02, 1));
  o += 8 - std::popcount(m2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_extracti128_si256(o13, 1));
  return 32 - static_cast<size_t>(std::popcount(Drop));
}

// The 10s of V that follow a 13 (the 13 before byte 0 in Carry), to be
// dropped; every 10 of V becomes 13. Carry becomes whether V ends in 13.
PLAT_AVX2 inline uint32_t PairsAvx2(__m256i& V, uint32_t& Carry) {
  const __m256i eq10 = _mm256_cmpeq_epi8(V, _mm256_set1_epi8(10));
  const uint32_t lf = MaskOf(eq10);
  const uint32_t cr = MaskOf(_mm256_cmpeq_epi8(V, _mm256_set1_epi8(13)));
  const uint32_t drop = lf & (cr << 1 | Carry);
  Carry = cr >> 31;
  V = _mm256_blendv_epi8(V, _mm256_set1_epi8(13), eq10);
  return drop;
}

PLAT_AVX2 size_t StoreAvx2(const char* In, size_t Count, char* Out) {
  char* o = Out;
  uint32_t carry = 0;
  size_t i = 0;
  for (; Count - i >= 32; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + i));
    const uint32_t drop = PairsAvx2(v, carry);
    o += Compact32Avx2(v, drop, o);
  }
  if (i < Count) {
    // The rest from a copy; the bytes past it are neither 10 nor counted.
    const auto rest = static_cast<unsigned>(Count - i);
    alignas(32) char tail[32] = {};
    std::memcpy(tail, In + i, rest);
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    const uint32_t drop = PairsAvx2(v, carry) & ((1u << rest) - 1);
    Compact32Avx2(v, drop, o);
    o += rest - std::popcount(drop);
  }
  return static_cast<size_t>(o - Out);
}

PLAT_AVX2 size_t StoredLengthAvx2(const char* In, size_t Count) {
  size_t pairs = 0;
  uint32_t carry = 0;
  size_t i = 0;
  for (; Count - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + i));
    const uint32_t lf = MaskOf(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(10)));
    const uint32_t cr = MaskOf(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(13)));
    pairs += static_cast<size_t>(std::popcount(lf & (cr << 1 | carry)));
    carry = cr >> 31;
  }
  if (i < Count) {
    const bool crBefore = carry != 0;
    pairs += (In[i] == '\n' && crBefore);
    pairs += Count - i - StoredLengthPortable(In + i, Count - i);
  }
  return Count - pairs;
}

// ---------------------------------------------------------------------------
// AVX-512: 64 bytes at a time; masked loads read only inside the text, byte
// expand and compress move the bytes.

#define PLAT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))

PLAT_AVX512 inline uint64_t PrefixMask(size_t N) {
  return N >= 64 ? ~0ull : _bzhi_u64(~0ull, static_cast<unsigned>(N));
}

// Expands the first 32 bytes of V (13 to be followed by 10 marked in Cr) into
// Out: the output slots that take the next byte are the 1s of a mask with a
// 0 after each marked byte. Stores 64 bytes.
PLAT_AVX512 inline void Expand32Avx512(__m512i V, uint32_t Cr, char* Out) {
  const uint64_t even = 0x5555555555555555ull;
  const uint64_t slots = _pext_u64(even, even | _pdep_u64(Cr, ~even));
  _mm512_storeu_si512(Out, _mm512_mask_expand_epi8(_mm512_set1_epi8(10), slots, V));
}

// One chunk of up to 64 text bytes (the first Valid ones count) expanded
// into Out. Returns the count written; a terminator sets Ended.
template <bool Supress>
PLAT_AVX512 inline size_t ExpandChunkAvx512(__m512i V, uint64_t Valid, char* Out, bool& Ended) {
  const uint64_t t = _mm512_mask_cmpeq_epi8_mask(Valid, V, _mm512_setzero_si512()) |
                     _mm512_mask_cmpeq_epi8_mask(Valid, V, _mm512_set1_epi8(26));
  Valid &= _blsi_u64(t) - 1;  // the bytes before the first terminator
  Ended = t != 0;
  const uint64_t eq13 = _mm512_cmpeq_epi8_mask(V, _mm512_set1_epi8(13));
  const uint64_t eq10 = _mm512_cmpeq_epi8_mask(V, _mm512_set1_epi8(10));
  const uint64_t cr = Supress ? 0 : eq13 & Valid;
  const __m512i w = _mm512_mask_mov_epi8(V, Supress ? eq10 | eq13 : eq10, _mm512_set1_epi8(' '));
  char* o = Out;
  Expand32Avx512(w, static_cast<uint32_t>(cr), o);
  o += std::popcount(Valid & 0xFFFFFFFFull) + std::popcount(cr & 0xFFFFFFFFull);
  Expand32Avx512(_mm512_maskz_shuffle_i64x2(0xFF, w, w, _MM_SHUFFLE(3, 2, 3, 2)),
                 static_cast<uint32_t>(cr >> 32), o);
  o += std::popcount(Valid >> 32) + std::popcount(cr >> 32);
  return static_cast<size_t>(o - Out);
}

template <bool Supress>
PLAT_AVX512 size_t ExpandAvx512(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip,
                                char* Out, bool& Ended) {
  const size_t text = BlockSize - Skip;
  char* o = Out;
  for (size_t b = 0; b < Blocks; ++b) {
    const uint8_t* p = Raw + b * BlockSize + Skip;
    const uint8_t* const end = p + text;
    // Whole chunks without a terminator: one comparison finds 0 and 26; the
    // high half is loaded again rather than shuffled down, sparing the
    // shuffle unit that the comparisons and expansions share.
    for (; end - p >= 64; p += 64) {
      const __m512i v = _mm512_loadu_si512(p);
      const __m512i ends = _mm512_min_epu8(v, _mm512_xor_si512(v, _mm512_set1_epi8(26)));
      if (_mm512_testn_epi8_mask(ends, ends) != 0) break;
      const uint64_t eq13 = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(13));
      const uint64_t eq10 = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(10));
      const uint64_t cr = Supress ? 0 : eq13;
      const uint64_t space = Supress ? eq10 | eq13 : eq10;
      const __m512i hi = _mm512_maskz_loadu_epi8(0xFFFFFFFFull, p + 32);
      Expand32Avx512(_mm512_mask_mov_epi8(v, space, _mm512_set1_epi8(' ')),
                     static_cast<uint32_t>(cr), o);
      o += 32 + std::popcount(static_cast<uint32_t>(cr));
      Expand32Avx512(_mm512_mask_mov_epi8(hi, space >> 32, _mm512_set1_epi8(' ')),
                     static_cast<uint32_t>(cr >> 32), o);
      o += 32 + std::popcount(cr >> 32);
    }
    // The chunk with a terminator, if any, and the rest of the block.
    for (; end - p >= 64; p += 64) {
      bool ended = false;
      o += ExpandChunkAvx512<Supress>(_mm512_loadu_si512(p), ~0ull, o, ended);
      if (ended) {
        Ended = true;
        return static_cast<size_t>(o - Out);
      }
    }
    if (p < end) {
      const uint64_t valid = _bzhi_u64(~0ull, static_cast<unsigned>(end - p));
      bool ended = false;
      o += ExpandChunkAvx512<Supress>(_mm512_maskz_loadu_epi8(valid, p), valid, o, ended);
      if (ended) {
        Ended = true;
        return static_cast<size_t>(o - Out);
      }
    }
  }
  return static_cast<size_t>(o - Out);
}

PLAT_AVX512 size_t StoreAvx512(const char* In, size_t Count, char* Out) {
  char* o = Out;
  uint64_t carry = 0;
  for (size_t i = 0; i < Count; i += 64) {
    const uint64_t valid = PrefixMask(Count - i);
    const __m512i v = _mm512_maskz_loadu_epi8(valid, In + i);
    const uint64_t lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(10));
    const uint64_t cr = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(13));
    const uint64_t keep = valid & ~(lf & (cr << 1 | carry));
    carry = cr >> 63;
    const __m512i w = _mm512_mask_mov_epi8(v, lf, _mm512_set1_epi8(13));
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, w));
    o += std::popcount(keep);
  }
  return static_cast<size_t>(o - Out);
}

PLAT_AVX512 size_t StoredLengthAvx512(const char* In, size_t Count) {
  size_t pairs = 0;
  uint64_t carry = 0;
  for (size_t i = 0; i < Count; i += 64) {
    const __m512i v = _mm512_maskz_loadu_epi8(PrefixMask(Count - i), In + i);
    const uint64_t lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(10));
    const uint64_t cr = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(13));
    pairs += static_cast<size_t>(std::popcount(lf & (cr << 1 | carry)));
    carry = cr >> 63;
  }
  return Count - pairs;
}

TLineEndLevel DetectLevel() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
    return TLineEndLevel::Avx512;
  return avx2 ? TLineEndLevel::Avx2 : TLineEndLevel::Portable;
}

#else

TLineEndLevel DetectLevel() { return TLineEndLevel::Portable; }

#endif

// The highest level the processor runs.
TLineEndLevel Highest() {
  static const TLineEndLevel level = DetectLevel();
  return level;
}

// The level asked for, or the best below it that the processor runs.
TLineEndLevel Runnable(TLineEndLevel Level) { return std::min(Level, Highest()); }

}  // namespace

bool LineEndLevelRuns(TLineEndLevel Level) { return Level <= Highest(); }

const char* LineEndLevelName(TLineEndLevel Level) {
  switch (Level) {
    case TLineEndLevel::Portable:
      return "portable";
    case TLineEndLevel::Avx2:
      return "avx2";
    case TLineEndLevel::Avx512:
      return "avx512";
  }
  return "?";
}

TLineEndLevel BestLineEndLevel() {
  // The AVX2 tables do the same work wherever the line ends fall; on text
  // with long lines the portable scan, which skips runs without one, is faster.
  return Highest() == TLineEndLevel::Avx512 ? TLineEndLevel::Avx512 : TLineEndLevel::Portable;
}

size_t ExpandLineEnds(TLineEndLevel Level, const uint8_t* Raw, size_t Blocks, size_t BlockSize,
                      size_t Skip, char* Out, bool SupressCrLf, bool& Ended) {
  Ended = false;
  if (Skip >= BlockSize) return 0;
  switch (Runnable(Level)) {
#if PLAT_LINE_ENDS_X86
    case TLineEndLevel::Avx512:
      return SupressCrLf ? ExpandAvx512<true>(Raw, Blocks, BlockSize, Skip, Out, Ended)
                         : ExpandAvx512<false>(Raw, Blocks, BlockSize, Skip, Out, Ended);
    case TLineEndLevel::Avx2:
      return SupressCrLf ? ExpandAvx2<true>(Raw, Blocks, BlockSize, Skip, Out, Ended)
                         : ExpandAvx2<false>(Raw, Blocks, BlockSize, Skip, Out, Ended);
#endif
    default:
      return ExpandPortable(Raw, Blocks, BlockSize, Skip, Out, SupressCrLf, Ended);
  }
}

size_t ExpandLineEnds(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip, char* Out,
                      bool SupressCrLf, bool& Ended) {
  return ExpandLineEnds(BestLineEndLevel(), Raw, Blocks, BlockSize, Skip, Out, SupressCrLf, Ended);
}

size_t StoreLineEnds(TLineEndLevel Level, const char* In, size_t Count, char* Out) {
  switch (Runnable(Level)) {
#if PLAT_LINE_ENDS_X86
    case TLineEndLevel::Avx512:
      return StoreAvx512(In, Count, Out);
    case TLineEndLevel::Avx2:
      return StoreAvx2(In, Count, Out);
#endif
    default:
      return StorePortable(In, Count, Out);
  }
}

size_t StoreLineEnds(const char* In, size_t Count, char* Out) {
  return StoreLineEnds(BestLineEndLevel(), In, Count, Out);
}

size_t StoredLength(TLineEndLevel Level, const char* In, size_t Count) {
  switch (Runnable(Level)) {
#if PLAT_LINE_ENDS_X86
    case TLineEndLevel::Avx512:
      return StoredLengthAvx512(In, Count);
    case TLineEndLevel::Avx2:
      return StoredLengthAvx2(In, Count);
#endif
    default:
      return StoredLengthPortable(In, Count);
  }
}

size_t StoredLength(const char* In, size_t Count) {
  return StoredLength(BestLineEndLevel(), In, Count);
}

}  // namespace plat
