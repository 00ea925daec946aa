#pragma once
// In-place editing of one cell of the part table, without any widget: GetCellEditor describes
// the editor the view should create (a spin field, a text field or a drop-down list, with its
// range, scaling, items and colours) and SetCellValue turns the editor's answer back into the
// record with the side effects of the parameter. List answers are positions in the list the
// editor was given, never parsed texts.
#include "core/K7Draw.h"
#include "partdata/PartMaterials.h"

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

#include <vector>

class CPartTable;
class SchweissDaten;

// Editor kinds.
enum DynEditorKind : int { kDynText = 1, kDynSpin = 2, kDynList = 4 };

// The editor description shared with the view's editor control.
struct DynCtrlDesc {
  uint32_t reserved = 0;  // for the editor control
  K7Color textColor = 0;
  K7Color backColor = 0;
  QFont font;
  QRect rect;             // the cell in the owner's coordinates, one pixel wider on each side
  int measuredWidth = 0;  // from the table's width cache, 0 when not cached
  int editorKind = kDynSpin;
  uint32_t style = 0x50000002;
  uint32_t editFlags = 0x100001;  // 0x10000 floating point, 0x80000 may be negative, 0x20001 hex
  int field12 = 119;
  int confirmed = 0;      // set by the editor: non-zero when the user confirmed

  // Spin field: shown value = shownMin + (raw - rawMin) * shownStep, raw in rawMin..rawMin+rawRange.
  double shownMin = 0;
  double shownStep = 1;
  int rawMin = 0;
  int rawRange = 0;
  int rawValue = 0;       // set back by the editor
  int decimals = 0;

  // List: the items and the selected position (set back by the editor).
  QStringList items;
  int selected = 0;

  // Text field.
  int maxLength = 0;
  QString text;
};

class CPartCellEdit {
 public:
  // The table gives the cell rectangles and fonts; it may be null (no rectangle, default font).
  CPartCellEdit(SchweissDaten* model, CPartTable* table);

  // False when desc is null, the cell is not editable or has no editor; also after a click on
  // a two-state cell (leftButtonDown), which toggles the value at once and records an undo step.
  // Otherwise saves the record for CancelEdit and fills desc.
  bool GetCellEditor(int row, DynCtrlDesc* desc, bool leftButtonDown = false);
  // Stores the editor's answer. commit is false while the view previews and true when the
  // user confirms. False when the cell is not editable or the value is refused; true when
  // stored or unchanged. May set desc->rawValue to the value actually reached.
  bool SetCellValue(int row, DynCtrlDesc* desc, bool commit);
  void CancelEdit();

  // The access code of user mode "ZID": a setting of the installation, compared
  // case-sensitively; empty (the default) refuses every attempt.
  static QString AccessCode();

 private:
  // Values behind the positions of a list cell (types 11, 12, 13, 22, 37).
  std::vector<int> ListValues(int row) const;
  bool MaterialFixesDiameter() const;
  // Switches one flag bit with its side effects (start sequence, laser hybrid).
  void SwitchFlag(int row, bool on);
  // Stores a click toggle: cell change, undo step; answers false (no editor).
  bool AfterToggle(int row);
  void Stored(int row);

  SchweissDaten* m_model;
  CPartTable* m_table;
  // Lists of the last opened material and gas editors, kept until the next of their kind.
  std::vector<MaterialRecord> m_materials;
  std::vector<CharacteristicRecord> m_characteristics;
  std::vector<GasRecord> m_gases;
};
