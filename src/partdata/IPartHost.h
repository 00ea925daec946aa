#pragma once
// What a part model asks of the window that shows it and of the device tree around that
// window. The part view and the tree implement it; a model without a host (temporary objects
// that normalise, compare or export) asks nobody.
#include "partdata/PartMaterials.h"

#include <QString>

#include <optional>
#include <vector>

// The questions for the window around the part view (the device tree's container, the
// measurement window): what the view itself cannot answer.
class IPartContainer {
 public:
  virtual ~IPartContainer() = default;
  // Renames the selected tree item; false when no item is selected.
  virtual bool RenameSelectedItem(const QString& name) = 0;
  // The gas list of the selected item's pool; nullopt when there is none.
  virtual std::optional<std::vector<GasRecord>> GasList() = 0;
  // Stores the edited record back into the selected item; false when refused.
  virtual bool StoreRecord(const PartRecord& record) = 0;
  // True when no other item beside the selected one on its tree level has that name (the
  // container itself warns about a duplicate).
  virtual bool IsNameUnique(const QString& name) = 0;
};

class IPartHost : public IPartContainer {
 public:
  // ---- the owner view ----
  // The in-place editor should show this text.
  virtual void SetEditorText(const QString& text) = 0;
  // The table changed shape (rows of another kind, read-only change): lay out again.
  virtual void RelayoutTable() = 0;
  // Cells whose state changed need drawing.
  virtual void RedrawCells() = 0;
  virtual void Beep() = 0;
  // Asks the user for the access code (modal); nullopt when cancelled.
  virtual std::optional<QString> AskAccessCode() = 0;
  // Tells the user the access code was wrong.
  virtual void ReportAccessDenied() = 0;
};
