// Loading the default-material file: size checks, the error answer (retry, backup, give up)
// and the characteristic table's record access.
#include "core/CFileOpDlg.h"
#include "core/CK7ToolApp.h"
#include "core/K7BuiltInTables.h"
#include "support/TestSupport.h"

#include <QFile>

namespace {

void WriteBytes(const QString& path, const QByteArray& b) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(b);
}

int g_asked = 0;
QString g_lastMessage;
int g_answer = 0;
int Ask(CFileOpDlg& dlg) {
  ++g_asked;
  g_lastMessage = dlg.GetMessage();
  return g_answer;
}

QByteArray Record(char c) { return QByteArray(kMaterialRecordSize, c); }

}  // namespace

TEST(MaterialTable, LoadsRecordsAndReportsBadSizes) {
  k7test::ScopedK7Env env;
  const QString file = env.DataDir() + "/K7DefMat.Bin";
  SetFileOpDlgHandler(&Ask, [] { return false; });

  {  // missing file: empty table, no question
    CK7ToolApp app;
    g_asked = 0;
    const QByteArray t = app.GetMaterialTable();
    EXPECT_FALSE(t.isNull());
    EXPECT_EQ(MaterialCount(t), 0u);
    EXPECT_EQ(g_asked, 0);
  }
  {  // two records
    WriteBytes(file, Record('a') + Record('b'));
    CK7ToolApp app;
    const QByteArray t = app.GetMaterialTable();
    ASSERT_EQ(MaterialCount(t), 2u);
    EXPECT_EQ(MaterialRecordAt(t, 1), Record('b'));
    EXPECT_TRUE(MaterialRecordAt(t, 2).isEmpty());
  }
  {  // 33 bytes: "Invalid file size!"; ignoring gives no table
    WriteBytes(file, Record('a') + "x");
    CK7ToolApp app;
    g_asked = 0;
    g_answer = CFileOpDlg::kIgnore;
    EXPECT_TRUE(app.GetMaterialTable().isNull());
    EXPECT_EQ(g_asked, 1);
    EXPECT_TRUE(g_lastMessage.contains("Invalid file size!")) << g_lastMessage.toStdString();
  }
  {  // retry after the file was mended loads it
    CK7ToolApp app;
    SetFileOpDlgHandler(
        [&](CFileOpDlg&) {
          WriteBytes(file, Record('r'));
          return int(CFileOpDlg::kRetry);
        },
        [] { return false; });
    EXPECT_EQ(MaterialRecordAt(app.GetMaterialTable(), 0), Record('r'));
    WriteBytes(file, Record('a') + "x");
    SetFileOpDlgHandler(&Ask, [] { return false; });
  }
  {  // backup answer loads K7DefMat.bak instead
    WriteBytes(env.DataDir() + "/K7DefMat.bak", Record('z'));
    CK7ToolApp app;
    g_answer = CFileOpDlg::kBackup;
    const QByteArray t = app.GetMaterialTable();
    ASSERT_EQ(MaterialCount(t), 1u);
    EXPECT_EQ(MaterialRecordAt(t, 0), Record('z'));
    // Kept after the first load; a replacement table takes over.
    app.SetMaterialTable(MaterialTableFromRecords(Record('q')));
    EXPECT_EQ(MaterialRecordAt(app.GetMaterialTable(), 0), Record('q'));
  }
  SetFileOpDlgHandler({}, {});
}

TEST(CharacteristicTable, RecordAccess) {
  CK7ToolApp app;
  const QByteArrayView t = app.GetCharacteristicTable();
  ASSERT_EQ(t.size(), kCharacteristicTableSize);
  EXPECT_EQ(t[0], char(12));
  const QByteArrayView r11 = CharacteristicRecordAt(t, 11);
  ASSERT_EQ(r11.size(), kCharacteristicRecordSize);
  EXPECT_EQ(r11.sliced(1, 8), QByteArrayView("KF05 1.0"));
  EXPECT_TRUE(CharacteristicRecordAt(t, 12).isEmpty());
  EXPECT_TRUE(CharacteristicRecordAt(t, -1).isEmpty());
  // Every curve stays inside the byte range the derived values clamp to (no wrap-around).
  for (int r = 0; r < kCharacteristicCount; ++r)
    for (int off = 80; off < 176; ++off)
      EXPECT_GT(quint8(CharacteristicRecordAt(t, r)[off]), 0) << r << ":" << off;
}
