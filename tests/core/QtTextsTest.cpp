// Qt's own dialog texts answered from the string table.
#include "core/K7QtTexts.h"
#include "core/K7Strings.h"
#include "support/VisibleTexts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class QtTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    m_translator = new CK7QtTexts;
    QCoreApplication::installTranslator(m_translator);
    SetK7StringSource(&m_marked);
  }
  void TearDown() override {
    SetK7StringSource(nullptr);
    QCoreApplication::removeTranslator(m_translator);
    delete m_translator;
  }
  k7test::CMarkedStrings m_marked;
  CK7QtTexts* m_translator = nullptr;
};

}  // namespace

TEST_F(QtTexts, StandardButtonsAndTheEditMenu) {
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
  for (QAbstractButton* b : box.buttons()) EXPECT_FALSE(k7test::IsUnmarked(b->text())) << b->text().toStdString();
  EXPECT_EQ(box.button(QDialogButtonBox::Yes)->text(), "[&Yes]");

  QLineEdit edit;
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList texts;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) texts << a->text().section(u'\t', 0, 0);
  EXPECT_EQ(texts, QStringList({"[&Undo]", "[&Redo]", "[Cu&t]", "[&Copy]", "[&Paste]", "[Delete]", "[Select All]"}));

  // A text the table lacks keeps Qt's English.
  EXPECT_EQ(CK7QtTexts::IdOf("QFileDialog", "no such text"), 0u);
  EXPECT_TRUE(m_translator->translate("QFileDialog", "no such text").isEmpty());
}

// The file dialog as the program shows it (Qt's own widgets, in open, save and folder mode):
// every label, button, tool tip and column head comes from the table (the folder combo and
// the file list show paths and names).
TEST_F(QtTexts, FileDialogShowsOnlyTableTexts) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Mode {
    QFileDialog::AcceptMode accept;
    QFileDialog::FileMode files;
  };
  for (const Mode& m : {Mode{QFileDialog::AcceptOpen, QFileDialog::ExistingFile},
                        Mode{QFileDialog::AcceptSave, QFileDialog::AnyFile},
                        Mode{QFileDialog::AcceptOpen, QFileDialog::Directory}}) {
    QFileDialog d(nullptr, QString(), dir.path());
    d.setOption(QFileDialog::DontUseNativeDialog, true);
    d.setAcceptMode(m.accept);
    d.setFileMode(m.files);
    d.show();
    QStringList bad;
    for (const QString& t : k7test::VisibleTexts(&d))
      if (k7test::IsUnmarked(t) && !t.startsWith(u'/')) bad << t;
    EXPECT_TRUE(bad.isEmpty()) << int(m.accept) << "/" << int(m.files) << ": " << bad.join(u'|').toStdString();
  }
}
