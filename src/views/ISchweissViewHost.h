#pragma once
// What the part editor view asks of the window that hosts it (the device tree's container, or
// the measurement window's part tab): renames, the gas list, storing the record and the name
// check (IPartContainer). Calls come on the GUI thread while a cell is edited, undone or
// redone; a view without a host asks nobody: names count as unique, nothing is stored.
#include "partdata/IPartHost.h"

using ISchweissViewHost = IPartContainer;
