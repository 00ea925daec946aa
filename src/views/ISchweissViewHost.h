#pragma once
// What the part editor view asks of the window that hosts it (the device tree's container, or
// the measurement window's part tab). Calls come on the GUI thread while a cell is edited,
// undone or redone; a view without a host asks nobody and every answer is "no".
#include "partdata/PartMaterials.h"

#include <QString>

#include <optional>
#include <vector>

class ISchweissViewHost {
 public:
  virtual ~ISchweissViewHost() = default;
  // The part or device name changed: rename the shown item; false when no item is shown.
  virtual bool RenameSelectedItem(const QString& name) = 0;
  // The gas list of the shown item's pool; nullopt when there is none.
  virtual std::optional<std::vector<GasRecord>> GasList() = 0;
  // Store the edited record into the shown item (and its counterpart); false when refused.
  virtual bool StoreRecord(const PartRecord& record) = 0;
  // Whether no sibling of the shown item already has that name (the host warns itself).
  virtual bool IsNameUnique(const QString& name) = 0;
};
