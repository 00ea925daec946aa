#include "partdata/ParamTables.h"

// The editor layouts of the kinds are filled in table by table; until a kind's table is here
// its records load with no rows (nothing shown, nothing clamped by row rules).
std::span<const ParamDesc> ParamTableForKind(int kind) {
  switch (kind) {
    default: return {};
  }
}
