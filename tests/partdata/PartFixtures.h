#pragma once
// Fixture records of the partdata tests (written by data/make_fixtures.py) and small helpers.
#include "partdata/PartRecord.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

inline QByteArray ReadFixtureBytes(const QString& name) {
  QFile f(QStringLiteral(K7_TEST_DATA_DIR "/") + name);
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing fixture " << name.toStdString();
    return {};
  }
  return f.readAll();
}

// The fixture record of a kind: kind0.bin ... kind9.bin, kind248.bin, kind249.bin.
inline PartRecord FixtureRecord(int kind) {
  return PartRecord::FromBytes(ReadFixtureBytes(QStringLiteral("kind%1.bin").arg(kind)));
}
