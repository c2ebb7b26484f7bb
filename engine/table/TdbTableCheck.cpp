// Checking a table: what an ended session left, memo and blob storage and
// every index, examined under a read lock and reported as findings; nothing
// is changed.
#include <algorithm>
#include <cstring>

#include "engine/index/TdbIndexKeys.h"
#include "engine/table/TdbBPlusDataFile.h"
#include "engine/table/TdbBaseTable.h"
#include "engine/table/TdbPageJournal.h"
#include "engine/table/TdbTableRepair.h"

namespace tdb {

int FollowValueChain(const std::vector<TBlobBlockListItem>& List, int32_t Count, int32_t BlockSize,
                     bool IsMemo, int64_t First, const std::function<bool(int32_t)>& Visit) {
  const int64_t payload = BlockSize - 4;
  int64_t b = First, remaining = -1, steps = 0;
  for (;;) {
    if (b < 1 || b > Count) return kChainNoBlock;
    if (!Visit(static_cast<int32_t>(b))) return kChainStopped;
    // A chain longer than the file has blocks runs in a circle; Visit has
    // met one of its blocks again by then.
    if (++steps > Count) return kChainStopped;
    const TBlobBlockListItem& item = List[static_cast<size_t>(b)];
    bool last;
    if (IsMemo) {
      last = item.IsLast;
    } else {
      // the first block holds 4 bytes of size and 4 fewer of data
      if (remaining < 0) remaining = static_cast<int64_t>(item.BlobSize) + 4;
      remaining -= payload;
      last = remaining <= 0;
    }
    if (last) return kChainEnds;
    const int32_t next = IsMemo ? (item.NextBlockNo & kTdbMaxBlockNo) : item.NextBlockNo;
    if (next == -1 || next == 0) return kChainCut;
    b = next;
  }
}

void TTdbBaseTable::CheckBlockFile(TTdbBlockedBinaryFile& File, bool IsMemo,
                                   std::vector<TTdbCheckFinding>& Findings) {
  const std::u16string object = IsMemo ? u"Memo" : u"Blob";
  auto add = [&](int16_t Severity, const std::u16string& Text) {
    Findings.push_back({FStdName, 4, object, Severity, Text});
  };
  if (File.Damaged()) add(2, u"Storage file is corrupt");
  std::vector<TBlobBlockListItem> list;
  int32_t count = 0, firstFree = 0;
  const int16_t r = File.CreateBlockList(list, count, firstFree);
  if (r < 0) {
    add(2, u"Read error");
    return;
  }
  if (r == 1) add(2, u"Wrong block count");
  // 0 unused, 1 free, 2 chain
  std::vector<uint8_t> use(static_cast<size_t>(count) + 1, 0);
  {
    int32_t b = firstFree;
    int64_t steps = 0;
    while (b >= 1 && b <= count) {
      if (use[b] == 1 || ++steps > count) {
        add(2, u"Freelist contains cycles");
        break;
      }
      use[b] = 1;
      b = IsMemo ? (list[b].NextBlockNo & kTdbMaxBlockNo) : list[b].NextBlockNo;
    }
  }
  auto text = [](const char* Fmt, int32_t RecNo, const std::u16string& Field) {
    std::u16string s = u"Record ";
    const std::string n = std::to_string(RecNo);
    s.append(n.begin(), n.end());
    s += u", field " + Field;
    s += std::u16string(Fmt, Fmt + std::strlen(Fmt));
    return s;
  };
  std::vector<uint8_t> rec(RecordSize());
  for (const int32_t no : RecordNumbers()) {
    if (FDataFile->ReadRecord(no, rec.data()) < 0) {
      add(2, u"Read error");
      return;
    }
    for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
      const TTdbColumnDef& c = *FColumnDefs[i];
      const int16_t t = c.ColumnType();
      if (IsMemo ? t != tctMemo : (t != tctBlob && t != tctWideMemo)) continue;
      TTdbDataValue v;
      c.SetReference(v, rec.data());
      const int64_t first = c.DataType->GetInteger(v);
      if (first == 0) continue;
      const int r = FollowValueChain(list, count, File.BlockSize(), IsMemo, first, [&](int32_t B) {
        if (use[B] == 1) {
          add(2, text(" - Chain contains unused block.", no, c.Name));
          return false;
        }
        if (use[B] == 2) {
          add(2, text(" - Block is used twice.", no, c.Name));
          return false;
        }
        use[B] = 2;
        return true;
      });
      if (r == kChainNoBlock) add(2, text(" - Points to non-existing block.", no, c.Name));
      if (r == kChainCut) add(2, text(" - Invalid block in chain.", no, c.Name));
    }
  }
  for (int32_t b = 1; b <= count; ++b)
    if (use[b] == 0) {
      add(1, u"Unused block not in freelist");
      break;
    }
}

int16_t TTdbBaseTable::OpenIndexAsIs(int16_t IndexNo) {
  TTdbIndexFile& f = *FIndexFiles[IndexNo];
  if (f.IsOpen) return 0;
  if (int16_t r = BeginRead(true); r < 0) return r;
  int16_t r;
  try {
    f.SetTableColumns(&FColumnDefs);
    r = f.Open();
    if (r == 0 && !CheckIndexDefinition(DefContext(), *f.IndexDef())) {
      f.Close(false);
      f.IsLost = true;
      r = Fail(28, f.Name());
    }
    if (r == 0 && (r = f.PrepareExpression(DefContext())) < 0) {
      f.Close(false);
      f.IsLost = true;
    }
  } catch (const ETdbEngine& e) {
    f.Close(false);
    f.IsOpen = false;
    f.IsLost = true;
    r = FSession.LastError ? FSession.LastError->SetLastError(e) : static_cast<int16_t>(-e.FCode);
  }
  EndRead();
  return r;
}

namespace {

// The table's file system with every change refused: files open for reading
// only, whatever mode is asked for. Checking reads what a transaction left
// through it, so that nothing of it can be applied or removed.
class TReadOnlyView : public TdwForwardingFileSystem {
 public:
  explicit TReadOnlyView(TdwFileSystem& Real) : TdwForwardingFileSystem(Real) {}
  // A change was asked for: the journal was whole and would be applied.
  bool Refused = false;
  int32_t CreateFile(const std::u16string&) override { return Refuse(); }
  int32_t OpenFile(const std::u16string& FilePath, int32_t Mode) override {
    if ((Mode & kModeCreate) == kModeCreate) return Refuse();
    return FReal.OpenFile(FilePath, (Mode & ~0x0F) | kOpenRead);
  }
  int32_t FileWrite(int32_t, int64_t, const void*, int32_t) override { return Refuse(); }
  int32_t FileWriteV(int32_t, int64_t, const TdwWriteSlice*, int32_t) override { return Refuse(); }
  void SetFileSize(int32_t, int64_t) override {
    Refuse();
    throw EInOutError(u"read only", 5);
  }
  bool DeleteFile(const std::u16string&) override { return Refuse() == 0; }
  bool RenameFile(const std::u16string&, const std::u16string&) override { return Refuse() == 0; }

 private:
  int32_t Refuse() {
    Refused = true;
    return kInvalidHandle;
  }
};

std::u16string Text(const std::string& S) { return std::u16string(S.begin(), S.end()); }

// Findings of one index that name single records or entries: the first
// kMaxNamed are written one by one, the rest counted in one closing line,
// so that an index that is wrong throughout does not flood the report.
struct RecordFindings {
  static constexpr int32_t kMaxNamed = 20;
  std::vector<TTdbCheckFinding>& Out;
  TTdbCheckFinding Proto;
  int32_t Count = 0;
  void Add(const std::u16string& Message) {
    if (++Count > kMaxNamed) return;
    TTdbCheckFinding f = Proto;
    f.Text = Message;
    Out.push_back(std::move(f));
  }
  void Close() {
    if (Count <= kMaxNamed) return;
    TTdbCheckFinding f = Proto;
    f.Text = Text(std::to_string(Count - kMaxNamed) +
                  " more entries or records do not match, in index ") +
             Proto.Object + u".";
    Out.push_back(std::move(f));
  }
};

}  // namespace

void TTdbBaseTable::CheckIndex(int16_t IndexNo, std::vector<TTdbCheckFinding>& Findings) {
  TTdbIndexFile& f = *FIndexFiles[IndexNo];
  auto add = [&](int16_t Severity, const std::u16string& Text) {
    Findings.push_back({FStdName, 3, f.Name(), Severity, Text});
  };
  if (!f.IsOpen) {
    if (!FFileSystem->FileExists(f.FileName())) {
      add(1, u"Index cannot be found");
      return;
    }
    // Opened here as it is: a damaged index is reported, never rebuilt.
    f.IsLost = false;
    if (const int16_t r = OpenIndexAsIs(IndexNo); r < 0) {
      add(1, u"Index cannot be opened (error " + Text(std::to_string(-r)) + u")");
      return;
    }
  }
  const int32_t records = FDataFile->RecordCount();
  // Record numbers run 1..records, or are record ids with gaps.
  const std::vector<int32_t> numbers = RecordNumbers();
  auto slotOf = [&numbers](int32_t No) -> int64_t {
    const auto it = std::lower_bound(numbers.begin(), numbers.end(), No);
    return it != numbers.end() && *it == No ? it - numbers.begin() : -1;
  };
  const std::u16string in = u" in index " + f.Name() + u".";
  RecordFindings named{Findings, {FStdName, 3, f.Name(), 1, {}}};
  try {
    f.Update();
    int32_t items = 0, wrong = 0;
    const int32_t itemCount = f.ItemCount();
    if (itemCount != records) add(1, u"Index has wrong number of items");
    f.Tree()->Check(items, wrong);
    if (wrong > 0) add(1, u"Index has unordered sequence");
    const TTdbKeyLayout* layout = f.Layout();
    std::vector<uint8_t> key = f.CreateLongIndexInfo();
    std::vector<uint8_t> prev = key, rec(static_cast<size_t>(RecordSize()));
    std::vector<uint8_t> expected;
    // Records an entry was met for.
    std::vector<uint8_t> seen(numbers.size(), 0);
    // An index may hold more entries than records (then it is wrong, but
    // not looping); a walk beyond this many steps runs in a circle.
    const int64_t bound =
        std::max<int64_t>(records, std::min<int64_t>(itemCount, int64_t{records} * 2 + 16));
    int64_t steps = 0;
    bool sorted = true;
    for (int16_t r = f.Erster_Index(key.data()); r == 0; r = f.Naechster_Index(key.data())) {
      if (++steps > bound) {
        add(1, u"Index contains loop");
        named.Close();
        return;
      }
      bool unique = true;
      if (steps > 1 && sorted && layout && IndexLess(key.data(), prev.data(), *layout, 0, unique)) {
        add(1, u"Index is not correctly sorted");
        sorted = false;
      }
      prev = key;
      if (!layout) continue;
      // The entry against the key built from the record it names.
      const int32_t no = GetDateiVerweis(key.data());
      const int64_t slot = slotOf(no);
      if (slot < 0) {
        named.Add(u"Entry names record " + Text(std::to_string(no)) + u", which does not exist," +
                  in);
        continue;
      }
      if (FDataFile->ReadRecord(no, rec.data()) < 0) {
        named.Add(u"Record " + Text(std::to_string(no)) + u" - Cannot be read for its entry" + in);
        continue;
      }
      int32_t size = 0;
      IndexEntry(IndexNo, no, rec.data(), expected, size);
      bool a = true, b = true;
      const bool same = !IndexLess(key.data(), expected.data(), *layout, 0, a) &&
                        !IndexLess(expected.data(), key.data(), *layout, 0, b);
      if (seen[static_cast<size_t>(slot)] != 0)
        named.Add(u"Record " + Text(std::to_string(no)) + u" - Has more than one entry" + in);
      else if (!same)
        named.Add(u"Record " + Text(std::to_string(no)) + u" - Its entry holds another key" + in);
      seen[static_cast<size_t>(slot)] = 1;
    }
    if (steps < records) add(1, u"Index does not include all table records");
    // Every record against its entry.
    if (layout)
      for (size_t i = 0; i < numbers.size(); ++i)
        if (!seen[i])
          named.Add(u"Record " + Text(std::to_string(numbers[i])) + u" - Has no entry" + in);
  } catch (const std::exception&) {
    add(1, u"Index ist corrupt");
  }
  named.Close();
}

void TTdbBaseTable::CheckLeftFiles(std::vector<TTdbCheckFinding>& Findings) {
  // A living session in a transaction holds its log and journal open
  // unshared: what opens here was left by a session that ended.
  const std::u16string journal = TTdbPageJournal::NameFor(FFileName);
  if (FFileSystem->FileExists(journal)) {
    TReadOnlyView view(*FFileSystem);
    // Recover checks the whole journal before it changes anything; through
    // the view it can change nothing, and asks to only when the journal is
    // whole.
    const int r = TTdbPageJournal::Recover(view, journal);
    if (view.Refused)
      Findings.push_back({FStdName, 1, u"Journal", 1,
                          u"Page journal of an interrupted transaction is left: the pages go "
                          u"back to where it began when the table is next opened for writing"});
    else if (r < 0)
      Findings.push_back({FStdName, 1, u"Journal", 2,
                          u"Page journal is damaged and cannot be applied: the table cannot be "
                          u"opened for writing until it is repaired"});
  }
  const std::u16string logName = RedoLogNameFor(FFileName, FLevel, FIsRelFile && FLevel <= 5);
  if (FFileSystem->FileExists(logName)) {
    TReadOnlyView view(*FFileSystem);
    TTdbRedoLog log(&view, FFileName, FLevel, FIsRelFile && FLevel <= 5, RecordSize());
    const int32_t h = view.OpenFile(logName, kOpenRead | kShareExclusive);
    if (TdwFileSystem::IsValidHandle(h)) {
      view.CloseFile(h);
      const int16_t r = log.Open();
      if (r == -1)
        Findings.push_back({FStdName, 1, u"Log", 1,
                            u"Transaction log of another format is left: it is deleted when the "
                            u"table is next opened for writing"});
      else if (r < 0 || !log.CheckEntries())
        Findings.push_back({FStdName, 1, u"Log", 2,
                            u"Transaction log is damaged and cannot be undone: the table cannot "
                            u"be opened for writing until it is repaired"});
      else
        Findings.push_back({FStdName, 1, u"Log", 1,
                            u"Transaction log of an ended session is left: its changes are undone "
                            u"when the table is next opened for writing"});
      log.Close();
    }
  }
}

int16_t TTdbBaseTable::Check(std::vector<TTdbCheckFinding>& Findings) {
  if (!Active()) return Fail(37, FFileName);
  Flush();
  if (int16_t r = BeginRead(true); r < 0) return r;
  int32_t steps = (FMemo ? 1 : 0) + (FBlob ? 1 : 0);
  for (auto& f : FIndexFiles)
    if (f) ++steps;
  steps += FullTextIndexCount();
  int32_t step = 0;
  auto progress = [&]() {
    ++step;
    if (FSession.Progress && FSession.Progress(step, steps) == 1) {
      Findings.push_back({FStdName, 0, u"", 0, u"user terminated table analysis"});
      return true;
    }
    return false;
  };
  bool stop = false;
  try {
    CheckLeftFiles(Findings);
    // A B+ data file's tree holds the records themselves.
    if (auto* bplus = dynamic_cast<TTdbBPlusDataFile*>(FDataFile.get())) {
      const std::u16string fault = bplus->CheckTree();
      if (!fault.empty()) Findings.push_back({FStdName, 2, u"Data", 2, u"Data file: " + fault});
    }
    if (FMemo) {
      CheckBlockFile(*FMemo, true, Findings);
      stop = progress();
    }
    if (!stop && FBlob) {
      CheckBlockFile(*FBlob, false, Findings);
      stop = progress();
    }
    for (int16_t i = 0; !stop && i < static_cast<int16_t>(FIndexFiles.size()); ++i) {
      if (!FIndexFiles[i]) continue;
      CheckIndex(i, Findings);
      stop = progress();
    }
    for (size_t i = 0; !stop && i < FFullTexts.size(); ++i) {
      CheckFullText(FFullTexts[i], Findings);
      stop = progress();
    }
  } catch (const std::exception&) {
    Findings.push_back({FStdName, 0, u"", 2, u"Read error"});
  }
  EndRead();
  return 0;
}

}  // namespace tdb
