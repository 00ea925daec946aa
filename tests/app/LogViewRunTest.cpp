// "K7Tool /LOGVIEW <file>" end to end: the program opens the log browser on that file with its
// header preview and its records, and ends when the browser closes.
#include "core/ByteOrder.h"
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstring>

TEST(LogViewRun, OpensTheBrowserOnTheFileWithItsPreview) {
  k7test::ScopedK7Env env;
  k7::CNamedLock serverLock(kServerLockName);  // a server "runs": the program starts none
  ASSERT_TRUE(serverLock.TryLock());

  // A "K7PR2LOG" file of firmware 605 with two status records.
  const QString path = env.Root() + "/line 7.LOG";
  QByteArray bytes(78 + 32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  std::memcpy(p, "K7PR2LOG", 8);
  std::memcpy(p + 16, "LINE 7", 6);
  p[63] = 9;
  PutU16(p + 68, 605);
  PutU64(p + 70, 128896000000000000ull);
  for (int i = 0; i < 2; ++i) {
    PutU64(p + 78 + 16 * i, 128896000000000000ull);
    p[78 + 16 * i + 8] = 8;
    p[78 + 16 * i + 12] = 208;
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(bytes), bytes.size());
  f.close();

  QProcess prog;
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("K7TOOL_QUIT_WHEN_SHOWN", "1");
  pe.insert("QT_QPA_PLATFORM", "offscreen");
  prog.setProcessEnvironment(pe);
  prog.start(k7test::BuiltProgram("src/app/K7Tool"), {"/LOGVIEW", path});
  ASSERT_TRUE(prog.waitForFinished(60000));
  const QByteArray out = prog.readAllStandardOutput();
  EXPECT_EQ(prog.exitCode(), 0) << prog.readAllStandardError().constData();
  const qsizetype at = out.indexOf("K7Tool log browser shown\t");
  ASSERT_GE(at, 0) << out.constData();
  const QList<QByteArray> fields = out.mid(at).split('\n').front().split('\t');
  ASSERT_EQ(fields.size(), 8) << out.constData();
  EXPECT_EQ(fields[1], path.toUtf8());
  EXPECT_EQ(fields[2], "LINE 7");
  EXPECT_EQ(fields[4], "6.05");
  EXPECT_EQ(fields[5], "9");
  EXPECT_EQ(fields[7], "2");
}
