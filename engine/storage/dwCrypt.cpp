#include "engine/storage/dwCrypt.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

// libgcrypt must be initialised once per process before its first use; a
// host program that did it already is left alone.
void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    if (!gcry_check_version(GCRYPT_VERSION)) {
      throw Exception(u"The cryptography library is older than the one the engine was built for");
    }
    // Keys live as long as the table; secure memory would only add a
    // process-wide pool and warnings.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

char16_t ToUpper16(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // Latin-1 letters à..þ except ÷.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

// The code part of a classic key: the text after the last ';'.
bool SplitClassicKey(const std::u16string& Key, std::u16string* Password, std::u16string* Code) {
  const size_t pos = Key.rfind(u';');
  if (pos == std::u16string::npos) return false;
  if (Password) *Password = Key.substr(0, pos);
  if (Code) *Code = Key.substr(pos + 1);
  return true;
}

// A decimal 32-bit integer with an optional sign; the cipher key is its
// two's-complement bit pattern.
bool ParseClassicCode(const std::u16string& Code, uint32_t* Value) {
  size_t i = 0;
  const size_t n = Code.size();
  bool negative = false;
  if (i < n && (Code[i] == u'-' || Code[i] == u'+')) negative = Code[i++] == u'-';
  if (i == n) return false;
  int64_t v = 0;
  for (; i < n; ++i) {
    if (Code[i] < u'0' || Code[i] > u'9') return false;
    v = v * 10 + (Code[i] - u'0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *Value = static_cast<uint32_t>(static_cast<int32_t>(v));
  return true;
}

// ---- Fast cipher ----------------------------------------------------------

// The constants of the three passes. The values of this engine's own
// variant; files enciphered by other variants of this cipher do not open.
struct FastPass {
  uint16_t AddA, AddB, XorB, XorA;
};
constexpr uint16_t kFastP1AddA = 0x31A5;
constexpr uint16_t kFastP1AddB = 0xE94D;
constexpr uint16_t kFastP1XorB = 0x1375;
constexpr uint16_t kFastP1XorA = 0xD261;
constexpr uint16_t kFastP2AddA = 0x9680;
constexpr uint16_t kFastP2AddB = 0x5B74;
constexpr uint16_t kFastP2XorB = 0x89C3;
constexpr uint16_t kFastP2XorA = 0x60B7;
constexpr uint16_t kFastP3AddA = 0x6D62;
constexpr uint16_t kFastP3AddB = 0x78E2;
constexpr uint16_t kFastP3XorB = 0x147B;
constexpr uint16_t kFastP3XorA = 0x26A6;
constexpr FastPass kFastP1{kFastP1AddA, kFastP1AddB, kFastP1XorB, kFastP1XorA};
constexpr FastPass kFastP2{kFastP2AddA, kFastP2AddB, kFastP2XorB, kFastP2XorA};
constexpr FastPass kFastP3{kFastP3AddA, kFastP3AddB, kFastP3XorB, kFastP3XorA};

// 1 for bytes with an even number of one bits.
constexpr auto kEvenParity = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int ones = 0;
    for (int bit = 0; bit < 8; ++bit) ones += (v >> bit) & 1;
    t[v] = (ones % 2 == 0) ? 1 : 0;
  }
  return t;
}();

// One pass over the unit, first byte to last or last to first. The register
// feedback always takes the enciphered byte, so a deciphering pass walks
// through the same states as the enciphering one. Branch-free: the parity
// test is a coin toss the processor cannot predict.
template <bool Decipher, bool Forward>
void FastPassRun(uint32_t Key, const FastPass& P, uint8_t* Data, size_t Size) {
  uint32_t a = Key >> 16;
  uint32_t b = Key & 0xFFFF;
  for (size_t n = 0; n < Size; ++n) {
    uint8_t& x = Data[Forward ? n : Size - 1 - n];
    a += P.AddA;
    const uint32_t c1 = a >> 16;
    a &= 0xFFFF;
    b = (b + P.AddB + c1) & 0xFFFF;
    const uint32_t c2 = b >> 15;
    b = (b << 1) & 0xFFFF;
    const uint32_t c3 = a & 1;
    a = (a >> 1) | (c2 << 15);
    b = (b & 0xFF00) | ((b + c3) & 0xFF);
    // Even parity of B's low byte: XOR both, swap A's low byte with B's
    // high byte, rotate A right by one.
    const uint32_t mask = 0u - kEvenParity[b & 0xFF];
    const uint32_t xb = b ^ P.XorB, xa = a ^ P.XorA;
    uint32_t na = (xa & 0xFF00) | (xb >> 8);
    const uint32_t nb = (xb & 0x00FF) | ((xa & 0xFF) << 8);
    na = ((na >> 1) | (na << 15)) & 0xFFFF;
    a = (a & ~mask) | (na & mask);
    b = (b & ~mask) | (nb & mask);
    const uint8_t k = static_cast<uint8_t>(a >> 8);
    uint8_t y;
    if (Decipher) {
      y = x;
      x = static_cast<uint8_t>(y - k);
    } else {
      y = static_cast<uint8_t>(x + k);
      x = y;
    }
    b ^= y;
    a ^= (b & 0xFF) << 8;
  }
}

}  // namespace

// ---- Methods and key texts ------------------------------------------------

TdwEncryptionMethod InternalEncryptionMethod(TTdbEncryptionMethod Method, int Level) {
  switch (Method) {
    case temProtection:
      return emProtection;
    case temClassic:
      return Level < 5 ? emClassic1 : emClassic5;
    case temFastEncrypt:
      return emFast;
    case temBlowfish:
      return emBlowfish;
    case temRijndael:
      return emRijndael;
    default:
      return emNone;
  }
}

TdwEncryptionMethod EncryptionMethodFromByte(uint8_t Stored) {
  const uint8_t v = Stored & 0x7F;
  if (v < 1 || v > 6) return emNone;
  return InternalEncryptionMethod(static_cast<TTdbEncryptionMethod>(v), 5);
}

uint8_t EncryptionMethodToByte(TdwEncryptionMethod Method) {
  switch (Method) {
    case emProtection:
      return temProtection;
    case emClassic1:
    case emClassic5:
      return temClassic;
    case emFast:
      return temFastEncrypt;
    case emBlowfish:
      return temBlowfish;
    case emRijndael:
      return temRijndael;
    default:
      return temNone;
  }
}

TdwEncryptionMethod EncryptionMethodFromKeyText(const std::u16string& Field, int Level,
                                                const std::u16string& Key) {
  if (Field.empty()) return emNone;
  if (Field == kKeyTextFast) return emFast;
  if (Field == kKeyTextBlowfish) return emBlowfish;
  if (Field == kKeyTextRijndael) return emRijndael;
  if (Level < 4 && Key.find(u';') != std::u16string::npos) return emClassic1;
  return emProtection;
}

std::u16string KeyTextOfMethod(TdwEncryptionMethod Method) {
  switch (Method) {
    case emFast:
      return kKeyTextFast;
    case emBlowfish:
      return kKeyTextBlowfish;
    case emRijndael:
      return kKeyTextRijndael;
    default:
      return {};
  }
}

uint32_t PassPhraseHash(const std::u16string& Text) {
  uint32_t h = 0x3C0570EA;
  for (size_t i = 0; i < Text.size(); ++i) {
    const uint32_t c = Text[i];
    h += (i % 2 == 0) ? c << 16 : c;  // position i+1 odd: high half
    h = (h >> 8) | (h << 24);
  }
  return h;
}

void PassPhraseKey(const std::u16string& Text, uint8_t Key[16]) {
  EnsureGcrypt();
  std::vector<uint8_t> bytes(Text.size() * 2);
  for (size_t i = 0; i < Text.size(); ++i) WriteLE16(&bytes[2 * i], Text[i]);
  gcry_md_hash_buffer(GCRY_MD_MD5, Key, bytes.data(), bytes.size());
}

std::string ScrambleText(const std::string& Text) {
  std::string r(Text.rbegin(), Text.rend());
  for (char& c : r) c = static_cast<char>(~static_cast<unsigned char>(c));
  return r;
}

std::u16string ScrambleText(const std::u16string& Text) {
  std::u16string r(Text.rbegin(), Text.rend());
  for (char16_t& c : r) c = static_cast<char16_t>(~c);
  return r;
}

// ---- Fast cipher ----------------------------------------------------------

// Every byte of the unit is processed, whatever its length.
void TTdbFastEncryption::EncryptBlock(uint8_t* Data, size_t Size) const {
  FastPassRun<false, true>(FKey, kFastP1, Data, Size);
  FastPassRun<false, false>(FKey, kFastP2, Data, Size);
  FastPassRun<false, true>(FKey, kFastP3, Data, Size);
}

void TTdbFastEncryption::DecryptBlock(uint8_t* Data, size_t Size) const {
  FastPassRun<true, true>(FKey, kFastP3, Data, Size);
  FastPassRun<true, false>(FKey, kFastP2, Data, Size);
  FastPassRun<true, true>(FKey, kFastP1, Data, Size);
}

// ---- Block ciphers --------------------------------------------------------

struct TdwBlockCipher::Handles {
  gcry_cipher_hd_t Ecb = nullptr;
  gcry_cipher_hd_t Cbc = nullptr;
  ~Handles() {
    if (Ecb) gcry_cipher_close(Ecb);
    if (Cbc) gcry_cipher_close(Cbc);
  }
};

TdwBlockCipher::TdwBlockCipher(Algorithm Alg, const uint8_t* Key, size_t KeyLen)
    : FHandles(std::make_unique<Handles>()) {
  EnsureGcrypt();
  const int algo = Alg == Algorithm::Blowfish ? GCRY_CIPHER_BLOWFISH : GCRY_CIPHER_AES128;
  FBlockSize = gcry_cipher_get_algo_blklen(algo);
  Handles& h = *FHandles;
  if (gcry_cipher_open(&h.Ecb, algo, GCRY_CIPHER_MODE_ECB, 0) != 0 ||
      gcry_cipher_open(&h.Cbc, algo, GCRY_CIPHER_MODE_CBC, 0) != 0) {
    throw Exception(u"The cipher cannot be created");
  }
  if (gcry_cipher_setkey(h.Ecb, Key, KeyLen) != 0 || gcry_cipher_setkey(h.Cbc, Key, KeyLen) != 0) {
    throw Exception(u"The cipher refuses the key");
  }
}

TdwBlockCipher::~TdwBlockCipher() = default;

namespace {
// Refused before the library sees it: the library would overwrite the data
// of a call it fails, and data must never go on unenciphered.
void CheckWholeBlocks(size_t Size, size_t BlockSize) {
  if (Size % BlockSize != 0)
    throw Exception(u"The cipher refuses a unit that is not a whole number of blocks");
}
void CheckCipherCall(gcry_error_t Err) {
  if (Err != 0) throw Exception(u"The cipher failed");
}
}  // namespace

void TdwBlockCipher::EncryptEcb(uint8_t* Data, size_t Size) const {
  CheckWholeBlocks(Size, FBlockSize);
  if (Size) CheckCipherCall(gcry_cipher_encrypt(FHandles->Ecb, Data, Size, nullptr, 0));
}

void TdwBlockCipher::DecryptEcb(uint8_t* Data, size_t Size) const {
  CheckWholeBlocks(Size, FBlockSize);
  if (Size) CheckCipherCall(gcry_cipher_decrypt(FHandles->Ecb, Data, Size, nullptr, 0));
}

void TdwBlockCipher::EncryptCbc(uint8_t* Data, size_t Size, const uint8_t* IV) const {
  CheckWholeBlocks(Size, FBlockSize);
  if (Size == 0) return;
  CheckCipherCall(gcry_cipher_setiv(FHandles->Cbc, IV, FBlockSize));
  CheckCipherCall(gcry_cipher_encrypt(FHandles->Cbc, Data, Size, nullptr, 0));
}

void TdwBlockCipher::DecryptCbc(uint8_t* Data, size_t Size, const uint8_t* IV) const {
  CheckWholeBlocks(Size, FBlockSize);
  if (Size == 0) return;
  CheckCipherCall(gcry_cipher_setiv(FHandles->Cbc, IV, FBlockSize));
  CheckCipherCall(gcry_cipher_decrypt(FHandles->Cbc, Data, Size, nullptr, 0));
}

TTdbBlockCipherEncryption::TTdbBlockCipherEncryption(TdwBlockCipher::Algorithm Alg,
                                                     const std::u16string& PassPhrase) {
  uint8_t key[16];
  PassPhraseKey(PassPhrase, key);
  FCipher = std::make_unique<TdwBlockCipher>(Alg, key, sizeof key);
  std::memset(FIV, 0, sizeof FIV);
  FCipher->EncryptEcb(FIV, FCipher->BlockSize());
}

// Whole blocks go through the library's CBC, which chains exactly as the
// units need and runs far faster than one library call per block. The
// final partial block is this layer's own: XORed with the enciphered last
// chaining value, so a unit keeps its length.
void TTdbBlockCipherEncryption::EncryptBlock(uint8_t* Data, size_t Size) const {
  const size_t bs = FCipher->BlockSize();
  const size_t whole = Size - Size % bs;
  std::lock_guard<std::mutex> guard(FLock);
  FCipher->EncryptCbc(Data, whole, FIV);
  if (whole < Size) {
    uint8_t pad[16];
    std::memcpy(pad, whole ? Data + whole - bs : FIV, bs);
    FCipher->EncryptEcb(pad, bs);
    for (size_t i = whole; i < Size; ++i) Data[i] ^= pad[i - whole];
  }
}

void TTdbBlockCipherEncryption::DecryptBlock(uint8_t* Data, size_t Size) const {
  const size_t bs = FCipher->BlockSize();
  const size_t whole = Size - Size % bs;
  std::lock_guard<std::mutex> guard(FLock);
  if (whole < Size) {
    uint8_t pad[16];
    std::memcpy(pad, whole ? Data + whole - bs : FIV, bs);  // still enciphered
    FCipher->EncryptEcb(pad, bs);
    for (size_t i = whole; i < Size; ++i) Data[i] ^= pad[i - whole];
  }
  FCipher->DecryptCbc(Data, whole, FIV);
}

TTdbBlowfishEncryption::TTdbBlowfishEncryption(const std::u16string& PassPhrase)
    : TTdbBlockCipherEncryption(TdwBlockCipher::Algorithm::Blowfish, PassPhrase) {}

TTdbRijndaelEncryption::TTdbRijndaelEncryption(const std::u16string& PassPhrase)
    : TTdbBlockCipherEncryption(TdwBlockCipher::Algorithm::Aes128, PassPhrase) {}

// ---- Cryptor --------------------------------------------------------------

bool TdwCryptor::Initialize() {
  if (FEncryptionMethod != emNone && FKey.empty()) return false;
  FEncryption = CreateEncryption();
  return FEncryption != nullptr;
}

std::unique_ptr<TTdbEncryption> TdwCryptor::CreateEncryption() const {
  if (FEncryptionMethod != emNone && FKey.empty()) return nullptr;
  switch (FEncryptionMethod) {
    case emNone:
    case emProtection:
      return std::make_unique<TTdbNoEncryption>();
    case emClassic1: {
      std::u16string code;
      uint32_t key;
      if (!SplitClassicKey(FKey, nullptr, &code) || !ParseClassicCode(code, &key)) return nullptr;
      return std::make_unique<TTdbFastEncryption>(key);
    }
    case emClassic5: {
      std::u16string code;
      // No ';': the whole key is the code.
      if (!SplitClassicKey(FKey, nullptr, &code)) code = FKey;
      return std::make_unique<TTdbFastEncryption>(PassPhraseHash(code));
    }
    case emFast:
      return std::make_unique<TTdbFastEncryption>(PassPhraseHash(FKey));
    case emBlowfish:
      return std::make_unique<TTdbBlowfishEncryption>(FKey);
    case emRijndael:
      return std::make_unique<TTdbRijndaelEncryption>(FKey);
  }
  return nullptr;
}

bool TdwCryptor::CanBeClassic() const { return FKey.find(u';') != std::u16string::npos; }

std::u16string TdwCryptor::GetPassword() const {
  switch (FEncryptionMethod) {
    case emProtection:
      return FKey.substr(0, 10);
    case emClassic1: {
      std::u16string password;
      if (!SplitClassicKey(FKey, &password, nullptr)) throw Exception(u"Invalid Key");
      std::transform(password.begin(), password.end(), password.begin(), ToUpper16);
      return password.substr(0, 10);
    }
    default:
      return {};
  }
}

bool TdwCryptor::IsCorrectEncryption(const TTdbEncryption* Other) const {
  constexpr int kCount = 1000;
  std::vector<uint8_t> buf(kCount * 4);
  for (int i = 0; i < kCount; ++i) WriteLE32(&buf[4 * i], static_cast<uint32_t>(i));
  if (FEncryption) FEncryption->EncryptBlock(buf.data(), buf.size());
  if (Other) Other->DecryptBlock(buf.data(), buf.size());
  for (int i = 0; i < kCount; ++i) {
    if (ReadLE32(&buf[4 * i]) != static_cast<uint32_t>(i)) return false;
  }
  return true;
}

}  // namespace tdb
