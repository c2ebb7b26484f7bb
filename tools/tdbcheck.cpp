// tdbcheck: examines every table of a data folder, or one table, and
// repairs them on request.
//
//   tdbcheck FOLDER|TABLE [--password P] [--json]
//   tdbcheck --repair FOLDER|TABLE [--password P]
//
// FOLDER may be a folder on an NFSv4 server, nfs://SERVER/PATH, reached
// through the server as the engine's sessions on every host reach it.
// A single-file database is named by its container (every table in it; the
// container's own structure is checked first, each defect a finding of the
// object "Container" with severity 2) or as CONTAINER::TABLE, TABLE being
// the data file's name inside ("db.tdbd::personen.dat"). Its lock files lie
// beside the container.
//
// Each table (".dat", ".tdbt" and ".rel" files of the folder, in name order)
// is opened read-only and shared, as any other session opens it: it logs into
// the table's lock file and holds a read lock only while it reads, so writers
// wait no longer than for any other reader. It is opened in check mode: an
// index is never built or rebuilt, and what an ended session left (a
// transaction log, a page journal) is examined but not applied. Without
// --repair no file is changed or created, except the lock file every session
// shares (created when missing and removed again by the last session out); in
// a folder that cannot be written the tables are opened shared read-only,
// without the lock file.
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
// --repair takes each table exclusively (it refuses, naming the sessions from
// the lock file, while another session has the table open) and then: applies
// a whole page journal and undoes a whole transaction log of an ended
// session, as any open for writing would; moves a journal or log that cannot
// be applied aside into a dated copy next to the table
// ("personen.tra.2026-12-13T203000.bad"); builds missing, unreadable or wrong
// indexes anew from the data file; builds the free lists of the memo and blob
// files anew and gives a value whose blocks another value uses, too, blocks of
// its own. It prints one line per action ("table: text"), then checks the
// table again and prints what is still found as above. No record is deleted,
// and nothing is deleted of which no copy is kept, except damaged index files,
// which are built anew from the records.
//
// Exit codes: 0 no finding of severity 1 or 2 (after --repair: every table
// checks clean), 1 there is one, 2 a table could not be opened or repaired
// (or wrong usage), 3 (--repair) a table is in use by another session and was
// left as it was.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/TdbSqlCalculation.h"
#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwFileSystem.h"
#include "engine/storage/dwNfsFileSystem.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbTableRepair.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "platform/System.h"
#include "platform/Text.h"
#include "tools/ContainerPath.h"

using namespace tdb;

namespace {

int Usage() {
  std::cerr << "usage: tdbcheck FOLDER|TABLE [--password P] [--json]\n"
               "       tdbcheck --repair FOLDER|TABLE [--password P]\n";
  return 2;
}

void Help() {
  std::cout
      << "usage: tdbcheck FOLDER|TABLE [--password P] [--json]\n"
         "       tdbcheck --repair FOLDER|TABLE [--password P]\n"
         "\n"
         "Checks every table of FOLDER (or one TABLE): a transaction log or page journal an\n"
         "ended session left, memo and blob storage, and every index, each entry against the\n"
         "record it names. One line per finding: table, object, severity, text.\n"
         "\n"
         "Without --repair nothing is changed: tables are opened read-only in check mode, in\n"
         "which no index is built or rebuilt and no log or journal applied; no file is\n"
         "created or changed except the lock file all sessions share, which the last one\n"
         "removes again.\n"
         "\n"
         "--repair takes each table exclusively (refused, with the sessions named, while\n"
         "another has it open), moves a log or journal that cannot be applied aside into a\n"
         "dated copy next to the table (NAME.EXT.YYYY-MM-DDTHHMMSS.bad), builds damaged or\n"
         "missing indexes and the memo and blob free lists anew, prints one line per action,\n"
         "and checks the table again. No record is deleted.\n"
         "\n"
         "Exit codes: 0 clean, 1 findings, 2 a table cannot be opened or repaired (or wrong\n"
         "usage), 3 a table is in use by another session (--repair).\n";
}

// The local time as it names moved-aside files: "2026-12-13T203000".
std::u16string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (const std::tm* t = std::localtime(&now)) local = *t;
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H%M%S", &local);
  return plat::FromUtf8(b);
}

void PrintFinding(const TTdbCheckFinding& F) {
  std::cout << plat::ToUtf8(F.Table) << "\t" << plat::ToUtf8(F.Object) << "\t" << F.Severity << "\t"
            << plat::ToUtf8(F.Text) << "\n";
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

// The data files of a folder on an NFS server, or the one table named.
std::vector<std::string> RemoteTables(TdwFileSystem& Fs, const std::string& Path) {
  const std::string ext = Lower(Path.substr(std::min(Path.size(), Path.find_last_of('.'))));
  if (ext == ".dat" || ext == ".tdbt" || ext == ".rel") return {Path};
  std::vector<std::string> out;
  TdwFindFileRec f;
  for (bool more = Fs.FindFirstFile(plat::FromUtf8(Path + "/*"), 0, f); more;
       more = Fs.FindNextFile(f)) {
    const std::string name = plat::ToUtf8(f.Name);
    const std::string e = Lower(name.substr(std::min(name.size(), name.find_last_of('.'))));
    if (e == ".dat" || e == ".tdbt" || e == ".rel") out.push_back(Path + "/" + name);
  }
  Fs.FindFileClose(f);
  std::sort(out.begin(), out.end());
  return out;
}

// Repairs each table; the exit code as described above.
int Repair(const std::vector<std::string>& Tables, TdwFileSystem& Fs, TTdbTableSession& Session,
           TTdbLastErrorRecord& LastError, const std::string& Password) {
  const std::u16string stamp = Stamp();
  bool failed = false, inUse = false, damaged = false;
  for (const std::string& name : Tables) {
    LastError.ClearLastError();
    const std::string table = plat::ToUtf8(StdTableName(plat::FromUtf8(name)));
    TTdbTableRepair repair(Session, Fs);
    repair.Stamp = stamp;
    repair.SetKey(emNone, plat::FromUtf8(Password));
    repair.OnAction = [&](const std::u16string& Action) {
      std::cout << table << ": " << plat::ToUtf8(Action) << "\n" << std::flush;
    };
    std::vector<TTdbCheckFinding> remaining;
    const int16_t r = repair.Run(plat::FromUtf8(name), remaining);
    if (r == -103) {
      inUse = true;
      std::cerr << name << ": not repaired: in use by ";
      if (repair.Holders.empty()) std::cerr << "a program that opened it exclusively";
      for (size_t i = 0; i < repair.Holders.size(); ++i)
        std::cerr << (i ? ", " : "") << plat::ToUtf8(repair.Holders[i]);
      std::cerr << "\n";
      continue;
    }
    if (r < 0) {
      failed = true;
      std::cerr << name << ": cannot be repaired: error " << -r << ": "
                << plat::ToUtf8(LastError.FLastErrorMsg) << "\n";
      continue;
    }
    for (const auto& f : remaining) {
      if (f.Severity == 1 || f.Severity == 2) damaged = true;
      PrintFinding(f);
    }
    if (r == 0) std::cout << table << ": checks clean\n";
  }
  std::cout.flush();
  if (failed) return 2;
  if (inUse) return 3;
  return damaged ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Findings go out byte for byte, "\n" ending each line, on every system.
  plat::SetBinaryStdStreams();
  const std::vector<std::string> args = plat::ProgramArguments(argc, argv);
  std::string path, password;
  bool json = false, repair = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password") {
      if (++i >= args.size()) return Usage();
      password = args[i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--repair") {
      repair = true;
    } else if (a == "--help" || a == "-h") {
      Help();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (path.empty()) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (path.empty() || (repair && json)) return Usage();

  // A folder on an NFS server (nfs://SERVER/PATH) is reached through the
  // server, with the locks every host shares.
  const bool remote = IsNfsLocation(plat::FromUtf8(path));
  while (remote && path.size() > 6 && path.back() == '/') path.pop_back();
  std::unique_ptr<TdwFileSystem> remoteFs;
  if (remote) {
    const std::string ext = Lower(path.substr(std::min(path.size(), path.find_last_of('.'))));
    const bool table = ext == ".dat" || ext == ".tdbt" || ext == ".rel";
    remoteFs = MakeNfsFileSystem(plat::FromUtf8(table ? path.substr(0, path.rfind('/')) : path));
    if (!remoteFs) {
      std::cerr << path << ": cannot be reached: " << TdwNfsFileSystem::LastNfsError() << "\n";
      return 2;
    }
  }
  TdwOSFileSystem osFs;
  TdwFileSystem* dataFs = remoteFs ? remoteFs.get() : &osFs;
  TTdbLastErrorRecord lastError;
  TTdbTableSession session;
  session.LastError = &lastError;
  session.ConnectionId = plat::CurrentProcessId();
  session.SessionName = u"tdbcheck";
  // Calculated indexes are checked (and rebuilt) with their SQL expressions.
  session.MakeIndexCompiler =
      [](TTdbRelation& Table) -> std::unique_ptr<TTdbIndexExpressionCompiler> {
    return TTdbSqlIndexCompiler::ForRelation(Table);
  };
  std::vector<std::string> tables;
  bool damaged = false;
  std::vector<TTdbCheckFinding> all;

  // A container: its own check first (it must be closed for that), then its tables.
  std::string containerPath, inner;
  const bool named = tdbtools::SplitContainerPath(path, containerPath, inner);
  if (!named && tdbtools::IsContainer(path)) containerPath = path;
  std::unique_ptr<TdwCompoundFileIntf> container;
  std::unique_ptr<TdwOSFileSystem> lockFs;
  if (!containerPath.empty()) {
    const std::u16string cname = plat::FromUtf8(containerPath);
    try {
      if (!named) {
        TdwCompoundFileIntf check(cname);
        check.PerformCheck([&](const std::u16string& P, const std::u16string& M) {
          TTdbCheckFinding f;
          f.Table = cname;
          f.Object = u"Container";
          f.Severity = 2;
          f.Text = P + u": " + M;
          damaged = true;
          if (!json && !repair) PrintFinding(f);
          all.push_back(std::move(f));
        });
      }
      container = std::make_unique<TdwCompoundFileIntf>(cname);
      container->Open();
    } catch (const Exception& e) {
      std::cerr << containerPath << ": cannot be examined: " << e.what() << "\n";
      return 2;
    }
    dataFs = container.get();
    lockFs = std::make_unique<TdwOSFileSystem>(plat::FromUtf8(tdbtools::FolderOf(containerPath)));
    session.LockFileSystem = lockFs.get();
    if (named) {
      tables.push_back(inner);
    } else {
      TdwFindFileRec f;
      if (container->FindFirstFile(u"\\*", 0, f)) {
        do {
          const std::string n = plat::ToUtf8(f.Name);
          const size_t dot = n.rfind('.');
          const std::string ext = dot == std::string::npos ? "" : Lower(n.substr(dot));
          if (ext == ".dat" || ext == ".tdbt" || ext == ".rel") tables.push_back(n);
        } while (container->FindNextFile(f));
        container->FindFileClose(f);
      }
      std::sort(tables.begin(), tables.end());
    }
  } else {
    tables = remote ? RemoteTables(*dataFs, path) : Tables(path);
  }
  TdwFileSystem& fs = *dataFs;
  if (repair) {
    const int r = Repair(tables, fs, session, lastError, password);
    return r == 0 && damaged ? 1 : r;
  }
  const bool terminal = plat::StandardErrorIsTerminal();

  bool unopened = false;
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
      if (!json) PrintFinding(f);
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
