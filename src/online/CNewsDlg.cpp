/*
 * Builds a window with a button strip above a CBrowser and connects the two. The buttons send
 * navigation calls to the browser, and its CommandStateChange signal comes back to enable or
 * disable "Back" and "Forward". m_start is read when the window is first shown, so a different
 * address has to be set before show(). The first show also queues the placement on the screen.
 */
#include "online/CNewsDlg.h"

#include "core/K7AppServices.h"
#include "core/K7Strings.h"
#include "online/CBrowser.h"
#include "online/OnlineSite.h"
#include "server/WindowPlacement.h"


#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

enum : unsigned {
  kIdsStartPage = 34789,
  kIdsBack = 34790,
  kIdsForward = 34791,
  kIdsClose = 34793,
  kIdsCaption = 64601,
};

}  // namespace

CNewsDlg::CNewsDlg(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("newsDialog1141"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(LoadK7String(kIdsCaption));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setSizeGripEnabled(true);
  // The service is optional: if none is installed, m_start stays empty and showEvent loads no
  // page.
  if (const auto& home = K7AppServices().homePageAddress) m_start = home();

  // The strip across the top: white, with the buttons on it.
  auto* strip = new QFrame(this);
  strip->setObjectName(QStringLiteral("strip1613"));
  // A child widget does not paint its own background by default; without this the white palette
  // would not show.
  strip->setAutoFillBackground(true);
  QPalette white = strip->palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  white.setColor(QPalette::Button, Qt::white);
  strip->setPalette(white);
  auto button = [&](const char* name, const char* themeIcon, QStyle::StandardPixmap icon, unsigned tip) {
    auto* b = new QToolButton(strip);
    b->setObjectName(QString::fromLatin1(name));
    // The desktop theme's icon is preferred; the style's own icon steps in when the theme has none
    // of that name.
    b->setIcon(QIcon::fromTheme(QString::fromLatin1(themeIcon), style()->standardIcon(icon)));
    b->setIconSize(QSize(24, 24));
    b->setAutoRaise(true);
    b->setToolTip(LoadK7String(tip));
    // Clicking a button leaves the keyboard focus where it was.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
  };
  m_home = button("button1609", "go-home", QStyle::SP_DirHomeIcon, kIdsStartPage);
  m_backButton = button("button3", "go-previous", QStyle::SP_ArrowBack, kIdsBack);
  m_forwardButton = button("button4", "go-next", QStyle::SP_ArrowForward, kIdsForward);
  m_close = button("button1612", "window-close", QStyle::SP_DialogCloseButton, kIdsClose);
  // Nothing has been visited yet; the browser's signal enables these two when there is somewhere
  // to go.
  m_backButton->setEnabled(false);
  m_forwardButton->setEnabled(false);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(6, 4, 6, 4);
  row->addWidget(m_home);
  row->addWidget(m_backButton);
  row->addWidget(m_forwardButton);
  row->addStretch(1);
  row->addWidget(m_close);

  m_browser = new CBrowser(this);
  m_browser->setObjectName(QStringLiteral("browser1611"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(strip);
  layout->addWidget(m_browser, 1);

  connect(m_home, &QToolButton::clicked, this, &CNewsDlg::GoStart);
  connect(m_backButton, &QToolButton::clicked, this, [this] {
    m_browser->GoBack();
    m_browser->setFocus();
  });
  connect(m_forwardButton, &QToolButton::clicked, this, [this] {
    m_browser->GoForward();
    m_browser->setFocus();
  });
  connect(m_close, &QToolButton::clicked, this, &QWidget::close);
  connect(m_browser, &CBrowser::CommandStateChange, this, [this](int command, bool enabled) {
    // The signal carries a command number; those other than these two are ignored.
    if (command == CBrowser::kCommandForward) m_forwardButton->setEnabled(enabled);
    if (command == CBrowser::kCommandBack) m_backButton->setEnabled(enabled);
  });
  // The size that remains if PlaceOnWorkArea finds no work area.
  resize(800, 520);
}

// Unlike the first load in showEvent, this passes no kNavNoHistory.
void CNewsDlg::GoStart() {
  m_browser->Navigate(QUrl(m_start));
  m_browser->setFocus();
}

void CNewsDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Later show events must neither move the window again nor throw the user back to the start
  // page.
  if (m_shown) return;
  m_shown = true;
  // Queued because the frame around the window is usually not known yet while the show event runs,
  // and the placement needs its size.
  QTimer::singleShot(0, this, &CNewsDlg::PlaceOnWorkArea);
  if (m_start.isEmpty()) return;
  // The first page does not go into the history: there is nothing to go back to.
  m_browser->Navigate(QUrl(m_start), CBrowser::kNavNoHistory);
  m_browser->setFocus();
}

void CNewsDlg::PlaceOnWorkArea() {
  // The work area of its screen, less one icon size on every side.
  QRect area;
  if (!GetWindowWorkArea(this, &area)) return;
  const int icon = style()->pixelMetric(QStyle::PM_LargeIconSize);
  const QRect frame = frameGeometry(), inner = geometry();
  // setGeometry places the inner area without the frame, so the frame's widths are taken off. With
  // a work area of 1920x1040 at 0,0, an icon size of 32 and a frame of 1 at the sides and bottom
  // and 30 on top, the frame gets 1856x976 at 32,32 and the inner area 1854x945 at 33,62.
  const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                         frame.bottom() - inner.bottom());
  setGeometry(area.adjusted(icon, icon, -icon, -icon).marginsRemoved(margins));
}

CNewsDlg* OpenRepairShopPage() {
  auto* dialog = new CNewsDlg;
  // Replaces the home page set by the constructor, and must come before show(), which triggers the
  // first load.
  dialog->SetStartAddress(RepairShopAddress());
  dialog->show();
  return dialog;
}
