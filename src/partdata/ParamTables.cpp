#include "partdata/ParamTables.h"

#include "partdata/EditorLayouts.h"

// The tables themselves are the built-in editor layouts.
std::span<const ParamDesc> ParamTableForKind(int kind) { return EditorLayoutRows(kind); }
