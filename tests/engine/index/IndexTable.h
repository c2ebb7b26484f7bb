/*
 * Gives index-file tests a TTdbIndexTable whose records are in-memory byte vectors and whose index
 * slots are TTdbIndexFile objects in Files, each on its own client storage of PM inside the
 * temporary directory Dir. Columns go in Cols first, since AddRecord sizes each record from them.
 * Register builds an index file from a specification and keeps the spec in SystemSpecs, which
 * SystemIndexDefinition compiles again on each call. LockTable and UnlockTable count locks so
 * tests can check balance, while LockResult and FailReadAt inject failures.
 */
#pragma once
// A table double for index files: columns, records in memory, index slots
// on a private page manager, and counted locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwFileSystem.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"

namespace indextable {

using namespace tdb;

class Table : public TTdbIndexTable {
 public:
  tdbtest::TempDir Dir;
  tdbtest::TempDir Private;  // the session's private directory
  TTdbPageManager PM;
  TdwOSFileSystem FS{plat::FromUtf8(Dir.Str())};
  int16_t Level;
  TTdbColumnDefs Cols;
  std::vector<std::vector<uint8_t>> Records;
  std::map<int16_t, std::unique_ptr<TTdbIndexFile>> Files;
  std::map<int16_t, std::u16string> SystemSpecs;  // index slot -> specification
  TTdbLastErrorRecord Err;
  int ReadLocks = 0, WriteLocks = 0, Held = 0;
  int16_t LockResult = 0;
  int32_t FailReadAt = 0;  // ReadRecord of this record fails with -2

  // Client 1 is registered here before any storage exists; NewStorage always passes the same
  // client number 1.
  explicit Table(int16_t Level) : Level(Level) { PM.RegisterClient(1, 16384); }

  // Columns: Nr (LongInt), Name (String(30), nullable).
  void StandardColumns() {
    Cols.Add(CreateColumnDef(u"Nr", TTdbDataType::GetDataType(tctLongInt, false, Level), 0));
    Cols.Add(CreateStringColumnDef(u"Name", tctString, 30, true, u"", Level, cdoNullable));
  }
  void AddRecord(int32_t Nr, const std::u16string& Name) {
    // Each record is a zero-filled buffer of the current record size, so Cols must be complete
    // before the first AddRecord, because records added earlier keep their old size.
    std::vector<uint8_t> rec(static_cast<size_t>(Cols.GetRecordSize()), 0);
    TTdbDataValue v;
    // SetReference points v at this column's place inside rec, so the setters write straight into
    // the buffer.
    Cols[0]->SetReference(v, rec.data());
    Cols[0]->DataType->SetInteger(v, Nr);
    Cols[1]->SetReference(v, rec.data());
    Cols[1]->DataType->SetWideString(v, Name);
    Records.push_back(std::move(rec));
  }
  std::unique_ptr<TTdbSortDef> Def(const std::u16string& Spec, bool Unique = false) {
    TTdbIndexDefContext ctx;
    ctx.Columns = &Cols;
    ctx.TableLevel = Level;
    std::unique_ptr<TTdbSortDef> d;
    // When the specification does not compile, the test fails with the spec printed as UTF-8 and
    // the result is returned as it stands.
    EXPECT_EQ(CalcIndexDefinition(ctx, Spec, Unique, d), 0) << plat::ToUtf8(Spec);
    return d;
  }
  std::u16string FileOf(const std::u16string& Name) const { return Name + u".tdbi"; }
  std::string PathOf(const std::u16string& Name) const {
    return Dir.File(plat::ToUtf8(FileOf(Name)));
  }
  std::unique_ptr<TTdbClientStorage> NewStorage(const std::u16string& Name) {
    return std::make_unique<TTdbClientStorage>(PM, &FS, FileOf(Name), 1);
  }
  // Registers index slot No named Name with the definition of Spec.
  TTdbIndexFile& Register(int16_t No, const std::u16string& Name, const std::u16string& Spec,
                          bool Unique = false) {
    // Each slot gets its own storage file Name.tdbi in Dir and shares Err with the table, so
    // errors from every index show in LastError.
    auto f = std::make_unique<TTdbIndexFile>(&Err, Level, NewStorage(Name));
    f->SetName(Name);
    f->SetKind(GetIndexKind(Name, Level));
    f->SetTableColumns(&Cols);
    auto d = Def(Spec, Unique);
    d->Name = Name;
    f->SetIndexDefinition(*d);
    // Registering the same No again replaces both the spec and the file object, and the old object
    // is destroyed.
    SystemSpecs[No] = Spec;
    // The reference is taken before the move because f is empty afterwards; the map keeps the
    // object alive as long as the table.
    auto& r = *f;
    Files[No] = std::move(f);
    return r;
  }
  int PrivateFileCount() const {
    int n = 0;
    // Counts every entry directly in the private directory, files and subdirectories alike,
    // without recursing.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(Private.Str())) ++n;
    return n;
  }

  int16_t TableLevel() override { return Level; }
  std::u16string TableName() override { return u"t"; }
  int32_t Capacity() override { return 100000; }
  int32_t RecordCount() override { return static_cast<int32_t>(Records.size()); }
  int32_t RecordSize() override { return Cols.GetRecordSize(); }
  const TTdbColumnDefs& Columns() override { return Cols; }
  int16_t ReadRecord(int32_t RecNo, uint8_t* Buffer) override {
    // Record numbers are 1-based. Numbers out of range, and FailReadAt, answer -2 with Buffer
    // untouched; FailReadAt 0 can never match because 0 is already out of range.
    if (RecNo < 1 || RecNo > RecordCount() || RecNo == FailReadAt) return -2;
    std::copy(Records[RecNo - 1].begin(), Records[RecNo - 1].end(), Buffer);
    return 0;
  }
  TTdbIndexFile* IndexFile(int16_t IndexNo) override {
    auto it = Files.find(IndexNo);
    return it == Files.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<TTdbSortDef> SystemIndexDefinition(int16_t IndexNo) override {
    auto it = SystemSpecs.find(IndexNo);
    if (it == SystemSpecs.end()) return nullptr;
    // The definition is compiled from the stored spec with Unique left at false, and it takes the
    // registered file's name.
    auto d = Def(it->second);
    d->Name = Files[IndexNo]->Name();
    return d;
  }
  int16_t LockTable(bool Write) override {
    // A negative LockResult fails every lock without counting it, so Held stays unchanged.
    if (LockResult < 0) return LockResult;
    ++(Write ? WriteLocks : ReadLocks);
    // Held counts both kinds, and UnlockTable decrements it whatever Write is, so a balanced run
    // returns it to 0.
    ++Held;
    return 0;
  }
  void UnlockTable(bool) override { --Held; }
  std::u16string PrivateDirectory() override { return plat::FromUtf8(Private.Str()); }
  TTdbLastErrorRecord* LastError() override { return &Err; }
};

// The record numbers of an index in walk order.
inline std::vector<int32_t> Walk(TTdbIndexFile& F) {
  std::vector<int32_t> out;
  // The key buffer from CreateLongIndexInfo is filled by Erster_Index and Naechster_Index; the
  // walk stops at the first nonzero answer.
  std::vector<uint8_t> key = F.CreateLongIndexInfo();
  for (int16_t r = F.Erster_Index(key.data()); r == 0; r = F.Naechster_Index(key.data()))
    out.push_back(GetDateiVerweis(key.data()));
  return out;
}

}  // namespace indextable
