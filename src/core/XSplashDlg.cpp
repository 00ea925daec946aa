/*
 * Builds the splash dialog from a picture and two labels laid over it, and keeps track of the one
 * instance on show. ShowSplash removes the previous dialog before it creates the next, and
 * HideSplash deletes the current one.
 */
#include "core/XSplashDlg.h"

#include "core/CAboutDlg.h"
#include "core/CK7ToolApp.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>

namespace {
constexpr unsigned kIdsShutdown = 64970, kIdsShutdownDetail = 64971;
constexpr unsigned kIdsStart = 64972, kIdsStartDetail = 64973;
// Becomes null by itself when the dialog is destroyed elsewhere, for instance together with its
// parent window, so HideSplash cannot delete it twice.
QPointer<XSplashDlg> g_splash;
}  // namespace

XSplashDlg::XSplashDlg(QWidget* parent, int templateId)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("dialog%1").arg(templateId));
  // Any id other than kShutdownTemplate gets the start texts.
  const bool shutdown = templateId == kShutdownTemplate;
  const QPixmap picture = K7AboutPicture();
  auto* pic = new QLabel(this);
  pic->setObjectName(QStringLiteral("static1021"));
  pic->setPixmap(picture);
  pic->setGeometry(QRect(QPoint(0, 0), picture.size()));
  m_message = new QLabel(LoadK7String(shutdown ? kIdsShutdown : kIdsStart).replace(QLatin1Char('\t'), QStringLiteral("    ")), this);
  m_message->setObjectName(QStringLiteral("static1029"));
  QFont f = CreateFaceFontHandle(160, QStringLiteral("Verdana"), true);
  f.setWeight(QFont::ExtraBold);
  m_message->setFont(f);
  m_message->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  m_message->move(20, 24);
  m_message->adjustSize();
  m_detail = new QLabel(K7Format(LoadK7String(shutdown ? kIdsShutdownDetail : kIdsStartDetail),
                                 GetProgramVersion()),
                        this);
  m_detail->setObjectName(QStringLiteral("static1031"));
  m_detail->setStyleSheet(QStringLiteral("color: #d0e0f0; background: transparent;"));
  // Translations run longer than the English line: it breaks within the picture and keeps its
  // last line where the one line stands.
  m_detail->setWordWrap(true);
  // 44 is the left margin of 22 plus the same on the right. The width must be set before
  // adjustSize, which then finds the height of the wrapped text.
  m_detail->setFixedWidth(picture.width() - 44);
  m_detail->adjustSize();
  // Anchored at the bottom: in a picture 300 high, a label 34 high starts at 244, and a taller one
  // starts further up.
  m_detail->move(22, picture.height() - 22 - m_detail->height());
  setFixedSize(picture.size());
}

QString XSplashDlg::MessageText() const { return m_message->text(); }
QString XSplashDlg::DetailText() const { return m_detail->text(); }

// Refuses close requests; HideSplash still works because deleting the dialog sends no close event.
void XSplashDlg::closeEvent(QCloseEvent* e) { e->ignore(); }

void ShowSplash(int templateId) {
  HideSplash();
  g_splash = new XSplashDlg(K7App()->MainWindow(), templateId);
  g_splash->show();
}

void HideSplash() {
  // Deleted directly rather than with deleteLater, so it goes at once even if the event loop is
  // not running.
  if (g_splash) delete g_splash.data();
  g_splash = nullptr;
}

XSplashDlg* CurrentSplash() { return g_splash; }
