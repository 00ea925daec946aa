// Build step: makes the installer's payload archive from the staged install tree and writes
// K7Setup as the installer program with that archive appended.
//   k7_mkpayload <stage folder> <payload zip> <installer program> <K7Setup out> [first entry...]
#include "setup/K7SetupArchive.h"

#include <QFile>
#include <QStringList>

#include <cstdio>

// Exit codes are 2 for missing arguments, 1 for failed work and 0 for success. The archive is made
// first because the second half reads it back from disk.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: k7_mkpayload STAGE PAYLOAD.zip PROGRAM OUT [FIRST...]\n");
    return 2;
  }
  QStringList first;
  for (int i = 5; i < argc; ++i) first << QString::fromLocal8Bit(argv[i]);
  const QString zip = QString::fromLocal8Bit(argv[2]);
  QString error;
  if (!k7setup::WritePayloadArchive(QString::fromLocal8Bit(argv[1]), zip, first, &error)) {
    std::fprintf(stderr, "k7_mkpayload: %s\n", error.toLocal8Bit().constData());
    return 1;
  }
  // The output grows under a ".tmp" name, so a copy that breaks off does not leave a partial file
  // under the target name.
  QFile program(QString::fromLocal8Bit(argv[3])), archive(zip), out(QString::fromLocal8Bit(argv[4]) + QStringLiteral(".tmp"));
  if (!program.open(QIODevice::ReadOnly) || !archive.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "k7_mkpayload: cannot open the program, the archive or the output\n");
    return 1;
  }
  bool ok = true;
  // The order matters: the program has to come first for the result to start as an executable,
  // with the archive behind it.
  for (QFile* in : {&program, &archive}) {
    while (ok && !in->atEnd()) {
      // Pieces of at most 1 MiB keep memory use small whatever the file size.
      const QByteArray chunk = in->read(1 << 20);
      // An empty piece before the end of the file means a read error; a short write counts as
      // failure too.
      ok = !chunk.isEmpty() && out.write(chunk) == chunk.size();
    }
  }
  ok = ok && out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                QFileDevice::ExeOther);
  out.close();
  const QString target = QString::fromLocal8Bit(argv[4]);
  // QFile::rename does not overwrite, so an older output has to go first.
  QFile::remove(target);
  if (!ok || !QFile::rename(out.fileName(), target)) {
    std::fprintf(stderr, "k7_mkpayload: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
