#pragma once
// Process-wide state every part model reads: the application's material and characteristic
// tables, the unit and naming settings, the global read-only mode, the status-bar error flash
// and the descriptor tables. Defaults come from the application object and the built-in
// tables; the application (and tests) replace single pieces with the setters. Safe to read
// from any thread; set it up before part models are used.
#include "partdata/ParamDesc.h"
#include "partdata/PartMaterials.h"

#include <QString>

#include <functional>
#include <memory>
#include <span>

class CPartEnvironment {
 public:
  static CPartEnvironment& Get();

  // The tables in use. Without an override they are read from the application object (its
  // MaterialTable and the built-in characteristic table) and re-parsed when they change.
  std::shared_ptr<const CPartTables> Tables() const;
  void SetTables(std::shared_ptr<const CPartTables> tables);  // null: the application's

  // Metric or imperial units for wire speeds, gas quantities and captions; without a value
  // set here, the application's setting.
  bool MetricUnits() const;
  void SetMetricUnits(bool metric);
  // Group naming of parts ("K7UseGroups"); without a value set here, the application's flag.
  bool UseGroups() const;
  void SetUseGroups(bool useGroups);

  // The global read-only mode: a model loaded while it is on refuses edits.
  bool GlobalReadOnly() const;
  void SetGlobalReadOnlySource(std::function<bool()> source);  // null: the process-wide flag

  // Status-bar error flash for the normalising messages.
  void FlashStatusError(const QString& text) const;
  void SetStatusErrorSink(std::function<void(const QString&)> sink);

  // Descriptor rows of a kind (default: the built-in editor tables).
  std::span<const ParamDesc> Rows(int kind) const;
  void SetRowSource(std::function<std::span<const ParamDesc>(int kind)> source);  // null: built-in

  // Restores every default (for tests).
  void Reset();

 private:
  CPartEnvironment();
  struct Data;
  std::unique_ptr<Data> d;
};

// A text of the string table by id (the active language, else English).
QString PartString(unsigned id);
