// The news window and its browser against a real web server: links open in the same view
// (also one that asks for a new window), back and forward follow the history and enable their
// buttons, and a link to a file that would have to be saved is stopped: nothing is saved.
#include "online/CBrowser.h"
#include "online/CNewsDlg.h"

#include "WebRig.h"
#include "server/WindowPlacement.h"

#include <QApplication>
#include <QStyle>
#include <QMouseEvent>
#include <QTextDocument>
#include <QToolButton>

using k7test::CWebRig;
using k7test::PumpUntil;

namespace {

const char* const kStart = R"(<html><head><title>Start</title></head><body>
<p><a href="page2.html">Ordinary link</a></p>
<p><a href="page3.html" target="_blank">New window link</a></p>
<p><a href="/files/tool.bin">Binary link</a></p>
<p><a href="/files/report.html">Attachment link</a></p>
<p><a href="file:///etc/hostname">Local file link</a></p>
</body></html>)";

class NewsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("python3");
    QString why;
    ASSERT_TRUE(rig.Start(false, &why)) << why.toStdString();
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) qunsetenv(v);
    rig.Put(QStringLiteral("/start.html"), kStart);
    rig.Put(QStringLiteral("/page2.html"), "<html><head><title>Page two</title></head><body><p>Two</p></body></html>");
    rig.Put(QStringLiteral("/page3.html"), "<html><head><title>Page three</title></head><body><p>Three</p></body></html>");
    rig.Put(QStringLiteral("/files/tool.bin"), QByteArray(1 << 20, '\x7f'));
    rig.Put(QStringLiteral("/files/report.html"), "<html><body>a report to save</body></html>");
    rig.Rules(R"({"/files/report.html": {"disposition": "attachment; filename=report.html"}})");
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    dlg = new CNewsDlg;
    dlg->SetStartAddress(rig.Address(QStringLiteral("/start.html")));
    browser = dlg->Browser();
    dlg->show();
    ASSERT_TRUE(WaitForPage(QStringLiteral("Start")));
  }
  void TearDown() override {
    delete dlg;
    qputenv("HOME", m_oldHome);
  }

  bool WaitForPage(const QString& title) {
    return PumpUntil([&] { return !browser->Loading() && browser->documentTitle() == title; }, 30);
  }
  // Clicks the link with that text as a user does: press and release over it.
  void ClickLink(const QString& text) {
    const QTextCursor found = browser->document()->find(text);
    ASSERT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(browser->document());
    at.setPosition(found.selectionStart() + 2);
    const QPoint p = browser->cursorRect(at).center();
    QWidget* vp = browser->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &press);
    QApplication::sendEvent(vp, &release);
  }
  QToolButton* Button(const char* name) { return dlg->findChild<QToolButton*>(QString::fromLatin1(name)); }
  int TopLevelWindows() const {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible();
    return n;
  }

  CWebRig rig;
  QTemporaryDir home;
  QPointer<CNewsDlg> dlg;
  CBrowser* browser = nullptr;
  QByteArray m_oldHome;
};

// An ordinary link, then back and forward: the buttons follow the history.
TEST_F(NewsBrowserTest, LinkBackAndForward) {
  EXPECT_FALSE(Button("button3")->isEnabled());
  EXPECT_FALSE(Button("button4")->isEnabled());
  ClickLink(QStringLiteral("Ordinary link"));
  ASSERT_TRUE(WaitForPage(QStringLiteral("Page two")));
  EXPECT_EQ(browser->CurrentAddress(), QUrl(rig.Address(QStringLiteral("/page2.html"))));
  EXPECT_TRUE(Button("button3")->isEnabled());
  EXPECT_FALSE(Button("button4")->isEnabled());

  Button("button3")->click();
  ASSERT_TRUE(WaitForPage(QStringLiteral("Start")));
  EXPECT_FALSE(Button("button3")->isEnabled());  // the first page is not in the history
  EXPECT_TRUE(Button("button4")->isEnabled());

  Button("button4")->click();
  ASSERT_TRUE(WaitForPage(QStringLiteral("Page two")));
  EXPECT_TRUE(Button("button3")->isEnabled());
  EXPECT_FALSE(Button("button4")->isEnabled());

  // The start button goes home as a new step.
  Button("button1609")->click();
  ASSERT_TRUE(WaitForPage(QStringLiteral("Start")));
  EXPECT_TRUE(Button("button3")->isEnabled());
}

// The window takes its screen's work area less one icon size on every side.
TEST_F(NewsBrowserTest, OpensOneIconInsideTheWorkArea) {
  QRect area;
  ASSERT_TRUE(GetWindowWorkArea(dlg, &area));
  const int icon = dlg->style()->pixelMetric(QStyle::PM_LargeIconSize);
  EXPECT_TRUE(PumpUntil([&] { return dlg->frameGeometry() == area.adjusted(icon, icon, -icon, -icon); }, 10));
}

// A link that asks for a new window opens in this view; no window is added.
TEST_F(NewsBrowserTest, NewWindowLinkOpensInTheSameView) {
  const int windows = TopLevelWindows();
  ClickLink(QStringLiteral("New window link"));
  ASSERT_TRUE(WaitForPage(QStringLiteral("Page three")));
  EXPECT_EQ(TopLevelWindows(), windows);
  EXPECT_TRUE(Button("button3")->isEnabled());
}

// A program, or a page sent as an attachment, is refused: the view stays on its page, the
// transfer stops and nothing is written anywhere below the home folder. A local file is never
// opened.
TEST_F(NewsBrowserTest, DownloadsAndLocalFilesAreRefused) {
  int refused = 0;
  QObject::connect(browser, &CBrowser::DownloadRefused, browser, [&] { ++refused; });
  for (const char* link : {"Binary link", "Attachment link"}) {
    SCOPED_TRACE(link);
    const int before = refused;
    ClickLink(QString::fromLatin1(link));
    ASSERT_TRUE(PumpUntil([&] { return refused > before; }, 30));
    EXPECT_FALSE(browser->Loading());
    EXPECT_EQ(browser->documentTitle(), QStringLiteral("Start"));
  }
  EXPECT_TRUE(rig.Requests().contains(QStringLiteral("GET /files/tool.bin")));
  int navigations = 0;
  QObject::connect(browser, &CBrowser::BeforeNavigate2, browser, [&] { ++navigations; });
  ClickLink(QStringLiteral("Local file link"));
  EXPECT_EQ(navigations, 0);
  EXPECT_FALSE(browser->Loading());
  EXPECT_EQ(browser->CurrentAddress(), QUrl(rig.Address(QStringLiteral("/start.html"))));
  EXPECT_TRUE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
  EXPECT_FALSE(Button("button3")->isEnabled());
}

// An owner that cancels in BeforeNavigate2 keeps the page; nothing is requested.
TEST_F(NewsBrowserTest, OwnerCanCancelANavigation) {
  QObject::connect(browser, &CBrowser::BeforeNavigate2, browser, [](const QUrl&, bool* cancel) { *cancel = true; });
  const int requests = rig.Requests().size();
  ClickLink(QStringLiteral("Ordinary link"));
  EXPECT_FALSE(browser->Loading());
  EXPECT_EQ(rig.Requests().size(), requests);
  EXPECT_EQ(browser->documentTitle(), QStringLiteral("Start"));
}

}  // namespace
