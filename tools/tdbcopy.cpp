// tdbcopy: copies a whole database into a new folder or a new single-file
// database, and back.
//
//   tdbcopy SOURCE TARGET [--password P]
//
// SOURCE is a database folder or a container (".tdbd"). TARGET must not
// exist; a TARGET ending in ".tdbd" becomes a container, any other a folder.
// Every table is copied with its indexes, memos and blobs, file by file and
// unchanged (an enciphered table stays enciphered with its password). The
// source is opened through a session as any other program sharing it opens
// it: each table is opened with P (empty without --password) and read under
// its read lock while its files are copied, so writers only wait as for any
// reader. On a terminal a progress line per table goes to stderr.
//
// Exit codes: 0 copied, 1 a table could not be opened or copied (the reason
// goes to stderr; what was copied stays), 2 wrong usage or a target that
// exists.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine/session/TdbInterface.h"
#include "engine/session/TdbServices.h"
#include "engine/session/TdbTableInterface.h"
#include "engine/storage/TdbCommon.h"
#include "platform/Program.h"
#include "platform/System.h"
#include "platform/Text.h"

using namespace tdb;

namespace {

int Usage() {
  std::cerr << "usage: tdbcopy SOURCE TARGET [--password P]\n";
  return 2;
}

std::string LastError(int16_t Session) {
  int16_t code = 0;
  char16_t msg[512] = {};
  TdbSessGetLastError(Session, &code, msg, 511);
  return "error " + std::to_string(-code) + ": " + plat::ToUtf8(msg);
}

// Table names from the session's ";"-separated list (names with blanks in quotes).
std::vector<std::u16string> SplitNames(const std::u16string& Text) {
  std::vector<std::u16string> out;
  std::u16string cur;
  bool quoted = false;
  for (char16_t c : Text) {
    if (c == u'"') {
      quoted = !quoted;
    } else if (c == u';' && !quoted) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool EndsWithTdbd(const std::string& S) {
  if (S.size() < 5) return false;
  std::string e = S.substr(S.size() - 5);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return e == ".tdbd";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = plat::ProgramArguments(argc, argv);
  std::string source, target, password;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--password") {
      if (++i >= args.size()) return Usage();
      password = args[i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage();
    } else if (source.empty()) {
      source = args[i];
    } else if (target.empty()) {
      target = args[i];
    } else {
      return Usage();
    }
  }
  if (source.empty() || target.empty()) return Usage();
  std::error_code ec;
  const std::filesystem::path tp(std::u8string(target.begin(), target.end()));
  if (std::filesystem::exists(tp, ec)) {
    std::cerr << target << ": exists; tdbcopy only makes new databases\n";
    return 2;
  }
  const std::u8string abs8 = std::filesystem::absolute(tp).u8string();
  const std::u16string targetPath = plat::FromUtf8(std::string(abs8.begin(), abs8.end()));
  const std::filesystem::path sp(std::u8string(source.begin(), source.end()));
  const std::u8string src8 = std::filesystem::absolute(sp).u8string();
  const std::u16string sourcePath = plat::FromUtf8(std::string(src8.begin(), src8.end()));
  const std::u16string key = plat::FromUtf8(password);

  const int16_t s = TdbCreateSession(u"");
  if (s <= 0) {
    std::cerr << "tdbcopy: no session\n";
    return 1;
  }
  int rc = 0;
  try {
    if (TdbSessOpenDb(s, sourcePath.c_str(), u"", key.c_str(), 40960, 0) != 0) {
      std::cerr << source << ": cannot be opened: " << LastError(s) << "\n";
      TdbSessDelete(s);
      return 1;
    }
    const int32_t len = TdbSessGetTableNames(s, nullptr, 0);
    std::u16string text(static_cast<size_t>(std::max(len, 0)) + 1, u'\0');
    TdbSessGetTableNames(s, text.data(), static_cast<int32_t>(text.size()));
    text.resize(static_cast<size_t>(std::max(len, 0)));
    const std::vector<std::u16string> names = SplitNames(text);
    const bool terminal = plat::StandardErrorIsTerminal();
    // Each table opened with the password: the copy then takes them all as they are.
    for (size_t i = 0; i < names.size(); ++i) {
      if (terminal)
        std::cerr << "\r\033[K[" << i + 1 << "/" << names.size() << "] " << plat::ToUtf8(names[i])
                  << std::flush;
      if (TdbSessOpenTable(s, names[i].c_str(), key.c_str(), 8, true, false) <= 0) {
        if (terminal) std::cerr << "\r\033[K";
        std::cerr << plat::ToUtf8(names[i]) << ": cannot be opened: " << LastError(s) << "\n";
        rc = 1;
      }
    }
    if (terminal) std::cerr << "\r\033[K" << names.size() << " tables: copying" << std::flush;
    const int16_t type = EndsWithTdbd(target) ? dbtSingleFile : dbtDbDirectory;
    if (TdbSessBackupDatabase(s, type, targetPath.c_str()) != 0) {
      if (terminal) std::cerr << "\r\033[K";
      std::cerr << target << ": cannot be written: " << LastError(s) << "\n";
      rc = 1;
    } else if (terminal) {
      std::cerr << "\r\033[K" << names.size() << " tables copied\n";
    }
    TdbSessCloseDb(s);
  } catch (const std::exception& e) {
    std::cerr << "tdbcopy: " << e.what() << "\n";
    rc = 1;
  }
  TdbSessDelete(s);
  return rc;
}
