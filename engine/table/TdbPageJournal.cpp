#include "engine/table/TdbPageJournal.h"

#include <algorithm>
#include <cstring>
#include <climits>
#include <vector>

#include "engine/storage/TdbCommon.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

uint32_t ChecksumStep(uint32_t H, const uint8_t* P, size_t N) {
  for (size_t i = 0; i < N; ++i) H = (H ^ P[i]) * 16777619u;
  return H;
}
constexpr uint32_t kChecksumStart = 2166136261u;

bool IsSep(char16_t C) { return C == u'/' || C == u'\\'; }

size_t NameStart(const std::u16string& P) {
  for (size_t i = P.size(); i > 0; --i)
    if (IsSep(P[i - 1])) return i;
  return 0;
}

std::u16string Lower(std::u16string S) {
  for (auto& c : S)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return S;
}

// The name part of Entry when Entry names a plain file in the journal's own
// folder (JournalPath expanded) other than the journal, else empty. The
// folder is compared by name and, where names differ, by identity, so that a
// table reached through another spelling of its folder still recovers.
std::u16string FileInFolder(TdwFileSystem& Real, const std::u16string& Entry,
                            const std::u16string& JournalPath) {
  for (const char16_t c : Entry)
    if (c < 0x20) return {};
  const size_t at = NameStart(Entry);
  std::u16string name = Entry.substr(at);
  if (name.empty() || name == u"." || name == u"..") return {};
  const size_t jat = NameStart(JournalPath);
  if (Lower(name) == Lower(JournalPath.substr(jat))) return {};
  const std::u16string dir = Entry.substr(0, at), jdir = JournalPath.substr(0, jat);
  if (dir != jdir) {
    if (dir.empty() || jdir.empty()) return {};
    const TdwFileKey a = Real.FileKey(dir), b = Real.FileKey(jdir);
    if (a.Inode == 0 || !(a == b)) return {};
  }
  return name;
}

// Reads exactly Count bytes, false when the file has fewer.
bool ReadExactly(TdwFileSystem& Real, int32_t H, int64_t Pos, void* Data, int32_t Count) {
  return Count == 0 || Real.FileRead(H, Pos, Data, Count) == Count;
}

constexpr int32_t kChunk = 1 << 20;

}  // namespace

TTdbPageJournal::~TTdbPageJournal() {
  if (!IsValidHandle(FHandle)) return;
  if (!End()) FReal.CloseFile(FHandle);
}

bool TTdbPageJournal::Begin(const std::u16string& Name, bool Durable) {
  if (Active() && !End()) return false;
  FArmed = false;
  FFiles.clear();
  if (FIdle && Name == FName && Durable == FDurable) {
    FIdle = false;
    FPos = 8;
    return true;
  }
  if (FIdle && !End()) return false;
  FName = Name;
  FDurable = Durable;
  FHandle = FReal.CreateFile(Name);
  if (!IsValidHandle(FHandle)) return false;
  FPos = 8;
  if (FReal.FileWrite(FHandle, 0, kMagic, 8) != 8 || (FDurable && !FReal.FlushFile(FHandle))) {
    FReal.CloseFile(FHandle);
    FHandle = kInvalidHandle;
    FReal.DeleteFile(Name);
    return false;
  }
  return true;
}

void TTdbPageJournal::Arm(const std::u16string& Name, bool Durable) {
  if (Active()) return;
  // A journal kept open for another name or mode goes first; held open it
  // is only a header, which undoes nothing, also when it cannot be deleted.
  if (FIdle && (Name != FName || Durable != FDurable) && !End()) {
    FReal.CloseFile(FHandle);
    FHandle = kInvalidHandle;
    FIdle = false;
  }
  FName = Name;
  FDurable = Durable;
  FArmed = true;
}

bool TTdbPageJournal::SyncAll() {
  bool ok = true;
  for (auto it = FUnsynced.begin(); it != FUnsynced.end();) {
    if (FReal.FlushFile(*it)) {
      it = FUnsynced.erase(it);
    } else {
      ok = false;
      ++it;
    }
  }
  return ok;
}

bool TTdbPageJournal::End(bool KeepOpen) {
  FArmed = false;
  if (!IsValidHandle(FHandle)) return true;
  if (FIdle && KeepOpen) return true;
  // Void before it is let go: a journal that could still be read as valid
  // once its handle is closed would undo pages that are meant to stay.
  // Cut back to its header it undoes nothing too.
  try {
    FReal.SetFileSize(FHandle, KeepOpen ? 8 : 0);
  } catch (const std::exception&) {
    return false;
  }
  if (FDurable && !FReal.FlushFile(FHandle)) return false;
  FFiles.clear();
  if (KeepOpen) {
    FIdle = true;
    return true;
  }
  FIdle = false;
  FReal.CloseFile(FHandle);
  FHandle = kInvalidHandle;
  // A void journal left behind is harmless: the next writer deletes it.
  FReal.DeleteFile(FName);
  return true;
}

int TTdbPageJournal::RollBack() {
  FArmed = false;
  if (!Active()) return 0;
  FIdle = false;
  FReal.CloseFile(FHandle);
  FHandle = kInvalidHandle;
  FFiles.clear();
  return Recover(FReal, FName);
}

int TTdbPageJournal::Recover(TdwFileSystem& Real, const std::u16string& Name) {
  if (!Real.FileExists(Name)) return 0;
  const int32_t h = Real.OpenFile(Name, kOpenReadWrite | kShareExclusive);
  if (!IsValidHandle(h)) return 0;  // its writer lives

  struct TEntry {
    uint32_t File;
    uint32_t Count;
    int64_t Offset, BytesAt;
  };
  struct TTarget {
    std::u16string Name;
    int64_t SizeBefore = 0;  // of its first entry: the size it goes back to
    uint64_t Bytes = 0;      // journalled bytes, all entries
    int32_t Handle = kInvalidHandle;
  };
  std::vector<TEntry> entries;
  std::vector<TTarget> targets;
  std::map<std::u16string, uint32_t> byName;
  const std::u16string journal = Real.ExpandFileName(Name);

  // The journal is read entry by entry, never whole: it may be large.
  const auto scan = [&]() -> bool {
    const int64_t end = Real.GetFileSize(h);
    if (end < 0) return false;
    char magic[8];
    if (end < 8 || !ReadExactly(Real, h, 0, magic, 8) || std::string(magic, 8) != kMagic)
      return true;  // never began: nothing written
    std::vector<uint8_t> head, chunk;
    int64_t at = 8;
    while (end - at >= 4) {
      uint8_t b[4];
      if (!ReadExactly(Real, h, at, b, 4)) return false;
      const uint32_t n = ReadLE32(b);
      if (n == 0 || n > 4096 || end - at - 4 < int64_t{2} * n + 20) break;
      head.resize(size_t{4} + 2 * n + 20);
      if (!ReadExactly(Real, h, at, head.data(), static_cast<int32_t>(head.size()))) return false;
      const uint8_t* p = head.data() + 4;
      std::u16string file;
      for (uint32_t i = 0; i < n; ++i) file += static_cast<char16_t>(ReadLE16(p + 2 * i));
      p += size_t{2} * n;
      const int64_t offset = static_cast<int64_t>(ReadLE64(p));
      const int64_t sizeBefore = static_cast<int64_t>(ReadLE64(p + 8));
      const uint32_t count = ReadLE32(p + 16);
      at += static_cast<int64_t>(head.size());
      if (count > end - at || end - at - count < 4) break;
      uint32_t sum = ChecksumStep(kChecksumStart, head.data(), head.size());
      for (int64_t done = 0; done < count;) {
        const int32_t c = static_cast<int32_t>(std::min<int64_t>(count - done, kChunk));
        chunk.resize(static_cast<size_t>(c));
        if (!ReadExactly(Real, h, at + done, chunk.data(), c)) return false;
        sum = ChecksumStep(sum, chunk.data(), chunk.size());
        done += c;
      }
      if (!ReadExactly(Real, h, at + count, b, 4)) return false;
      if (ReadLE32(b) != sum) break;  // torn: its write had not ended
      // A whole entry: from here on what it says must hold.
      if (offset < 0 || sizeBefore < 0 || offset > INT64_MAX - count) return false;
      const std::u16string local = FileInFolder(Real, file, journal);
      if (local.empty() || entries.size() >= kMaxEntries) return false;
      auto [it, added] = byName.try_emplace(local, static_cast<uint32_t>(targets.size()));
      if (added) {
        if (targets.size() >= kMaxFiles) return false;
        targets.push_back({journal.substr(0, NameStart(journal)) + local, sizeBefore});
      }
      targets[it->second].Bytes += count;
      entries.push_back({it->second, count, offset, at});
      at += int64_t{count} + 4;
    }
    return true;
  };

  const auto close = [&] {
    for (TTarget& t : targets)
      if (IsValidHandle(t.Handle)) Real.CloseFile(t.Handle);
    Real.CloseFile(h);
  };
  bool ok = scan();
  // Every file is there and the journal can fill what its size grows by,
  // before anything is written: a journal is applied whole or not at all.
  for (size_t i = 0; ok && i < targets.size(); ++i) {
    TTarget& t = targets[i];
    t.Handle = Real.OpenFile(t.Name, kOpenReadWrite | kShareDenyNone);
    const int64_t now = IsValidHandle(t.Handle) ? Real.GetFileSize(t.Handle) : -1;
    ok = now >= 0 && (t.SizeBefore <= now || static_cast<uint64_t>(t.SizeBefore - now) <= t.Bytes);
  }
  // Backwards, so that the first image of a region is the one that stays;
  // what lies beyond the size the file goes back to is cut anyway.
  std::vector<uint8_t> chunk;
  for (auto it = entries.rbegin(); ok && it != entries.rend(); ++it) {
    const TTarget& t = targets[it->File];
    const int64_t stop = std::min<int64_t>(it->Offset + it->Count, t.SizeBefore);
    for (int64_t pos = it->Offset; ok && pos < stop;) {
      const int32_t c = static_cast<int32_t>(std::min<int64_t>(stop - pos, kChunk));
      chunk.resize(static_cast<size_t>(c));
      ok = ReadExactly(Real, h, it->BytesAt + (pos - it->Offset), chunk.data(), c) &&
           Real.FileWrite(t.Handle, pos, chunk.data(), c) == c;
      pos += c;
    }
  }
  for (size_t i = 0; ok && i < targets.size(); ++i) {
    try {
      Real.SetFileSize(targets[i].Handle, targets[i].SizeBefore);
    } catch (const std::exception&) {
      ok = false;
    }
    ok = ok && Real.FlushFile(targets[i].Handle);
  }
  close();
  if (!ok) return -1;
  return Real.DeleteFile(Name) ? 1 : -1;
}

int32_t TTdbPageJournal::FileWrite(int32_t Handle, int64_t Pos, const void* Data, int32_t Count) {
  if (Journalling() && (!BeforeWrite() || !Keep(Handle, Pos, Count))) return -1;
  FUnsynced.insert(Handle);
  return FReal.FileWrite(Handle, Pos, Data, Count);
}

int32_t TTdbPageJournal::FileWriteV(int32_t Handle, int64_t Pos, const TdwWriteSlice* Slices,
                                    int32_t SliceCount) {
  int64_t total = 0;
  for (int32_t i = 0; i < SliceCount && total <= INT32_MAX; ++i)
    total += Slices[i].Count > 0 ? Slices[i].Count : 0;
  if (total > INT32_MAX) return -1;
  if (Journalling() && (!BeforeWrite() || !Keep(Handle, Pos, static_cast<int32_t>(total))))
    return -1;
  FUnsynced.insert(Handle);
  return FReal.FileWriteV(Handle, Pos, Slices, SliceCount);
}

void TTdbPageJournal::SetFileSize(int32_t Handle, int64_t Size) {
  if (Journalling()) {
    if (!BeforeWrite()) throw EInOutError(u"Cannot set end of of file", FReal.GetLastError());
    const int64_t now = FReal.GetFileSize(Handle);
    if (Size >= 0 && Size < now && now - Size < (int64_t{1} << 30) &&
        !Keep(Handle, Size, static_cast<int32_t>(now - Size)))
      throw EInOutError(u"Cannot set end of of file", FReal.GetLastError());
  }
  FUnsynced.insert(Handle);
  FReal.SetFileSize(Handle, Size);
}

// Before Count bytes at Pos of Handle's file change: the first time the
// transaction touches the file its size is journalled; bytes that the file
// held when the transaction began are journalled once per block. What lies
// beyond the first size needs no copy: putting the size back drops it.
bool TTdbPageJournal::Keep(int32_t Handle, int64_t Pos, int32_t Count) {
  const auto name = FNames.find(Handle);
  if (name == FNames.end() || Count <= 0 || Pos < 0) return true;
  auto [it, first] = FFiles.try_emplace(name->second);
  TFile& f = it->second;
  if (first) {
    f.SizeAtStart = FReal.GetFileSize(Handle);
    if (!Save(Handle, name->second, f.SizeAtStart, 0)) return false;
  }
  const int64_t end = std::min<int64_t>(Pos + Count, f.SizeAtStart);
  int64_t runStart = -1;
  for (int64_t b = Pos / kBlock; b * kBlock < end; ++b) {
    const bool need = f.Saved.insert(b).second;
    if (need && runStart < 0) runStart = b * kBlock;
    const bool last = (b + 1) * kBlock >= end;
    if (runStart >= 0 && (!need || last)) {
      const int64_t runEnd = need ? std::min((b + 1) * kBlock, f.SizeAtStart) : b * kBlock;
      if (!Save(Handle, name->second, runStart, static_cast<int32_t>(runEnd - runStart)))
        return false;
      runStart = -1;
    }
  }
  return true;
}

std::string TTdbPageJournal::LayOutEntry(const std::u16string& Name, int64_t Offset,
                                         int64_t SizeBefore, const std::string& Bytes) {
  std::string e(4 + 2 * Name.size() + 20 + Bytes.size() + 4, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(e.data());
  uint8_t* const start = p;
  WriteLE32(p, static_cast<uint32_t>(Name.size()));
  p += 4;
  for (char16_t c : Name) {
    WriteLE16(p, c);
    p += 2;
  }
  WriteLE64(p, static_cast<uint64_t>(Offset));
  WriteLE64(p + 8, static_cast<uint64_t>(SizeBefore));
  WriteLE32(p + 16, static_cast<uint32_t>(Bytes.size()));
  p += 20;
  std::memcpy(p, Bytes.data(), Bytes.size());
  p += Bytes.size();
  WriteLE32(p, ChecksumStep(kChecksumStart, start, static_cast<size_t>(p - start)));
  return e;
}

// Copies what Count bytes at Pos of Handle's file hold now into the journal
// (durably, for a durable journal).
bool TTdbPageJournal::Save(int32_t Handle, const std::u16string& Name, int64_t Pos, int32_t Count) {
  const int64_t size = FReal.GetFileSize(Handle);
  std::string bytes(static_cast<size_t>(std::clamp<int64_t>(size - Pos, 0, Count)), '\0');
  const int32_t have = static_cast<int32_t>(bytes.size());
  if (have > 0 && FReal.FileRead(Handle, Pos, bytes.data(), have) != have) return false;
  const std::string e = LayOutEntry(Name, Pos, size, bytes);
  const int32_t n = static_cast<int32_t>(e.size());
  if (FReal.FileWrite(FHandle, FPos, e.data(), n) != n || (FDurable && !FReal.FlushFile(FHandle)))
    return false;
  FPos += n;
  return true;
}

}  // namespace tdb
