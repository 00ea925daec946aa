#pragma once
// The constant descriptor tables of the part editor, one per kind. Kinds 1 and 2 share one
// table, and kinds 3, 6 and 7 share the TIG table (its cells flagged kPfKind6Only or
// kPfKind7Only appear only for that kind). Other kinds have no rows.
#include "partdata/ParamDesc.h"

#include <span>

// Rows of a kind: 0-9, 248 (device data), 249 (material entry); empty for any other kind.
std::span<const ParamDesc> ParamTableForKind(int kind);
