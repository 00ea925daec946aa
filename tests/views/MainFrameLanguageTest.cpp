// The main window in German: with the German module of the build loaded, the frame built next
// shows the German texts of the table (tool bar, menus); unloaded, English again.
#include "core/K7LanguageModule.h"
#include "core/K7Strings.h"
#include "support/TestSupport.h"
#include "views/CMainFrame.h"
#include "views/MainFrameCommands.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QToolBar>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class EmptyPane : public IK7MainPane {
 public:
  explicit EmptyPane(QWidget* parent) : m_widget(new QWidget(parent)) {}
  QWidget* PaneWidget() override { return m_widget; }
  void ClosePane() override {}
  void ReshowSelection() override {}
  bool HasLocalFerloPort() const override { return false; }

 private:
  QWidget* m_widget;
};

QStringList ToolBarTexts(CMainFrame& frame) {
  QStringList texts;
  for (QAction* a : frame.ToolBar()->actions())
    if (!a->isSeparator()) texts << a->text();
  return texts;
}

}  // namespace

TEST(MainFrameLanguage, TheFrameShowsTheGermanTexts) {
  k7test::ScopedK7Env env;
  // A program folder of our own with the German module, as the installation lays it out.
  const QString dir = env.Root() + QStringLiteral("/bin");
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0755);
  ASSERT_TRUE(QFile::copy(QStringLiteral(K7_BINARY_DIR "/src/app/K7_Ger.lng"), dir + QStringLiteral("/K7_Ger.lng")));
  ::chmod(QFile::encodeName(dir + QStringLiteral("/K7_Ger.lng")).constData(), 0755);
  SetMainPaneFactory([](QWidget* parent) { return std::make_unique<EmptyPane>(parent); });

  CLanguageLoader loader(dir);
  loader.Load(QStringLiteral("Deutsch"));
  ASSERT_EQ(loader.LanguageName(), QStringLiteral("Deutsch"));
  {
    CMainFrame frame;
    frame.show();
    const QStringList texts = ToolBarTexts(frame);
    for (const char* german : {"Empfangen", "Senden", "Drucken", "Kopieren", "Ausschneiden", "Einfügen", "Löschen",
                               "Rückgängig", "Wiederherstellen", "Übernehmen", "Dauermessung"})
      EXPECT_TRUE(texts.contains(QString::fromUtf8(german))) << german << ": " << texts.join(u'|').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Receive")));
    // The menus too: titles, command items and the tool bar's own name.
    QStringList titles;
    for (int i = 0; frame.TopMenu(i); ++i) titles << frame.TopMenu(i)->title();
    EXPECT_EQ(titles.join(u'|'), QString::fromUtf8("&Datei|&Bearbeiten|&Konfiguration|&Ansicht|&?"));
    EXPECT_EQ(frame.CommandAction(kCmdCopy)->text(), QStringLiteral("K&opieren\tStrg+C"));
    EXPECT_EQ(frame.CommandAction(kCmdReadOnly)->text(), QStringLiteral("Sch&reibgeschützt"));
    EXPECT_EQ(frame.ToolBar()->windowTitle(), QStringLiteral("Symbolleiste"));
  }
  loader.Unload();
  {
    CMainFrame frame;
    frame.show();
    const QStringList texts = ToolBarTexts(frame);
    EXPECT_TRUE(texts.contains(QStringLiteral("Receive"))) << texts.join(u'|').toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Empfangen")));
    EXPECT_EQ(frame.TopMenu(0)->title(), QStringLiteral("&File"));
    EXPECT_EQ(frame.CommandAction(kCmdCopy)->text(), QStringLiteral("&Copy\tCtrl+C"));
  }
  SetMainPaneFactory(nullptr);
}
