/*
 * Builds the data, memo and blob files of tables of levels 2 to 6 byte by byte from a TableSpec,
 * and writes damaged variants and a whole folder tree of tables for the finder tests. Build checks
 * the spec, gives every column a slice of the record and encodes each record. Memo and blob values
 * go into BlockFiles, and the record stores the value's first block number. It then puts either a
 * level 2-4 header, or a level 5-6 header, in front of the records, or lays the records into a B+
 * tree file. One cipher object from MakeCipher enciphers records, blocks and header parts, each as
 * a unit of its own. Write, DamageBPlus, EncipherUnits and CutFile work on Build's result.
 */
#include "tests/support/TdbFixtureBuilder.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "engine/storage/dwCrypt.h"

namespace tdbfixture {

namespace {

using Bytes = std::string;

// All spec errors surface as std::invalid_argument; file and cipher failures use
// std::runtime_error instead.
[[noreturn]] void Bad(const std::string& What) { throw std::invalid_argument("fixture: " + What); }

// --- little-endian output

struct Out {
  // Output grows only at the end, lowest byte first, so writing a header is a straight sequence of
  // calls.
  Bytes B;
  void U8(uint32_t V) { B.push_back(static_cast<char>(V & 0xFF)); }
  void U16(uint32_t V) {
    U8(V);
    U8(V >> 8);
  }
  // 0x11223344 comes out as 44 33 22 11.
  void U32(uint32_t V) {
    U16(V & 0xFFFF);
    U16(V >> 16);
  }
  void U64(uint64_t V) {
    U32(static_cast<uint32_t>(V));
    U32(static_cast<uint32_t>(V >> 32));
  }
  void Raw(const Bytes& S) { B += S; }
  void Zeros(size_t N) { B.append(N, '\0'); }
  size_t Size() const { return B.size(); }
};

// The caller's buffer must hold Width bytes; only the low Width bytes of V are kept.
void PutLE(uint8_t* P, uint64_t V, int Width) {
  for (int i = 0; i < Width; ++i) P[i] = static_cast<uint8_t>(V >> (8 * i));
}

// Reads from the highest byte down, so the bytes 34 12 give 0x1234.
uint64_t GetLE(const uint8_t* P, int Width) {
  uint64_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | P[i];
  return v;
}

// Used on the record id that leads every B+ record; B must hold at least 4 bytes.
uint32_t ReadLE32(const std::string& B) {
  return static_cast<uint32_t>(GetLE(reinterpret_cast<const uint8_t*>(B.data()), 4));
}

// --- Windows-1252

// Characters of 0x80..0x9F; 0 marks the five bytes the code page leaves
// undefined, which stand for the control character of their own number.
const char16_t kHigh1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes below 0x80 or from 0xA0 map to the same code point. Bytes 0x80..0x9F go through the table,
// and the five with a 0 entry keep their own number.
char16_t From1252(uint8_t B) {
  if (B >= 0x80 && B < 0xA0 && kHigh1252[B - 0x80]) return kHigh1252[B - 0x80];
  return B;
}

// The reverse of From1252. The loop also accepts the five undefined control codes as themselves.
// Anything else, such as U+0100, throws instead of being replaced.
uint8_t To1252(char16_t C) {
  if (C < 0x80 || (C >= 0xA0 && C <= 0xFF)) return static_cast<uint8_t>(C);
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == C || (kHigh1252[i] == 0 && C == 0x80 + i))
      return static_cast<uint8_t>(0x80 + i);
  Bad("character outside Windows-1252");
}

Bytes Ansi(const std::u16string& S) {
  Bytes r;
  for (char16_t c : S) r.push_back(static_cast<char>(To1252(c)));
  return r;
}

Bytes Ansi(const std::string& Ascii) {
  // Column and index names reach headers byte for byte, so anything above 0x7F is refused rather
  // than converted.
  for (char c : Ascii)
    if (static_cast<unsigned char>(c) >= 0x80) Bad("names are plain ASCII");
  return Ascii;
}

// Uppercases a..z and 0xE0..0xFE except 0xF7 by subtracting 32. 0xFF and all other bytes stay
// unchanged.
Bytes UpperAnsi(Bytes S) {
  for (char& c : S) {
    const uint8_t b = static_cast<uint8_t>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7))
      c = static_cast<char>(b - 32);
  }
  return S;
}

// Widens each byte to one code unit; meant for the ASCII names checked elsewhere.
std::u16string Utf16(const std::string& Ascii) {
  return std::u16string(Ascii.begin(), Ascii.end());
}

// The stored password: reversed, every bit inverted.
Bytes Scramble(const Bytes& S) {
  // "AB" becomes "BA" and then the bytes 0xBD 0xBE.
  Bytes r(S.rbegin(), S.rend());
  for (char& c : r) c = static_cast<char>(~c);
  return r;
}
std::u16string Scramble(const std::u16string& S) {
  std::u16string r(S.rbegin(), S.rend());
  for (char16_t& c : r) c = static_cast<char16_t>(~c);
  return r;
}

// --- ciphers

uint32_t PassPhraseHash(const std::u16string& Text) {
  // Arithmetic wraps modulo 2^32. For "a" (0x61): h becomes 0x3C0570EA + 0x00610000 = 0x3C6670EA,
  // and the rotation right by 8 gives 0xEA3C6670.
  uint32_t h = 0x3C0570EA;
  for (size_t i = 0; i < Text.size(); ++i) {
    const uint32_t c = Text[i];
    h += (i % 2 == 0) ? (c << 16) : c;  // positions count from 1: odd ones go high
    h = (h >> 8) | (h << 24);
  }
  return h;
}

void GcryptReady() {
  // Runs at most once per process, and finishes libgcrypt's initialisation only if nothing else
  // has done so already.
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

void Md5OfUtf16(const std::u16string& Text, uint8_t Digest[16]) {
  // Hashes the text's UTF-16LE bytes, without a terminator; the 16-byte digest becomes the 128-bit
  // key of the block ciphers.
  GcryptReady();
  Bytes le;
  for (char16_t c : Text) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  gcry_md_hash_buffer(GCRY_MD_MD5, Digest, le.data(), le.size());
}

// Enciphers one unit (a record, a block, the header's enciphered part).
class UnitCipher {
 public:
  // Each Encrypt call is one unit: chaining starts afresh, so records, blocks and header parts can
  // be enciphered independently and in any order.
  virtual ~UnitCipher() = default;
  virtual void Encrypt(uint8_t* P, size_t N) const = 0;
  void Encrypt(Bytes& S) const { Encrypt(reinterpret_cast<uint8_t*>(S.data()), S.size()); }
};

class NoCipher : public UnitCipher {
 public:
  // Protection only stores a password, so its bytes stay plain, as with None.
  void Encrypt(uint8_t*, size_t) const override {}
};

// CBC from the encryption of the zero block, restarted for every unit; a
// tail shorter than a block is XORed with the chaining value enciphered once more.
class ChainedBlockCipher : public UnitCipher {
 public:
  // The handle runs raw ECB and CBC is done by hand in Encrypt. The key is the MD5 of the pass
  // phrase, and the starting chain value is the zero block enciphered under that key. The block
  // length comes from the algorithm: 8 for Blowfish and 16 for AES-128. On a refused key the
  // handle is closed here, because the destructor does not run for a throwing constructor.
  ChainedBlockCipher(int Algo, const std::u16string& PassPhrase) {
    GcryptReady();
    uint8_t key[16];
    Md5OfUtf16(PassPhrase, key);
    if (gcry_cipher_open(&FHandle, Algo, GCRY_CIPHER_MODE_ECB, 0) != 0)
      throw std::runtime_error("fixture: cipher unavailable");
    if (gcry_cipher_setkey(FHandle, key, sizeof key) != 0) {
      gcry_cipher_close(FHandle);
      throw std::runtime_error("fixture: key refused");
    }
    FBlock = gcry_cipher_get_algo_blklen(Algo);
    std::memset(FIV, 0, sizeof FIV);
    Ecb(FIV);
  }
  ~ChainedBlockCipher() override { gcry_cipher_close(FHandle); }
  // With 8-byte blocks, a 20-byte unit has bytes 0..15 chained as two CBC blocks. The 4 tail bytes
  // are then XORed with the last cipher block enciphered once more. A unit shorter than one block
  // is XORed with the enciphered starting value, and an empty unit stays as it is.
  void Encrypt(uint8_t* P, size_t N) const override {
    uint8_t chain[16];
    std::memcpy(chain, FIV, FBlock);
    size_t i = 0;
    for (; i + FBlock <= N; i += FBlock) {
      for (size_t k = 0; k < FBlock; ++k) P[i + k] ^= chain[k];
      Ecb(P + i);
      std::memcpy(chain, P + i, FBlock);
    }
    if (i < N) {
      Ecb(chain);
      for (size_t k = 0; i + k < N; ++k) P[i + k] ^= chain[k];
    }
  }

 private:
  // Enciphers one block of FBlock bytes in place; a libgcrypt failure throws.
  void Ecb(uint8_t* Block) const {
    if (gcry_cipher_encrypt(FHandle, Block, FBlock, nullptr, 0) != 0)
      throw std::runtime_error("fixture: cipher failed");
  }
  gcry_cipher_hd_t FHandle = nullptr;
  // Overwritten in the constructor; chain and FIV hold 16 bytes, enough for either block length.
  size_t FBlock = 8;
  uint8_t FIV[16];
};

// The byte-stream cipher of the Fast and classic methods, keyed by a number.
class StreamCipher : public UnitCipher {
 public:
  // The key is a 32-bit number, from the pass-phrase hash or from a classic decimal code, and is
  // handed to the engine's cipher.
  explicit StreamCipher(uint32_t Key) : FCipher(Key) {}
  void Encrypt(uint8_t* P, size_t N) const override { FCipher.EncryptBlock(P, N); }

 private:
  tdb::TTdbFastEncryption FCipher;
};

// Splits at the last semicolon, so the password may hold semicolons: "a;b;42" gives "a;b" here and
// "42" below.
std::u16string BeforeLastSemicolon(const std::u16string& Key) {
  const size_t p = Key.rfind(u';');
  if (p == std::u16string::npos) Bad("a classic key reads \"password;code\"");
  return Key.substr(0, p);
}
std::u16string AfterLastSemicolon(const std::u16string& Key) {
  const size_t p = Key.rfind(u';');
  if (p == std::u16string::npos) Bad("a classic key reads \"password;code\"");
  return Key.substr(p + 1);
}

std::unique_ptr<UnitCipher> MakeCipher(const TableSpec& T) {
  // Classic keys read "password;code". From level 5 the code text is hashed like a pass phrase;
  // below that the code is parsed as a decimal number. So "x;1957" gives key 1957 at level 3 and
  // PassPhraseHash(u"1957") at level 5. Fast hashes the whole key.
  switch (T.Method) {
    case Cipher::None:
    case Cipher::Protection:
      return std::make_unique<NoCipher>();
    case Cipher::Classic: {
      const std::u16string code = AfterLastSemicolon(T.Key);
      if (T.Level >= 5) return std::make_unique<StreamCipher>(PassPhraseHash(code));
      // Below level 5 the code is the cipher's key itself.
      std::string digits(code.begin(), code.end());
      char* end = nullptr;
      // Each code unit is narrowed to one char before parsing. The result is cut to 32 bits by the
      // cast below.
      const long long n = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') Bad("the classic code is a decimal number");
      return std::make_unique<StreamCipher>(static_cast<uint32_t>(n));
    }
    case Cipher::Fast:
      return std::make_unique<StreamCipher>(PassPhraseHash(T.Key));
    case Cipher::Blowfish:
      return std::make_unique<ChainedBlockCipher>(GCRY_CIPHER_BLOWFISH, T.Key);
    case Cipher::Rijndael:
      return std::make_unique<ChainedBlockCipher>(GCRY_CIPHER_AES128, T.Key);
  }
  Bad("unknown cipher");
}

void CheckCipherFitsLevel(const TableSpec& T) {
  // Levels 2-3 allow None, Protection and Classic. Level 4 allows everything but Classic, and
  // levels 5-6 allow every method.
  const bool ok = T.Level <= 3   ? (T.Method == Cipher::None || T.Method == Cipher::Protection ||
                                  T.Method == Cipher::Classic)
                  : T.Level == 4 ? T.Method != Cipher::Classic
                                 : true;
  if (!ok)
    Bad(std::string("level ") + std::to_string(T.Level) + " cannot carry " + CipherName(T.Method));
  // Protection needs a key too, since the key is the stored password.
  if (T.Method != Cipher::None && T.Key.empty()) Bad("a cipher needs a key");
}

// --- deterministic randomness for signatures and check blocks

class Lcg {
 public:
  // The seed is advanced once at construction. Each Letter takes the state's upper bits modulo 26,
  // so the letters are always a..z.
  explicit Lcg(uint64_t Seed) : FState(Seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  char16_t Letter() {
    FState = FState * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<char16_t>(u'a' + (FState >> 33) % 26);
  }

 private:
  uint64_t FState;
};

uint64_t Seed(const TableSpec& T) {
  // Mixes the level and every byte of the table name, so one table always gets the same signature
  // and check letters, and two tables usually get different ones.
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(T.Level);
  for (char c : T.Name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
  return h;
}

// --- columns and record slices

void CheckColumn(const Column& C, int16_t Level) {
  // Level 4 adds LongInt, DateTime, WideString, WideMemo, Int64 and Guid. The length limits keep
  // every slice under the record limit: String(32764) takes 2 + 32764 = 32766 bytes,
  // WideString(16382) takes 2 + 2 * 16382 = 32766, and a presence byte makes 32767.
  switch (C.Type) {
    case kChar:
    case kString:
    case kInt16:
    case kFloat:
    case kByte:
    case kBoolean:
    case kDate:
    case kMemo:
    case kEnum:
    case kLink:
    case kBlob:
    case kTime:
      break;
    case kLongInt:
    case kDateTime:
    case kWideString:
    case kWideMemo:
    case kInt64:
    case kGuid:
      if (Level <= 3) Bad("type " + std::to_string(C.Type) + " needs level 4 or above");
      break;
    case kRecordId:
      // Lower levels keep a record-id index definition in the header, which is not built.
      if (Level <= 4) Bad("RecordId columns are built at levels 5 and 6");
      if (C.Nullable) Bad("a RecordId is never nullable");
      break;
    default:
      Bad("type " + std::to_string(C.Type) + " is not built");
  }
  if (C.Name.empty() || C.Name.size() > 40) Bad("column names have 1 to 40 characters");
  if (Level <= 3 && C.Nullable && (C.Type == kChar || C.Type == kString))
    Bad("Char and String columns are never nullable below level 4");
  if (C.Type == kString && (C.MaxLength < 2 || C.MaxLength > 32764)) Bad("String length");
  if (C.Type == kWideString && (C.MaxLength < 1 || C.MaxLength > 16382)) Bad("WideString length");
  if (C.Type == kTime && (C.Precision < 1 || C.Precision > 4)) Bad("Time precision");
  if (C.Type == kFloat && (C.Scale < 0 || C.Scale > 15)) Bad("Float scale");
  // Below level 5 an Enum may have at most 15 items, and each item name at most 20 characters,
  // because OldHeader stores every item in a 20-byte short string.
  if (C.Type == kEnum && (C.Items.empty() || (Level <= 4 && C.Items.size() > 15)))
    Bad("Enum items");
  if (C.Type == kEnum && Level <= 4)
    for (const std::string& i : C.Items)
      if (i.size() > 20) Bad("Enum item names have at most 20 characters below level 5");
}

int32_t ValueWidth(const Column& C) {
  // A String takes a 1-byte length below 256 and a 2-byte length from 256: String(30) takes 31
  // bytes and String(300) takes 302. A Time of precision up to 2 takes 2 bytes, higher precision
  // takes 4.
  switch (C.Type) {
    case kChar:
    case kByte:
    case kBoolean:
    case kEnum:
      return 1;
    case kString:
      return (C.MaxLength < 256 ? 1 : 2) + C.MaxLength;
    case kInt16:
      return 2;
    case kFloat:
    case kInt64:
    case kDateTime:
      return 8;
    case kDate:
    case kMemo:
    case kRecordId:
    case kLink:
    case kBlob:
    case kLongInt:
    case kWideMemo:
      return 4;
    case kTime:
      return C.Precision <= 2 ? 2 : 4;
    case kWideString:
      return 2 + 2 * C.MaxLength;
    case kGuid:
      return 16;
  }
  // Not reached for types CheckColumn lets through.
  return 0;
}

bool HasPresenceByte(const Column& C, int16_t Level) {
  // Only nullable columns get one. Date and DateTime get one only on request and never at level 6.
  // Memo, Enum, Link, Blob and WideMemo never do, because a zero value is their null.
  if (!C.Nullable) return false;
  switch (C.Type) {
    case kDate:
    case kDateTime:
      return C.DatePresenceByte && Level <= 5;
    case kMemo:
    case kEnum:
    case kLink:
    case kBlob:
    case kWideMemo:
      return false;
    default:
      return true;
  }
}

// Below level 4 these types are nullable whatever the column says: a zero
// value is their null.
bool NullInValue(const Column& C, int16_t Level) {
  // Lets Build accept a null in such a column even when Nullable is false; the slice then stays
  // zero.
  return Level <= 3 && (C.Type == kDate || C.Type == kMemo || C.Type == kEnum || C.Type == kLink ||
                        C.Type == kBlob);
}

int32_t SliceWidth(const Column& C, int16_t Level) {
  // A nullable Int16 at level 4 takes 2 + 1 = 3 bytes.
  return ValueWidth(C) + (HasPresenceByte(C, Level) ? 1 : 0);
}

uint32_t Options(const Column& C, int16_t Level) {
  // 0x20 marks a nullable column, 0x08 a presence byte and 0x40 a link without an index.
  uint32_t o = 0;
  if (C.Nullable) o |= 0x20;
  if (HasPresenceByte(C, Level)) o |= 0x08;
  if (C.Type == kLink && C.NoLinkIndex) o |= 0x40;
  return o;
}

// Levels 2-3 keep four option bits; the no-link-index bit travels as 0x08.
uint8_t OptionNibble(uint32_t Options) {
  // Only the low four bits survive. A nullable link with no link index has options 0x60, and its
  // nibble is (0x60 & 0x07) | 0x08 = 0x08.
  if (Options & 0x40) return static_cast<uint8_t>((Options & 0x07) | 0x08);
  return static_cast<uint8_t>(Options & 0x0F);
}

// The extra value of a level 2-4 column entry.
uint16_t ExtraValue(const Column& C) {
  // A Float stores its scale ORed with 0xF0, so scale 2 gives 0xF2. An Enum stores its item count
  // and a Time always stores 5.
  switch (C.Type) {
    case kTime:
      return 5;
    case kFloat:
      return static_cast<uint16_t>(C.Scale | 0xF0);
    case kEnum:
      return static_cast<uint16_t>(C.Items.size());
    default:
      return 0;
  }
}

template <class T>
const T& As(const Value& V, const Column& C) {
  // A value of the wrong alternative throws invalid_argument naming the column, instead of
  // std::bad_variant_access.
  if (!std::holds_alternative<T>(V)) Bad("value of the wrong kind for column " + C.Name);
  return std::get<T>(V);
}

// Writes the value part of a slice (already zero). Block is the first block
// of a memo or blob value.
void EncodeValue(const Column& C, const Value& V, int32_t Block, uint8_t* P) {
  // P points at the value part, already zeroed, so short text leaves zeros after it. "Fall 1" in a
  // String(30) is stored as 06 followed by six bytes. Integer types keep only the low ValueWidth
  // bytes of the int64. Enum items count from 1, leaving 0 for null. A Time of precision 1-2
  // stores minutes, so 120000 ms becomes 2 and 90000 ms is refused. Memo, Blob and WideMemo store
  // the first block number, which is 0 for an empty value.
  switch (C.Type) {
    case kChar: {
      const std::u16string& s = As<std::u16string>(V, C);
      if (s.size() > 1) Bad("a Char holds one character");
      P[0] = s.empty() ? 0 : To1252(s[0]);
      return;
    }
    case kString: {
      const Bytes s = Ansi(As<std::u16string>(V, C));
      if (s.size() > static_cast<size_t>(C.MaxLength)) Bad("text longer than column " + C.Name);
      const int prefix = C.MaxLength < 256 ? 1 : 2;
      PutLE(P, s.size(), prefix);
      std::memcpy(P + prefix, s.data(), s.size());
      return;
    }
    case kWideString: {
      const std::u16string& s = As<std::u16string>(V, C);
      if (s.size() > static_cast<size_t>(C.MaxLength)) Bad("text longer than column " + C.Name);
      PutLE(P, s.size(), 2);
      for (size_t i = 0; i < s.size(); ++i) PutLE(P + 2 + 2 * i, s[i], 2);
      return;
    }
    case kInt16:
    case kByte:
    case kBoolean:
    case kRecordId:
    case kLink:
    case kLongInt:
    case kInt64:
    case kDate:
      PutLE(P, static_cast<uint64_t>(As<int64_t>(V, C)), ValueWidth(C));
      return;
    case kEnum: {
      const int64_t item = As<int64_t>(V, C);
      if (item < 1 || item > static_cast<int64_t>(C.Items.size())) Bad("no such Enum item");
      P[0] = static_cast<uint8_t>(item);
      return;
    }
    case kFloat: {
      const double d = As<double>(V, C);
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      PutLE(P, bits, 8);
      return;
    }
    case kTime: {
      const int64_t ms = As<int64_t>(V, C);
      if (C.Precision <= 2) {
        if (ms % 60000 != 0) Bad("a Time of precision 1-2 holds whole minutes");
        PutLE(P, static_cast<uint64_t>(ms / 60000), 2);
      } else {
        PutLE(P, static_cast<uint64_t>(ms), 4);
      }
      return;
    }
    case kDateTime: {
      const Stamp& s = As<Stamp>(V, C);
      PutLE(P, static_cast<uint32_t>(s.Date), 4);
      PutLE(P + 4, static_cast<uint32_t>(s.Ms), 4);
      return;
    }
    case kGuid: {
      const std::string& g = As<std::string>(V, C);
      if (g.size() != 16) Bad("a Guid has 16 bytes");
      std::memcpy(P, g.data(), 16);
      return;
    }
    case kMemo:
    case kBlob:
    case kWideMemo:
      PutLE(P, static_cast<uint32_t>(Block), 4);
      return;
  }
}

// --- memo and blob files

class BlockFile {
 public:
  // Block 0 is the header, so the first block added is number 1 and Last() is the number of the
  // last block added. The cipher is held by reference and must outlive the file.
  BlockFile(int32_t BlockSize, const UnitCipher& Cipher) : FSize(BlockSize), FCipher(Cipher) {}
  int32_t BlockSize() const { return FSize; }
  int32_t Last() const { return FLast; }
  // Appends a block: its link (the next block or -1) and payload.
  void Add(int32_t Next, const Bytes& Payload) {
    // A block is a 4-byte link followed by the payload, cut or zero-padded to the block size and
    // enciphered as one unit.
    Bytes b(static_cast<size_t>(FSize), '\0');
    PutLE(reinterpret_cast<uint8_t*>(b.data()), static_cast<uint32_t>(Next), 4);
    std::memcpy(b.data() + 4, Payload.data(), std::min<size_t>(Payload.size(), FSize - 4));
    FCipher.Encrypt(b);
    FBlocks += b;
    ++FLast;
  }
  // Header (free list empty: its head is the block after the last) and blocks.
  Bytes File() const {
    // The header block stays plain and holds the next free block, the last block and the block
    // size. For a file with no blocks these are 1, 0 and the block size.
    Bytes head(static_cast<size_t>(FSize), '\0');
    auto* p = reinterpret_cast<uint8_t*>(head.data());
    PutLE(p, static_cast<uint32_t>(FLast + 1), 4);
    PutLE(p + 4, static_cast<uint32_t>(FLast), 4);
    PutLE(p + 8, static_cast<uint32_t>(FSize), 4);
    return head + FBlocks;
  }

 private:
  int32_t FSize;
  const UnitCipher& FCipher;
  int32_t FLast = 0;
  Bytes FBlocks;
};

// A memo: 252 text bytes a block, line ends as one byte 13, a byte 0 after
// the text (in a block of its own when the last one is full).
int32_t AddMemo(BlockFile& F, const std::u16string& Text) {
  // An empty text adds no block and returns 0, the same value a null memo leaves.
  if (Text.empty()) return 0;
  Bytes t;
  const Bytes a = Ansi(Text);
  for (size_t i = 0; i < a.size(); ++i) {
    // A CR LF pair and a lone LF both become one byte 13; a lone CR stays 13.
    if (a[i] == '\r' && i + 1 < a.size() && a[i + 1] == '\n') ++i;
    t.push_back(a[i] == '\n' ? '\r' : a[i]);
  }
  t.push_back('\0');
  const int32_t first = F.Last() + 1;
  const size_t per = static_cast<size_t>(F.BlockSize() - 4);
  for (size_t at = 0; at < t.size(); at += per) {
    const bool last = at + per >= t.size();
    // The block being added gets number Last() + 1, so its successor will be Last() + 2. With
    // 256-byte blocks, 252 text bytes plus the zero make 253 bytes. That gives two blocks, the
    // second holding only the zero.
    F.Add(last ? -1 : F.Last() + 2, t.substr(at, per));
  }
  return first;
}

// A blob: the first block holds the total size and B - 8 bytes, the others B - 4.
int32_t AddBlob(BlockFile& F, const Bytes& Data) {
  // With 512-byte blocks and 1000 bytes of data, the first block carries the size and 504 bytes,
  // and the second carries the remaining 496 and ends the chain with -1. An empty blob adds
  // nothing and returns 0.
  if (Data.empty()) return 0;
  const int32_t first = F.Last() + 1;
  const size_t head = static_cast<size_t>(F.BlockSize() - 8);
  const size_t per = static_cast<size_t>(F.BlockSize() - 4);
  size_t at = 0;
  bool firstBlock = true;
  // The loop runs at least once, so the size always has a block.
  while (firstBlock || at < Data.size()) {
    const size_t take = firstBlock ? head : per;
    const bool last = at + take >= Data.size();
    Bytes payload;
    if (firstBlock) {
      payload.resize(4);
      PutLE(reinterpret_cast<uint8_t*>(payload.data()), static_cast<uint32_t>(Data.size()), 4);
    }
    payload += Data.substr(at, take);
    F.Add(last ? -1 : F.Last() + 2, payload);
    at += take;
    firstBlock = false;
  }
  return first;
}

// UTF-16LE bytes, used for wide memos in the blob file and for the level 4 check block.
Bytes Utf16Bytes(const std::u16string& S) {
  Bytes r;
  for (char16_t c : S) {
    r.push_back(static_cast<char>(c & 0xFF));
    r.push_back(static_cast<char>(c >> 8));
  }
  return r;
}

// --- headers

void ShortString(Out& O, const Bytes& S, size_t Capacity) {
  // Takes Capacity + 1 bytes: a length byte, the text and zero padding.
  if (S.size() > Capacity) Bad("short string too long");
  O.U8(static_cast<uint32_t>(S.size()));
  O.Raw(S);
  O.Zeros(Capacity - S.size());
}

void AnsiString16(Out& O, const Bytes& S) {
  // The length counts bytes here; WideString16's length counts code units.
  O.U16(static_cast<uint32_t>(S.size()));
  O.Raw(S);
}

void WideString16(Out& O, const std::u16string& S) {
  O.U16(static_cast<uint32_t>(S.size()));
  for (char16_t c : S) O.U16(c);
}

// The password field's text before it is scrambled, levels 2-4.
Bytes OldPasswordText(const TableSpec& T) {
  // Fast, Blowfish and Rijndael store a fixed marker instead of a password, and Classic stores the
  // uppercased password part. Levels 2-3 uppercase every text, and the field is cut to 10 bytes.
  Bytes s;
  switch (T.Method) {
    case Cipher::None:
      break;
    case Cipher::Protection:
      s = Ansi(T.Key);
      break;
    case Cipher::Classic:
      s = UpperAnsi(Ansi(BeforeLastSemicolon(T.Key)));
      break;
    case Cipher::Fast:
      s = "_en:td_";
      break;
    case Cipher::Blowfish:
      s = "_en:bf_";
      break;
    case Cipher::Rijndael:
      s = "_en:rj_";
      break;
  }
  if (T.Level <= 3) s = UpperAnsi(s);
  if (s.size() > 10) s.resize(10);
  return s;
}

Bytes OldHeader(const TableSpec& T, int32_t RecordSize, int32_t Count, const UnitCipher& Cipher) {
  // The count comes after the magic and the level, plus the 4-byte collation field from level 3.
  // That puts it at byte 6 at level 2 and at byte 10 at levels 3-4, the offsets Build reports as
  // CountOffset. Level 4 has 50 index-name slots and the lower levels 15, each 45 bytes.
  const int16_t L = T.Level;
  Out o;
  o.U32(0xFF57AA64);
  o.U16(static_cast<uint32_t>(L));
  if (L >= 3) ShortString(o, "", 3);  // collation: the built-in one
  o.U32(static_cast<uint32_t>(Count));
  o.U16(static_cast<uint32_t>(RecordSize));
  o.U16(static_cast<uint32_t>(T.Columns.size()));
  if (L == 4) o.U32(static_cast<uint32_t>(T.Capacity));
  const size_t slots = L == 4 ? 50 : 15;
  if (T.IndexNames.size() > slots) Bad("too many index names");
  o.U16(static_cast<uint32_t>(T.IndexNames.size()));
  for (size_t i = 0; i < slots; ++i)
    ShortString(o, i < T.IndexNames.size() ? Ansi(T.IndexNames[i]) : Bytes(), 44);
  for (const Column& c : T.Columns) {
    const uint32_t opt = Options(c, L);
    const int32_t width = SliceWidth(c, L);
    Bytes name = Ansi(c.Name);
    if (L == 4) {
      AnsiString16(o, name);
      // Level 4 stores the slice width minus one, so a 31-byte String(30) slice is stored as 30.
      // Its options always carry 0x80.
      o.U16(static_cast<uint32_t>(width - 1));
      o.U8(static_cast<uint32_t>(c.Type));
      o.U32(opt | 0x80);
      if (c.Type == kLink) AnsiString16(o, Ansi(c.LinkedTable));
      if (c.Type == kFloat || c.Type == kEnum || c.Type == kTime) o.U16(ExtraValue(c));
      continue;
    }
    // At levels 2-3 a link's linked table travels in its name, in parentheses.
    o.Zeros(2);
    if (c.Type == kLink) name += "(" + Ansi(c.LinkedTable) + ")";
    if (L == 2) {
      if (c.Type == kLink) {
        // A level 2 link name has only 35 characters of room plus 5 zero bytes. That gives the
        // same 41 bytes as the 40-character name of other columns.
        ShortString(o, name, 35);
        o.Zeros(5);
      } else {
        ShortString(o, name, 40);
      }
      // Level 2 stores width minus one in one byte, so slices are at most 256 bytes there.
      if (width - 1 > 255) Bad("level 2 slices are at most 256 bytes");
      o.U8(static_cast<uint32_t>(width - 1));
      o.U8(ExtraValue(c) & 0xFF);
      // The option nibble takes the high four bits and the type the low four.
      o.U8(static_cast<uint32_t>((OptionNibble(opt) << 4) | c.Type));
    } else {
      if (name.size() > 40) name.resize(40);
      ShortString(o, name, 40);
      o.U16(static_cast<uint32_t>(width - 1));
      o.U16(ExtraValue(c));
      o.U8(static_cast<uint32_t>(c.Type));
      o.U8(OptionNibble(opt));
      o.Zeros(5);
    }
  }
  // The password field is scrambled and takes 11 bytes.
  ShortString(o, Scramble(OldPasswordText(T)), 10);
  if (L == 4) {
    // The check block: 40 letters, two of them the record size and column count.
    Lcg rnd(Seed(T));
    // The 40 letters depend only on Seed. Their 80 UTF-16 bytes are enciphered as one unit, after
    // the record size and column count have gone into letters 7 and 31.
    std::u16string check(40, u'a');
    for (char16_t& c : check) c = rnd.Letter();
    check[7] = static_cast<char16_t>(RecordSize);
    check[31] = static_cast<char16_t>(T.Columns.size());
    Bytes block = Utf16Bytes(check);
    Cipher.Encrypt(block);
    o.U16(40);
    o.Raw(block);
  }
  // Enum item names come after the check block, every item in a 20-byte short string.
  for (const Column& c : T.Columns)
    if (c.Type == kEnum)
      for (const std::string& item : c.Items) ShortString(o, Ansi(item), 20);
  if (L == 4) {
    o.U16(0);  // formulas
    o.U16(0);  // candidate keys
    o.U16(0);  // check constraints
    o.U16(0);  // foreign keys
  }
  return o.B;
}

// The stored password, levels 5-6: level 5 scrambles the ANSI bytes, level 6
// the UTF-16 code units.
std::u16string NewPasswordText(const TableSpec& T) {
  // Only Protection stores a password, from the first 10 code units of the key. At level 5 "AB"
  // scrambles to the bytes 0xBD 0xBE, which From1252 turns into U+00BD U+00BE. At level 6 the
  // units themselves are inverted, so 'B' becomes 0xFFBD.
  if (T.Method != Cipher::Protection) return {};
  const std::u16string pw = T.Key.substr(0, 10);
  if (T.Level == 6) return Scramble(pw);
  std::u16string r;
  for (char c : Scramble(Ansi(pw))) r.push_back(From1252(static_cast<uint8_t>(c)));
  return r;
}

uint8_t MethodByte(Cipher C) {
  switch (C) {
    case Cipher::None:
      return 1;
    case Cipher::Protection:
      return 2;
    case Cipher::Classic:
      return 3;
    case Cipher::Fast:
      return 4;
    case Cipher::Blowfish:
      return 5;
    case Cipher::Rijndael:
      return 6;
  }
  return 1;
}

// The definition stream of levels 5-6, unpadded and in plain text.
Bytes DefinitionStream(const TableSpec& T, int32_t RecordSize) {
  // Letters 7, 24 and 37 of the signature are fixed to 't', 'd' and 'b'; the rest come from the
  // seeded generator. The password field always takes 2 + 80 bytes, zero-padded after the text.
  const int16_t L = T.Level;
  Out s;
  Lcg rnd(Seed(T));
  std::u16string sig(40, u'a');
  for (char16_t& c : sig) c = rnd.Letter();
  sig[7] = u't';
  sig[24] = u'd';
  sig[37] = u'b';
  WideString16(s, sig);
  const std::u16string pw = NewPasswordText(T);
  WideString16(s, pw);
  s.Zeros(2 * (40 - pw.size()));
  WideString16(s, u"");  // collation: the built-in one
  s.U32(static_cast<uint32_t>(T.Capacity));
  s.U32(0);
  s.U16(static_cast<uint32_t>(RecordSize));
  s.U16(0);
  WideString16(s, u"");  // no record-id index
  if (L == 6) s.U16(0);  // user-defined types
  s.U16(static_cast<uint32_t>(T.Columns.size()));
  for (const Column& c : T.Columns) {
    s.U8(static_cast<uint32_t>(c.Type));
    WideString16(s, Utf16(c.Name));
    s.U32(Options(c, L));
    // Unlike the level 2-4 headers, the full slice width is stored here.
    s.U16(static_cast<uint32_t>(SliceWidth(c, L)));
    WideString16(s, u"");  // no calculation
    switch (c.Type) {
      case kString:
      case kWideString:
        WideString16(s, u"");
        s.U16(static_cast<uint32_t>(c.MaxLength));
        break;
      case kFloat:
        s.U8(static_cast<uint32_t>(c.Scale));
        break;
      case kTime:
        s.U8(static_cast<uint32_t>(c.Precision));
        break;
      case kMemo:
      case kWideMemo:
        WideString16(s, u"");
        break;
      case kEnum: {
        std::u16string items;
        // Enum items are joined with line feeds into one string.
        for (size_t i = 0; i < c.Items.size(); ++i) items += (i ? u"\n" : u"") + Utf16(c.Items[i]);
        WideString16(s, items);
        break;
      }
      case kLink:
        WideString16(s, Utf16(c.LinkedTable));
        break;
      default:
        break;
    }
  }
  s.U16(0);  // candidate keys
  s.U16(0);  // check constraints
  s.U16(0);  // foreign keys
  return s.B;
}

// The 4502-byte index-name region of levels 5-6.
void IndexNameRegion(Out& o, const TableSpec& T) {
  // Each of the 50 slots takes 90 bytes (2 + 2 * 44 at most), zero-padded, after the 2-byte count:
  // 2 + 50 * 90 = 4502 bytes.
  if (T.IndexNames.size() > 50) Bad("too many index names");
  o.U16(static_cast<uint32_t>(T.IndexNames.size()));
  for (size_t i = 0; i < 50; ++i) {
    Out slot;
    if (i < T.IndexNames.size()) {
      if (T.IndexNames[i].size() > 44) Bad("index names have at most 44 characters");
      WideString16(slot, T.IndexNames[i]);
    }
    slot.Zeros(90 - slot.Size());
    o.Raw(slot.B);
  }
}

Bytes NewHeader(const TableSpec& T, int32_t RecordSize, int32_t Count, const UnitCipher& Cipher) {
  // Records begin on an 8 KB boundary with more than 8 KB of room after the stream.
  Bytes def = DefinitionStream(T, RecordSize);
  // The fields before the definition stream take 4529 bytes: 23 fixed, 4502 of index names and the
  // 4-byte length. With a 600-byte stream, D is 8192 * ((4529 + 600 + 16384) / 8192) - 4529 =
  // 16384 - 4529 = 11855. The records then start at byte 16384, with 11255 bytes of room after the
  // stream. In general 4529 + D is a multiple of 8192 and D - S exceeds 8192.
  const size_t S = def.size();
  const size_t D = 8192 * ((4529 + S + 16384) / 8192) - 4529;
  def.resize(D, '\0');
  // The whole padded stream is enciphered as one unit, so its padding is enciphered as well.
  Cipher.Encrypt(def);

  Out o;
  o.U32(0xFF57AA64);
  o.U16(static_cast<uint32_t>(T.Level));
  // The method byte puts the record count at byte 7, which Build reports as CountOffset.
  o.U8(MethodByte(T.Method));
  o.U32(static_cast<uint32_t>(Count));
  o.U32(0);
  o.U32(static_cast<uint32_t>(T.NextRecordId));
  o.U32(0);
  IndexNameRegion(o, T);
  o.U32(static_cast<uint32_t>(D));
  o.Raw(def);
  return o.B;
}

// --- B+ data files

constexpr uint32_t kBPlusMagic = 20012002;
// The tree header starts at byte 11: page count at 11, height at 15, root at 17, free-list head at
// 21, page size at 25 and item count at 29. Index names start at 33 and end at 4535, where the
// definition length sits.
constexpr int64_t kBPlusTreeHeader = 11;
constexpr int64_t kBPlusDefinitionLength = 4535;

int32_t BPlusPageSize(const BPlusLayout& L, int32_t RecordSize) {
  // An explicit size must be a power of two from 512 to 65536. Otherwise the size doubles from
  // 4096 until (p - 16) / 4 reaches RecordSize + 4. RecordSize 1100 needs 1104: 4096 gives 1020,
  // so 8192 is taken.
  if (L.PageSize != 0) {
    if (L.PageSize < 512 || L.PageSize > 65536 || (L.PageSize & (L.PageSize - 1)) != 0)
      Bad("a B+ page size is a power of two from 512 to 65536");
    return L.PageSize;
  }
  int32_t p = 4096;
  while ((p - 16) / 4 < RecordSize + 4) {
    p *= 2;
    if (p > 65536) Bad("record too large for a B+ data file");
  }
  return p;
}

// A slotted page: entries from Offset upwards, their end offsets in slots
// below the count in the last two bytes.
void FillSlottedPage(uint8_t* Page, int32_t Size, int32_t Offset,
                     const std::vector<Bytes>& Entries) {
  // Entry k ends at the offset stored in the two bytes at Size - 2 - 2 * (k + 1), and the count
  // takes the last two bytes. On a 4096-byte page with entries from byte 8, two 50-byte entries
  // store 58 at 4092, 108 at 4090 and the count 2 at 4094.
  int32_t end = Offset;
  const int32_t n = static_cast<int32_t>(Entries.size());
  for (int32_t k = 0; k < n; ++k) {
    std::memcpy(Page + end, Entries[k].data(), Entries[k].size());
    end += static_cast<int32_t>(Entries[k].size());
    PutLE(Page + Size - 2 - 2 * (k + 1), static_cast<uint32_t>(end), 2);
  }
  if (end + 2 * n + 2 > Size) Bad("entries overflow a B+ page");
  PutLE(Page + Size - 2, static_cast<uint32_t>(n), 2);
}

Bytes BPlusFile(const TableSpec& T, int32_t RecordSize, std::vector<Bytes> Records,
                const UnitCipher& Cipher, BPlusInfo& Info) {
  const BPlusLayout& L = T.BPlusPages;
  const int32_t P = BPlusPageSize(L, RecordSize);
  Info = BPlusInfo{};
  // Info is reset first, so a caller gets no values from an earlier build.
  Info.PageSize = P;
  // Record ids stay plain so that the tree sorts by them; the rest is one unit.
  std::sort(Records.begin(), Records.end(), [](const Bytes& A, const Bytes& B) {
    return static_cast<int32_t>(ReadLE32(A)) < static_cast<int32_t>(ReadLE32(B));
  });
  // Records are sorted by their signed leading id, which must be at least 1 and unique. Only the
  // bytes after the id are enciphered, so the id stays readable for sorting and for inner entries.
  for (size_t i = 0; i < Records.size(); ++i) {
    if (static_cast<int32_t>(ReadLE32(Records[i])) < 1) Bad("record ids start at 1");
    if (i > 0 && ReadLE32(Records[i]) == ReadLE32(Records[i - 1])) Bad("a record id twice");
  }
  for (Bytes& r : Records) Cipher.Encrypt(reinterpret_cast<uint8_t*>(r.data()) + 4, r.size() - 4);

  // Header pages.
  Bytes def = DefinitionStream(T, RecordSize);
  // The definition stream is padded so that the header ends on a page boundary. With 4096-byte
  // pages and a 700-byte stream, 4535 + 4 + 700 = 5239 rounds up to 8192. That makes 2 header
  // pages and a stream of 8192 - 4539 = 3653 bytes.
  const int64_t defEnd =
      (kBPlusDefinitionLength + 4 + static_cast<int64_t>(def.size()) + P - 1) / P * P;
  def.resize(static_cast<size_t>(defEnd - kBPlusDefinitionLength - 4), '\0');
  Info.DefinitionLength = static_cast<int32_t>(def.size());
  Cipher.Encrypt(def);
  Info.HeaderPages = static_cast<int32_t>(defEnd / P);
  int32_t next = Info.HeaderPages;
  // Free pages follow the header pages directly, before any tree page.
  for (int32_t i = 0; i < L.FreePages; ++i) Info.FreePages.push_back(next++);

  // The tree, from the leaves up; each node knows its first entry.
  const int32_t s = RecordSize;
  // A leaf has 8 link bytes, a 2-byte count and a 2-byte slot per record. An inner page has a
  // 4-byte first child, the count, and per entry a record, a 4-byte child and a slot. With
  // 4096-byte pages and 100-byte records, that fits 40 records a leaf and 38 entries an inner
  // page.
  const int32_t leafFit = (P - 10) / (s + 2), innerFit = (P - 6) / (s + 6);
  const int32_t leafMax = L.MaxLeafEntries > 0 ? std::min(L.MaxLeafEntries, leafFit) : leafFit;
  const int32_t innerMax = L.MaxInnerEntries > 0 ? std::min(L.MaxInnerEntries, innerFit) : innerFit;
  if (leafMax < 1 || innerMax < 1) Bad("a B+ page of this size holds no record");
  struct PageNode {
    bool Leaf;
    std::vector<size_t> Items;  // leaf: record indexes; inner: child node indexes
    size_t First;               // record index of the first entry below
    int32_t No = 0;
  };
  std::vector<PageNode> nodes;
  std::vector<std::vector<size_t>> levels;  // node indexes, leaves first
  // Splits N items into the fewest groups of at most Max, as even as possible: N 10 and Max 4 give
  // 4, 3, 3.
  const auto spread = [](size_t N, size_t Max) {
    const size_t groups = (N + Max - 1) / Max;
    std::vector<size_t> sizes;
    for (size_t g = 0; g < groups; ++g) sizes.push_back(N / groups + (g < N % groups ? 1 : 0));
    return sizes;
  };
  if (!Records.empty()) {
    levels.emplace_back();
    size_t at = 0;
    for (size_t n : spread(Records.size(), static_cast<size_t>(leafMax))) {
      PageNode leaf{true, {}, at};
      for (size_t i = 0; i < n; ++i) leaf.Items.push_back(at++);
      levels.back().push_back(nodes.size());
      nodes.push_back(std::move(leaf));
    }
    while (levels.back().size() > 1) {
      const std::vector<size_t> below = levels.back();
      levels.emplace_back();
      size_t c = 0;
      // An inner page takes innerMax + 1 children, because its first child needs no entry.
      for (size_t n : spread(below.size(), static_cast<size_t>(innerMax) + 1)) {
        // An inner node's first record is its first child's, so inner entries carry the smallest
        // record below each child.
        PageNode inner{false, {}, nodes[below[c]].First};
        for (size_t i = 0; i < n; ++i) inner.Items.push_back(below[c++]);
        levels.back().push_back(nodes.size());
        nodes.push_back(std::move(inner));
      }
    }
  }
  const int32_t treePages = static_cast<int32_t>(nodes.size());
  {
    int32_t k = 0;
    // Pages are numbered from the leaves up. With ReversePages the numbering runs backwards, so
    // the root gets the lowest tree page number and the first leaf the highest.
    for (const auto& level : levels)
      for (size_t n : level) nodes[n].No = L.ReversePages ? next + treePages - 1 - k++ : next + k++;
  }
  Info.PageCount = next + treePages;
  Info.Height = static_cast<int32_t>(levels.size());
  // With no records there are no pages: height 0 and root 0.
  Info.Root = levels.empty() ? 0 : nodes[levels.back().front()].No;
  // Info.Levels runs from the root down, so its last level is the leaves.
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    Info.Levels.emplace_back();
    for (size_t n : *level) Info.Levels.back().push_back(nodes[n].No);
  }

  const int64_t used = Info.PageOffset(Info.PageCount);
  // The file is rounded up to a multiple of 8192 bytes, and the unused pages and page tails stay
  // zero.
  Bytes f(static_cast<size_t>((used + 8191) / 8192 * 8192), '\0');
  auto* F = reinterpret_cast<uint8_t*>(f.data());
  PutLE(F, kBPlusMagic, 4);
  PutLE(F + 4, static_cast<uint32_t>(T.Level), 2);
  PutLE(F + 6, static_cast<uint32_t>(T.NextRecordId), 4);
  F[10] = MethodByte(T.Method);
  PutLE(F + kBPlusTreeHeader, static_cast<uint32_t>(Info.PageCount), 4);
  PutLE(F + kBPlusTreeHeader + 4, static_cast<uint32_t>(Info.Height), 2);
  PutLE(F + kBPlusTreeHeader + 6, static_cast<uint32_t>(Info.Root), 4);
  PutLE(F + kBPlusTreeHeader + 10,
        static_cast<uint32_t>(Info.FreePages.empty() ? 0 : Info.FreePages.front()), 4);
  PutLE(F + kBPlusTreeHeader + 14, static_cast<uint32_t>(P), 4);
  // A StoredCount of 0 or more overrides the real number of records.
  PutLE(F + kBPlusTreeHeader + 18,
        static_cast<uint32_t>(T.StoredCount >= 0 ? T.StoredCount
                                                 : static_cast<int32_t>(Records.size())),
        4);
  Out names;
  IndexNameRegion(names, T);
  std::memcpy(F + 33, names.B.data(), names.B.size());
  PutLE(F + kBPlusDefinitionLength, static_cast<uint32_t>(def.size()), 4);
  std::memcpy(F + kBPlusDefinitionLength + 4, def.data(), def.size());
  // Each free page holds the next free page in its first 4 bytes, and the last holds 0.
  for (size_t i = 0; i < Info.FreePages.size(); ++i)
    PutLE(F + Info.PageOffset(Info.FreePages[i]),
          static_cast<uint32_t>(i + 1 < Info.FreePages.size() ? Info.FreePages[i + 1] : 0), 4);

  for (const auto& level : levels)
    for (size_t k = 0; k < level.size(); ++k) {
      const PageNode& n = nodes[level[k]];
      uint8_t* page = F + Info.PageOffset(n.No);
      std::vector<Bytes> entries;
      if (n.Leaf) {
        // Leaves link to their left and right neighbours on the same level, with 0 at both ends.
        PutLE(page, k > 0 ? static_cast<uint32_t>(nodes[level[k - 1]].No) : 0, 4);
        PutLE(page + 4, k + 1 < level.size() ? static_cast<uint32_t>(nodes[level[k + 1]].No) : 0,
              4);
        for (size_t r : n.Items) entries.push_back(Records[r]);
        FillSlottedPage(page, P, 8, entries);
      } else {
        PutLE(page, static_cast<uint32_t>(nodes[n.Items[0]].No), 4);
        for (size_t c = 1; c < n.Items.size(); ++c) {
          // The record copied here has already been enciphered after its id, so inner entries hold
          // the same bytes as the leaves.
          Bytes e = Records[nodes[n.Items[c]].First];
          e.resize(e.size() + 4);
          PutLE(reinterpret_cast<uint8_t*>(e.data()) + e.size() - 4,
                static_cast<uint32_t>(nodes[n.Items[c]].No), 4);
          entries.push_back(std::move(e));
        }
        FillSlottedPage(page, P, 4, entries);
      }
    }
  return f;
}

void WriteBytes(const std::filesystem::path& Path, const Bytes& B) {
  // Truncates any existing file. The stream is checked only after close, so a failed write or
  // close both throw.
  std::ofstream f(Path, std::ios::binary | std::ios::trunc);
  f.write(B.data(), static_cast<std::streamsize>(B.size()));
  f.close();
  if (!f) throw std::runtime_error("fixture: cannot write " + Path.string());
}

}  // namespace

// Used in error messages.
const char* CipherName(Cipher C) {
  switch (C) {
    case Cipher::None:
      return "none";
    case Cipher::Protection:
      return "protection";
    case Cipher::Classic:
      return "classic";
    case Cipher::Fast:
      return "fast";
    case Cipher::Blowfish:
      return "blowfish";
    case Cipher::Rijndael:
      return "rijndael";
  }
  return "?";
}

// The helpers set only the named fields and leave every other Column field at its default.
Column Col(int16_t Type, const std::string& Name, bool Nullable) {
  Column c;
  c.Name = Name;
  c.Type = Type;
  c.Nullable = Nullable;
  return c;
}
Column StringCol(const std::string& Name, int32_t MaxLength, bool Nullable) {
  Column c = Col(kString, Name, Nullable);
  c.MaxLength = MaxLength;
  return c;
}
Column WideStringCol(const std::string& Name, int32_t MaxLength, bool Nullable) {
  Column c = Col(kWideString, Name, Nullable);
  c.MaxLength = MaxLength;
  return c;
}
Column FloatCol(const std::string& Name, int16_t Scale, bool Nullable) {
  Column c = Col(kFloat, Name, Nullable);
  c.Scale = Scale;
  return c;
}
Column TimeCol(const std::string& Name, int16_t Precision, bool Nullable) {
  Column c = Col(kTime, Name, Nullable);
  c.Precision = Precision;
  return c;
}
Column EnumCol(const std::string& Name, std::vector<std::string> Items, bool Nullable) {
  Column c = Col(kEnum, Name, Nullable);
  c.Items = std::move(Items);
  return c;
}

BuiltTable Build(const TableSpec& T) {
  // The order of checks matters: the cipher and level are checked before any column, and every
  // column before the record size is known.
  if (T.Level < 2 || T.Level > 6) Bad("levels 2 to 6 are built");
  if (T.Columns.empty() || T.Columns.size() > 1000) Bad("1 to 1000 columns");
  if (T.Capacity < 1) Bad("capacity");
  CheckCipherFitsLevel(T);
  BuiltTable b;
  int32_t pos = 0;
  // Slices follow each other in column order. For the finder's table at level 4, Nr takes bytes
  // 0..1, Name takes 31 bytes from 2, and the nullable Ort takes 22 bytes from 33.
  for (const Column& c : T.Columns) {
    CheckColumn(c, T.Level);
    b.Positions.push_back(pos);
    b.Widths.push_back(SliceWidth(c, T.Level));
    pos += b.Widths.back();
    b.HasMemo = b.HasMemo || c.Type == kMemo || c.Type == kWideMemo;
    // A WideMemo counts for the blob file, not the memo file: AddBlob stores its UTF-16 bytes.
    b.HasBlob = b.HasBlob || c.Type == kBlob || c.Type == kWideMemo;
  }
  b.RecordSize = pos;
  if (b.RecordSize < 1 || b.RecordSize >= 32768) Bad("record size");
  const auto cipher = MakeCipher(T);

  // Memo blocks are always 256 bytes, so 252 text bytes fit a block; blob blocks take the spec's
  // size.
  BlockFile memo(256, *cipher);
  BlockFile blob(T.BlobBlockSize, *cipher);
  if (T.BPlus && (T.Level != 6 || T.Columns[0].Type != kRecordId))
    Bad("a B+ data file needs level 6 and a RecordId first column");
  std::vector<Bytes> plain;  // B+ data files: the records before enciphering
  Bytes records;
  // At level 6 the presence byte leads the slice, and below that it trails. A nullable Int16 at
  // level 5 has its value in bytes 0..1 and presence in byte 2; at level 6 presence is in byte 0
  // and the value in 1..2.
  const bool presenceFirst = T.Level == 6;
  for (const Record& r : T.Records) {
    if (r.size() != T.Columns.size()) Bad("a record has one value per column");
    Bytes rec(static_cast<size_t>(b.RecordSize), '\0');
    for (size_t i = 0; i < T.Columns.size(); ++i) {
      const Column& c = T.Columns[i];
      auto* slice = reinterpret_cast<uint8_t*>(rec.data()) + b.Positions[i];
      const bool presence = HasPresenceByte(c, T.Level);
      const bool null = std::holds_alternative<std::monostate>(r[i]);
      if (null) {
        if (!c.Nullable && !NullInValue(c, T.Level))
          Bad("null in a column that is not nullable: " + c.Name);
        // A null slice stays zero throughout; no memo or blob block is added.
        continue;  // presence byte 0, value part zero
      }
      uint8_t* value = slice + (presence && presenceFirst ? 1 : 0);
      if (presence) slice[presenceFirst ? 0 : b.Widths[i] - 1] = 1;
      // Memo and blob blocks are handed out in record order, then column order, so block numbers
      // follow from the spec alone.
      int32_t block = 0;
      if (c.Type == kMemo) block = AddMemo(memo, As<std::u16string>(r[i], c));
      if (c.Type == kBlob) block = AddBlob(blob, As<std::string>(r[i], c));
      if (c.Type == kWideMemo) block = AddBlob(blob, Utf16Bytes(As<std::u16string>(r[i], c)));
      EncodeValue(c, r[i], block, value);
    }
    // B+ records are kept plain here because BPlusFile must sort them by their plain ids before
    // enciphering.
    if (T.BPlus) {
      plain.push_back(rec);
      continue;
    }
    // Each record is one cipher unit.
    cipher->Encrypt(rec);
    records += rec;
  }
  if (T.BPlus) {
    b.Data = BPlusFile(T, b.RecordSize, std::move(plain), *cipher, b.BPlus);
    // For B+ files the first tree page follows the header and free pages, and the count sits in
    // the tree header's item-count field at byte 29.
    b.RecordArea =
        b.BPlus.PageOffset(b.BPlus.HeaderPages + static_cast<int32_t>(b.BPlus.FreePages.size()));
    b.CountOffset = 29;
    if (b.HasMemo) b.Memo = memo.File();
    if (b.HasBlob) b.Blob = blob.File();
    return b;
  }
  // A StoredCount of 0 or more lets a header claim a count other than the number of records.
  const int32_t count = T.StoredCount >= 0 ? T.StoredCount : static_cast<int32_t>(T.Records.size());
  b.Data = T.Level >= 5 ? NewHeader(T, b.RecordSize, count, *cipher)
                        : OldHeader(T, b.RecordSize, count, *cipher);
  b.RecordArea = static_cast<int64_t>(b.Data.size());
  // Level 2 stores the count at byte 6, levels 3-4 at byte 10, after the collation field, and
  // levels 5-6 at byte 7, after the method byte.
  b.CountOffset = T.Level >= 5 ? 7 : T.Level >= 3 ? 10 : 6;
  b.Data += records;
  if (b.HasMemo) b.Memo = memo.File();
  if (b.HasBlob) b.Blob = blob.File();
  return b;
}

std::string DataFileName(const std::string& Name, int16_t Level) {
  return Name + (Level == 6 ? ".tdbt" : ".dat");
}
std::string MemoFileName(const std::string& Name, int16_t Level) {
  return Name + (Level == 6 ? ".tdbm" : ".mmo");
}
std::string BlobFileName(const std::string& Name, int16_t Level) {
  return Name + (Level == 6 ? ".tdbb" : ".blb");
}

WrittenTable Write(const TableSpec& Spec, const std::filesystem::path& Folder,
                   const std::string& DataFile) {
  WrittenTable w;
  w.Built = Build(Spec);
  std::error_code ec;
  // An error making the folder is ignored here; it shows up when WriteBytes fails to write.
  std::filesystem::create_directories(Folder, ec);
  const auto data = Folder / (DataFile.empty() ? DataFileName(Spec.Name, Spec.Level) : DataFile);
  WriteBytes(data, w.Built.Data);
  w.DataPath = data;
  if (w.Built.HasMemo) {
    w.MemoPath = Folder / MemoFileName(Spec.Name, Spec.Level);
    WriteBytes(w.MemoPath, w.Built.Memo);
  }
  if (w.Built.HasBlob) {
    w.BlobPath = Folder / BlobFileName(Spec.Name, Spec.Level);
    WriteBytes(w.BlobPath, w.Built.Blob);
  }
  return w;
}

std::string DamageBPlus(const BuiltTable& Good, BPlusDamage How) {
  // Only a B+ build sets a page size, so any other table is refused.
  const BPlusInfo& I = Good.BPlus;
  if (I.PageSize == 0) Bad("not a B+ data file");
  std::string b = Good.Data;
  auto* F = reinterpret_cast<uint8_t*>(b.data());
  const auto needLeaf = [&] {
    if (I.Height < 1) Bad("the tree is empty");
  };
  const auto needInner = [&] {
    if (I.Height < 2) Bad("the tree has no inner page");
  };
  const int64_t root = I.PageOffset(I.Root);
  const int32_t P = I.PageSize;
  switch (How) {
    case BPlusDamage::CutInHalf: {
      // Keeps the header and free pages and half of the tree pages: 2 header pages, no free page
      // and 5 tree pages leave 2 + 5 / 2 = 4 pages.
      const int32_t first = I.HeaderPages + static_cast<int32_t>(I.FreePages.size());
      b.resize(static_cast<size_t>(I.PageOffset(first + (I.PageCount - first) / 2)));
      break;
    }
    case BPlusDamage::ChildPastEnd:
      needInner();
      // The root page's first 4 bytes hold its first child; needInner makes sure the root is an
      // inner page.
      PutLE(F + root, static_cast<uint32_t>(I.PageCount + 3), 4);
      break;
    case BPlusDamage::ChildInHeader:
      needInner();
      PutLE(F + root, 0, 4);
      break;
    case BPlusDamage::NextLeafLoop:
      needLeaf();
      // The last leaf's right link is pointed at the first leaf; with only one leaf it points at
      // itself.
      PutLE(F + I.PageOffset(I.Levels.back().back()) + 4,
            static_cast<uint32_t>(I.Levels.back().front()), 4);
      break;
    case BPlusDamage::CountPastPage:
      needLeaf();
      // The first leaf's count is set to half the page size, more slots than the page can hold.
      PutLE(F + I.PageOffset(I.Levels.back().front()) + P - 2, static_cast<uint32_t>(P / 2), 2);
      break;
    case BPlusDamage::EntryPastPage: {
      needLeaf();
      uint8_t* leaf = F + I.PageOffset(I.Levels.back().front());
      const uint64_t n = GetLE(leaf + P - 2, 2);
      // The last entry's end slot sits at P - 2 - 2n and is set to the page size.
      PutLE(leaf + P - 2 - 2 * n, static_cast<uint32_t>(P), 2);
      break;
    }
    case BPlusDamage::Unsorted: {
      needLeaf();
      // The first two records of the first leaf swap places. Their ids stay plain, so the order is
      // visibly broken.
      uint8_t* leaf = F + I.PageOffset(I.Levels.back().front());
      if (GetLE(leaf + P - 2, 2) < 2) Bad("the first leaf holds fewer than two entries");
      const size_t n = static_cast<size_t>(Good.RecordSize);
      Bytes first(reinterpret_cast<char*>(leaf + 8), n);
      std::memmove(leaf + 8, leaf + 8 + n, n);
      std::memcpy(leaf + 8 + n, first.data(), n);
      break;
    }
    case BPlusDamage::RootPastEnd:
      // The root field at byte 17 names the first page number past the file.
      PutLE(F + 17, static_cast<uint32_t>(I.PageCount), 4);
      break;
    case BPlusDamage::HeightPastTree:
      PutLE(F + 15, static_cast<uint32_t>(I.Height + 1), 2);
      break;
    case BPlusDamage::ItemCountPastTree:
      PutLE(F + 29, GetLE(F + 29, 4) + 1, 4);
      break;
    case BPlusDamage::Level7:
      PutLE(F + 4, 7, 2);
      break;
  }
  return b;
}

void EncipherUnits(const TableSpec& Table, std::string& Bytes, size_t Unit) {
  // Cuts Bytes into units of Unit bytes, the last one shorter, and enciphers each separately: 600
  // bytes with Unit 256 give units of 256, 256 and 88.
  if (Unit == 0) Bad("a unit has at least one byte");
  CheckCipherFitsLevel(Table);
  const auto cipher = MakeCipher(Table);
  for (size_t at = 0; at < Bytes.size(); at += Unit)
    cipher->Encrypt(reinterpret_cast<uint8_t*>(Bytes.data()) + at,
                    std::min(Unit, Bytes.size() - at));
}

void CutFile(const std::filesystem::path& Path, uint64_t Length) {
  std::error_code ec;
  // The file is cut or, if Length is larger, extended with zeros; any error throws with the
  // system's message.
  std::filesystem::resize_file(Path, Length, ec);
  if (ec) throw std::runtime_error("fixture: cannot cut " + Path.string() + ": " + ec.message());
}

// --- the finder's tree

namespace {

std::string Utf8Of(const std::filesystem::path& P) {
  // u8string yields char8_t in C++20, so the bytes are copied into a plain std::string.
  const auto s = P.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::u16string Num(int N) { return Utf16(std::to_string(N)); }

TableSpec Personen(int16_t Level, Cipher Method, const std::u16string& Key, int Records) {
  // The key is dropped for None so that a shared Password does not trip the level checks.
  TableSpec t;
  t.Level = Level;
  t.Name = "personen";
  t.Method = Method;
  t.Key = Method == Cipher::None ? std::u16string() : Key;
  // Char and String columns are never nullable below level 4, so Ort is nullable only from level 4
  // on.
  const bool nullableText = Level >= 4;
  t.Columns = {Col(kInt16, "Nr"), StringCol("Name", 30), StringCol("Ort", 20, nullableText),
               Col(kDate, "Geboren", true), Col(kMemo, "Notiz", true)};
  for (int i = 1; i <= Records; ++i) {
    Record r;
    r.push_back(int64_t{i});
    r.push_back(u"Fall " + Num(i));
    // Record 1 always has a place: a nullable text read at open must be read right.
    if (i % 2 == 1 || !nullableText)
      r.push_back(i == 1 ? std::u16string(u"Musterstadt") : u"Ort " + Num(i));
    else
      r.push_back(Value{});
    // Every third record has no birth date, and records 1, 5, 9 and so on carry a two-line memo
    // written with CR LF.
    if (i % 3 == 0)
      r.push_back(Value{});
    else
      r.push_back(int64_t{DateCode(1940 + i % 60, 1 + i % 12, 1 + i % 28)});
    if (i % 4 == 1)
      r.push_back(u"Notiz zu Fall " + Num(i) + u"\r\nzweite Zeile");
    else
      r.push_back(Value{});
    t.Records.push_back(std::move(r));
  }
  return t;
}

}  // namespace

std::map<std::string, std::string> WriteFinderTree(const std::filesystem::path& Root,
                                                   const std::u16string& Password) {
  namespace fs = std::filesystem;
  // Every folder written is recorded with the cell the finder should show: the record count minus
  // one as text, "-1" for an empty table, and "" for a table that must not open.
  std::map<std::string, std::string> want;
  const auto cell = [](int Records) { return std::to_string(Records - 1); };
  struct Case {
    int16_t Level;
    Cipher Method;
    const char* Name;
  };
  const Case cases[] = {
      {2, Cipher::None, "keine"},        {2, Cipher::Protection, "schutz"},
      {2, Cipher::Classic, "klassisch"}, {3, Cipher::None, "keine"},
      {3, Cipher::Protection, "schutz"}, {3, Cipher::Classic, "klassisch"},
      {4, Cipher::None, "keine"},        {4, Cipher::Protection, "schutz"},
      {4, Cipher::Fast, "schnell"},      {4, Cipher::Blowfish, "blowfish"},
      {4, Cipher::Rijndael, "rijndael"}, {5, Cipher::None, "keine"},
      {5, Cipher::Protection, "schutz"}, {5, Cipher::Classic, "klassisch"},
      {5, Cipher::Fast, "schnell"},      {5, Cipher::Blowfish, "blowfish"},
      {5, Cipher::Rijndael, "rijndael"}, {6, Cipher::None, "keine"},
      {6, Cipher::Protection, "schutz"}, {6, Cipher::Classic, "klassisch"},
      {6, Cipher::Fast, "schnell"},      {6, Cipher::Blowfish, "blowfish"},
      {6, Cipher::Rijndael, "rijndael"},
  };
  // The 23 cases get 1, 4, 7 and so on up to 67 records, so each folder's expected cell differs
  // from the others.
  int records = 1;
  for (const Case& c : cases) {
    const fs::path folder = Root / ("stufe" + std::to_string(c.Level)) / c.Name;
    Write(Personen(c.Level, c.Method, Password, records), folder, "personen.dat");
    want[Utf8Of(folder)] = cell(records);
    records += 3;
  }

  // Data folders inside data folders, and an empty table (no cases: -1).
  const fs::path outer = Root / "verschachtelt" / "aussen";
  // Each folder holds one table, and the folders nest one inside another.
  const fs::path inner = outer / "innen";
  const fs::path empty = inner / "tief" / "leer";
  Write(Personen(6, Cipher::Rijndael, Password, 3), outer, "personen.dat");
  Write(Personen(5, Cipher::Blowfish, Password, 2), inner, "personen.dat");
  Write(Personen(4, Cipher::None, Password, 0), empty, "personen.dat");
  want[Utf8Of(outer)] = cell(3);
  want[Utf8Of(inner)] = cell(2);
  want[Utf8Of(empty)] = cell(0);

  // A level-6 table under its own name is no data folder.
  Write(Personen(6, Cipher::None, Password, 2), Root / "nur-tdbt");

  // A level-4 table whose last record is cut off: opened with the count of
  // the records that are whole.
  {
    const fs::path folder = Root / "stufe4" / "letzter-satz-abgeschnitten";
    const WrittenTable w =
        Write(Personen(4, Cipher::Blowfish, Password, 6), folder, "personen.dat");
    // Half a record is cut from the end, so only 5 whole records remain and the cell is "4".
    CutFile(w.DataPath, w.Built.Data.size() - w.Built.RecordSize / 2);
    want[Utf8Of(folder)] = cell(5);
  }

  // Damaged tables and tables under another key: the cell stays empty.
  const fs::path damaged = Root / "beschaedigt";
  // Writes a good table first, then replaces its data file with the changed bytes.
  const auto broken = [&](const std::string& Name, const TableSpec& Spec,
                          const std::function<void(std::string&)>& Change) {
    const fs::path folder = damaged / Name;
    WrittenTable w = Write(Spec, folder, "personen.dat");
    std::string bytes = w.Built.Data;
    Change(bytes);
    WriteBytes(w.DataPath, bytes);
    want[Utf8Of(folder)] = "";
  };
  broken("magie", Personen(6, Cipher::Rijndael, Password, 4), [](std::string& B) { B[0] = 'X'; });
  broken("stufe7", Personen(6, Cipher::Rijndael, Password, 4), [](std::string& B) { B[4] = 7; });
  broken("leer", Personen(4, Cipher::None, Password, 4), [](std::string& B) { B.clear(); });
  for (int16_t level = 2; level <= 6; ++level) {
    const TableSpec spec =
        Personen(level, level <= 3 ? Cipher::Classic : Cipher::Rijndael, Password, 4);
    // Build is deterministic, so this header size matches the table the lambda writes.
    const int64_t header = Build(spec).RecordArea;
    broken("kopf-abgeschnitten-stufe" + std::to_string(level), spec,
           [header](std::string& B) { B.resize(static_cast<size_t>(header / 2)); });
  }
  const auto otherKey = [&](const std::string& Name, TableSpec Spec) {
    Write(Spec, damaged / Name, "personen.dat");
    want[Utf8Of(damaged / Name)] = "";
  };
  // These tables open under their own keys, but Password is not one of them, so the cell stays
  // empty.
  otherKey("anderer-schluessel", Personen(6, Cipher::Blowfish, u"Fremd;1", 4));
  otherKey("anderes-passwort-stufe4", Personen(4, Cipher::Protection, u"Fremd", 4));
  otherKey("anderes-passwort-stufe2", Personen(2, Cipher::Classic, u"Fremd;1957", 4));
  return want;
}

}  // namespace tdbfixture
