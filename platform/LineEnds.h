#pragma once
// Line-end conversion of memo text between its stored form (one byte per line
// end) and the text callers see, at close to memory speed.
//
// Each conversion runs on the fastest level the processor offers (chosen
// once, at the first call); every level gives the same bytes. The overloads
// taking a level serve tests and benches: a level the processor lacks is
// served by the best level below it that it runs.
//
// Thread safety: none needed; the functions keep no state but the level.
#include <cstddef>
#include <cstdint>

namespace plat {

enum class TLineEndLevel : int {
  Portable = 0,  // any processor
  Avx2 = 1,      // x86-64 with AVX2 (pshufb expansion tables)
  Avx512 = 2,    // x86-64 with AVX-512 BW and VBMI2 (byte expand and compress)
};

// The level the conversions below run on when none is given: AVX-512 where
// the processor has it, else the portable one (the AVX2 level is slower than
// it on text with long lines, see bench/line_ends.cpp).
TLineEndLevel BestLineEndLevel();
// Whether the processor runs Level.
bool LineEndLevelRuns(TLineEndLevel Level);
// "portable", "avx2" or "avx512".
const char* LineEndLevelName(TLineEndLevel Level);

// Room a stored text of TextBytes bytes needs in ExpandLineEnds' Out.
constexpr size_t ExpandRoom(size_t TextBytes) { return 2 * TextBytes + 64; }
// Room a text of Count bytes needs in StoreLineEnds' Out.
constexpr size_t StoreRoom(size_t Count) { return Count + 64; }

// Expands stored text into Out: 13 becomes 13 10 (one space with
// SupressCrLf), 10 becomes one space, 0 or 26 ends the text, every other
// byte is copied. The stored text lies in Blocks blocks of BlockSize bytes,
// one after another at Raw; each block's text is its last BlockSize - Skip
// bytes (none when Skip >= BlockSize), and the texts follow on in Out.
// Ended tells whether a terminator was met; the text stops before it.
// Returns the count written. Out needs ExpandRoom(Blocks * (BlockSize -
// Skip)) bytes: the bytes after the returned count, within that room, may be
// overwritten. Raw is read only inside the Blocks blocks.
size_t ExpandLineEnds(const uint8_t* Raw, size_t Blocks, size_t BlockSize, size_t Skip, char* Out,
                      bool SupressCrLf, bool& Ended);
size_t ExpandLineEnds(TLineEndLevel Level, const uint8_t* Raw, size_t Blocks, size_t BlockSize,
                      size_t Skip, char* Out, bool SupressCrLf, bool& Ended);

// Copies Count bytes of text from In to Out as they are stored: the pair
// 13 10 and a lone 10 become one 13, every other byte is copied (0 and 26
// too). Returns the count stored. Out needs StoreRoom(Count) bytes: the
// bytes after the returned count, within that room, may be overwritten.
size_t StoreLineEnds(const char* In, size_t Count, char* Out);
size_t StoreLineEnds(TLineEndLevel Level, const char* In, size_t Count, char* Out);

// The count StoreLineEnds returns for the same text, without storing it.
size_t StoredLength(const char* In, size_t Count);
size_t StoredLength(TLineEndLevel Level, const char* In, size_t Count);

}  // namespace plat
