#pragma once
// The model of one record shown in the part editor: a part (kinds 0-9), a controller's
// device-data block (248), a material entry (249) or nothing (255). It owns a working copy of
// the 256-byte record, the descriptor rows of its kind, one state word per row, a copy of the
// record as loaded, an optional reference record for change marks and an optional undo
// history. Objects are used on one thread at a time and are never copied.
//
// Loading normalises the working copy (ranges, flags) for the view only: the record as it was
// given is kept, the load copy is the normalised one (so a fresh load is not modified), cells
// whose shown value loading changed carry kCellAdjusted, and RecordToStore gives back the
// record as given with only the bytes the user's edits changed.
#include "partdata/IPartHost.h"
#include "partdata/ParamDesc.h"
#include "partdata/PartMaterials.h"
#include "partdata/UnDoReDo.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// Bits of a cell's state word (low 24 bits: a digest of the shown value).
enum CellStateBit : uint32_t {
  kCellShown = 0x01000000,
  kCellEditable = 0x02000000,
  kCellDimmed = 0x04000000,
  kCellDiffersReference = 0x08000000,
  kCellDiffersLoaded = 0x10000000,  // editable cells only
  // The value shown is not the one the record held when it was loaded: loading adjusted it
  // (a range or a flag) in the view only, and the user has not changed it since.
  kCellAdjusted = 0x20000000,
  kCellRedraw = 0xFFFFFFFF,         // unknown: must be drawn again
};

constexpr int kMaxRows = 512;

class SchweissDaten {
 public:
  explicit SchweissDaten(IPartHost* host = nullptr);
  virtual ~SchweissDaten();
  SchweissDaten(const SchweissDaten&) = delete;
  SchweissDaten& operator=(const SchweissDaten&) = delete;

  void SetHost(IPartHost* host) { m_host = host; }
  IPartHost* Host() const { return m_host; }

  // ---- loading ----
  // Loads a part. A non-null record is first passed through SyncTigKind, which rewrites the
  // caller's bytes 14 and 39. Null or a kind outside 0-9 loads the empty record (kind 255).
  void SetPart(uint8_t* record256, bool limited = false, bool noLayout = false, bool readOnly = false);
  void SetDeviceData(const uint8_t* block256, bool noLayout = false, bool readOnly = false);
  // Loads a 32-byte material entry as kind 249; false when fewer than 32 bytes are given.
  bool SetMaterialData(const uint8_t* entry, int size = 32);
  // Copies min(size, 256) bytes of the record; false when size is below 256.
  bool GetPart(uint8_t* buffer, int size) const;
  // The record to take back into the item: the bytes as they were loaded, with the bytes the
  // edits since the load changed (adjustments loading made in the view alone stay out).
  PartRecord RecordToStore() const;
  const PartRecord& AsLoaded() const { return m_asLoaded; }

  // ---- reference record and changes ----
  bool SetOriginal(const uint8_t* record256);
  bool FreeOriginal(uint8_t* buffer256 = nullptr);
  bool HasOriginal() const { return m_reference.has_value(); }
  bool IsModified() const;
  bool ApplyChanges();
  // Saves the record for CancelEdit (done when an in-place editor opens).
  void SaveEditBackup() { m_editBackup = m_record; }
  void CancelEdit();

  bool IsReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool readOnly);
  bool IsLimited() const { return m_limited; }
  void ResetLayout();

  // ---- consistency ----
  void Normalize(bool redraw);
  void OnCellChanged(int row);

  // ---- access ----
  int Kind() const { return m_kind; }
  // Makes the part one of another kind (byte 14; byte 39 follows for the TIG kinds), loads the
  // rows of that kind and marks every cell for redrawing. False for the empty record, device
  // data, material entries and kinds outside 0-9.
  bool ChangeKind(int kind);
  const PartRecord& Record() const { return m_record; }
  PartRecord& MutableRecord() { return m_record; }  // for editors; follow with OnCellChanged
  const PartRecord& LoadCopy() const { return m_loadCopy; }
  const std::optional<PartRecord>& Reference() const { return m_reference; }
  int RowCount() const { return int(m_rows.size()); }
  const ParamDesc& Row(int i) const { return m_rows[size_t(i)]; }
  uint32_t CellState(int i) const { return m_cellState[size_t(i)]; }
  QString FreeText(int i) const { return m_freeText[i & 1]; }
  void SetFreeText(int i, const QString& text) { m_freeText[i & 1] = text; }

  // ---- cell state ----
  bool IsCellVisible(int row) const;
  bool IsCellDimmed(int row) const;
  bool IsCellEditable(int row);  // may rewrite kPfValue of types 40, 41, 44, 45, 50
  uint32_t GetCellFlags(int row);
  // Whether the cell shows another value in `other` than in the working record.
  bool CellDiffers(int row, const PartRecord& other) const;
  // True when the state word is unchanged; else stores the new one.
  bool UpdateCellState(int row);
  void ResetCellStates() { m_cellState.fill(kCellRedraw); }
  // Brings every state word up to date and asks the host to draw the changed cells.
  void RedrawChangedCells();

  // ---- texts ----
  QString FormatValue(int row) const;
  bool GetPartName(QByteArray* name) const;
  bool SetPartName(const QByteArray& name);
  bool AutoName(int block, int group, int part);

  // ---- gas and material ----
  bool SetGas(const GasRecord& gas);
  bool GetGas(GasRecord* gas) const;
  bool SetMaterial(const MaterialRecord& material, int index);
  bool GetMaterial(MaterialRecord* material) const;
  bool SetCharacteristic(const CharacteristicRecord& record);

  // ---- undo ----
  // A kept history first records what differs from its snapshot as a step (the record was
  // changed while it was parked); with `recordPending` false the record is the one it was
  // parked with, and the difference (the view's adjustments of this load) is no step.
  bool AttachUndo(std::unique_ptr<UnDoReDo> history = nullptr, bool recordPending = true);
  std::unique_ptr<UnDoReDo> DetachUndo();
  bool RecordUndoStep();
  bool CanUndo() const { return m_undo && m_undo->CanUndo(); }
  bool CanRedo() const { return m_undo && m_undo->CanRedo(); }
  bool Undo() { return StepHistory(true); }
  bool Redo() { return StepHistory(false); }

  // Derived values of the working record with the tables of the last load.
  CDerivedValues Derived() const;
  std::shared_ptr<const CPartTables> Tables() const;

 private:
  void LoadRows();
  void LoadFinish(bool noLayout);
  void NormalizeRecord();
  void NormalizeRows();
  void NormalizeAfterRows();
  int FindNameRow(bool editable) const;
  bool StepHistory(bool undo);
  // A value key of the cell for change tests: equal keys show equal values.
  QByteArray CellKey(int row, const PartRecord& record) const;

  IPartHost* m_host = nullptr;
  std::array<uint32_t, kMaxRows> m_cellState{};
  bool m_readOnly = false;
  bool m_limited = false;
  std::vector<ParamDesc> m_rows;
  int m_kind = kKindEmpty;
  PartRecord m_record;
  PartRecord m_loadCopy;   // as loaded and normalised: the base of the user's changes
  PartRecord m_asLoaded;   // the bytes as given to the load
  std::optional<PartRecord> m_reference;
  PartRecord m_editBackup;
  std::unique_ptr<UnDoReDo> m_undo;
  QString m_freeText[2];
  std::shared_ptr<const CPartTables> m_tables;  // the application's tables as of the last load
};

// True when two records differ in what the user sees: parts of kinds 0-9 cell by cell over
// the visible cells, every other kind byte by byte. SyncTigKind is applied to copies.
bool ComparePartRecords(const uint8_t* a256, const uint8_t* b256);
// Normalise a record in place as loading it would.
void NormalizePart(uint8_t* record256);
void NormalizeDeviceData(uint8_t* block256);
