/*
 * Answers questions about process-wide settings from a value set here if there is one, otherwise
 * from the application object or the built-in tables. The mutex guards the tables and the three
 * callbacks, while the two tri-state flags are atomics read without it. Callbacks are copied under
 * the lock and called after it is released. Tables() also keeps a parsed copy of the application's
 * tables for the next call.
 */
#include "partdata/PartEnvironment.h"

#include "core/CK7ToolApp.h"
#include "core/K7BuiltInTables.h"
#include "core/K7Draw.h"
#include "core/K7Strings.h"
#include "partdata/ParamTables.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

struct CPartEnvironment::Data {
  mutable QMutex mutex;
  std::shared_ptr<const CPartTables> override;
  // Cache of the application's tables, keyed by the raw bytes they were parsed from.
  mutable QByteArray cachedMaterials;
  mutable std::shared_ptr<const CPartTables> cached;
  // -1: the application's flag; 0/1: set here.
  std::atomic<int> metric{-1};
  std::atomic<int> useGroups{-1};
  std::function<bool()> readOnly;
  std::function<void(const QString&)> statusSink;
  std::function<std::span<const ParamDesc>(int)> rows;
};

CPartEnvironment::CPartEnvironment() : d(std::make_unique<Data>()) {}

CPartEnvironment& CPartEnvironment::Get() {
  static CPartEnvironment env;
  return env;
}

std::shared_ptr<const CPartTables> CPartEnvironment::Tables() const {
  // The lock stays held through fetching and parsing, so two threads never build the cache at
  // once.
  QMutexLocker lock(&d->mutex);
  if (d->override) return d->override;
  const QByteArray materials = K7App()->GetMaterialTable();
  // QByteArray compares contents, so an equal table in another buffer still hits the cache.
  if (d->cached && materials == d->cachedMaterials) return d->cached;
  // A new object is filled instead of the cached one, because callers may still hold the old
  // tables.
  auto tables = std::make_shared<CPartTables>();
  for (uint32_t i = 0, n = MaterialCount(materials); i < n; ++i) {
    const QByteArrayView rec = MaterialRecordAt(materials, i);
    // Stopping rather than skipping keeps each parsed index equal to its raw index.
    if (rec.size() < kMaterialRecordSize) break;
    tables->materials.push_back(MaterialRecord::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()), size_t(rec.size()))));
  }
  const QByteArrayView curves = K7App()->GetCharacteristicTable();
  for (int i = 0; i < kCharacteristicCount; ++i) {
    const QByteArrayView rec = CharacteristicRecordAt(curves, i);
    if (rec.size() < kCharacteristicRecordSize) break;
    tables->characteristics.push_back(CByteRecord<256>::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rec.data()), size_t(rec.size()))));
  }
  d->cachedMaterials = materials;
  d->cached = tables;
  return tables;
}

void CPartEnvironment::SetTables(std::shared_ptr<const CPartTables> tables) {
  QMutexLocker lock(&d->mutex);
  d->override = std::move(tables);
}

bool CPartEnvironment::MetricUnits() const {
  // A single load, so that the test and the result see the same value while another thread sets
  // it.
  const int v = d->metric;
  return v < 0 ? K7App()->MetricUnits() : v != 0;
}
void CPartEnvironment::SetMetricUnits(bool metric) { d->metric = metric ? 1 : 0; }
bool CPartEnvironment::UseGroups() const {
  const int v = d->useGroups;
  return v < 0 ? K7App()->TreeDisplayFlag() : v != 0;
}
void CPartEnvironment::SetUseGroups(bool useGroups) { d->useGroups = useGroups ? 1 : 0; }

bool CPartEnvironment::GlobalReadOnly() const {
  std::function<bool()> f;
  {
    QMutexLocker lock(&d->mutex);
    // The mutex is not recursive: a source that called back into a locking method would deadlock
    // if it ran under the lock.
    f = d->readOnly;
  }
  return f ? f() : GetReadOnlyMode();
}

void CPartEnvironment::SetGlobalReadOnlySource(std::function<bool()> source) {
  QMutexLocker lock(&d->mutex);
  d->readOnly = std::move(source);
}

void CPartEnvironment::FlashStatusError(const QString& text) const {
  std::function<void(const QString&)> f;
  {
    QMutexLocker lock(&d->mutex);
    f = d->statusSink;
  }
  // Without a sink the text is dropped.
  if (f) f(text);
}

void CPartEnvironment::SetStatusErrorSink(std::function<void(const QString&)> sink) {
  QMutexLocker lock(&d->mutex);
  d->statusSink = std::move(sink);
}

std::span<const ParamDesc> CPartEnvironment::Rows(int kind) const {
  std::function<std::span<const ParamDesc>(int)> f;
  {
    QMutexLocker lock(&d->mutex);
    f = d->rows;
  }
  // The span owns nothing, so a custom source must return rows that outlive their use.
  return f ? f(kind) : ParamTableForKind(kind);
}

void CPartEnvironment::SetRowSource(std::function<std::span<const ParamDesc>(int)> source) {
  QMutexLocker lock(&d->mutex);
  d->rows = std::move(source);
}

void CPartEnvironment::Reset() {
  {
    QMutexLocker lock(&d->mutex);
    d->override.reset();
    d->cached.reset();
    // Key and cached tables are cleared together, so the next Tables() call without an override
    // parses afresh.
    d->cachedMaterials.clear();
    d->readOnly = nullptr;
    d->statusSink = nullptr;
    d->rows = nullptr;
  }
  d->metric = -1;
  d->useGroups = -1;
}

QString PartString(unsigned id) { return LoadK7String(id); }
