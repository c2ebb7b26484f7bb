/*
 * Keeps a B+ tree of variable-length byte entries, ordered by a caller-supplied less-than
 * function, in paged storage, with its header at FOffset in page 0. Each page is slotted: entries
 * are packed from an item offset (8 on leaves, after the previous and next leaf links; 4 on inner
 * pages, after child 0), their end offsets sit in 2-byte slots counting down from the page end,
 * and the entry count is in the last two bytes. Inner entries end in the number of their right
 * child. Descend fills FPages with one page and position per level, from the root down to the
 * leaf, and navigation, Insert and Delete all work on that path, splitting upward through
 * SplitPage and merging upward through Rebalance. Open or New must come first, and the page count
 * kept in the header reaches the storage at Flush.
 */
#include "engine/index/TdbBPlusTree.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

// New refuses page sizes below this, and Open treats a smaller stored size as damage.
constexpr int32_t kMinPageSize = 256;
constexpr int32_t kMaxPageSize = 65536;  // slots are 16-bit offsets
// AppendPage refuses to grow the page count past this number and raises engine error 171.
constexpr int32_t kMaxPageNo = 0x7FFFFFFE;

// Header fields, relative to the header's offset.
constexpr int32_t kHdrPageCount = 0;
// A 16-bit field, written with WriteInt16; the other header fields are 32 bits.
constexpr int32_t kHdrHeight = 4;
constexpr int32_t kHdrRoot = 6;
constexpr int32_t kHdrFree = 10;
constexpr int32_t kHdrPageSize = 14;
constexpr int32_t kHdrItemCount = 18;

}  // namespace

// Keeps the comparator, and when it wraps a plain TVglPlainFun pointer, also caches that pointer
// in FPlainLess.
TTdbBPlusTree::TTdbBPlusTree(TTdbClientStorage* Storage, int32_t Offset, TVglFun Less)
    : FStorage(Storage), FOffset(Offset), FOnIsLess(std::move(Less)) {
  if (const auto* f = FOnIsLess.target<TVglPlainFun>()) FPlainLess = *f;
}

TTdbBPlusTree::~TTdbBPlusTree() = default;

// The clone shares the header offset and the comparator but is bound to another storage and starts
// closed, so it must be opened before use.
std::unique_ptr<TTdbTreeBase> TTdbBPlusTree::Clone(TTdbClientStorage* Storage) {
  return std::make_unique<TTdbBPlusTree>(Storage, FOffset, FOnIsLess);
}

// ---------------------------------------------------------------------------
// Header

uint8_t* TTdbBPlusTree::Hdr() {
  // Also serves as the open check for the header setters: with no header page site, this throws
  // error 2.
  if (!FHeaderPageSite) throw ETdbTreeError(2, u"B+ tree is not open");
  return FHeaderPageSite->GetAddress(0) + FOffset;
}

// These getters read the header on each call, but answer 0 while the tree is closed instead of
// throwing.
int32_t TTdbBPlusTree::Height() { return IsOpen() ? ReadLE16(Hdr() + kHdrHeight) : 0; }
int32_t TTdbBPlusTree::ItemCount() { return IsOpen() ? ReadLEI32(Hdr() + kHdrItemCount) : 0; }
int32_t TTdbBPlusTree::PageSize() { return IsOpen() ? FPageSize : 0; }
int32_t TTdbBPlusTree::PageCount() { return IsOpen() ? ReadLEI32(Hdr() + kHdrPageCount) : 0; }
int32_t TTdbBPlusTree::RootPage() { return IsOpen() ? ReadLEI32(Hdr() + kHdrRoot) : 0; }
int32_t TTdbBPlusTree::FreeListHead() { return IsOpen() ? ReadLEI32(Hdr() + kHdrFree) : 0; }

// Hdr() is called only for its not-open check; the write goes through the header page site at
// FOffset plus the field offset.
void TTdbBPlusTree::SetHeaderInt32(int32_t At, int32_t Value) {
  Hdr();
  FHeaderPageSite->WriteInt32(FOffset + At, Value);
}
void TTdbBPlusTree::SetHeight(int32_t Height) {
  Hdr();
  FHeaderPageSite->WriteInt16(FOffset + kHdrHeight, static_cast<int16_t>(Height));
}
void TTdbBPlusTree::SetRoot(int32_t Root) { SetHeaderInt32(kHdrRoot, Root); }
void TTdbBPlusTree::SetPageCount(int32_t Count) { SetHeaderInt32(kHdrPageCount, Count); }
void TTdbBPlusTree::SetItemCount(int32_t Count) { SetHeaderInt32(kHdrItemCount, Count); }

// Each structural check ends here with error code 1, naming the page (0 when the header is at
// fault) and the storage.
void TTdbBPlusTree::Damaged(int32_t PageNo, const char16_t* What) {
  throw ETdbTreeError(
      1, TdbFormat(u"B+ tree page %d of \"%s\" is damaged: %s", {PageNo, FStorage->Name(), What}));
}

// Used wherever the height sizes the path, so a damaged header cannot make FPages grow or the
// level loops run without bound.
int32_t TTdbBPlusTree::CheckedHeight() {
  const int32_t h = Height();
  if (h > kMaxHeight) Damaged(0, u"height beyond the limit");
  return h;
}

// ---------------------------------------------------------------------------
// Slotted pages

int32_t TTdbBPlusTree::Slot(const uint8_t* P, int32_t K) const {
  return ReadLE16(P + FPageSize - 2 - 2 * K);
}

void TTdbBPlusTree::SetSlot(uint8_t* P, int32_t K, int32_t V) const {
  WriteLE16(P + FPageSize - 2 - 2 * K, static_cast<uint16_t>(V));
}

// Where free space begins, just past the last entry's bytes; on an empty page this is the item
// offset.
int32_t TTdbBPlusTree::EndLast(const uint8_t* P, int32_t Io) const {
  const int32_t n = N(P);
  return n == 0 ? Io : Slot(P, n);
}

// The percent of the page in use, counting entry bytes, slots and the count field. Example: a
// 1024-byte page with 10 leaf entries ending at 508 gives (508 + 20 + 2) * 100 / 1024 = 51. Delete
// rebalances a leaf below 30, and Rebalance stops climbing at a parent of 50 or more.
int32_t TTdbBPlusTree::FillRatio(const uint8_t* P, int32_t Io) const {
  return static_cast<int32_t>((int64_t{EndLast(P, Io)} + 2 * N(P) + 2) * 100 / FPageSize);
}

// Returns the bytes of entry I, with their length in Len, after checking that the entry lies
// between the item offset and the slot array.
const uint8_t* TTdbBPlusTree::Entry(const uint8_t* P, int32_t PageNo, int32_t Io, int32_t I,
                                    int32_t& Len) {
  const int32_t n = N(P);
  const int32_t s = I == 0 ? Io : Slot(P, I);
  const int32_t e = Slot(P, I + 1);
  // On inner pages (item offset 4), each entry must be long enough to hold its 4-byte child
  // number.
  if (I < 0 || I >= n || s < Io || e < s || e > FPageSize - 2 - 2 * n || (Io == 4 && e - s < 4))
    Damaged(PageNo, u"an entry outside the page");
  Len = e - s;
  return P + s;
}

// Child 0 is the page number before the first entry, and child J is the 4-byte number that ends
// entry J-1, so an inner page with N entries has N+1 children.
int32_t TTdbBPlusTree::Child(const uint8_t* P, int32_t PageNo, int32_t J) {
  int32_t c;
  if (J == 0) {
    c = ReadLEI32(P);
  } else {
    int32_t len;
    const uint8_t* e = Entry(P, PageNo, 4, J - 1, len);
    c = ReadLEI32(e + len - 4);
  }
  return c;
}

// Stricter than LoadLevel, which checks only the last slot; it is run before a page is changed or
// merged.
void TTdbBPlusTree::Validate(const uint8_t* P, int32_t PageNo, int32_t Io) {
  const int32_t n = N(P);
  int32_t prev = Io;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t e = Slot(P, k);
    // Slots must not decrease, and on inner pages each entry must be at least 4 bytes long.
    if (e < prev || (Io == 4 && e - prev < 4)) Damaged(PageNo, u"slots out of order");
    prev = e;
  }
  if (prev > FPageSize - 2 - 2 * n) Damaged(PageNo, u"entries overlap the slots");
}

// Binds level L of the path to PageNo and returns its bytes. The page must be inside the tree's
// page range and must not already appear higher on the path, which catches link cycles.
uint8_t* TTdbBPlusTree::LoadLevel(int L, int32_t PageNo, int32_t Io) {
  if (PageNo < FFirstPage || PageNo >= PageCount())
    Damaged(PageNo, u"a page link outside the file");
  for (int l = 0; l < L; ++l)
    if (FPages[static_cast<size_t>(l)].PageNo == PageNo)
      Damaged(PageNo, u"a page that is its own ancestor");
  if (static_cast<int>(FPages.size()) <= L) FPages.resize(static_cast<size_t>(L) + 4);
  TTdbBPlusPage& e = FPages[static_cast<size_t>(L)];
  if (!e.Site) e.Site = FStorage->CreatePageSite();
  // A level whose site already holds this page is reused without reloading.
  if (e.PageNo != PageNo || !e.Site->IsBound()) {
    // The level is marked unbound first, so a LoadPage that throws leaves no stale page number
    // behind.
    e.PageNo = -1;
    e.Site->LoadPage(PageNo);
    e.PageNo = PageNo;
  }
  uint8_t* p = e.Site->GetAddress(0);
  const int32_t n = N(p);
  // Each entry needs at least a 2-byte slot beyond the item offset and the count field, which caps
  // the count.
  if (n > (FPageSize - 2 - Io) / 2) Damaged(PageNo, u"an entry count beyond the page");
  const int32_t end = EndLast(p, Io);
  if (end < Io || end > FPageSize - 2 - 2 * n) Damaged(PageNo, u"entries overlap the slots");
  return p;
}

// Makes no checks: the level must have been loaded by LoadLevel during the current walk.
uint8_t* TTdbBPlusTree::LevelPage(int L) {
  return FPages[static_cast<size_t>(L)].Site->GetAddress(0);
}

// A binary search over the page's entries that returns a position in 0..N. Lower gives the first
// entry not less than Key, and Upper the first entry greater than Key. Example: with entries
// 3,5,5,7 and Key 5, Lower returns 1 and Upper returns 3. On inner pages the result is used as a
// child index.
int32_t TTdbBPlusTree::Bound(const uint8_t* P, int32_t PageNo, int32_t Io, const uint8_t* Key,
                             bool Upper) {
  int32_t lo = -1, hi = N(P);
  while (lo + 1 < hi) {
    const int32_t mid = (lo + hi) / 2;
    int32_t len;
    const uint8_t* e = Entry(P, PageNo, Io, mid, len);
    // lo stays on an entry that fails the test (or on -1), and hi on one that passes (or on N).
    if (Upper ? IsLess(Key, e) : !IsLess(e, Key))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

// Rebuilds the whole path from the root. Each level gets its page and position, and the position
// on an inner page picks the child loaded next. First leaves the leaf position at 0, and Last
// leaves it at N, one past the last entry.
void TTdbBPlusTree::Descend(const uint8_t* Key, TDescent Mode) {
  const int32_t h = CheckedHeight();
  int32_t page = RootPage();
  if (static_cast<int32_t>(FPages.size()) < h) FPages.resize(static_cast<size_t>(h) + 4);
  for (int l = 0; l < h; ++l) {
    const int32_t io = ItemOffset(l, h);
    uint8_t* p = LoadLevel(l, page, io);
    int32_t pos;
    switch (Mode) {
      case TDescent::First:
        pos = 0;
        break;
      case TDescent::Last:
        pos = N(p);
        break;
      default:
        pos = Bound(p, page, io, Key, Mode == TDescent::Upper);
    }
    FPages[static_cast<size_t>(l)].Pos = pos;
    // The leaf level follows no child; its position is an entry index.
    if (l < h - 1) page = Child(p, page, pos);
  }
}

// Moves the path to the next leaf through the parents, not through the leaf links. It advances the
// deepest inner level whose position can still move right, then reloads every level below it at
// position 0. Returns false at the last leaf, and always for a tree of height 1.
bool TTdbBPlusTree::StepNextLeaf() {
  const int32_t h = CheckedHeight();
  for (int l = h - 2; l >= 0; --l) {
    TTdbBPlusPage& e = FPages[static_cast<size_t>(l)];
    // An inner position ranges over 0..N for its N+1 children, so at N there is no child further
    // right on this level.
    if (e.Pos >= N(LevelPage(l))) continue;
    ++e.Pos;
    for (int d = l + 1; d < h; ++d) {
      TTdbBPlusPage& up = FPages[static_cast<size_t>(d - 1)];
      const int32_t child = Child(LevelPage(d - 1), up.PageNo, up.Pos);
      LoadLevel(d, child, ItemOffset(d, h));
      FPages[static_cast<size_t>(d)].Pos = 0;
    }
    return true;
  }
  return false;
}

// Mirrors StepNextLeaf: it backs up the deepest inner level that is not at child 0, then reloads
// the levels below at their last position, which on the leaf is N, one past the last entry.
bool TTdbBPlusTree::StepPrevLeaf() {
  const int32_t h = CheckedHeight();
  for (int l = h - 2; l >= 0; --l) {
    TTdbBPlusPage& e = FPages[static_cast<size_t>(l)];
    if (e.Pos <= 0) continue;
    --e.Pos;
    for (int d = l + 1; d < h; ++d) {
      TTdbBPlusPage& up = FPages[static_cast<size_t>(d - 1)];
      const int32_t child = Child(LevelPage(d - 1), up.PageNo, up.Pos);
      uint8_t* p = LoadLevel(d, child, ItemOffset(d, h));
      FPages[static_cast<size_t>(d)].Pos = N(p);
    }
    return true;
  }
  return false;
}

// Places the path on the first entry not less than Key, and returns false when there is none. A
// separator equal to Key sends the lower-bound descent into the left child, whose entries all sort
// before Key, so the descent can end one past that leaf's last entry; the loop then moves to the
// next leaf.
bool TTdbBPlusTree::Locate(const uint8_t* Key) {
  const int32_t h = CheckedHeight();
  if (h == 0) return false;
  Descend(Key, TDescent::Lower);
  TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
  // Under-filled leaves can be empty only when damaged; step over them, boundedly.
  int64_t guard = PageCount();
  while (leaf.Pos >= N(LevelPage(h - 1))) {
    if (!StepNextLeaf() || --guard < 0) return false;
  }
  return true;
}

// Equal means the located entry is not less than Key (by Locate) and Key is not less than it.
bool TTdbBPlusTree::LocateEqual(const uint8_t* Key) {
  if (!Locate(Key)) return false;
  const int32_t h = CheckedHeight();
  const TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
  int32_t len;
  return !IsLess(Key, Entry(LevelPage(h - 1), leaf.PageNo, 8, leaf.Pos, len));
}

// FLastItemSize always gets the full entry length, even when Dest takes only MaxSize bytes of it;
// a negative MaxSize copies nothing.
void TTdbBPlusTree::CopyOut(const uint8_t* E, int32_t Len, void* Dest, int32_t MaxSize) {
  FLastItemSize = Len;
  const int32_t n = std::min(Len, std::max(MaxSize, 0));
  if (n > 0) std::memmove(Dest, E, static_cast<size_t>(n));
}

// Opens Len bytes at position Pos and copies Data there; the caller must have checked that Len
// bytes plus one slot are free. Example: with entries of 10 and 6 bytes from offset 8 (slots 18
// and 24), inserting 5 bytes at Pos 1 moves bytes 18..24 to 23..29 and writes the data at 18. Slot
// 3 becomes 29 and slot 2 becomes 23.
void TTdbBPlusTree::InsertKey(uint8_t* P, int32_t Io, int32_t Pos, const uint8_t* Data,
                              int32_t Len) {
  const int32_t n = N(P);
  const int32_t end = EndLast(P, Io);
  const int32_t s = Pos == n ? end : (Pos == 0 ? Io : Slot(P, Pos));
  std::memmove(P + s + Len, P + s, static_cast<size_t>(end - s));
  std::memcpy(P + s, Data, static_cast<size_t>(Len));
  const int32_t slotBase = FPageSize - 2;
  // Slots Pos+1..n move one place down the page and grow by Len.
  std::memmove(P + slotBase - 2 * (n + 1), P + slotBase - 2 * n,
               static_cast<size_t>(2 * (n - Pos)));
  for (int32_t k = Pos + 2; k <= n + 1; ++k) SetSlot(P, k, Slot(P, k) + Len);
  // The new entry's own slot holds its end.
  SetSlot(P, Pos + 1, s + Len);
  WriteLE16(P + FPageSize - 2, static_cast<uint16_t>(n + 1));
}

// Removes entry Pos (N must be at least 1) by shifting the later entry bytes down over it. Slots
// Pos+2..N move one place toward the page end and lose the removed length. The freed bytes are not
// cleared.
void TTdbBPlusTree::DeleteKey(uint8_t* P, int32_t Io, int32_t Pos) {
  const int32_t n = N(P);
  const int32_t end = EndLast(P, Io);
  const int32_t s = Pos == 0 ? Io : Slot(P, Pos);
  const int32_t e = Slot(P, Pos + 1);
  const int32_t len = e - s;
  std::memmove(P + s, P + e, static_cast<size_t>(end - e));
  const int32_t slotBase = FPageSize - 2;
  std::memmove(P + slotBase - 2 * (n - 1), P + slotBase - 2 * n,
               static_cast<size_t>(2 * (n - Pos - 1)));
  for (int32_t k = Pos + 1; k <= n - 1; ++k) SetSlot(P, k, Slot(P, k) - len);
  WriteLE16(P + FPageSize - 2, static_cast<uint16_t>(n - 1));
}

// Copies entries From..N-1 to Dest, starting at the item offset, and sets Dest's count. The source
// count is left as it was, so the caller must cut it, and Dest's first Io bytes are not touched.
void TTdbBPlusTree::MoveItemsTo(uint8_t* P, int32_t Io, int32_t From, uint8_t* Dest) {
  const int32_t n = N(P);
  const int32_t s = From == 0 ? Io : Slot(P, From);
  const int32_t end = EndLast(P, Io);
  std::memcpy(Dest + Io, P + s, static_cast<size_t>(end - s));
  // Each end offset is shifted by the distance from the old start s to Io.
  for (int32_t j = 0; j < n - From; ++j) SetSlot(Dest, j + 1, Slot(P, From + j + 1) - s + Io);
  WriteLE16(Dest + FPageSize - 2, static_cast<uint16_t>(n - From));
}

// Appends all of Src's entries after Dest's and rebases their slots from Src's item offset to
// Dest's old end. No space check is made here; Merge checks before calling.
void TTdbBPlusTree::AppendItemsFrom(uint8_t* Dest, int32_t Io, const uint8_t* Src) {
  const int32_t nd = N(Dest), ns = N(Src);
  const int32_t base = EndLast(Dest, Io);
  std::memcpy(Dest + base, Src + Io, static_cast<size_t>(EndLast(Src, Io) - Io));
  for (int32_t j = 0; j < ns; ++j) SetSlot(Dest, nd + j + 1, Slot(Src, j + 1) - Io + base);
  WriteLE16(Dest + FPageSize - 2, static_cast<uint16_t>(nd + ns));
}

// ---------------------------------------------------------------------------
// Pages of the file

void TTdbBPlusTree::ForgetPage(int32_t PageNo) {
  // Unbinds every cached site holding PageNo, so a page being freed or handed out again is not
  // read through a stale binding.
  for (TTdbBPlusPage& e : FPages)
    if (e.PageNo == PageNo) {
      if (e.Site) e.Site->UnloadPage();
      e.PageNo = -1;
    }
  if (FWorkPageSite && FWorkPageSite->PageNo() == PageNo) FWorkPageSite->UnloadPage();
  if (FLinkPageSite && FLinkPageSite->PageNo() == PageNo) FLinkPageSite->UnloadPage();
}

// New pages come from the end of the file: the current page count becomes the new page number, and
// only the header count grows; the storage's count follows at Flush.
int32_t TTdbBPlusTree::AppendPage() {
  const int32_t pc = PageCount();
  if (pc < FFirstPage) Damaged(0, u"a page count below the tree's first page");
  if (pc >= kMaxPageNo) throw ETdbEngine(171, FStorage->Name());
  ForgetPage(pc);
  SetPageCount(pc + 1);
  return pc;
}

// Forgets the page first. When it is the last page of the file, both counts shrink. Any other page
// is pushed onto the free list by writing the old list head into its first four bytes and making
// the page the new head.
void TTdbBPlusTree::FreePage(int32_t PageNo) {
  ForgetPage(PageNo);
  const int32_t pc = PageCount();
  if (PageNo == pc - 1) {
    SetPageCount(pc - 1);
    FStorage->SetPageCount(pc - 1);
    return;
  }
  FWorkPageSite->LoadPage(PageNo);
  FWorkPageSite->WriteInt32(0, FreeListHead());
  FWorkPageSite->UnloadPage();
  SetHeaderInt32(kHdrFree, PageNo);
}

// ---------------------------------------------------------------------------
// Lifecycle

void TTdbBPlusTree::ReleasePages() {
  // Drops the path and the work and link sites, but keeps the header site.
  FPages.clear();
  FWorkPageSite.reset();
  FLinkPageSite.reset();
}

// Creates an empty tree. Page 0 gets a header with page count 1, height 0, root 0, an empty free
// list and no items; it is flushed, and then the tree is opened.
void TTdbBPlusTree::New(int32_t PageSize, const void* CompareParam) {
  Close();
  // The header must fit into page 0 at FOffset, and slot offsets are 16 bits, hence the 65536 cap.
  if (PageSize < kMinPageSize || PageSize > kMaxPageSize || FOffset < 0 ||
      FOffset + HeaderSize() > PageSize)
    throw ETdbTreeError(98, TdbFormat(u"B+ tree page size %d refused", {PageSize}));
  FStorage->SetPageSize(PageSize);
  FStorage->SetPageCount(1);
  auto site = FStorage->CreatePageSite();
  site->InitPage(0);
  site->WriteInt32(FOffset + kHdrPageSize, PageSize);
  site->WriteInt16(FOffset + kHdrHeight, 0);
  site->WriteInt32(FOffset + kHdrPageCount, 1);
  site->WriteInt32(FOffset + kHdrRoot, 0);
  site->WriteInt32(FOffset + kHdrFree, 0);
  site->WriteInt32(FOffset + kHdrItemCount, 0);
  site.reset();
  FStorage->Flush();
  Open(CompareParam);
}

// Reads the page size from the header through a temporary site, before the storage's page size is
// set from it. Then it binds the header site to page 0 and creates the work and link sites.
void TTdbBPlusTree::Open(const void* CompareParam) {
  Close();
  FIsLessParam = CompareParam;
  auto site = FStorage->CreatePageSite();
  site->LoadPage(0);
  if (FOffset < 0 || FOffset + HeaderSize() > site->PageSize())
    throw ETdbTreeError(
        1, TdbFormat(u"B+ tree header of \"%s\" lies outside page 0", {FStorage->Name()}));
  // A stored size outside 256..65536, or too small for the header, counts as damage (error 1), not
  // as a refusal (error 98) as in New.
  const int32_t ps = site->ReadInt32(FOffset + kHdrPageSize);
  if (ps < kMinPageSize || ps > kMaxPageSize || FOffset + HeaderSize() > ps)
    throw ETdbTreeError(1, TdbFormat(u"B+ tree header of \"%s\" is damaged", {FStorage->Name()}));
  site.reset();
  FStorage->SetPageSize(ps);
  FPageSize = ps;
  FHeaderPageSite = FStorage->CreatePageSite();
  FHeaderPageSite->LoadPage(0);
  FWorkPageSite = FStorage->CreatePageSite();
  FLinkPageSite = FStorage->CreatePageSite();
  FValueSize = 0;
  FPages.clear();
  FPages.resize(10);
  // FBuffer is one page of scratch space: Merge builds a pulled-down separator in it, and Find and
  // Check keep an entry copy there.
  FBuffer.assign(static_cast<size_t>(ps), 0);
}

// Loads pages 1 up to the last page within both the header's and the storage's counts, one after
// another, through a single site.
void TTdbBPlusTree::Preload() {
  if (!IsOpen()) return;
  const int32_t last = std::min(PageCount(), FStorage->PageCount()) - 1;
  auto site = FStorage->CreatePageSite();
  for (int32_t i = 1; i <= last; ++i) site->LoadPage(i);
}

// AppendPage and FreePage change only the header's page count. When that differs from the
// storage's count, the storage is resized to it and flushed again. A read-only storage is only
// flushed.
void TTdbBPlusTree::Flush() {
  FStorage->Flush();
  if (!IsOpen() || FStorage->ReadOnly()) return;
  const int32_t pc = PageCount();
  if (pc >= 1 && FStorage->PageCount() != pc) {
    FStorage->SetPageCount(pc);
    FStorage->Flush();
  }
}

void TTdbBPlusTree::Undo() { FStorage->Undo(); }

// Unbinds every site, invalidates the storage and rebinds only the header page, so later walks
// reload their pages through LoadLevel.
void TTdbBPlusTree::Update() {
  if (FWorkPageSite) FWorkPageSite->UnloadPage();
  if (FLinkPageSite) FLinkPageSite->UnloadPage();
  for (TTdbBPlusPage& e : FPages) {
    if (e.Site) e.Site->UnloadPage();
    e.PageNo = -1;
  }
  if (FHeaderPageSite) FHeaderPageSite->UnloadPage();
  FStorage->Invalidate();
  if (FHeaderPageSite) FHeaderPageSite->LoadPage(0);
}

void TTdbBPlusTree::UpdateDir() { FStorage->UpdateDir(); }

// FPageSize and the comparator are kept; Hdr() throws after this until the next Open.
void TTdbBPlusTree::Close() {
  ReleasePages();
  FHeaderPageSite.reset();
  FBuffer.clear();
}

// Empties the tree in place: height 0, no items, no free list, and the page count cut back to
// FFirstPage in both the header and the storage. The root field becomes 1 (New writes 0); with
// height 0, Descend follows no root.
void TTdbBPlusTree::Clear() {
  for (TTdbBPlusPage& e : FPages) {
    if (e.Site) e.Site->UnloadPage();
    e.PageNo = -1;
  }
  if (FWorkPageSite) FWorkPageSite->UnloadPage();
  if (FLinkPageSite) FLinkPageSite->UnloadPage();
  SetHeight(0);
  SetRoot(1);
  SetHeaderInt32(kHdrFree, 0);
  SetPageCount(FFirstPage);
  SetItemCount(0);
  FStorage->SetPageCount(FFirstPage);
}

// ---------------------------------------------------------------------------
// Changes

void TTdbBPlusTree::SplitPage(int& L, int32_t& P) {
  // Splits the page at level L of the path, where an entry is due at position P, and updates both
  // to name the page and position where that entry now fits. A root split first adds a new root
  // above the old one. The separator goes into the parent through InsertEntry, which may split the
  // parent in turn.
  if (L == 0) {
    // A new root above the old one; the path moves one level down.
    const int32_t h = CheckedHeight();
    if (h >= kMaxHeight) Damaged(0, u"height beyond the limit");
    const int32_t root = AppendPage();
    TTdbBPlusPage top;
    top.Site = FStorage->CreatePageSite();
    top.Site->InitPage(root);
    top.PageNo = root;
    top.Pos = 0;
    uint8_t* r = top.Site->GetAddress(0);
    // The new root's child 0 is the old root; the separator inserted below becomes its first
    // entry.
    WriteLE32(r, static_cast<uint32_t>(FPages[0].PageNo));
    WriteLE16(r + FPageSize - 2, 0);
    top.Site->Modify();
    // Inserting at the front shifts each level down one index, hence L = 1.
    FPages.insert(FPages.begin(), std::move(top));
    SetHeight(h + 1);
    SetRoot(root);
    L = 1;
  }
  const int32_t np = AppendPage();
  int32_t h = CheckedHeight();
  const bool leaf = L == h - 1;
  const int32_t io = leaf ? 8 : 4;
  const int32_t pageNo = FPages[static_cast<size_t>(L)].PageNo;
  uint8_t* p = LevelPage(L);
  Validate(p, pageNo, io);
  const int32_t n = N(p);
  // The split point is chosen by bytes, not by entries: k becomes the first entry ending at or
  // past the middle of the used area. Example: four 20-byte leaf entries from offset 8 end at 28,
  // 48, 68 and 88, so half is 48 and k stops at 1.
  const int32_t half = (io + EndLast(p, io)) / 2;
  int32_t k = 0;
  while (k < n - 1 && Slot(p, k + 1) < half) ++k;
  // A split falling just before the insertion point moves to it, so the new entry lands at the end
  // of the old page.
  if (k == P - 1) k = P;
  // The split entry stays inside the page, and a leaf keeps one entry on each
  // side, so that every split makes the page the entry goes to smaller.
  k = std::min(k, leaf ? n - 1 : n - 2);
  k = std::max(k, leaf && n >= 2 ? 1 : 0);
  int32_t len;
  const uint8_t* e = Entry(p, pageNo, io, k, len);
  // A leaf separator is the whole entry k, while an inner separator drops entry k's child number.
  // Both get the new page's number appended as the parent's child pointer.
  const int32_t keyLen = leaf ? len : len - 4;
  std::vector<uint8_t> sep(static_cast<size_t>(keyLen) + 4);
  std::memcpy(sep.data(), e, static_cast<size_t>(keyLen));
  WriteLE32(sep.data() + keyLen, static_cast<uint32_t>(np));

  const int32_t hBefore = h;
  // Inserted at the parent's position, just after the child being split, so the new page becomes
  // the next child. The parent may split, or a root may be added, and then this level shifts by
  // the growth in height.
  InsertEntry(L - 1, FPages[static_cast<size_t>(L - 1)].Pos, sep.data(), keyLen + 4);
  h = CheckedHeight();
  L += h - hBefore;
  const int PL = L - 1;
  // InsertEntry leaves the parent's position on the separator, possibly in a page that replaced
  // the parent on the path.
  const int32_t sepPos = FPages[static_cast<size_t>(PL)].Pos;

  // Fetched again because the path may have shifted during the parent's insert.
  p = LevelPage(L);
  auto nsite = FStorage->CreatePageSite();
  nsite->InitPage(np);
  uint8_t* q = nsite->GetAddress(0);
  // On leaves, the new page is linked in after the old one and takes the old one's next page,
  // whose back link (its first four bytes) is pointed at the new page. Entries k..N-1 move, so the
  // separator is a copy of the new page's first entry.
  if (leaf) {
    const int32_t next = ReadLEI32(p + 4);
    WriteLE32(q, static_cast<uint32_t>(pageNo));
    WriteLE32(q + 4, static_cast<uint32_t>(next));
    if (next != 0) {
      if (next < FFirstPage || next >= PageCount())
        Damaged(pageNo, u"a leaf link outside the file");
      FLinkPageSite->LoadPage(next);
      FLinkPageSite->WriteInt32(0, np);
    }
    WriteLE32(p + 4, static_cast<uint32_t>(np));
    MoveItemsTo(p, io, k, q);
    WriteLE16(p + FPageSize - 2, static_cast<uint16_t>(k));
  } else {
    // On inner pages, entry k's key has gone up and its child becomes the new page's child 0;
    // entries k+1..N-1 move.
    WriteLE32(q, static_cast<uint32_t>(Child(p, pageNo, k + 1)));
    MoveItemsTo(p, io, k + 1, q);
    WriteLE16(p + FPageSize - 2, static_cast<uint16_t>(k));
  }
  nsite->Modify();
  FPages[static_cast<size_t>(L)].Site->Modify();
  // a is the first old position now held by the new page; a leaf insertion exactly at a stays at
  // the end of the old page.
  const int32_t a = leaf ? k : k + 1;
  // When the entry goes to the new page, level L now holds that page and the parent's position
  // moves to the separator's right child; otherwise the path stays on the old page.
  if (leaf ? P > a : P >= a) {
    P -= a;
    TTdbBPlusPage& lv = FPages[static_cast<size_t>(L)];
    lv.Site = std::move(nsite);
    lv.PageNo = np;
    FPages[static_cast<size_t>(PL)].Pos = sepPos + 1;
  } else {
    FPages[static_cast<size_t>(PL)].Pos = sepPos;
  }
}

// Inserts Data at position P of level L, splitting and retrying until the receiving page has room
// for the entry and its slot. The level's position is left on the new entry.
void TTdbBPlusTree::InsertEntry(int L, int32_t P, const uint8_t* Data, int32_t Len) {
  for (int guard = 0;; ++guard) {
    const int32_t h = CheckedHeight();
    const int32_t io = ItemOffset(L, h);
    TTdbBPlusPage& lv = FPages[static_cast<size_t>(L)];
    uint8_t* p = LevelPage(L);
    Validate(p, lv.PageNo, io);
    const int32_t n = N(p);
    if (P < 0 || P > n) Damaged(lv.PageNo, u"a position beyond the page");
    // The bytes between the end of the entries and the slot array, less the count field.
    const int32_t free = FPageSize - 2 * n - EndLast(p, io) - 2;
    if (free >= Len + 2) {
      InsertKey(p, io, P, Data, Len);
      lv.Site->Modify();
      lv.Pos = P;
      return;
    }
    // Each split should shrink the target page, so a page still without room after 64 rounds is
    // treated as damaged.
    if (guard >= 64) Damaged(lv.PageNo, u"a page that cannot be split");
    SplitPage(L, P);
  }
}

// Adds an entry and keeps duplicates: the upper-bound descent places a new entry after each equal
// one. Entries larger than MaxItemSize are refused with error 98.
void TTdbBPlusTree::Insert(const void* Item, int32_t ItemSize) {
  if (!IsOpen()) throw ETdbTreeError(2, u"B+ tree is not open");
  if (ItemSize < 0 || ItemSize > MaxItemSize())
    throw ETdbTreeError(98, TdbFormat(u"An entry of %d bytes does not fit into \"%s\"",
                                      {ItemSize, FStorage->Name()}));
  const uint8_t* item = static_cast<const uint8_t*>(Item);
  const int32_t h = CheckedHeight();
  // The first entry of an empty tree goes into a fresh leaf with zero previous and next links,
  // which becomes the root at height 1.
  if (h == 0) {
    const int32_t pg = AppendPage();
    if (FPages.empty()) FPages.resize(10);
    TTdbBPlusPage& lv = FPages[0];
    if (!lv.Site) lv.Site = FStorage->CreatePageSite();
    lv.PageNo = -1;
    lv.Site->InitPage(pg);
    lv.PageNo = pg;
    uint8_t* p = lv.Site->GetAddress(0);
    WriteLE32(p, 0);
    WriteLE32(p + 4, 0);
    WriteLE16(p + FPageSize - 2, 0);
    InsertKey(p, 8, 0, item, ItemSize);
    lv.Site->Modify();
    SetHeight(1);
    SetRoot(pg);
  } else {
    Descend(item, TDescent::Upper);
    InsertEntry(h - 1, FPages[static_cast<size_t>(h - 1)].Pos, item, ItemSize);
  }
  SetItemCount(ItemCount() + 1);
}

// Moves all of Right's entries onto the end of Left if the joined page fits. Otherwise it returns
// false and changes neither page. J is the parent entry that separates the two; the caller frees
// Right and removes separator J.
bool TTdbBPlusTree::Merge(int ParentL, int32_t J, TTdbStoragePageSite& Left, int32_t LeftNo,
                          TTdbStoragePageSite& Right, int32_t RightNo, bool Leaf) {
  const int32_t io = Leaf ? 8 : 4;
  uint8_t* l = Left.GetAddress(0);
  uint8_t* r = Right.GetAddress(0);
  Validate(l, LeftNo, io);
  Validate(r, RightNo, io);
  const int64_t el = EndLast(l, io), er = EndLast(r, io);
  const int64_t nn = N(l) + N(r);
  uint8_t* pp = LevelPage(ParentL);
  const int32_t parentNo = FPages[static_cast<size_t>(ParentL)].PageNo;
  int32_t sepLen = 0;
  const uint8_t* sep = Entry(pp, parentNo, 4, J, sepLen);
  if (Leaf) {
    // A joined leaf must hold both pages' bytes less one 8-byte item offset, plus the slots and
    // the count field: el + (er - 8) + 2nn + 2.
    if (FPageSize < el + er + 2 * nn - 6) return false;
  } else {
    // A joined inner page also takes the separator's key as an entry, with Right's child 0 as its
    // child number, and one more slot for it.
    if (FPageSize < (sepLen - 4) + el + er + 2 * nn + 4) return false;
    std::memcpy(FBuffer.data(), sep, static_cast<size_t>(sepLen - 4));
    WriteLE32(FBuffer.data() + sepLen - 4, ReadLE32(r));
    InsertKey(l, io, N(l), FBuffer.data(), sepLen);
  }
  AppendItemsFrom(l, io, r);
  if (Leaf) {
    const int32_t next = ReadLEI32(r + 4);
    WriteLE32(l + 4, static_cast<uint32_t>(next));
    // The back link of the page after Right is pointed at Left, when that page lies inside the
    // tree.
    if (next != 0 && next >= FFirstPage && next < PageCount() && next != LeftNo) {
      FLinkPageSite->LoadPage(next);
      FLinkPageSite->WriteInt32(0, LeftNo);
      FLinkPageSite->UnloadPage();
    }
  }
  Left.Modify();
  return true;
}

// Repairs level L after a removal, climbing toward the root while merges keep draining parents. An
// empty root is freed and its only child becomes the root; an empty root leaf leaves a tree of
// height 0 with root 0. Elsewhere the page first tries to absorb its right sibling, then to be
// absorbed by its left one, and changes nothing if neither fits.
void TTdbBPlusTree::Rebalance(int L) {
  for (;;) {
    const int32_t h = CheckedHeight();
    if (L == 0) {
      uint8_t* root = LevelPage(0);
      if (N(root) > 0) return;
      const int32_t rootNo = FPages[0].PageNo;
      const int32_t child = h > 1 ? Child(root, rootNo, 0) : 0;
      if (h > 1 && (child < FFirstPage || child >= PageCount() || child == rootNo))
        Damaged(rootNo, u"a page link outside the file");
      FreePage(rootNo);
      FPages.erase(FPages.begin());
      if (FPages.empty()) FPages.resize(10);
      SetHeight(h - 1);
      SetRoot(child);
      return;
    }
    const bool leaf = L == h - 1;
    const int PL = L - 1;
    uint8_t* pp = LevelPage(PL);
    const int32_t parentNo = FPages[static_cast<size_t>(PL)].PageNo;
    const int32_t pn = N(pp);
    // The page's child position in its parent, as left by the last descent.
    const int32_t a = FPages[static_cast<size_t>(PL)].Pos;
    if (a < 0 || a > pn) Damaged(parentNo, u"a child position beyond the page");
    TTdbBPlusPage& me = FPages[static_cast<size_t>(L)];
    const int32_t myNo = me.PageNo;
    // Loads sibling J into the work site, refusing links that leave the tree or point at this page
    // or its parent.
    auto sibling = [&](int32_t J) -> int32_t {
      const int32_t s = Child(pp, parentNo, J);
      if (s < FFirstPage || s >= PageCount() || s == myNo || s == parentNo)
        Damaged(parentNo, u"a page link outside the file");
      FWorkPageSite->LoadPage(s);
      return s;
    };
    bool merged = false;
    int32_t j = 0;
    if (a < pn) {
      const int32_t right = sibling(a + 1);
      if (Merge(PL, a, *me.Site, myNo, *FWorkPageSite, right, leaf)) {
        merged = true;
        j = a;
        FreePage(right);
      }
    }
    if (!merged && a > 0) {
      const int32_t left = sibling(a - 1);
      // Here the left sibling absorbs this page, so this page is freed, and ForgetPage leaves its
      // level on the path unbound.
      if (Merge(PL, a - 1, *FWorkPageSite, left, *me.Site, myNo, leaf)) {
        merged = true;
        j = a - 1;
        FreePage(myNo);
      }
    }
    if (!merged) return;
    // The merged pair's separator goes, and a parent still at least half full ends the climb.
    pp = LevelPage(PL);
    DeleteKey(pp, 4, j);
    FPages[static_cast<size_t>(PL)].Site->Modify();
    if (FillRatio(pp, 4) >= 50) return;
    L = PL;
  }
}

// Removes the first entry equal to Item, and returns false when the tree is closed or holds no
// such entry. A leaf falling below 30 percent fill goes through Rebalance.
bool TTdbBPlusTree::Delete(const void* Item) {
  if (!IsOpen()) return false;
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  if (!LocateEqual(key)) return false;
  const int32_t h = CheckedHeight();
  TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
  uint8_t* p = LevelPage(h - 1);
  Validate(p, leaf.PageNo, 8);
  DeleteKey(p, 8, leaf.Pos);
  leaf.Site->Modify();
  if (FillRatio(p, 8) < 30) Rebalance(h - 1);
  SetItemCount(ItemCount() - 1);
  return true;
}

// Replaces the entry equal to Item with NewItem and keeps the order. This happens in place when
// the sizes match and NewItem still sorts strictly between its neighbours; otherwise the entry
// moves within the leaf when it can, or is deleted and inserted anew. When Item is missing,
// NewItem is still inserted and false is returned.
bool TTdbBPlusTree::Replace(const void* Item, const void* NewItem, int32_t NewSize) {
  if (IsOpen() && LocateEqual(static_cast<const uint8_t*>(Item))) {
    const int32_t h = CheckedHeight();
    TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
    uint8_t* p = LevelPage(h - 1);
    const int32_t n = N(p), pos = leaf.Pos;
    const uint8_t* item = static_cast<const uint8_t*>(NewItem);
    int32_t len = 0, before = 0, after = 0;
    // Only an entry with neighbours on both sides in the same leaf can be checked for an in-place
    // write.
    if (pos >= 1 && pos + 1 < n) {
      const uint8_t* e = Entry(p, leaf.PageNo, 8, pos, len);
      const uint8_t* prev = Entry(p, leaf.PageNo, 8, pos - 1, before);
      const uint8_t* next = Entry(p, leaf.PageNo, 8, pos + 1, after);
      if (len == NewSize && IsLess(prev, item) && IsLess(item, next)) {
        std::memcpy(const_cast<uint8_t*>(e), item, static_cast<size_t>(len));
        leaf.Site->Modify();
        return true;
      }
    }
    // With one of the leaf's other entries at or before NewItem and one
    // after it, NewItem's place is in this leaf: it moves there without two
    // more descents (a renumbered record among equal keys mostly does).
    const int32_t q = Bound(p, leaf.PageNo, 8, item, true);
    // q is NewItem's upper bound, and both counts leave out the old entry at pos. Example: in a
    // leaf A,B,C,D, replacing B (pos 1) with an item between C and D gives q 3, atOrBefore 2 (A,
    // C) and later 1 (D). B is removed and the item goes in at 2, giving A,C,new,D.
    const int32_t atOrBefore = q - (pos < q ? 1 : 0);
    const int32_t later = n - q - (pos >= q ? 1 : 0);
    if (atOrBefore >= 1 && later >= 1) {
      Validate(p, leaf.PageNo, 8);
      DeleteKey(p, 8, pos);
      leaf.Site->Modify();
      InsertEntry(h - 1, pos < q ? q - 1 : q, item, NewSize);
      // The insert may have split the leaf or grown the tree, so the leaf level is read again.
      const int32_t leafLevel = CheckedHeight() - 1;
      if (FillRatio(LevelPage(leafLevel), 8) < 30) Rebalance(leafLevel);
      return true;
    }
  }
  // Delete locates Item again. The item count falls and rises by one here, and is left unchanged
  // on the paths above.
  const bool had = Delete(Item);
  Insert(NewItem, NewSize);
  return had;
}

// ---------------------------------------------------------------------------
// Navigation

int16_t TTdbBPlusTree::FindFirst(void* Item, int32_t MaxSize) {
  // Copies out the tree's first entry and returns 0. Returns 1 when the tree is closed or empty,
  // or when its first leaf has no entries.
  if (!IsOpen()) return 1;
  const int32_t h = CheckedHeight();
  if (h == 0) return 1;
  Descend(nullptr, TDescent::First);
  TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
  const uint8_t* p = LevelPage(h - 1);
  if (N(p) == 0) return 1;
  int32_t len;
  const uint8_t* e = Entry(p, leaf.PageNo, 8, 0, len);
  CopyOut(e, len, Item, MaxSize);
  return 0;
}

// Copies out the tree's last entry, with the same results as FindFirst.
int16_t TTdbBPlusTree::FindLast(void* Item, int32_t MaxSize) {
  if (!IsOpen()) return 1;
  const int32_t h = CheckedHeight();
  if (h == 0) return 1;
  Descend(nullptr, TDescent::Last);
  TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
  const uint8_t* p = LevelPage(h - 1);
  const int32_t n = N(p);
  if (n == 0) return 1;
  int32_t len;
  const uint8_t* e = Entry(p, leaf.PageNo, 8, n - 1, len);
  CopyOut(e, len, Item, MaxSize);
  return 0;
}

// Copies out the first entry not less than Item and returns 0, or returns 1 when no such entry
// exists.
int16_t TTdbBPlusTree::Find(const void* Item, void* FoundItem, int32_t FoundSize) {
  if (!IsOpen()) return 1;
  const int32_t h = CheckedHeight();
  if (h == 0) return 1;
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  Descend(key, TDescent::Lower);
  TTdbBPlusPage* leaf = &FPages[static_cast<size_t>(h - 1)];
  const uint8_t* p = LevelPage(h - 1);
  int32_t len;
  if (leaf->Pos >= N(p)) {
    // Every entry of the leaf sorts before Item: its last one, then the next leaf's first.
    if (N(p) > 0) {
      const uint8_t* e = Entry(p, leaf->PageNo, 8, N(p) - 1, len);
      std::memcpy(FBuffer.data(), e, static_cast<size_t>(len));
      // When no later leaf holds an entry and 1 is returned, FoundItem keeps this copy of the last
      // entry before Item.
      CopyOut(FBuffer.data(), len, FoundItem, FoundSize);
    }
    int64_t guard = PageCount();
    do {
      if (!StepNextLeaf() || --guard < 0) return 1;
      p = LevelPage(h - 1);
    } while (N(p) == 0);
    leaf = &FPages[static_cast<size_t>(h - 1)];
  }
  const uint8_t* e = Entry(p, leaf->PageNo, 8, leaf->Pos, len);
  CopyOut(e, len, FoundItem, FoundSize);
  return 0;
}

// Returns -1 when Item is not in the tree, 0 with the first entry greater than it, and 1 when no
// entry is greater.
int16_t TTdbBPlusTree::FindNext(const void* Item, void* SuccItem, int32_t SuccSize) {
  if (!IsOpen()) return -1;
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  if (!LocateEqual(key)) return -1;
  const int32_t h = CheckedHeight();
  int32_t len;
  // Step over Item and every entry equal to it.
  int64_t guard = int64_t{PageCount()} + ItemCount() + 1;
  for (;;) {
    // Running out of steps before the run of equal entries ends is reported as entries out of
    // order.
    if (--guard < 0) Damaged(0, u"entries out of order");
    ++FPages[static_cast<size_t>(h - 1)].Pos;
    while (FPages[static_cast<size_t>(h - 1)].Pos >= N(LevelPage(h - 1))) {
      if (!StepNextLeaf() || --guard < 0) return 1;
    }
    TTdbBPlusPage& cur = FPages[static_cast<size_t>(h - 1)];
    const uint8_t* e = Entry(LevelPage(h - 1), cur.PageNo, 8, cur.Pos, len);
    if (IsLess(key, e)) {
      CopyOut(e, len, SuccItem, SuccSize);
      return 0;
    }
  }
}

// Returns -1 when Item is missing, 0 with the entry just before the first entry equal to Item, and
// 1 when Item is the first entry.
int16_t TTdbBPlusTree::FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) {
  if (!IsOpen()) return -1;
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  if (!LocateEqual(key)) return -1;
  const int32_t h = CheckedHeight();
  int32_t len;
  TTdbBPlusPage* leaf = &FPages[static_cast<size_t>(h - 1)];
  int64_t guard = PageCount();
  // Position 0 means the previous entry lies in an earlier leaf. StepPrevLeaf sets the leaf
  // position to N, past that leaf's last entry, and empty leaves are stepped over.
  while (leaf->Pos == 0) {
    if (!StepPrevLeaf() || --guard < 0) return 1;
    leaf = &FPages[static_cast<size_t>(h - 1)];
  }
  const uint8_t* e = Entry(LevelPage(h - 1), leaf->PageNo, 8, leaf->Pos - 1, len);
  CopyOut(e, len, PrevItem, PrevSize);
  return 0;
}

// Scans linearly from the first leaf and returns the 1-based rank of the first entry equal to
// Item. Returns 0 when the first entry not less than Item is greater, or when the tree runs out.
// Example: with entries 3,5,5,7, Item 5 gives 2 and Item 4 gives 0.
int32_t TTdbBPlusTree::CalcItemSequenceNo(const void* Item) {
  if (!IsOpen()) return 0;
  const int32_t h = CheckedHeight();
  if (h == 0) return 0;
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  Descend(nullptr, TDescent::First);
  int32_t count = 1;
  int64_t leaves = PageCount();
  for (;;) {
    TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
    const uint8_t* p = LevelPage(h - 1);
    const int32_t n = N(p);
    for (int32_t i = 0; i < n; ++i) {
      int32_t len;
      const uint8_t* e = Entry(p, leaf.PageNo, 8, i, len);
      if (!IsLess(e, key)) return IsLess(key, e) ? 0 : count;
      ++count;
    }
    // There cannot be more leaves than pages, so the walk is bounded by the page count.
    if (--leaves < 0) Damaged(leaf.PageNo, u"more leaves than pages");
    if (!StepNextLeaf()) return 0;
  }
}

// Returns in Item the SequenceNo-th entry (1-based), skipping whole leaves by their counts.
// Example: with leaves of 3 and 5 entries and SequenceNo 5, 5 > 3 leaves 2, and entry 1 of the
// second leaf is returned. Returns 1 when the number is below 1 or past the last entry.
int16_t TTdbBPlusTree::FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize) {
  if (!IsOpen() || SequenceNo < 1) return 1;
  const int32_t h = CheckedHeight();
  if (h == 0) return 1;
  Descend(nullptr, TDescent::First);
  int32_t left = SequenceNo;
  int64_t leaves = PageCount();
  for (;;) {
    TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
    const uint8_t* p = LevelPage(h - 1);
    const int32_t n = N(p);
    if (left <= n) {
      int32_t len;
      const uint8_t* e = Entry(p, leaf.PageNo, 8, left - 1, len);
      CopyOut(e, len, Item, MaxSize);
      return 0;
    }
    left -= n;
    if (--leaves < 0) Damaged(leaf.PageNo, u"more leaves than pages");
    if (!StepNextLeaf()) return 1;
  }
}

// Walks every leaf from the first, counting entries and the pairs whose earlier entry is not
// strictly less than the later one, so equal neighbours also count as wrong sort.
void TTdbBPlusTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  if (!IsOpen()) return;
  const int32_t h = CheckedHeight();
  if (h == 0) return;
  Descend(nullptr, TDescent::First);
  int64_t leaves = PageCount();
  for (;;) {
    TTdbBPlusPage& leaf = FPages[static_cast<size_t>(h - 1)];
    const uint8_t* p = LevelPage(h - 1);
    const int32_t n = N(p);
    for (int32_t i = 0; i < n; ++i) {
      int32_t len;
      const uint8_t* e = Entry(p, leaf.PageNo, 8, i, len);
      // FBuffer holds a copy of the previous entry, which may lie on the previous leaf.
      if (ItemCount > 0 && !IsLess(FBuffer.data(), e)) ++WrongSortCount;
      std::memcpy(FBuffer.data(), e, static_cast<size_t>(len));
      ++ItemCount;
    }
    if (--leaves < 0) Damaged(leaf.PageNo, u"more leaves than pages");
    if (!StepNextLeaf()) return;
  }
}

}  // namespace tdb
