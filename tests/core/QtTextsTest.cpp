// The texts of Qt's own standard buttons and edit-field menus come from the string table, so
// that a language module reaches them: with a language source installed, a button box, a
// message box and a line edit's context menu show its texts; what the table does not hold
// stays Qt's English.
#include "core/K7QtTexts.h"
#include "core/K7Strings.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A language that writes every text of the Qt block as "T<id>".
struct IdLanguage : IK7StringSource {
  bool Lookup(unsigned id, QString* text) const override {
    if (id < 65200 || id > 65216) return false;
    *text = QStringLiteral("T%1").arg(id);
    return true;
  }
};

struct Installed {
  IdLanguage language;
  CK7QtTexts texts;
  Installed() {
    SetK7StringSource(&language);
    QCoreApplication::installTranslator(&texts);
  }
  ~Installed() {
    QCoreApplication::removeTranslator(&texts);
    SetK7StringSource(nullptr);
  }
};

}  // namespace

TEST(K7QtTexts, StandardButtonsFromTheTable) {
  Installed on;
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Save |
                       QDialogButtonBox::Open | QDialogButtonBox::Help);
  EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text(), QStringLiteral("T65200"));
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("T65201"));
  EXPECT_EQ(box.button(QDialogButtonBox::Save)->text(), QStringLiteral("T65208"));
  EXPECT_EQ(box.button(QDialogButtonBox::Open)->text(), QStringLiteral("T65209"));
  // Not in the table: Qt's own text.
  EXPECT_EQ(box.button(QDialogButtonBox::Help)->text().remove(u'&'), QStringLiteral("Help"));

  QMessageBox msg;
  msg.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Abort | QMessageBox::Retry |
                         QMessageBox::Ignore | QMessageBox::Close);
  const std::pair<QMessageBox::StandardButton, const char*> rows[] = {
      {QMessageBox::Yes, "T65202"},   {QMessageBox::No, "T65203"},     {QMessageBox::Abort, "T65204"},
      {QMessageBox::Retry, "T65205"}, {QMessageBox::Ignore, "T65206"}, {QMessageBox::Close, "T65207"}};
  for (const auto& [button, text] : rows) EXPECT_EQ(msg.button(button)->text(), QLatin1String(text)) << text;
}

TEST(K7QtTexts, EditFieldMenuFromTheTable) {
  Installed on;
  QLineEdit edit(QStringLiteral("text"));
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList texts;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) texts << a->text().section(u'\t', 0, 0);  // Qt appends the shortcut
  EXPECT_EQ(texts, (QStringList{"T65210", "T65211", "T65212", "T65213", "T65214", "T65215", "T65216"}));
}

TEST(K7QtTexts, EnglishTableMatchesQtsOwnTexts) {
  // Without a language the table's English serves, and it reads as Qt's own.
  CK7QtTexts texts;
  QCoreApplication::installTranslator(&texts);
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text().remove(u'&'), QStringLiteral("OK"));
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(u'&'), QStringLiteral("Cancel"));
  QCoreApplication::removeTranslator(&texts);
}

TEST(K7QtTexts, TheTableStaysAheadOfAQtTranslationInstalledLater) {
  // A language also brings Qt's own translation (for the file dialogs); for the texts both
  // know, the table must still win.
  struct QtOwn : QTranslator {
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
      return QByteArray(context) == "QPlatformTheme" || QByteArray(context) == "QGnomeTheme"
                 ? QStringLiteral("Qt-") + QLatin1String(source)
                 : QString();
    }
  } qtOwn;
  IdLanguage language;
  SetK7StringSource(&language);
  InstallK7QtTexts();
  QCoreApplication::installTranslator(&qtOwn);
  InstallK7QtTexts();
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Help);
  const QString ok = box.button(QDialogButtonBox::Ok)->text();
  const QString help = box.button(QDialogButtonBox::Help)->text();
  QCoreApplication::removeTranslator(&qtOwn);
  SetK7StringSource(nullptr);
  EXPECT_EQ(ok, QStringLiteral("T65200"));
  EXPECT_TRUE(help.startsWith(QStringLiteral("Qt-"))) << help.toStdString();  // not in the table: Qt's
}
