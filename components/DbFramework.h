#pragma once
// The generic connection and dataset behaviour the database and table
// components build on: the least they need of a dataset framework, with no
// user interface behind it.
//
// A connection has a Connected state whose setter runs the component's
// connect or disconnect step between the before and after events; a value
// given while the component is being loaded is applied when loading ends. It
// keeps the list of datasets that use it.
//
// A dataset moves a cursor over records and keeps the current record in one
// buffer of the size the component asks for. The component supplies the
// steps (open, close, fetch, count, edit ...); the framework keeps the state
// (inactive, browse, edit, insert, filter), the BOF/EOF flags, the bookmarks
// and the field definitions, and calls the events around each step.
//
// Errors are EDatabaseError (or what the component's steps raise); a failed
// step leaves the state it had before. Not thread-safe: a component is used
// by one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/DbFields.h"
#include "engine/storage/TdbCommon.h"

namespace tdb::ds {

class TDataSet;

// Base of every component: a name and the loading flag of a stored form.
class TComponent {
 public:
  virtual ~TComponent() = default;
  const std::u16string& Name() const { return FName; }
  virtual void SetName(const std::u16string& Value) { FName = Value; }
  bool Loading() const { return FLoading; }
  // Marks the component as being loaded from a stored form.
  void BeginLoading() { FLoading = true; }
  // Ends loading and applies what had to wait for it.
  void EndLoading() {
    FLoading = false;
    Loaded();
  }

 protected:
  virtual void Loaded() {}

 private:
  std::u16string FName;
  bool FLoading = false;
};

class TCustomConnection : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection& Sender)>;

  ~TCustomConnection() override;

  bool Connected() const { return GetConnected(); }
  // True: BeforeConnect, DoConnect, AfterConnect; false: BeforeDisconnect,
  // DoDisconnect, AfterDisconnect; nothing when the state is already Value.
  // While loading, Value is kept and applied when loading ends.
  void SetConnected(bool Value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

  int DataSetCount() const { return static_cast<int>(FDataSets.size()); }
  TDataSet* DataSets(int Index) const { return FDataSets.at(static_cast<size_t>(Index)); }
  // Adds a dataset once; removing one that is not listed does nothing.
  virtual void RegisterClient(TDataSet* DataSet);
  virtual void UnRegisterClient(TDataSet* DataSet);

 protected:
  virtual bool GetConnected() const = 0;
  virtual void DoConnect() = 0;
  virtual void DoDisconnect() = 0;
  void Loaded() override;

 private:
  std::vector<TDataSet*> FDataSets;
  bool FStreamedConnected = false;
};

enum class TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsInternalCalc,
  dsBlockRead,
};
enum class TGetMode { gmCurrent, gmNext, gmPrior };
enum class TGetResult { grOK, grBOF, grEOF, grError };

// One column as the framework sees it.
struct TFieldDef {
  std::u16string Name;
  int32_t DataType = 0;  // the component's own type code
  TFieldType FieldType = TFieldType::ftUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t FieldNo = 0;  // 1-based
  int32_t InitialFieldNo = 0;
  bool Required = false;
  bool ReadOnly = false;
  uint16_t Offset = 0;  // position of the value in the record buffer
  uint16_t BufSize = 0;
  std::u16string Specification;  // enumeration items, linked table
};

class TFieldDefs {
 public:
  void Clear() { FItems.clear(); }
  TFieldDef& Add(const std::u16string& Name) {
    FItems.push_back({});
    FItems.back().Name = Name;
    return FItems.back();
  }
  int Count() const { return static_cast<int>(FItems.size()); }
  const TFieldDef& operator[](int i) const { return FItems.at(static_cast<size_t>(i)); }
  // Index of the definition named Name (case-insensitive ASCII), -1 when none.
  int IndexOf(const std::u16string& Name) const;

 private:
  std::vector<TFieldDef> FItems;
};

using TBookmark = std::vector<uint8_t>;

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet& DataSet)>;
  using TFilterRecordEvent = std::function<void(TDataSet& DataSet, bool& Accept)>;

  TDataSet();
  ~TDataSet() override;

  bool Active() const { return FState != TDataSetState::dsInactive; }
  void SetActive(bool Value);
  // BeforeOpen, the open steps, the first record, AfterOpen. A failure leaves
  // the dataset closed.
  void Open() { SetActive(true); }
  // BeforeClose, the close steps (also when an edit is pending: it is
  // cancelled first), AfterClose.
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }

  void First();
  void Last();
  void Next();
  void Prior();
  // Moves Distance records forward (negative: back); the number moved.
  int32_t MoveBy(int32_t Distance);
  bool Bof() const { return FBof; }
  bool Eof() const { return FEof; }
  // True when the dataset holds no records: open, and both BOF and EOF.
  bool IsEmpty() const { return Active() && FBof && FEof; }

  int32_t RecordCount();
  int32_t RecNo();
  void SetRecNo(int32_t Value);

  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  bool CanModify() { return GetCanModify(); }

  // The bookmark of the current record; empty when there is none.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& Bookmark);

  TFieldDefs& FieldDefs() { return FFieldDefs; }
  // Reads the field definitions from the component (also when closed).
  void UpdateFieldDefs();

  // The fields of the open dataset, one per field definition, in order.
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField* Fields(int Index) const { return FFields.at(static_cast<size_t>(Index)).get(); }
  // The field named Name (case-insensitive ASCII); null / EDatabaseError
  // "Field '%s' not found" when there is none.
  TField* FindField(const std::u16string& Name) const;
  TField* FieldByName(const std::u16string& Name) const;

  // Field data exchange, in the native layouts of DbFields.h. GetFieldData
  // gives false for null and fills Buffer (may be null) otherwise;
  // SetFieldData with a null Buffer stores null.
  virtual bool GetFieldData(TField* Field, void* Buffer);
  virtual void SetFieldData(TField* Field, const void* Buffer);
  // A stream over the content of a memo or blob field of the current record.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
  // Marks Field modified and runs its OnChange.
  void FieldChanged(TField* Field);

  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool Value);
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent Value);
  // The record buffer of the current record (null when closed).
  uint8_t* ActiveBuffer() const { return FActive; }
  // Record size of the buffers.
  int32_t RecordBufferSize() const { return FBufSize; }

  // A field that OnCalcFields calculates for every record read and after
  // every change of another field while editing; it joins the fields at the
  // next open, behind the columns. EDatabaseError while open.
  void AddCalcField(const std::u16string& Name, TFieldType Type, int32_t Size = 0);
  // Bytes the calculated fields take in a record buffer: a presence byte and
  // the value for each.
  int32_t CalcFieldsSize() const;
  // The buffer whose calculated fields OnCalcFields fills (state
  // dsCalcFields); null otherwise.
  uint8_t* CalcBuffer() const { return FCalcBuf; }
  TDataSetNotifyEvent OnCalcFields;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, OnNewRecord;

 protected:
  // Raises "Cannot perform this operation on a closed dataset" when closed.
  void CheckActive() const;
  // Raises "Cannot perform this operation on an open dataset" when open.
  void CheckInactive() const;
  // Posts or cancels nothing: raises while an edit or insert is pending.
  void CheckBrowseMode();
  void SetState(TDataSetState Value) { FState = Value; }
  // Shows the record in Buffer to OnFilterRecord; true when it passes. The
  // state is dsFilter meanwhile and FilterBuffer() names the buffer.
  bool RecordAccepted(uint8_t* Buffer);
  uint8_t* FilterBuffer() const { return FFilterBuf; }
  // Re-reads the current record after the cursor moved elsewhere.
  void Resync();
  // A field object for Def: the framework's class of its field type.
  virtual std::unique_ptr<TField> CreateField(const TFieldDef& Def);
  void SetBookmarkSize(int32_t Size) { FBookmarkSize = Size; }
  int32_t BookmarkSize() const { return FBookmarkSize; }

  // The component's steps.
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual int32_t GetRecordSize() = 0;  // bytes of one record buffer
  virtual void InternalInitRecord(uint8_t* Buffer) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual TGetResult GetRecord(uint8_t* Buffer, TGetMode Mode, bool DoCheck) = 0;
  virtual int32_t GetRecordCount() = 0;
  virtual int32_t GetRecNo() = 0;
  virtual void SetRecNoImpl(int32_t Value) = 0;
  virtual bool GetCanModify() { return false; }
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost() {}
  virtual void InternalCancel() {}
  virtual void InternalDelete() {}
  virtual void InternalAddRecord(uint8_t* /*Buffer*/, bool /*Append*/) {}
  // Empties the calculated fields of Buffer before OnCalcFields fills them.
  virtual void ClearCalcFields(uint8_t* /*Buffer*/) {}
  // Runs OnCalcFields over Buffer in the state dsCalcFields.
  void CalculateFields(uint8_t* Buffer);
  virtual void GetBookmarkData(const uint8_t* Buffer, uint8_t* Data) = 0;
  virtual void InternalGotoBookmark(const uint8_t* Data) = 0;

 private:
  void OpenCursor();
  void CloseCursor();
  void FreeBuffers();
  void CreateFields();
  // Bytes of the value of a calculated field of Def.
  int32_t CalcValueSize(const TFieldDef& Def) const;
  // Fetches into the scratch buffer and, on success, makes it current.
  bool Fetch(TGetMode Mode);

  TDataSetState FState = TDataSetState::dsInactive;
  TFieldDefs FFieldDefs;
  std::vector<TFieldDef> FCalcFieldDefs;
  uint8_t* FCalcBuf = nullptr;
  std::vector<std::unique_ptr<TField>> FFields;
  std::vector<uint8_t> FBuf1, FBuf2;  // current record and the one being fetched
  uint8_t* FActive = nullptr;
  uint8_t* FScratch = nullptr;
  uint8_t* FFilterBuf = nullptr;
  int32_t FBufSize = 0;
  int32_t FBookmarkSize = 0;
  bool FBof = true, FEof = true;
  bool FFiltered = false;
  TFilterRecordEvent FOnFilterRecord;
};

}  // namespace tdb::ds
