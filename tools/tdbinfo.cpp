// tdbinfo: shows what a table data file holds.
//
//   tdbinfo FILE [--password P] [--records]
//   tdbinfo FILE [--password P] --where CONDITION [--records]
//   tdbinfo INDEXFILE --table DATAFILE [--password P] [--entries]
//   tdbinfo FILE [--password P] --search INDEX EXPR [--records]
//
// A file inside a single-file database is named CONTAINER::FILE, FILE being
// its name in the container ("db.tdbd::personen.dat"); an index file and its
// table are then both in that container.
//
// Prints the level, the encryption method, record count and size, the
// columns (name, type, width, nullable) and the index names; with --records
// also the records as CSV (RFC 4180, UTF-8, CRLF line ends).
//
// With --where, CONDITION is an SQL search condition over the columns
// ("Anzahl > 2 AND Name LIKE 'M%'"); the count of the records that satisfy
// it follows the index names, and --records shows only those. Memo, wide
// memo and blob columns read as null there, as their files stay closed. A
// condition that does not read or does not fit the table is refused with
// the engine's reason (25 for a text that does not read, with the line and
// column where it went wrong).
//
// With --search, EXPR is a full-text search expression ("apfel+birne,
// -kirsche", "hau*") run through the table's full-text index INDEX; the
// count of the records it finds follows the index names, and --records shows
// only those, in record-number order. The table and its dictionary are opened
// shared and read-only. An unknown index is refused with reason 36, an
// expression that does not read with 128, an index file that cannot be read
// with 28.
//
// With --table, FILE is an index file of that table: kind, level, tree and
// version, page size, height, the definition as text, unique or not and the
// entry count; with --entries also the entries in index order as CSV: the
// record number, then one column per level, values as --records shows them. The file is only
// read: it is opened read-only and shared, and nothing is created, changed or
// locked in the table's lock file. A file cut short is reported with the
// count it holds, without writing the correction back.
//
// Exit codes: 0 success, 1 the engine refused the file (its reason number and
// message go to stderr), 2 wrong usage.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/index/TdbIndexFile.h"
#include "engine/sql/TdbSqlCondition.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/index/TdbBPlusTree.h"
#include "engine/table/TdbBPlusDataFile.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbHeapDataFile.h"
#include "engine/types/TdbData.h"
#include "engine/types/TdbDefinitions.h"
#include "platform/Program.h"
#include "platform/Text.h"
#include "tools/ContainerPath.h"

using namespace tdb;

namespace {

const char* MethodName(TdwEncryptionMethod M) {
  switch (M) {
    case emNone:
      return "none";
    case emProtection:
      return "password protection";
    case emClassic1:
      return "classic";
    case emClassic5:
      return "classic";
    case emFast:
      return "fast";
    case emBlowfish:
      return "Blowfish";
    case emRijndael:
      return "Rijndael";
  }
  return "unknown";
}

std::string Utf8(const std::u16string& S) { return plat::ToUtf8(S); }

// One CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& S) {
  if (S.find_first_of(",\"\r\n") == std::string::npos) return S;
  std::string r = "\"";
  for (char c : S) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

std::string Hex(const std::vector<uint8_t>& B) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : B) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The text of one column of a record; values kept in the memo and blob files
// are only marked.
std::string ValueText(const TTdbColumnDef& C, uint8_t* Record) {
  TTdbDataValue v;
  C.SetReference(v, Record);
  const TTdbDataType& t = *C.DataType;
  try {
    switch (C.ColumnType()) {
      case tctRelation:
        return "";
      case tctMemo:
      case tctWideMemo:
        return t.IsNull(v) ? "" : "(memo)";
      case tctBlob:
        return t.IsNull(v) ? "" : "(blob)";
      case tctBinary:
        return t.IsNull(v) ? "" : Hex(t.GetBytes(v));
      default:
        return t.IsNull(v) ? "" : Utf8(t.ConvertToString(v));
    }
  } catch (const std::exception&) {
    return "(unreadable)";
  }
}

int Fail(int Reason, const std::u16string& Message) {
  std::cout.flush();
  std::cerr << "tdbinfo: error " << Reason << ": " << Utf8(Message) << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: tdbinfo FILE [--password P] [--where CONDITION] [--records]\n"
               "       tdbinfo INDEXFILE --table DATAFILE [--password P] [--entries]\n"
               "       tdbinfo FILE [--password P] --search INDEX EXPR [--records]\n";
  return 2;
}

// ---------------------------------------------------------------------------
// Index files

const char* KindName(TTdbIndexKind K) {
  switch (K) {
    case tikUser:
      return "user";
    case tikTemporary:
      return "temporary";
    case tikAdl:
      return "link";
    case tikConstraint:
      return "constraint";
    case tikUnknown:
      break;
  }
  return "unknown";
}

// The index name: the file name without folder and extension.
std::u16string IndexNameOf(const std::u16string& Path) {
  const size_t sep = Path.find_last_of(u"/\\");
  std::u16string n = sep == std::u16string::npos ? Path : Path.substr(sep + 1);
  const size_t dot = n.find_last_of(u'.');
  return dot == std::u16string::npos || dot == 0 ? n : n.substr(0, dot);
}

// The text of one level of an entry, as --records shows the column.
std::string LevelText(const TTdbKeyLayout& K, const TTdbKeyLevel& L, const uint8_t* Slice,
                      int32_t Length) {
  if (L.TypeCode == tctLinkKey) return std::to_string(GetDateiVerweis(Slice));
  if (L.Column) {
    // The slice goes back into an empty record at its column's place.
    std::vector<uint8_t> rec(static_cast<size_t>(K.Columns().GetRecordSize()), 0);
    const int32_t n = std::min<int32_t>(Length, L.Column->Size);
    std::copy(Slice, Slice + n, rec.begin() + L.Column->Position);
    // Keys of levels 1-3 carry no null: the slice holds a value.
    if (K.TableLevel() <= 3 && L.HasNullByte && n == L.Column->Size)
      rec[static_cast<size_t>(L.Column->Position + n - 1)] = 1;
    return ValueText(*L.Column, rec.data());
  }
  if (!L.Type) return "";
  std::vector<uint8_t> v(static_cast<size_t>(std::max(L.Type->GetDataSize(), Length)), 0);
  std::copy(Slice, Slice + Length, v.begin());
  TTdbDataValue value;
  L.Type->SetReference(value, v.data());
  try {
    return L.Type->IsNull(value) ? "" : Utf8(L.Type->ConvertToString(value));
  } catch (const std::exception&) {
    return "(unreadable)";
  }
}

// Prints an index file of the table whose columns and cipher are given.
int ShowIndexFile(const std::string& File, TdwFileSystem& Fs, TTdbDataFile& Data,
                  TTdbColumnDefs& Columns, TdwCryptor& Cryptor, bool Entries) {
  const int16_t level = Data.Version();
  TTdbLastErrorRecord lastError;
  const std::u16string fileName = plat::FromUtf8(File);
  auto storage =
      std::make_unique<TTdbClientStorage>(&Fs, fileName, 1, level >= 6 ? &Cryptor : nullptr);
  TTdbIndexFile index(&lastError, level, std::move(storage));
  const std::u16string name = IndexNameOf(fileName);
  index.SetName(name);
  index.SetKind(GetIndexKind(name, level));
  index.SetReadOnly(true);
  index.SetTableColumns(&Columns);
  auto failed = [&]() {
    return Fail(lastError.FLastErrorCode ? lastError.FLastErrorCode : 28, lastError.FLastErrorMsg);
  };
  if (index.Open() < 0) return failed();
  const TTdbSortDef& def = *index.IndexDef();
  std::cout << "File: " << File << "\n"
            << "Kind: " << KindName(index.Kind()) << "\n"
            << "Level: " << level << "\n"
            << "Tree: " << (index.IsBPlusTree() ? "B+ tree" : "B-tree") << "\n"
            << "Version: " << index.Version() << "\n"
            << "Page size: " << index.Tree()->PageSize() << "\n"
            << "Height: " << index.Tree()->Height() << "\n"
            << "Definition: " << Utf8(def.CalcSpecification(Columns, true, false, 1, false, level))
            << "\n"
            << "Unique: " << (def.IsUnique ? "yes" : "no") << "\n"
            << "Entries: " << index.ItemCount() << "\n";
  if (Entries) {
    const TTdbKeyLayout& k = *index.Layout();
    std::cout << "Index entries:\n";
    std::string line = "record";
    for (const TTdbKeyLevel& L : k.Levels())
      line += "," + CsvField(L.Column ? Utf8(L.Column->Name) : Utf8(u"(" + def.GetSource() + u")"));
    std::cout << line << "\r\n";
    std::vector<uint8_t> key = index.CreateLongIndexInfo(), prev = key;
    try {
      bool first = true;
      for (int16_t r = index.Erster_Index(key.data()); r != 1;
           r = index.Naechster_Index(key.data())) {
        // The entry just read not found again: the tree's order is broken.
        if (r == -1) throw ETdbEngine(95, name);
        if (r < 0) return failed();
        // Each entry must sort after the one before: a damaged tree cannot
        // make the walk go round.
        bool unique = true;
        if (!first && !IndexLess(prev.data(), key.data(), k, 0, unique)) throw ETdbEngine(95, name);
        first = false;
        line = std::to_string(GetDateiVerweis(key.data()));
        const uint8_t* p = key.data() + 4;
        int32_t left = index.IndSize() - 4;
        for (const TTdbKeyLevel& L : k.Levels()) {
          const int32_t len = k.IsVarSize() ? k.SliceLength(L, p) : L.Size;
          if (len > left) throw ETdbEngine(95, name);
          line += "," + CsvField(LevelText(k, L, p, len));
          p += len;
          left -= len;
        }
        std::cout << line << "\r\n";
        prev = key;
      }
    } catch (const ETdbEngine& e) {
      return Fail(e.FCode, e.Message());
    }
  }
  index.Close(false);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The CSV's CRLF and UTF-8 go out byte for byte on every system.
  plat::SetBinaryStdStreams();
  const std::vector<std::string> args = plat::ProgramArguments(argc, argv);
  std::string file;
  std::string password;
  bool records = false;
  std::string table;
  bool entries = false;
  bool hasWhere = false;
  std::string where;
  bool hasSearch = false;
  std::string searchIndex, searchExpr;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password") {
      if (++i >= args.size()) return Usage();
      password = args[i];
    } else if (a == "--records") {
      records = true;
    } else if (a == "--table") {
      if (++i >= args.size()) return Usage();
      table = args[i];
    } else if (a == "--entries") {
      entries = true;
    } else if (a == "--where") {
      if (++i >= args.size()) return Usage();
      where = args[i];
      hasWhere = true;
    } else if (a == "--search") {
      if (i + 2 >= args.size()) return Usage();
      searchIndex = args[++i];
      searchExpr = args[++i];
      hasSearch = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (file.empty()) {
      file = a;
    } else {
      return Usage();
    }
  }
  if (file.empty() || (entries && table.empty()) || (records && !table.empty()) ||
      (hasWhere && !table.empty()) || (hasSearch && (hasWhere || !table.empty())))
    return Usage();

  TdwOSFileSystem osFs;
  TdwFileSystem* dataFs = &osFs;
  std::unique_ptr<TdwCompoundFileIntf> container;
  std::string containerPath, inner;
  if (tdbtools::SplitContainerPath(file, containerPath, inner)) {
    file = inner;
    std::string tableContainer;
    if (!table.empty() && tdbtools::SplitContainerPath(table, tableContainer, inner)) table = inner;
    container = std::make_unique<TdwCompoundFileIntf>(plat::FromUtf8(containerPath), true);
    try {
      container->Open();
    } catch (const Exception& e) {
      return Fail(37, e.Message());
    }
    dataFs = container.get();
  }
  TdwFileSystem& fs = *dataFs;
  TTdbLastErrorRecord lastError;
  TdwCryptor cryptor(emNone, plat::FromUtf8(password));
  const std::u16string dataName = plat::FromUtf8(table.empty() ? file : table);
  std::unique_ptr<TTdbDataFile> dataFile;
  if (IsBPlusDataFile(fs, dataName))
    dataFile = std::make_unique<TTdbBPlusDataFile>(&lastError, &fs, dataName);
  else
    dataFile = std::make_unique<TTdbHeapDataFile>(&lastError, &fs, dataName);
  TTdbDataFile& data = *dataFile;
  int32_t capacity = 0;
  std::u16string collation;
  TTdbUserTypes types;
  TTdbColumnDefs columns;
  TTdbCheckDefs checks;
  TTdbKeyDefs keys;
  TTdbForeignKeyDefs foreignKeys;
  try {
    data.Open(/*ReadOnly=*/true, /*Exclusive=*/false, &cryptor, capacity, collation, types, columns,
              checks, keys, foreignKeys);
  } catch (const ETdbEngine& e) {
    return Fail(e.FCode, e.Message());
  } catch (const std::exception& e) {
    return Fail(2, plat::FromUtf8(e.what()));
  }

  if (!table.empty()) {
    int r;
    try {
      r = ShowIndexFile(file, fs, data, columns, cryptor, entries);
    } catch (const ETdbEngine& e) {
      r = Fail(e.FCode, e.Message());
    } catch (const std::exception& e) {
      r = Fail(28, plat::FromUtf8(e.what()));
    }
    data.Close();
    return r;
  }

  // The condition is read and fitted to the columns before anything is
  // printed: a refused one leaves no half report.
  std::vector<uint8_t> rec(data.RecordSize());
  std::unique_ptr<TTdbSqlCondition> condition;
  if (hasWhere) {
    auto context = std::make_shared<TTdbConditionContext>();
    auto source = std::make_unique<TTdbConditionSource>();
    source->RltnIdx = 1;
    std::u16string name = IndexNameOf(plat::FromUtf8(file));
    source->Name = name;
    source->Columns = &columns;
    source->TableLevel = data.Version();
    source->CurrentRecord = [&rec]() -> const uint8_t* { return rec.data(); };
    source->NextRecordId = [&data]() {
      try {
        return data.ReadNextRecordId();
      } catch (const std::exception&) {
        return 0;
      }
    };
    context->Add(std::move(source));
    condition = std::make_unique<TTdbSqlCondition>(context, plat::FromUtf8(where));
    try {
      condition->Prepare(1, 0);
    } catch (const ETdbEngine& e) {
      data.Close();
      return Fail(e.FCode, e.Message());
    }
  }

  // The search runs before anything is printed, too.
  std::vector<int32_t> found;
  if (hasSearch) {
    TTdbTableSession session;
    session.LastError = &lastError;
    session.SessionName = u"tdbinfo";
    TTdbBaseTable t(session);
    t.SetFileSystem(&fs);
    t.SetFileName(plat::FromUtf8(file));
    t.SetRights(kTdbRightSharedReadOnly);
    t.SetKey(cryptor.EncryptionMethod(), plat::FromUtf8(password));
    std::vector<TTdbFullTextHit> hits;
    int16_t r = t.Open(false);
    if (r == 0) r = t.Setup(false);
    if (r == 0)
      r = t.FullTextSearch(plat::FromUtf8(searchIndex), plat::FromUtf8(searchExpr), {}, hits);
    t.Close();
    if (r < 0) {
      data.Close();
      return Fail(static_cast<int16_t>(-r), lastError.FLastErrorMsg);
    }
    for (const TTdbFullTextHit& h : hits) found.push_back(h.RecNo);
  }

  std::cout << "File: " << file << "\n"
            << "Level: " << data.Version() << "\n"
            << "Encryption: " << MethodName(cryptor.EncryptionMethod()) << "\n"
            << "Record count: " << data.RecordCount() << "\n"
            << "Record size: " << data.RecordSize() << "\n"
            << "Capacity: " << capacity << "\n"
            << "Collation: " << (collation.empty() ? "(built-in)" : Utf8(collation)) << "\n"
            << "Columns: " << columns.Count() << "\n";
  if (auto* bplus = dynamic_cast<TTdbBPlusDataFile*>(&data))
    std::cout << "Records in a B+ tree: height " << bplus->Tree().Height() << ", "
              << bplus->Tree().PageCount() << " pages of " << bplus->Tree().PageSize() << " bytes, "
              << bplus->HeaderPages() << " of them the header\n";
  for (int32_t i = 0; i < columns.Count(); ++i) {
    const TTdbColumnDef& c = *columns[i];
    std::u16string type = ColumnTypeName(c.ColumnType());
    if (type.empty()) type = c.DataType->GetSqlName();
    std::cout << "  " << i + 1 << "  " << Utf8(c.Name) << "  " << Utf8(type) << "  width " << c.Size
              << "  " << (c.IsNullable() ? "nullable" : "not null") << "\n";
  }
  std::cout << "Index names:";
  if (data.IndexNames().empty()) std::cout << " (none)";
  for (size_t i = 0; i < data.IndexNames().size(); ++i)
    std::cout << (i ? ", " : " ") << Utf8(data.IndexNames()[i]);
  std::cout << "\n";

  // The records that --records shows: all of them, or those that satisfy
  // the condition.
  std::vector<int32_t> shown;
  auto readFailed = [&]() {
    data.Close();
    return Fail(lastError.FLastErrorCode ? lastError.FLastErrorCode : 2, lastError.FLastErrorMsg);
  };
  // Records in record-number order; where numbers are record ids they have
  // gaps. The walk ends after RecordCount steps whatever the file says.
  std::vector<int32_t> numbers;
  if (condition || records) {
    // Only what the walk records counts: the search before it may have
    // noted a reason it recovered from.
    lastError = TTdbLastErrorRecord();
    for (int32_t n = data.GetFirstRecordNo();
         n > 0 && static_cast<int32_t>(numbers.size()) < data.RecordCount();
         n = data.GetNextRecordNo(n))
      numbers.push_back(n);
    if (lastError.FLastErrorCode != 0) return readFailed();
  }
  if (condition) {
    for (int32_t n : numbers) {
      if (data.ReadRecord(n, rec.data()) < 0) return readFailed();
      try {
        if (condition->Evaluate()) shown.push_back(n);
      } catch (const ETdbEngine& e) {
        data.Close();
        return Fail(e.FCode, e.Message() + u" (record " + plat::FromUtf8(std::to_string(n)) + u")");
      }
    }
    std::cout << "Matching records: " << shown.size() << "\n";
  } else if (hasSearch) {
    shown = found;
    std::cout << "Found records: " << shown.size() << "\n";
  } else if (records) {
    shown = numbers;
  }

  if (records) {
    std::cout << "Records:\n";
    std::string line;
    for (int32_t i = 0; i < columns.Count(); ++i)
      line += (i ? "," : "") + CsvField(Utf8(columns[i]->Name));
    std::cout << line << "\r\n";
    for (int32_t n : shown) {
      if (data.ReadRecord(n, rec.data()) < 0) return readFailed();
      line.clear();
      for (int32_t i = 0; i < columns.Count(); ++i)
        line += (i ? "," : "") + CsvField(ValueText(*columns[i], rec.data()));
      std::cout << line << "\r\n";
    }
  }
  data.Close();
  std::cout.flush();
  return std::cout ? 0 : 1;
}
