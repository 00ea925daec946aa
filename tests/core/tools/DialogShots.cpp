// Saves pictures of the rights dialogs for scripts/screenshots.sh:
//   k7_dialog_shots <out folder>
// writes logon-dialog.png (asked for two rights) and rights-editor.png (a small table, the
// group entry selected) and prints each path. Runs on any Qt platform (xvfb or offscreen).
#include "core/CLogonDlg.h"
#include "core/CRightsEditDlg.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

namespace {

bool Save(QWidget& w, const QString& path) {
  w.show();
  QApplication::processEvents();
  const bool ok = w.grab().save(path, "PNG");
  std::printf("%s%s\n", qPrintable(path), ok ? "" : " (failed)");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: k7_dialog_shots <out folder>\n");
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  bool ok = true;

  CLogonDlg logon(nullptr, CProgramSecurity::RightsToText(ACCESS_LOG_SETTINGS | ACCESS_LOGGING_ONOFF));
  logon.SetPasswordForTest(QStringLiteral("password"));
  ok = Save(logon, out.filePath(QStringLiteral("logon-dialog.png"))) && ok;

  CRightsEditDlg editor({{CAccessEntry::kEveryone, QString(), ACCESS_WRITE_PROTECTION},
                         {CAccessEntry::kGroup, QStringLiteral("k7tool"), ACCESS_LOGGING_ONOFF | ACCESS_LOG_SETTINGS},
                         {CAccessEntry::kUser, QStringLiteral("root"), ACCESS_ALL}},
                        false);
  editor.SelectEntry(1);
  ok = Save(editor, out.filePath(QStringLiteral("rights-editor.png"))) && ok;

  CRightsEditDlg readOnly({{CAccessEntry::kEveryone, QString(), ACCESS_ALL}}, true);
  ok = Save(readOnly, out.filePath(QStringLiteral("rights-editor-readonly.png"))) && ok;
  return ok ? 0 : 1;
}
