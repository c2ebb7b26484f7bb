/*
 * A B-tree of fixed-size keys kept in the pages of a client storage: page 0 holds the header at
 * FOffset, page 1 is the root, and node pages run from 2 to the header's page count. Each node
 * page starts with its leftmost child number, then a 16-bit item count, then items made of a child
 * number followed by the key; keys live in inner pages as well as leaves. Searches fill FPath
 * top-down, one loaded page per level, and Insert, Delete and Rebalance climb that same path back
 * up, using level 0 for siblings and new pages. FHint lets an Insert or Delete right after a Find
 * reuse its leaf position. Page-manager failures become tree error 2, damaged pages tree error 1,
 * and changing calls turn both into engine errors 90 or 5.
 */
#include "engine/index/TdbBTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/storage/TdbPageMan.h"
#include "engine/storage/dwBytes.h"

namespace tdb {

namespace {

// Smallest page size New and Open accept.
constexpr int32_t kMinPageSize = 256;
constexpr int32_t kMaxInt32 = 2147483647;

}  // namespace

// When Less wraps a plain function, FPlainLess keeps that function as well.
TTdbBTree::TTdbBTree(TTdbClientStorage* Storage, int32_t Offset, int16_t Version, TVglFun Less)
    : FOffset(Offset), FVersion(Version), FStorage(Storage), Less(std::move(Less)) {
  if (const auto* f = this->Less.target<TVglPlainFun>()) FPlainLess = *f;
}

TTdbBTree::~TTdbBTree() = default;

// ---------------------------------------------------------------------------
// Geometry

int32_t TTdbBTree::GetMaxPageSize(int16_t Version) { return Version >= 4 ? 16777216 : 16384; }

// Grows from 4096 by doubling: first until one item plus 8 bytes fits, then until a page holds at
// least 39 items, then until the tree can hold twice Capacity. Example: Version 4, MaxKeySize 200
// gives b = 204; 4096 / 204 = 20 is below 39, so 8192 (40 items) is returned. Each doubling stops
// at the version's largest page size.
int32_t TTdbBTree::PageSizeFor(int16_t Version, int32_t MaxKeySize, int32_t Capacity) {
  const int64_t b = static_cast<int64_t>(std::max(MaxKeySize, 0)) + (Version <= 3 ? 2 : 4);
  const int64_t max = GetMaxPageSize(Version);
  int64_t size = 4096;
  while (size < b + 8 && size < (int64_t{1} << 30)) size *= 2;
  while (size / b < 39 && size * 2 <= max) size *= 2;
  // Version 3 and below: items per page times 65535; later versions cap the product at the int32
  // maximum.
  auto capacity = [&](int64_t s) -> int64_t {
    if (Version <= 3) return ((s - 4) / b) * 65535;
    return std::min<int64_t>(((s - 6) / b) * kMaxInt32, kMaxInt32);
  };
  while (capacity(size) < 2 * static_cast<int64_t>(Capacity) && size * 2 <= max) size *= 2;
  return static_cast<int32_t>(size);
}

// Zero before New or Open has set a page capacity; from version 4 any open tree reports the int32
// maximum.
int32_t TTdbBTree::CalcCapacity() {
  if (FVersion <= 3)
    return static_cast<int32_t>(std::min<int64_t>(int64_t{FPageCapacity} * 65535, kMaxInt32));
  return FPageCapacity > 0 ? kMaxInt32 : 0;
}

// The clone shares offset, version, comparator and key size but is not opened: New or Open must
// follow.
std::unique_ptr<TTdbTreeBase> TTdbBTree::Clone(TTdbClientStorage* Storage) {
  auto t = std::make_unique<TTdbBTree>(Storage, FOffset, FVersion, Less);
  t->SetItemSize(FKeySize);
  return t;
}

// ---------------------------------------------------------------------------
// Header

uint8_t* TTdbBTree::Header() {
  // Also serves as the open check before every header write below.
  if (!FHeaderPage) throw ETdbTreeError(2, u"BTree is not open");
  return FHeaderPage->GetAddress(0);
}

// Zero while closed, so a closed tree reads as empty.
int32_t TTdbBTree::Height() {
  if (!FHeaderPage) return 0;
  return ReadLE16(Header() + FHeightOffset);
}

// Counts node pages only; the storage needs one more page for page 0.
int32_t TTdbBTree::ReadPageCount() {
  const uint8_t* h = Header();
  return IsWide() ? ReadLEI32(h + FPageCountOffset) : ReadLE16(h + FPageCountOffset);
}

int32_t TTdbBTree::NodePageCount() { return FHeaderPage ? ReadPageCount() : 0; }

void TTdbBTree::WritePageCount(int32_t Count) {
  Header();
  if (IsWide())
    FHeaderPage->WriteInt32(FPageCountOffset, Count);
  else
    FHeaderPage->WriteInt16(FPageCountOffset, static_cast<int16_t>(Count));
}

void TTdbBTree::WriteHeight(int32_t Height) {
  Header();
  FHeaderPage->WriteInt16(FHeightOffset, static_cast<int16_t>(Height));
}

// Versions below 3 keep no free list, so the head reads as 0; the value is read signed.
int32_t TTdbBTree::ReadFreeHead() {
  if (FVersion < 3) return 0;
  const uint8_t* h = Header();
  return IsWide() ? ReadLEI32(h + FNextPageOffset) : ReadLEI16(h + FNextPageOffset);
}

int32_t TTdbBTree::FreeListHead() { return FHeaderPage ? ReadFreeHead() : 0; }

void TTdbBTree::WriteFreeHead(int32_t Head) {
  if (FVersion < 3) return;
  Header();
  if (IsWide())
    FHeaderPage->WriteInt32(FNextPageOffset, Head);
  else
    FHeaderPage->WriteInt16(FNextPageOffset, static_cast<int16_t>(Head));
}

// Derived from the storage's page count times the page capacity, capped at the int32 maximum, not
// from the entries: 11 storage pages with capacity 204 give 2244.
int32_t TTdbBTree::ItemCount() {
  if (!FStorage->IsOpen()) return 0;
  return static_cast<int32_t>(
      std::min<int64_t>(int64_t{FStorage->PageCount()} * FPageCapacity, kMaxInt32));
}

int64_t TTdbBTree::Size() { return FStorage->IsOpen() ? FStorage->Size() : 0; }

// ---------------------------------------------------------------------------
// Pages

void TTdbBTree::Fail(int16_t TreeError, const char16_t* What) {
  // FTreeError is set before throwing so that callers which catch and rethrow, such as Insert, can
  // pass the code on.
  FTreeError = TreeError;
  throw ETdbTreeError(
      TreeError, TdbFormat(u"BTree error %d in \"%s\": %s", {TreeError, FStorage->Name(), What}));
}

// Bounds every descent, and so every FPath index, to kMaxHeight levels.
int32_t TTdbBTree::CheckedHeight() {
  const int32_t h = Height();
  if (h > kMaxHeight) Fail(1, u"height beyond the limit");
  return h;
}

// Narrow child numbers are unsigned 16 bits, wide ones signed 32 bits.
int32_t TTdbBTree::ReadChild(const uint8_t* P) const {
  return IsWide() ? ReadLEI32(P) : ReadLE16(P);
}

void TTdbBTree::WriteChild(uint8_t* P, int32_t Child) const {
  if (IsWide())
    WriteLE32(P, static_cast<uint32_t>(Child));
  else
    WriteLE16(P, static_cast<uint16_t>(Child));
}

void TTdbBTree::SetCount(uint8_t* Page, int32_t N) const {
  WriteLE16(Page + FItemCountOffset, static_cast<uint16_t>(N));
}

// Any page load clears FHint, so a hint left by Find lasts only until the next load.
uint8_t* TTdbBTree::LoadPath(int Level, int32_t PageNo) {
  FHint = false;
  TPathEntry& e = FPath[Level];
  uint8_t* p = nullptr;
  try {
    if (!e.Site) e.Site = FStorage->CreatePageSite();
    if (e.PageNo != PageNo || !e.Site->IsBound()) {
      // Cleared before loading so that a failed load leaves no page number that a later call would
      // take as already bound.
      e.PageNo = -1;
      e.Site->LoadPage(PageNo);
      e.PageNo = PageNo;
    }
    p = e.Site->GetAddress(0);
  } catch (const ETdbPageManager&) {
    e.PageNo = -1;
    Fail(2, u"a page cannot be loaded");
  }
  // With the count bounded by the capacity, every ItemAt on this page stays inside it.
  if (Count(p) > FPageCapacity) Fail(1, u"an item count beyond the page capacity");
  return p;
}

uint8_t* TTdbBTree::PathPage(int Level) { return FPath[Level].Site->GetAddress(0); }

void TTdbBTree::ModifyPath(int Level) { FPath[Level].Site->Modify(); }

// Pos 0 reads the leftmost child at the page start; Pos i reads the child of item i. Page 1 is the
// root and can be no one's child, so the range is 2 to the page count; a child equal to any page
// above it on the path would be a cycle.
int32_t TTdbBTree::ChildPage(const uint8_t* Page, int32_t Pos, int Level) {
  const int32_t c = ReadChild(Pos == 0 ? Page : Page + FDataOffset + (Pos - 1) * FItemSize);
  if (c < 2 || c > ReadPageCount()) Fail(2, u"a child page beyond the tree");
  for (int l = 1; l <= Level; ++l)
    if (FPath[l].PageNo == c) Fail(1, u"a child page that is its own ancestor");
  return c;
}

// Binary search over items 1..n for the first key not less than Key. Keys 10, 20, 30: Key 25
// returns 2 (child between 20 and 30), Key 20 returns 2 with Found, Key 35 returns 3, Key 5
// returns 0. Without Found the result is the number of keys less than Key, which is both the child
// to take and the leaf gap to insert into.
int32_t TTdbBTree::SearchPage(uint8_t* Page, const uint8_t* Key, bool& Found) {
  Found = false;
  const int32_t n = Count(Page);
  if (n == 0) return 0;
  const int32_t cw = IsWide() ? 4 : 2;
  int32_t lo = 1, hi = n, rounds = 0;
  while (hi > lo) {
    // A consistent comparator settles far sooner; the bound stops a broken one from looping.
    if (++rounds > 100) Fail(1, u"a page search that does not settle");
    const int32_t mid = (lo + hi) / 2;
    if (IsLess(ItemAt(Page, mid) + cw, Key))
      lo = mid + 1;
    else
      hi = mid;
  }
  const uint8_t* k = ItemAt(Page, hi) + cw;
  if (IsLess(Key, k)) return hi - 1;
  Found = !IsLess(k, Key);
  return hi;
}

// Descends from page 1, storing each level's position, and stops at the first level holding an
// equal key; Level is then that level. Otherwise it ends at the leaf with Level equal to the
// height and Pos the gap.
bool TTdbBTree::SearchPath(const uint8_t* Key, int& Level) {
  FTreeError = 0;
  const int32_t h = CheckedHeight();
  Level = 0;
  int32_t page = 1;
  for (int lvl = 1; lvl <= h; ++lvl) {
    uint8_t* p = LoadPath(lvl, page);
    bool found;
    const int32_t pos = SearchPage(p, Key, found);
    FPath[lvl].Pos = pos;
    Level = lvl;
    if (found) return true;
    if (lvl < h) page = ChildPage(p, pos, lvl);
  }
  return false;
}

// The hint is used at most once. It needs the leaf still bound at the deepest level, and a Pos
// that Find left as a gap with an entry after it.
bool TTdbBTree::UseHint(const uint8_t* Key, bool Equal) {
  if (!FHint) return false;
  FHint = false;
  const int32_t h = CheckedHeight();
  if (h < 1 || FPath[h].PageNo < 0 || !FPath[h].Site) return false;
  uint8_t* p = PathPage(h);
  const int32_t n = Count(p), pos = FPath[h].Pos;
  const int32_t cw = IsWide() ? 4 : 2;
  if (pos < 0 || pos >= n) return false;
  // For Delete: the entry after the gap must equal Key, and Pos moves onto it so it becomes an
  // item number.
  if (Equal) {
    const uint8_t* k = ItemAt(p, pos + 1) + cw;
    if (IsLess(k, Key) || IsLess(Key, k)) return false;
    FPath[h].Pos = pos + 1;
    return true;
  }
  // For Insert: Key must sort strictly between the entries on both sides of the gap, so the gap is
  // the insert position.
  return pos >= 1 && IsLess(ItemAt(p, pos) + cw, Key) && IsLess(Key, ItemAt(p, pos + 1) + cw);
}

// Loads the leftmost or rightmost path from child Pos of Level down to the leaf and returns the
// leaf level; used to find an inner entry's successor or predecessor.
int TTdbBTree::DescendEdge(int Level, int32_t Pos, bool Last) {
  const int32_t h = CheckedHeight();
  int32_t page = ChildPage(PathPage(Level), Pos, Level);
  for (int lvl = Level + 1; lvl <= h; ++lvl) {
    uint8_t* q = LoadPath(lvl, page);
    FPath[lvl].Pos = Last ? Count(q) : 0;
    if (lvl < h) page = ChildPage(q, FPath[lvl].Pos, lvl);
  }
  return h;
}

// Copies at most FKeySize bytes; a MaxSize of zero or less copies nothing.
void TTdbBTree::CopyOut(const uint8_t* Key, void* Dest, int32_t MaxSize) const {
  const int32_t n = std::min(FKeySize, std::max(MaxSize, 0));
  if (n > 0) std::memcpy(Dest, Key, static_cast<size_t>(n));
}

// When a leaf is exhausted, the next entry is the separator after the child taken at the nearest
// ancestor that has one; 1 means there is none.
int16_t TTdbBTree::CopyNextAbove(int Level, void* Dest, int32_t MaxSize) {
  for (int l = Level - 1; l >= 1; --l) {
    uint8_t* q = PathPage(l);
    const int32_t r = FPath[l].Pos;
    if (r + 1 <= Count(q)) {
      CopyOut(ItemAt(q, r + 1) + (IsWide() ? 4 : 2), Dest, MaxSize);
      return 0;
    }
  }
  return 1;
}

// Mirror of CopyNextAbove: the separator before the child taken at the nearest ancestor whose Pos
// is above 0.
int16_t TTdbBTree::CopyPrevAbove(int Level, void* Dest, int32_t MaxSize) {
  for (int l = Level - 1; l >= 1; --l) {
    const int32_t r = FPath[l].Pos;
    if (r > 0) {
      CopyOut(ItemAt(PathPage(l), r) + (IsWide() ? 4 : 2), Dest, MaxSize);
      return 0;
    }
  }
  return 1;
}

// Drops every path page and the free-list site; the next search reloads from the root.
void TTdbBTree::ReleasePath() {
  FHint = false;
  for (TPathEntry& e : FPath) {
    e.Site.reset();
    e.PageNo = -1;
    e.Pos = 0;
  }
  FFreeSite.reset();
}

// In-order walk: each child subtree, then the separator after it. Visit returning false stops the
// whole walk and makes it return false.
template <typename F>
bool TTdbBTree::WalkSubtree(int32_t Page, int Lvl, int32_t Height, int64_t& Visits, int64_t Limit,
                            F& Visit) {
  // A tree cannot hold more pages than the header counts, so more visits mean a cycle.
  if (++Visits > Limit) Fail(1, u"more pages in the tree than it holds");
  const int32_t cw = IsWide() ? 4 : 2;
  uint8_t* p = LoadPath(Lvl, Page);
  const int32_t n = Count(p);
  if (Lvl == Height) {
    for (int32_t i = 1; i <= n; ++i)
      if (!Visit(ItemAt(p, i) + cw)) return false;
    return true;
  }
  for (int32_t i = 0; i <= n; ++i) {
    if (!WalkSubtree(ChildPage(PathPage(Lvl), i, Lvl), Lvl + 1, Height, Visits, Limit, Visit))
      return false;
    if (i < n && !Visit(ItemAt(PathPage(Lvl), i + 1) + cw)) return false;
  }
  return true;
}

template <typename F>
void TTdbBTree::Walk(F Visit) {
  const int32_t h = CheckedHeight();
  if (h == 0) return;
  int64_t visits = 0;
  // Page count plus one allows for every node page.
  WalkSubtree(1, 1, h, visits, int64_t{ReadPageCount()} + 1, Visit);
}

// ---------------------------------------------------------------------------
// Lifecycle

void TTdbBTree::New(int32_t PageSize, const void* CompareParam) {
  ReleasePath();
  FHeaderPage.reset();
  FTreeError = 0;
  const int32_t cw = IsWide() ? 4 : 2;
  const int32_t dataOffset = IsWide() ? 6 : 4;
  // Errors here are reported through FTreeError 98 with the tree left closed, not by an exception.
  if (PageSize < kMinPageSize || PageSize > GetMaxPageSize(FVersion) || FKeySize <= 0 ||
      FKeySize + cw > 65535) {
    FTreeError = 98;
    return;
  }
  const int32_t itemSize = FKeySize + cw;
  // Order is half the items a page holds. Example: page 4096, key 16, wide: item 20, (4096 - 6) /
  // 20 = 204 items, order 102, capacity 204.
  const int32_t order = ((PageSize - dataOffset) / itemSize) / 2;
  if (order == 0 || order > 32767 || FOffset < 0 ||
      FOffset + HeaderSize() > PageSize - (FVersion == 3 ? 2 : 0)) {
    FTreeError = 98;
    return;
  }
  FPageSize = PageSize;
  FItemSize = itemSize;
  FOrder = order;
  FPageCapacity = 2 * order;
  FItemCountOffset = IsWide() ? 4 : 2;
  FDataOffset = dataOffset;
  FHeightOffset = FOffset + (IsWide() ? 8 : 6);
  FPageCountOffset = FOffset + (IsWide() ? 10 : 8);
  // Wide trees keep the free-list head in the header; narrow ones in the last two bytes of page 0.
  FNextPageOffset = IsWide() ? FOffset + 18 : PageSize - 2;
  FCompareParam = CompareParam;
  FStorage->SetPageSize(PageSize);
  // The storage is cut to page 0 alone.
  FStorage->SetPageCount(1);
  // Each buffer fits one item, child number plus key, in either width.
  u.assign(static_cast<size_t>(FKeySize) + 4, 0);
  v.assign(static_cast<size_t>(FKeySize) + 4, 0);
  w.assign(static_cast<size_t>(FKeySize) + 4, 0);
  // Room for a full page plus the item that causes a split.
  FScratch.assign(static_cast<size_t>(FPageCapacity + 1) * FItemSize, 0);
  FHeaderPage = FStorage->CreatePageSite();
  FHeaderPage->InitPage(0);
  if (IsWide()) {
    FHeaderPage->WriteInt32(FOffset, PageSize);
    FHeaderPage->WriteInt16(FOffset + 4, static_cast<int16_t>(FKeySize));
    FHeaderPage->WriteInt16(FOffset + 6, static_cast<int16_t>(FItemSize));
    FHeaderPage->WriteInt16(FOffset + 14, static_cast<int16_t>(FOrder));
    FHeaderPage->WriteInt16(FOffset + 16, static_cast<int16_t>(FPageCapacity));
  } else {
    FHeaderPage->WriteInt16(FOffset, static_cast<int16_t>(PageSize));
    FHeaderPage->WriteInt16(FOffset + 2, static_cast<int16_t>(FKeySize));
    FHeaderPage->WriteInt16(FOffset + 4, static_cast<int16_t>(FItemSize));
    FHeaderPage->WriteInt16(FOffset + 10, static_cast<int16_t>(FOrder));
    FHeaderPage->WriteInt16(FOffset + 12, static_cast<int16_t>(FPageCapacity));
  }
  // Height 0 and no node pages mark an empty tree.
  WriteHeight(0);
  WritePageCount(0);
  WriteFreeHead(0);
}

void TTdbBTree::Open(const void* CompareParam) {
  ReleasePath();
  FHeaderPage.reset();
  FTreeError = 0;
  FCompareParam = CompareParam;
  // A temporary site reads page 0 before the stored page size is known; the header site proper is
  // made after SetPageSize.
  auto header = FStorage->CreatePageSite();
  header->LoadPage(0);
  const int32_t cw = IsWide() ? 4 : 2;
  const int32_t dataOffset = IsWide() ? 6 : 4;
  int32_t pageSize, keySize, itemSize, order, capacity;
  // The header must fit in the page as loaded before any field is read from it.
  if (FOffset < 0 || FOffset + HeaderSize() > header->PageSize())
    throw ETdbTreeError(
        1, TdbFormat(u"BTree header of \"%s\" lies outside page 0", {FStorage->Name()}));
  const uint8_t* h = header->GetAddress(0) + FOffset;
  if (IsWide()) {
    pageSize = ReadLEI32(h);
    keySize = ReadLE16(h + 4);
    itemSize = ReadLE16(h + 6);
    order = ReadLE16(h + 14);
    capacity = ReadLE16(h + 16);
  } else {
    pageSize = ReadLE16(h);
    keySize = ReadLE16(h + 2);
    itemSize = ReadLE16(h + 4);
    order = ReadLE16(h + 10);
    capacity = ReadLE16(h + 12);
  }
  // Every field a walk relies on must agree with the others before a page is read.
  if (pageSize < kMinPageSize || pageSize > GetMaxPageSize(FVersion) || keySize <= 0 ||
      itemSize != keySize + cw || order < 1 || order != ((pageSize - dataOffset) / itemSize) / 2 ||
      capacity != 2 * order || FOffset + HeaderSize() > pageSize - (FVersion == 3 ? 2 : 0))
    throw ETdbTreeError(1, TdbFormat(u"BTree header of \"%s\" is damaged", {FStorage->Name()}));
  header.reset();
  FPageSize = pageSize;
  FKeySize = keySize;
  FItemSize = itemSize;
  FOrder = order;
  FPageCapacity = capacity;
  FItemCountOffset = IsWide() ? 4 : 2;
  FDataOffset = dataOffset;
  FHeightOffset = FOffset + (IsWide() ? 8 : 6);
  FPageCountOffset = FOffset + (IsWide() ? 10 : 8);
  FNextPageOffset = IsWide() ? FOffset + 18 : pageSize - 2;
  // Set before page 0 is loaded again, so every site uses the stored page size.
  FStorage->SetPageSize(pageSize);
  FHeaderPage = FStorage->CreatePageSite();
  FHeaderPage->LoadPage(0);
  u.assign(static_cast<size_t>(FKeySize) + 4, 0);
  v.assign(static_cast<size_t>(FKeySize) + 4, 0);
  w.assign(static_cast<size_t>(FKeySize) + 4, 0);
  FScratch.assign(static_cast<size_t>(FPageCapacity + 1) * FItemSize, 0);
  const int32_t pc = ReadPageCount();
  // A header counting more pages than the storage holds still opens, with FTreeError 2 left as a
  // warning.
  if (pc > 0 && FStorage->PageCount() < int64_t{pc} + 1) FTreeError = 2;
}

// Reads node pages 1 up to the smaller of the header's count and what the storage holds, through
// one reused site.
void TTdbBTree::Preload() {
  if (!FHeaderPage) return;
  const int32_t last = std::min(ReadPageCount(), FStorage->PageCount() - 1);
  auto site = FStorage->CreatePageSite();
  for (int32_t i = 1; i <= last; ++i) site->LoadPage(i);
}

void TTdbBTree::Flush() {
  if (!FStorage->IsOpen() || FStorage->ReadOnly()) return;
  FStorage->Flush();
  if (!FHeaderPage) return;
  // Page 0 plus the node pages: the storage is cut or grown to match, which is how Clear and freed
  // tail pages shrink it.
  const int32_t pages = ReadPageCount() + 1;
  if (FStorage->PageCount() != pages) {
    try {
      FStorage->SetPageCount(pages);
      FStorage->Flush();
    } catch (...) {
      // Error 3 marks a failed resize; the exception is passed on unchanged.
      FTreeError = 3;
      throw;
    }
  }
}

void TTdbBTree::Undo() {
  // The hinted leaf position may no longer match the pages after the undo.
  FHint = false;
  FStorage->Undo();
}

void TTdbBTree::Update() {
  // Path sites are dropped before the storage is invalidated, so no old page stays bound.
  ReleasePath();
  FStorage->Invalidate();
}

void TTdbBTree::UpdateDir() { FStorage->UpdateDir(); }

void TTdbBTree::Close() {
  ReleasePath();
  FHeaderPage.reset();
  u.clear();
  v.clear();
  w.clear();
  FScratch.clear();
}

// The storage keeps its pages until the next Flush cuts it to page 0.
void TTdbBTree::Clear() {
  ReleasePath();
  WritePageCount(0);
  WriteHeight(0);
  WriteFreeHead(0);
}

// ---------------------------------------------------------------------------
// Changes

int32_t TTdbBTree::AllocPage(int ReservedLevel, int32_t Reserved) {
  // Reuses the free-list head when there is one, else appends page count plus one. ReservedLevel
  // and Reserved name pages in use by the change under way; a head equal to one of them would mean
  // a damaged list and is refused.
  const int32_t pc = ReadPageCount();
  const int32_t head = ReadFreeHead();
  if (head != 0) {
    // A head that is not a node page, or one on the path being changed, would
    // overwrite the tree: refuse it rather than reuse it.
    if (head < 2 || head > pc) Fail(1, u"a free-list head outside the tree");
    for (int l = 1; l <= ReservedLevel; ++l)
      if (FPath[l].PageNo == head) Fail(1, u"a free-list head inside the tree");
    if (head == Reserved) Fail(1, u"a free-list head inside the tree");
    if (!FFreeSite) FFreeSite = FStorage->CreatePageSite();
    try {
      FFreeSite->LoadPage(head);
    } catch (const ETdbPageManager&) {
      Fail(2, u"a free page cannot be loaded");
    }
    const uint8_t* f = FFreeSite->GetAddress(0);
    const int32_t word = IsWide() ? ReadLEI32(f) : ReadLEI16(f);
    // Each free page's first word holds the negated next free page, 0 ending the list. With head 7
    // and page 7 holding -4, page 7 is returned and the head becomes 4.
    if (word > 0 || -int64_t{word} > pc || -word == head) Fail(1, u"a damaged free-list link");
    WriteFreeHead(-word);
    return head;
  }
  // Appending fails with engine error 171 once page numbers run out.
  if (pc >= MaxPageNo()) throw ETdbEngine(171, FStorage->Name());
  WritePageCount(pc + 1);
  return pc + 1;
}

void TTdbBTree::FreePage(TTdbStoragePageSite& Site, int32_t PageNo) {
  // Pushes the page on the free list: its first word gets the negated old head, and the header
  // head becomes PageNo.
  if (FVersion < 3) return;  // no free list: the page stays unused
  uint8_t* p = Site.GetAddress(0);
  WriteChild(p, -ReadFreeHead());
  Site.Modify();
  WriteFreeHead(PageNo);
}

// Inserts Item after item Pos of the path page at Level, splitting full pages and carrying each
// median one level up until a page has room or the root splits.
void TTdbBTree::InsertAt(int Level, int32_t Pos, const uint8_t* Item) {
  const int32_t h = CheckedHeight();
  const size_t is = static_cast<size_t>(FItemSize);
  int L = Level;
  int32_t P = Pos;
  const uint8_t* x = Item;
  for (;;) {
    uint8_t* p = PathPage(L);
    const int32_t n = Count(p);
    if (P < 0 || P > n) Fail(1, u"an item number beyond the page");
    // Room left: items after Pos shift one slot right and the new item takes slot Pos + 1.
    if (n < FPageCapacity) {
      std::memmove(ItemAt(p, P + 2), ItemAt(p, P + 1), static_cast<size_t>(n - P) * is);
      std::memcpy(ItemAt(p, P + 1), x, is);
      SetCount(p, n + 1);
      ModifyPath(L);
      return;
    }
    // Split: the page's items with the new one in place, then the median up.
    const int32_t o = FOrder;
    uint8_t* s = FScratch.data();
    std::memcpy(s, ItemAt(p, 1), static_cast<size_t>(P) * is);
    std::memcpy(s + P * is, x, is);
    std::memcpy(s + (P + 1) * is, ItemAt(p, P + 1), static_cast<size_t>(n - P) * is);
    const uint8_t* median = s + o * is;
    // Passing L reserves every path page from the root down to the one splitting.
    const int32_t np = AllocPage(L, -1);
    // Level 0's site is free during an insert, so it holds the new right page.
    TPathEntry& z = FPath[0];
    if (!z.Site) z.Site = FStorage->CreatePageSite();
    z.PageNo = -1;
    z.Site->InitPage(np);
    z.PageNo = np;
    uint8_t* q = z.Site->GetAddress(0);
    // The median's old child becomes the right page's leftmost child; the median then points to
    // the right page.
    WriteChild(q, ReadChild(median));
    SetCount(q, o);
    std::memcpy(ItemAt(q, 1), s + (o + 1) * is, static_cast<size_t>(o) * is);
    z.Site->Modify();
    std::memcpy(ItemAt(p, 1), s, static_cast<size_t>(o) * is);
    SetCount(p, o);
    ModifyPath(L);
    std::memcpy(v.data(), median, is);
    WriteChild(v.data(), np);
    x = v.data();
    // Page 1 must stay the root, so the left half moves to a new page and page 1 is rewritten with
    // two children; the height grows by one.
    if (L == 1) {
      // Page 1 stays the root: its content moves to a new page below it.
      if (h >= kMaxHeight) Fail(1, u"height beyond the limit");
      // np is reserved too, since it was just allocated.
      const int32_t xp = AllocPage(1, np);
      z.PageNo = -1;
      z.Site->LoadPage(1);
      z.Site->MovePage(xp);
      z.PageNo = xp;
      uint8_t* r = PathPage(1);
      WriteChild(r, xp);
      SetCount(r, 1);
      std::memcpy(ItemAt(r, 1), x, is);
      ModifyPath(1);
      WriteHeight(h + 1);
      return;
    }
    --L;
    // FPath[L].Pos is the child taken at the parent, so the new separator goes right after it.
    P = FPath[L].Pos;
  }
}

// ItemSize is unused: FKeySize bytes are always taken from Item.
void TTdbBTree::Insert(const void* Item, int32_t /*ItemSize*/) {
  if (!FHeaderPage) throw ETdbTreeError(2, u"BTree is not open");
  const uint8_t* key = static_cast<const uint8_t*>(Item);
  const int32_t cw = IsWide() ? 4 : 2;
  int32_t h = 0;
  int level = 0;
  bool found = false;
  try {
    h = CheckedHeight();
    // An insert after the uniqueness check's Find of the same key.
    if (h > 0 && UseHint(key, false))
      level = h;
    else if (h > 0)
      found = SearchPath(key, level);
  } catch (const ETdbPageManager&) {
    throw ETdbTreeError(2, u"BTree error while searching start node for insertion");
  } catch (const ETdbTreeError& e) {
    throw ETdbTreeError(e.FTreeError, u"BTree error while searching start node for insertion");
  }
  // A key already present leaves the tree unchanged.
  if (found) return;
  // Leaf items carry child number 0.
  WriteChild(u.data(), 0);
  std::memcpy(u.data() + cw, key, static_cast<size_t>(FKeySize));
  // An empty tree gets page 1 as a one-item leaf root.
  if (h == 0) {
    try {
      TPathEntry& e = FPath[1];
      if (!e.Site) e.Site = FStorage->CreatePageSite();
      e.PageNo = -1;
      e.Site->InitPage(1);
      e.PageNo = 1;
      uint8_t* p = e.Site->GetAddress(0);
      WriteChild(p, 0);
      SetCount(p, 1);
      std::memcpy(ItemAt(p, 1), u.data(), static_cast<size_t>(FItemSize));
      e.Site->Modify();
      WriteHeight(1);
      WritePageCount(1);
    } catch (const Exception&) {
      throw ETdbTreeError(FTreeError, u"BTree error while inserting item in root page");
    }
    return;
  }
  try {
    InsertAt(level, FPath[level].Pos, u.data());
  } catch (const ETdbEngine& e) {
    if (e.FCode == 171) throw;
    throw ETdbEngine(90);
  } catch (const ETdbTreeError&) {
    throw ETdbEngine(90);
  } catch (const ETdbPageManager&) {
    FTreeError = 2;
    throw ETdbEngine(90);
  }
}

void TTdbBTree::RemoveItem(uint8_t* Page, int32_t I) {
  const int32_t n = Count(Page);
  std::memmove(ItemAt(Page, I), ItemAt(Page, I + 1), static_cast<size_t>(n - I) * FItemSize);
  SetCount(Page, n - 1);
}

// Climbs from Level while a non-root page holds fewer than FOrder items, each time merging with a
// sibling or borrowing one item through the parent. Only the root may stay below the order.
void TTdbBTree::Rebalance(int Level) {
  const size_t is = static_cast<size_t>(FItemSize);
  int L = Level;
  while (L > 1) {
    uint8_t* p = PathPage(L);
    const int32_t n = Count(p);
    if (n >= FOrder) return;
    const int par = L - 1;
    uint8_t* pp = PathPage(par);
    const int32_t pn = Count(pp);
    const int32_t s = FPath[par].Pos;
    if (pn == 0 || s > pn) Fail(1, u"a parent without the child");
    int32_t sib, sepIdx;
    bool sibRight;
    // The first child pairs with its right sibling; every other child pairs with its left one,
    // separated by item s of the parent.
    if (s == 0) {
      sib = ChildPage(pp, 1, par), sepIdx = 1, sibRight = true;
    } else if (s == 1) {
      sib = ChildPage(pp, 0, par), sepIdx = 1, sibRight = false;
    } else {
      sib = ChildPage(pp, s - 1, par), sepIdx = s, sibRight = false;
    }
    if (sib == FPath[L].PageNo) Fail(1, u"a page that is its own sibling");
    // Level 0 holds the sibling so that no path level is disturbed.
    uint8_t* q = LoadPath(0, sib);
    TTdbStoragePageSite& pSite = *FPath[L].Site;
    TTdbStoragePageSite& qSite = *FPath[0].Site;
    uint8_t* left = sibRight ? p : q;
    uint8_t* right = sibRight ? q : p;
    TTdbStoragePageSite& leftSite = sibRight ? pSite : qSite;
    TTdbStoragePageSite& rightSite = sibRight ? qSite : pSite;
    const int32_t rightNo = sibRight ? sib : FPath[L].PageNo;
    const int32_t leftNo = sibRight ? FPath[L].PageNo : sib;
    const int32_t nl = Count(left), nr = Count(right);
    uint8_t* sep = ItemAt(pp, sepIdx);
    // Merge when all fits in one page: order 2, 1 + 2 items plus the separator make 4. The
    // separator moves down with the right page's leftmost child, and the right page is freed.
    if (nl + nr < FPageCapacity) {
      uint8_t* d = ItemAt(left, nl + 1);
      std::memcpy(d, sep, is);
      WriteChild(d, ReadChild(right));
      std::memcpy(ItemAt(left, nl + 2), ItemAt(right, 1), static_cast<size_t>(nr) * is);
      SetCount(left, nl + 1 + nr);
      leftSite.Modify();
      SetCount(right, 0);
      rightSite.Modify();
      FreePage(rightSite, rightNo);
      RemoveItem(pp, sepIdx);
      ModifyPath(par);
      // An emptied root means height drops: the merged page's content is copied into page 1.
      if (par == 1 && Count(pp) == 0) {
        // The root's only child moves up into page 1.
        FPath[1].Site->CopyFrom(leftSite, 0, 0, FPageSize);
        FreePage(leftSite, leftNo);
        WriteHeight(CheckedHeight() - 1);
        return;
      }
      // The parent lost an item and may now be under the order itself.
      L = par;
      continue;
    }
    // Borrow one item through the parent.
    if (sibRight) {
      uint8_t* d = ItemAt(p, n + 1);
      std::memcpy(d, sep, is);
      WriteChild(d, ReadChild(q));
      SetCount(p, n + 1);
      const int32_t cw = IsWide() ? 4 : 2;
      // Only the separator's key changes; its child number stays.
      std::memcpy(sep + cw, ItemAt(q, 1) + cw, static_cast<size_t>(FKeySize));
      WriteChild(q, ReadChild(ItemAt(q, 1)));
      RemoveItem(q, 1);
    } else {
      std::memmove(ItemAt(p, 2), ItemAt(p, 1), static_cast<size_t>(n) * is);
      uint8_t* d = ItemAt(p, 1);
      std::memcpy(d, sep, is);
      WriteChild(d, ReadChild(p));
      SetCount(p, n + 1);
      const int32_t cw = IsWide() ? 4 : 2;
      const int32_t nq = Count(q);
      std::memcpy(sep + cw, ItemAt(q, nq) + cw, static_cast<size_t>(FKeySize));
      WriteChild(p, ReadChild(ItemAt(q, nq)));
      SetCount(q, nq - 1);
    }
    pSite.Modify();
    qSite.Modify();
    ModifyPath(par);
    return;
  }
}

namespace {

// Runs a delete or a replace: a damaged tree, or a page-manager failure (tree
// error 2), becomes error 5 naming the storage.
template <typename F>
bool Changing(int16_t& TreeError, const std::u16string& StorageName, F Op) {
  try {
    return Op();
  } catch (const ETdbTreeError&) {
    throw ETdbEngine(5, StorageName);
  } catch (const ETdbPageManager&) {
    TreeError = 2;
    throw ETdbEngine(5, StorageName);
  }
}

}  // namespace

// Returns false when the tree is empty or the key is absent.
bool TTdbBTree::Delete(const void* Item) {
  return Changing(FTreeError, FStorage->Name(), [&] {
    if (CheckedHeight() == 0) return false;
    // Item is copied into w, so FKeySize bytes of it must be readable.
    std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
    const int32_t h = CheckedHeight();
    // A delete of the entry a Find has just found.
    int level = h;
    // After a Find that hinted this key the leaf position is reused; otherwise a full search must
    // find it.
    if (!UseHint(w.data(), true) && !SearchPath(w.data(), level)) return false;
    int leafLevel = level;
    int32_t delPos = FPath[level].Pos;
    // An inner entry is overwritten with its successor's key, the first entry of its right
    // subtree, and that leaf entry is removed instead.
    if (level < h) {
      // An inner entry gives way to the first entry of its right subtree.
      leafLevel = DescendEdge(level, delPos, false);
      uint8_t* leaf = PathPage(leafLevel);
      if (Count(leaf) == 0) Fail(1, u"an empty leaf");
      const int32_t cw = IsWide() ? 4 : 2;
      std::memcpy(ItemAt(PathPage(level), delPos) + cw, ItemAt(leaf, 1) + cw,
                  static_cast<size_t>(FKeySize));
      ModifyPath(level);
      delPos = 1;
    }
    RemoveItem(PathPage(leafLevel), delPos);
    ModifyPath(leafLevel);
    // Rebalance relies on the positions the search left in FPath.
    Rebalance(leafLevel);
    return true;
  });
}

// Returns true when the old key was present; when it was absent, NewItem is still inserted.
bool TTdbBTree::Replace(const void* Item, const void* NewItem, int32_t NewSize) {
  const uint8_t* item = static_cast<const uint8_t*>(NewItem);
  const bool inPlace = Changing(FTreeError, FStorage->Name(), [&] {
    const int32_t h = CheckedHeight();
    if (h > 0) {
      std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
      int level;
      if (SearchPath(w.data(), level) && level == h) {
        uint8_t* p = PathPage(h);
        const int32_t pos = FPath[h].Pos, n = Count(p), cw = IsWide() ? 4 : 2;
        // Only an entry inside a leaf with neighbours on both sides, whose new key sorts strictly
        // between them, is overwritten in place; the order stays right without moving anything.
        if (pos > 1 && pos < n && IsLess(ItemAt(p, pos - 1) + cw, item) &&
            IsLess(item, ItemAt(p, pos + 1) + cw)) {
          std::memcpy(ItemAt(p, pos) + cw, item, static_cast<size_t>(FKeySize));
          ModifyPath(h);
          return true;
        }
      }
    }
    return false;
  });
  if (inPlace) return true;
  // Insert ignores NewItem if an equal key is already present.
  const bool had = Delete(Item);
  Insert(NewItem, NewSize);
  return had;
}

// ---------------------------------------------------------------------------
// Navigation

namespace {

// Runs a read operation; a page-manager failure becomes tree error 2.
template <typename F>
auto Reading(int16_t& TreeError, F Op) -> decltype(Op()) {
  try {
    return Op();
  } catch (const ETdbPageManager& e) {
    TreeError = 2;
    throw ETdbTreeError(2, e.Message());
  }
}

}  // namespace

// Returns 1 on an empty tree, including a height-1 root left empty by deletions.
int16_t TTdbBTree::FindFirst(void* Item, int32_t MaxSize) {
  return Reading(FTreeError, [&]() -> int16_t {
    FTreeError = 0;
    const int32_t h = CheckedHeight();
    if (h == 0) return 1;
    LoadPath(1, 1);
    FPath[1].Pos = 0;
    if (h > 1) DescendEdge(1, 0, false);
    uint8_t* leaf = PathPage(h);
    if (Count(leaf) == 0) return 1;
    CopyOut(ItemAt(leaf, 1) + (IsWide() ? 4 : 2), Item, MaxSize);
    return 0;
  });
}

int16_t TTdbBTree::FindLast(void* Item, int32_t MaxSize) {
  return Reading(FTreeError, [&]() -> int16_t {
    FTreeError = 0;
    const int32_t h = CheckedHeight();
    if (h == 0) return 1;
    uint8_t* root = LoadPath(1, 1);
    FPath[1].Pos = Count(root);
    if (h > 1) DescendEdge(1, FPath[1].Pos, true);
    uint8_t* leaf = PathPage(h);
    const int32_t n = Count(leaf);
    if (n == 0) return 1;
    CopyOut(ItemAt(leaf, n) + (IsWide() ? 4 : 2), Item, MaxSize);
    return 0;
  });
}

// Item must be in the tree: -1 when it is not or the tree is empty, 1 when it is the last entry.
int16_t TTdbBTree::FindNext(const void* Item, void* SuccItem, int32_t SuccSize) {
  return Reading(FTreeError, [&]() -> int16_t {
    const int32_t h = CheckedHeight();
    if (h == 0) return -1;
    std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
    int level;
    if (!SearchPath(w.data(), level)) return -1;
    const int32_t cw = IsWide() ? 4 : 2;
    const int32_t pos = FPath[level].Pos;
    // An inner entry's successor is the first entry of its right subtree.
    if (level < h) {
      uint8_t* leaf = PathPage(DescendEdge(level, pos, false));
      if (Count(leaf) == 0) Fail(1, u"an empty leaf");
      CopyOut(ItemAt(leaf, 1) + cw, SuccItem, SuccSize);
      return 0;
    }
    uint8_t* p = PathPage(level);
    if (pos < Count(p)) {
      CopyOut(ItemAt(p, pos + 1) + cw, SuccItem, SuccSize);
      return 0;
    }
    return CopyNextAbove(level, SuccItem, SuccSize);
  });
}

int16_t TTdbBTree::FindPrev(const void* Item, void* PrevItem, int32_t PrevSize) {
  return Reading(FTreeError, [&]() -> int16_t {
    const int32_t h = CheckedHeight();
    if (h == 0) return -1;
    std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
    int level;
    if (!SearchPath(w.data(), level)) return -1;
    const int32_t cw = IsWide() ? 4 : 2;
    const int32_t pos = FPath[level].Pos;
    if (level < h) {
      // An inner entry's predecessor is the last entry of the subtree to its left, child pos - 1.
      uint8_t* leaf = PathPage(DescendEdge(level, pos - 1, true));
      const int32_t n = Count(leaf);
      if (n == 0) Fail(1, u"an empty leaf");
      CopyOut(ItemAt(leaf, n) + cw, PrevItem, PrevSize);
      return 0;
    }
    uint8_t* p = PathPage(level);
    if (pos >= 2) {
      CopyOut(ItemAt(p, pos - 1) + cw, PrevItem, PrevSize);
      return 0;
    }
    return CopyPrevAbove(level, PrevItem, PrevSize);
  });
}

// 0 with the equal entry or the next greater one; 1 when none is greater; -1 on an empty tree.
int16_t TTdbBTree::Find(const void* Item, void* FoundItem, int32_t FoundSize) {
  return Reading(FTreeError, [&]() -> int16_t {
    const int32_t h = CheckedHeight();
    if (h == 0) return -1;
    std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
    int level;
    const int32_t cw = IsWide() ? 4 : 2;
    if (SearchPath(w.data(), level)) {
      CopyOut(ItemAt(PathPage(level), FPath[level].Pos) + cw, FoundItem, FoundSize);
      return 0;
    }
    uint8_t* leaf = PathPage(level);
    const int32_t n = Count(leaf), pos = FPath[level].Pos;
    if (pos < n) {
      CopyOut(ItemAt(leaf, pos + 1) + cw, FoundItem, FoundSize);
      // The hint lets a following Insert or Delete reuse this leaf gap.
      FHint = level == h;
      return 0;
    }
    if (n == 0) return 1;
    // Every entry of the leaf sorts before Item: the leaf's last one, then its successor.
    CopyOut(ItemAt(leaf, n) + cw, FoundItem, FoundSize);
    // On 1, FoundItem keeps the largest entry, which sorts before Item.
    return CopyNextAbove(level, FoundItem, FoundSize);
  });
}

// 1 plus the entries sorting before Item, whether or not Item is present; 0 on an empty tree.
int32_t TTdbBTree::CalcItemSequenceNo(const void* Item) {
  return Reading(FTreeError, [&]() -> int32_t {
    const int32_t h = CheckedHeight();
    if (h == 0) return 0;
    std::memcpy(w.data(), Item, static_cast<size_t>(FKeySize));
    uint8_t* root = LoadPath(1, 1);
    const int32_t n = Count(root);
    if (n == 0) return 0;
    const int32_t pc = ReadPageCount();
    // Large trees are estimated from the root alone: 2000 pages, order 50, 10 root items and Item
    // at position 4 give 2000 * 1.5 * 50 * 4 / 10 + 1 = 60001.
    if (pc > 1000) {
      bool found;
      const int32_t p = SearchPage(root, w.data(), found);
      return static_cast<int32_t>(std::nearbyint(double(pc) * 1.5 * FOrder * p / n)) + 1;
    }
    int32_t before = 0;
    // The in-order walk stops at the first entry not before Item.
    Walk([&](const uint8_t* Key) {
      if (!IsLess(Key, w.data())) return false;
      ++before;
      return true;
    });
    return before + 1;
  });
}

// Counts in order, consuming whole leaves by their counts. One separator between leaves of 3 and 2
// entries: SequenceNo 4 passes the left leaf (left 1) and lands on the separator; 5 lands on the
// right leaf's first entry. Returns 1 beyond the last entry.
int16_t TTdbBTree::FindBySequenceNo(int32_t SequenceNo, void* Item, int32_t MaxSize) {
  if (SequenceNo < 1) return 1;
  return Reading(FTreeError, [&]() -> int16_t {
    FTreeError = 0;
    const int32_t h = CheckedHeight();
    if (h == 0) return 1;
    const int32_t cw = IsWide() ? 4 : 2;
    int64_t visits = 0;
    const int64_t limit = int64_t{ReadPageCount()} + 1;
    int32_t left = SequenceNo;  // entries still to pass, the one wanted included
    // True once the entry is copied out.
    auto visitPage = [&](auto& self, int32_t Page, int Lvl) -> bool {
      if (++visits > limit) Fail(1, u"more pages in the tree than it holds");
      uint8_t* p = LoadPath(Lvl, Page);
      const int32_t n = Count(p);
      if (Lvl == h) {
        if (left > n) {
          left -= n;
          return false;
        }
        CopyOut(ItemAt(p, left) + cw, Item, MaxSize);
        return true;
      }
      for (int32_t i = 0; i <= n; ++i) {
        if (self(self, ChildPage(p, i, Lvl), Lvl + 1)) return true;
        if (i < n && --left == 0) {
          CopyOut(ItemAt(p, i + 1) + cw, Item, MaxSize);
          return true;
        }
      }
      return false;
    };
    return visitPage(visitPage, 1, 1) ? 0 : 1;
  });
}

// Counts every entry, and each one not strictly greater than the one before, so equal neighbours
// count as wrong sort.
void TTdbBTree::Check(int32_t& ItemCount, int32_t& WrongSortCount) {
  ItemCount = 0;
  WrongSortCount = 0;
  Reading(FTreeError, [&]() -> int {
    FTreeError = 0;
    Walk([&](const uint8_t* Key) {
      // v holds the previous key between visits.
      if (ItemCount > 0 && !IsLess(v.data(), Key)) ++WrongSortCount;
      std::memcpy(v.data(), Key, static_cast<size_t>(FKeySize));
      ++ItemCount;
      return true;
    });
    return 0;
  });
}

}  // namespace tdb

namespace tdb {

// Builds an empty tree from Count keys that Next writes in strictly increasing order, filling
// pages bottom-up from page 1 on; the free list is not used.
void TTdbBTree::LoadSorted(int64_t Count, const std::function<void(uint8_t* Entry)>& Next) {
  if (!FHeaderPage) throw ETdbTreeError(2, u"BTree is not open");
  if (Count <= 0) return;
  if (CheckedHeight() != 0) throw ETdbEngine(90);
  ReleasePath();
  const int64_t cap = FPageCapacity;
  // most[h]: the entries a subtree of height h holds at most, (cap + 1)^h - 1.
  std::vector<int64_t> most{0};
  // Capacity 4 gives 0, 4, 24, 124: 30 entries need height 3.
  while (most.back() < Count) {
    if (static_cast<int>(most.size()) > kMaxHeight) throw ETdbEngine(90);
    most.push_back((most.back() + 1) * (cap + 1) - 1);
  }
  const int height = static_cast<int>(most.size()) - 1;
  const int32_t cw = IsWide() ? 4 : 2;
  std::vector<std::unique_ptr<TTdbStoragePageSite>> sites(static_cast<size_t>(height) + 1);
  std::vector<uint8_t> last(static_cast<size_t>(FKeySize));
  int64_t taken = 0;
  int32_t pages = 0;
  // Pages are numbered in the order built; the first call gives root page 1.
  auto alloc = [&]() {
    if (pages >= MaxPageNo()) throw ETdbEngine(171, FStorage->Name());
    return ++pages;
  };
  // Out-of-order or equal keys raise engine error 90.
  auto take = [&](uint8_t* Key) {
    Next(Key);
    if (taken > 0 && !IsLess(last.data(), Key)) throw ETdbEngine(90);
    std::memcpy(last.data(), Key, last.size());
    ++taken;
  };
  // The subtree of N entries whose root is PageNo on level Lvl (1 = root).
  auto build = [&](auto& self, int Lvl, int64_t N, int32_t PageNo) -> void {
    auto& site = sites[static_cast<size_t>(Lvl)];
    if (!site) site = FStorage->CreatePageSite();
    site->InitPage(PageNo);
    uint8_t* p = site->GetAddress(0);
    // Height of this subtree, 1 for a leaf.
    const int h = height - Lvl + 1;
    if (h == 1) {
      if (N > cap) throw ETdbEngine(90);
      WriteChild(p, 0);
      SetCount(p, static_cast<int32_t>(N));
      for (int32_t i = 1; i <= N; ++i) {
        uint8_t* it = ItemAt(p, i);
        WriteChild(it, 0);
        take(it + cw);
      }
      site->Modify();
      return;
    }
    // As few children as hold N entries, shared out evenly: each gets at
    // least half of what it could hold, so no page is less than half full.
    const int64_t sub = most[static_cast<size_t>(h) - 1];
    // Children needed, rounded up, between 2 and capacity plus one. N 30 with sub 24 gives k 2 and
    // 14 entries each; N 14 with sub 4 gives k 3, leaves of 4.
    const int64_t k = std::clamp<int64_t>((N + 1 + sub) / (sub + 1), 2, cap + 1);
    const int64_t m = N - (k - 1);
    int32_t child = alloc();
    WriteChild(p, child);
    SetCount(p, static_cast<int32_t>(k - 1));
    site->Modify();
    for (int64_t i = 0; i < k; ++i) {
      // The first m % k children take one entry more.
      self(self, Lvl + 1, m / k + (i < m % k ? 1 : 0), child);
      if (i + 1 == k) break;
      child = alloc();
      // Each level has its own site, so this page is still bound after its child subtrees are
      // built.
      uint8_t* it = ItemAt(site->GetAddress(0), static_cast<int32_t>(i) + 1);
      WriteChild(it, child);
      take(it + cw);
      site->Modify();
    }
  };
  try {
    build(build, 1, Count, alloc());
  } catch (const ETdbPageManager&) {
    FTreeError = 2;
    ReleasePath();
    throw ETdbEngine(90);
  } catch (...) {
    ReleasePath();
    throw;
  }
  sites.clear();
  if (taken != Count) throw ETdbEngine(90);
  // The header is written only after every page is built, so a failed load leaves the tree at
  // height 0.
  WritePageCount(pages);
  WriteHeight(height);
}

// Calls Visit on each entry from the first one not sorting before Key, in order, until Visit
// returns false.
void TTdbBTree::ScanFrom(const void* Key, const std::function<bool(const uint8_t* Entry)>& Visit) {
  Reading(FTreeError, [&]() -> int {
    FTreeError = 0;
    const int32_t h = CheckedHeight();
    if (h == 0) return 0;
    std::memcpy(w.data(), Key, static_cast<size_t>(FKeySize));
    const int32_t cw = IsWide() ? 4 : 2;
    int64_t visits = 0;
    const int64_t limit = int64_t{ReadPageCount()} + 1;
    auto whole = [&](auto&, int32_t Page, int Lvl) {
      return WalkSubtree(Page, Lvl, h, visits, limit, Visit);
    };
    // Descends along Key's search path; right of it, whole subtrees are walked with the shared
    // visit count.
    auto from = [&](auto& self, int32_t Page, int Lvl) -> bool {
      if (++visits > limit) Fail(1, u"more pages in the tree than it holds");
      uint8_t* p = LoadPath(Lvl, Page);
      const int32_t n = Count(p);
      bool found;
      const int32_t pos = SearchPage(p, w.data(), found);
      if (Lvl == h) {
        // On a leaf the scan starts at the equal entry, or after the pos entries that sort before
        // Key.
        for (int32_t i = found ? pos : pos + 1; i <= n; ++i)
          if (!Visit(ItemAt(p, i) + cw)) return false;
        return true;
      }
      // An equal inner entry comes first, then its whole right subtree; without one, only the
      // child at pos holds part of the range.
      if (found) {
        if (!Visit(ItemAt(p, pos) + cw)) return false;
        if (!whole(whole, ChildPage(PathPage(Lvl), pos, Lvl), Lvl + 1)) return false;
      } else if (!self(self, ChildPage(p, pos, Lvl), Lvl + 1)) {
        return false;
      }
      // Every later separator is followed by its whole right subtree.
      for (int32_t i = pos + 1; i <= n; ++i) {
        if (!Visit(ItemAt(PathPage(Lvl), i) + cw)) return false;
        if (!whole(whole, ChildPage(PathPage(Lvl), i, Lvl), Lvl + 1)) return false;
      }
      return true;
    };
    from(from, 1, 1);
    return 0;
  });
}

}  // namespace tdb
