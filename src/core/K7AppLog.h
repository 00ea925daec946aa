#pragma once
// The process's application log ("K7Tool.Log" in the data folder) and the entries of the
// service table that open, write and close it.
#include "core/CLogFile.h"

CLogFile& K7AppLog();
// Fills openLog / writeLog / closeLog of the service table when they are empty.
void RegisterAppLogServices();
