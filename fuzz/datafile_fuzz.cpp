// Fuzzes opening a table data file and reading its records.
//
// The input is one option byte followed by the whole file, kept in memory.
// The option byte chooses the key the table is opened with (bits 0-1, one of
// kKeys) and, with bit 2, asks for the definition area of a level 5-6 file to
// be enciphered with that key before opening: such an input carries its
// definition in plain text, so that mutations of it reach the definition
// reader behind the signature check instead of deciphering to noise. Every
// outcome must be a return or an engine error; crashes, hangs, sanitizer
// reports and huge allocations are findings.
//
// Seeds: run once with TDB_DATAFILE_SEEDS=<dir> to write a valid file of every
// level (plain, enciphered, and enciphered with a plain definition) into <dir>.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"

using namespace tdb;

namespace {

// Files in memory: just enough of a file system for the page manager.
class MemoryFileSystem : public TdwFileSystem {
 public:
  std::map<std::u16string, std::vector<uint8_t>> Files;

  int32_t GetLastError() override { return FError; }
  void SetLastError(int32_t E) override { FError = E; }
  int32_t CreateFile(const std::u16string& Path) override {
    Files[Path].clear();
    return Handle(Path);
  }
  int32_t OpenFile(const std::u16string& Path, int32_t) override {
    if (!Files.count(Path)) {
      FError = 2;
      return -1;
    }
    return Handle(Path);
  }
  int32_t FileRead(int32_t H, int64_t Pos, void* Data, int32_t Count) override {
    auto* f = File(H);
    if (!f || Pos < 0 || Count < 0) return -1;
    if (Pos >= static_cast<int64_t>(f->size())) return 0;
    const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(f->size()) - Pos);
    std::copy(f->begin() + Pos, f->begin() + Pos + n, static_cast<uint8_t*>(Data));
    return static_cast<int32_t>(n);
  }
  int32_t FileWrite(int32_t H, int64_t Pos, const void* Data, int32_t Count) override {
    auto* f = File(H);
    if (!f || Pos < 0 || Count < 0 || Pos + Count > (int64_t{1} << 28)) return -1;
    if (static_cast<int64_t>(f->size()) < Pos + Count) f->resize(static_cast<size_t>(Pos + Count));
    std::copy(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Count,
              f->begin() + Pos);
    return Count;
  }
  int64_t GetFileSize(int32_t H) override {
    auto* f = File(H);
    if (!f) throw Exception(u"bad handle");
    return static_cast<int64_t>(f->size());
  }
  void SetFileSize(int32_t H, int64_t Size) override {
    auto* f = File(H);
    if (f && Size >= 0 && Size < static_cast<int64_t>(f->size()))
      f->resize(static_cast<size_t>(Size));
  }
  void CloseFile(int32_t H) override { FHandles.erase(H); }
  int32_t LockFile(int32_t, int64_t, int64_t, bool) override { return 1; }
  int32_t UnlockFile(int32_t, int64_t, int64_t, bool) override { return 1; }
  bool CreateDir(const std::u16string&) override { return false; }
  bool RemoveDir(const std::u16string&) override { return false; }
  bool FindFirstFile(const std::u16string& Path, int32_t, TdwFindFileRec& F) override {
    if (!Files.count(Path)) return false;
    F.Name = Path;
    F.Attr = 0;
    F.Size = static_cast<int64_t>(Files[Path].size());
    return true;
  }
  bool FindNextFile(TdwFindFileRec&) override { return false; }
  void FindFileClose(TdwFindFileRec&) override {}
  bool DeleteFile(const std::u16string& Path) override { return Files.erase(Path) > 0; }
  bool RenameFile(const std::u16string&, const std::u16string&) override { return false; }

 private:
  int32_t Handle(const std::u16string& Path) {
    FHandles[++FNext] = Path;
    return FNext;
  }
  std::vector<uint8_t>* File(int32_t H) {
    auto it = FHandles.find(H);
    if (it == FHandles.end()) return nullptr;
    auto f = Files.find(it->second);
    return f == Files.end() ? nullptr : &f->second;
  }
  std::map<int32_t, std::u16string> FHandles;
  int32_t FNext = 0;
  int32_t FError = 0;
};

const std::u16string kName = u"/fuzz/t.dat";
// The seeds' key first; then no key, a wrong one and a protection password.
const std::u16string kKeys[4] = {u"k;12", u"", u"k;13", u"Geheim"};
const std::u16string& kKey = kKeys[0];
constexpr uint8_t kEncipherDefinition = 0x04;

// The definition area of a level 5-6 file at Data (Size bytes), or false.
bool DefinitionArea(const uint8_t* Data, size_t Size, size_t& At, size_t& Length) {
  if (Size < static_cast<size_t>(kTdbL5DefinitionOffset) || ReadLE32(Data) != kTdbDataFileMagic)
    return false;
  const int16_t level = ReadLEI16(Data + 4);
  if (level < 5 || level > 6) return false;
  At = kTdbL5DefinitionOffset;
  Length = std::min<size_t>(ReadLE32(Data + kTdbL5DefinitionLengthOffset), Size - At);
  return true;
}

// Deciphers (or enciphers) the definition area with the table's method and Key.
void CipherDefinition(std::vector<uint8_t>& File, const std::u16string& Key, bool Encipher) {
  size_t at, length;
  if (!DefinitionArea(File.data(), File.size(), at, length)) return;
  TdwCryptor c(EncryptionMethodFromByte(File[kTdbL5MethodOffset]), Key);
  if (!c.Initialize()) return;
  if (Encipher)
    c.EncryptBlock(File.data() + at, length);
  else
    c.DecryptBlock(File.data() + at, length);
}

void WriteSeed(const char* Dir, const std::string& Name, uint8_t Options,
               const std::vector<uint8_t>& File) {
  std::ofstream out(std::string(Dir) + "/" + Name, std::ios::binary);
  out.put(static_cast<char>(Options));
  // The padding of levels 5-6 is long and empty; the fuzzer needs only its start.
  out.write(reinterpret_cast<const char*>(File.data()),
            static_cast<std::streamsize>(std::min<size_t>(File.size(), 20000)));
}

void WriteSeeds(const char* Dir) {
  for (int16_t level = 2; level <= 6; ++level) {
    for (int enc = 0; enc < 2; ++enc) {
      MemoryFileSystem fs;
      TTdbColumnDefs defs;
      auto rid = CreateColumnDef(u"Id", TTdbDataType::GetDataType(tctRecordId, false, level), 0);
      static_cast<TTdbRecordIdColumnDef*>(rid.get())->IndexSpec = u"Id";
      defs.Add(std::move(rid));
      defs.Add(CreateStringColumnDef(u"Name", tctString, 20, false, u"", level, 0));
      defs.Add(
          CreateColumnDef(u"Zahl", TTdbDataType::GetDataType(tctInt16, true, level), cdoNullable));
      defs.Add(CreateColumnDef(
          u"Farbe", TTdbDataType::GetEnumType(u"", {u"a", u"b"}, false, true, level), cdoNullable));
      defs.Add(CreateColumnDef(u"Zeit",
                               TTdbDataType::GetDateTimeType(tctTime, true, 3, true, level),
                               cdoNullable | cdoFormula));
      defs[4]->SetCalculationSource(u"Zahl");
      TdwCryptor c(enc == 0 ? emNone : level <= 3 ? emClassic1 : emBlowfish, enc ? kKey : u"");
      TTdbHeapDataFile f(nullptr, &fs, kName);
      f.IndexNames() = {u"I1"};
      TTdbKeyDefs keys;
      if (level >= 4) keys = {{true, u"P", u"Id"}};
      if (f.NewFile(level, &c, 10, u"", {}, defs, {}, keys, {}) != 0) continue;
      std::vector<uint8_t> rec(f.RecordSize(), 0x41);
      for (int i = 0; i < 3; ++i) f.InsertRecord(rec.data());
      f.Flush();
      f.Close();
      const std::string name = "level" + std::to_string(level) + (enc ? "e" : "p");
      std::vector<uint8_t> b = fs.Files[kName];
      WriteSeed(Dir, name, 0, b);
      if (enc && level >= 5) {
        CipherDefinition(b, kKey, false);
        WriteSeed(Dir, name + "d", kEncipherDefinition, b);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("TDB_DATAFILE_SEEDS")) WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t options = Data[0];
  const std::u16string& key = kKeys[options & 3];
  MemoryFileSystem fs;
  std::vector<uint8_t>& file = fs.Files[kName];
  file.assign(Data + 1, Data + Size);
  if (options & kEncipherDefinition) CipherDefinition(file, key, true);
  TdwCryptor cryptor(emNone, key);
  TTdbHeapDataFile f(nullptr, &fs, kName);
  int32_t capacity = 0;
  std::u16string collation;
  TTdbUserTypes types;
  TTdbColumnDefs columns;
  TTdbCheckDefs checks;
  TTdbKeyDefs keys;
  TTdbForeignKeyDefs fks;
  try {
    f.Open(false, false, &cryptor, capacity, collation, types, columns, checks, keys, fks);
  } catch (const ETdbEngine&) {
    f.Close();
    return 0;
  }
  std::vector<uint8_t> rec(f.RecordSize());
  const int32_t last = std::min(f.RecordCount(), 64);
  for (int32_t n = 1; n <= last; ++n) {
    if (f.ReadRecord(n, rec.data()) < 0) break;
    // Every value of the record through its type, as the inspector shows it.
    for (int32_t i = 0; i < columns.Count(); ++i) {
      TTdbDataValue v;
      columns[i]->SetReference(v, rec.data());
      try {
        if (!columns[i]->DataType->IsNull(v)) columns[i]->DataType->ConvertToString(v);
      } catch (const ETdbEngine&) {
      }
    }
  }
  try {
    f.ReadIndexNames();
    f.ObtainNewRecordId();
  } catch (const ETdbEngine&) {
  }
  if (f.InsertRecord(rec.data()) > 0) f.DeleteRecord(f.RecordCount());
  f.Flush();
  f.Close();
  return 0;
}
