// tdbcheck: examines every table of a data folder, or one table.
//
//   tdbcheck FOLDER|TABLE [--password P] [--json]
//
// Each table (".dat", ".tdbt" and ".rel" files of the folder, in name order)
// is opened read-only and shared, as any other session opens it: it logs into
// the table's lock file and holds a read lock only while it reads, so writers
// wait no longer than for any other reader. It is opened in check mode: an
// index is never built or rebuilt, and what an ended session left (a
// transaction log, a page journal) is examined but not applied. No file is
// changed or created, except the lock file every session shares (created when
// missing and removed again by the last session out); in a folder that cannot
// be written the tables are opened shared read-only, without the lock file.
//
// The transaction log and page journal an ended session left, memo and blob
// storage and every index are examined (each index entry against the key of
// the record it names, each record against its entry); each finding is
// printed as one line
//   table<TAB>object<TAB>severity<TAB>text
// or, with --json, all findings as one JSON array of objects with the keys
// "table", "object", "severity" and "text". A table that cannot be opened is
// reported on stderr. On a terminal a progress line per table goes to stderr.
//
// Exit codes: 0 no finding of severity 1 or 2, 1 there is one, 2 a table
// could not be opened (or wrong usage).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/System.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

int Usage() {
  std::cerr << "usage: tdbcheck FOLDER|TABLE [--password P] [--json]\n";
  return 2;
}

std::string Json(const std::string& S) {
  std::string out = "\"";
  for (unsigned char c : S) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Lower(std::string S) {
  for (auto& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return S;
}

// The data files to examine (UTF-8 names: Windows' narrow names would lose
// what its ANSI code page lacks).
std::vector<std::string> Tables(const std::string& Path) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path dir(std::u8string(Path.begin(), Path.end()));
  if (!std::filesystem::is_directory(dir, ec)) return {Path};
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::u8string ext8 = e.path().extension().u8string();
    const std::string ext = Lower(std::string(ext8.begin(), ext8.end()));
    const std::u8string name = e.path().u8string();
    if (ext == ".dat" || ext == ".tdbt" || ext == ".rel")
      out.emplace_back(name.begin(), name.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Findings go out byte for byte, "\n" ending each line, on every system.
  plat::SetBinaryStdStreams();
  const std::vector<std::string> args = plat::ProgramArguments(argc, argv);
  std::string path, password;
  bool json = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password") {
      if (++i >= args.size()) return Usage();
      password = args[i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (path.empty()) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (path.empty()) return Usage();

  TdwOSFileSystem fs;
  TTdbLastErrorRecord lastError;
  TTdbTableSession session;
  session.LastError = &lastError;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"tdbcheck";
  const bool terminal = plat::StandardErrorIsTerminal();

  const std::vector<std::string> tables = Tables(path);
  bool unopened = false, damaged = false;
  std::vector<TTdbCheckFinding> all;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (terminal)
      std::cerr << "\r\033[K[" << i + 1 << "/" << tables.size() << "] " << tables[i] << std::flush;
    lastError.ClearLastError();
    TTdbBaseTable table(session);
    table.SetFileSystem(&fs);
    table.SetFileName(plat::FromUtf8(tables[i]));
    table.SetKey(emNone, plat::FromUtf8(password));
    table.SetCheckMode(true);
    table.SetRights(0x0000);
    int16_t r = table.Open(false);
    if (r == -115) {
      // The lock file cannot be made here: nobody writes the table then.
      lastError.ClearLastError();
      table.SetRights(kTdbRightSharedReadOnly);
      r = table.Open(false);
    }
    if (r == 0) r = table.Setup(true);
    std::vector<TTdbCheckFinding> findings;
    if (r == 0) r = table.Check(findings);
    if (r < 0) {
      unopened = true;
      if (terminal) std::cerr << "\r\033[K";
      std::cerr << tables[i] << ": cannot be examined: error " << -r << ": "
                << plat::ToUtf8(lastError.FLastErrorMsg) << "\n";
      continue;
    }
    for (auto& f : findings) {
      if (f.Severity == 1 || f.Severity == 2) damaged = true;
      if (!json)
        std::cout << plat::ToUtf8(f.Table) << "\t" << plat::ToUtf8(f.Object) << "\t" << f.Severity
                  << "\t" << plat::ToUtf8(f.Text) << "\n";
      all.push_back(std::move(f));
    }
    table.Close();
  }
  if (terminal) std::cerr << "\r\033[K" << std::flush;
  if (json) {
    std::cout << "[";
    for (size_t i = 0; i < all.size(); ++i)
      std::cout << (i ? ",\n " : "") << "{\"table\": " << Json(plat::ToUtf8(all[i].Table))
                << ", \"object\": " << Json(plat::ToUtf8(all[i].Object))
                << ", \"severity\": " << all[i].Severity
                << ", \"text\": " << Json(plat::ToUtf8(all[i].Text)) << "}";
    std::cout << "]\n";
  }
  std::cout.flush();
  if (unopened) return 2;
  return damaged ? 1 : 0;
}
