// tdbinfo: shows what a table data file holds.
//
//   tdbinfo FILE [--password P] [--records]
//
// Prints the level, the encryption method, record count and size, the
// columns (name, type, width, nullable) and the index names; with --records
// also the records as CSV (RFC 4180, UTF-8, CRLF line ends). The file is only
// read: it is opened read-only and shared, and nothing is created, changed or
// locked in the table's lock file. A file cut short is reported with the
// count it holds, without writing the correction back.
//
// Exit codes: 0 success, 1 the engine refused the file (its reason number and
// message go to stderr), 2 wrong usage.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwCrypt.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbData.h"
#include "engine/table/TdbDefinitions.h"
#include "engine/table/TdbHeapDataFile.h"
#include "platform/Program.h"
#include "platform/Text.h"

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
  std::cerr << "usage: tdbinfo FILE [--password P] [--records]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The CSV's CRLF and UTF-8 go out byte for byte on every system.
  plat::SetBinaryStdStreams();
  const std::vector<std::string> args = plat::ProgramArguments(argc, argv);
  std::string file;
  std::string password;
  bool records = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password") {
      if (++i >= args.size()) return Usage();
      password = args[i];
    } else if (a == "--records") {
      records = true;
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
  if (file.empty()) return Usage();

  TdwOSFileSystem fs;
  TTdbLastErrorRecord lastError;
  TdwCryptor cryptor(emNone, plat::FromUtf8(password));
  TTdbHeapDataFile data(&lastError, &fs, plat::FromUtf8(file));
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

  std::cout << "File: " << file << "\n"
            << "Level: " << data.Version() << "\n"
            << "Encryption: " << MethodName(cryptor.EncryptionMethod()) << "\n"
            << "Record count: " << data.RecordCount() << "\n"
            << "Record size: " << data.RecordSize() << "\n"
            << "Capacity: " << capacity << "\n"
            << "Collation: " << (collation.empty() ? "(built-in)" : Utf8(collation)) << "\n"
            << "Columns: " << columns.Count() << "\n";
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

  if (records) {
    std::cout << "Records:\n";
    std::string line;
    for (int32_t i = 0; i < columns.Count(); ++i)
      line += (i ? "," : "") + CsvField(Utf8(columns[i]->Name));
    std::cout << line << "\r\n";
    std::vector<uint8_t> rec(data.RecordSize());
    for (int32_t n = 1; n <= data.RecordCount(); ++n) {
      if (data.ReadRecord(n, rec.data()) < 0)
        return Fail(lastError.FLastErrorCode ? lastError.FLastErrorCode : 2,
                    lastError.FLastErrorMsg);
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
