#include "devicetree/TreeUtilities.h"

#include "core/CFileObject.h"
#include "core/CMd5.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>

#include <vector>

QString GetFileMd5(CFileObject& file) {
  constexpr std::size_t kBlock = 65536;
  std::vector<std::uint8_t> buffer(kBlock);
  CMd5 md5;
  for (;;) {
    std::size_t got = 0;
    const bool full = file.Read(buffer.data(), kBlock, &got);
    if (got) md5.Update(buffer.data(), std::uint32_t(got));
    if (!full) break;
  }
  return md5.FinalHex();
}

int RunProcessAndWait(const QString& commandLine, const QString& folder) {
  QStringList args = QProcess::splitCommand(commandLine);
  if (args.isEmpty()) return -1;
  QProcess process;
  process.setProgram(args.takeFirst());
  process.setArguments(args);
  if (!folder.isEmpty()) process.setWorkingDirectory(folder);
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  QEventLoop loop;
  bool ended = false;
  QObject::connect(&process, &QProcess::finished, &loop, [&] {
    ended = true;
    loop.quit();
  });
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) loop.quit();
  });
  process.start();
  if (!process.waitForStarted(-1)) return -1;
  // QCoreApplication::exit() ends every running event loop of the thread, this one included:
  // a quit while waiting leaves `ended` false.
  if (!ended) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!ended) {
    process.kill();
    process.waitForFinished(-1);
    return -1;
  }
  if (process.exitStatus() != QProcess::NormalExit) return -1;
  return process.exitCode();
}
