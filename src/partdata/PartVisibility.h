#pragma once
// Whether a descriptor row's cell exists for the current record: a fixed chain of tests in
// which the first failing one hides the cell.
#include "partdata/ParamDesc.h"
#include "partdata/PartMaterials.h"

#include <span>

struct CVisibilityContext {
  int kind = kKindEmpty;       // the model's kind (record byte 14 after loading)
  bool limited = false;        // limited controller: steps 4-7 and angle mode not offered
  const CPartTables* tables = nullptr;  // for the derived pulse time of flags2 0x10
};

// Visibility of rows[index]; false for an index outside the rows.
bool IsRowVisible(std::span<const ParamDesc> rows, int index, const PartRecord& record,
                  const CVisibilityContext& ctx);
// The same for one row (the index check done by the caller).
bool IsRowVisible(const ParamDesc& row, const PartRecord& record, const CVisibilityContext& ctx);
