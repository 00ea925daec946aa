/*
 * Takes status texts that arrive as events and turns them into what two panes and two log lists
 * show. event() unpacks a text and hands it to the error or info handler, which logs it if flagged
 * and updates its pane. The error side keeps its state in the flash fields, and PaintPane0 turns
 * them into text and colours, so a handler sets the fields first and paints afterwards. Three
 * timers finish the work later: one steps and ends the flash, one empties pane 1, and one repeats
 * the list layout until the sizes settle.
 */
#include "core/CStatBar.h"

#include "core/CK7LogWnd.h"
#include "core/K7SettingChange.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"

#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

namespace {
constexpr unsigned kIdsReady = 61261;  // "Ready"
}

CStatBar::CStatBar(QWidget* parent)
    : QStatusBar(parent),
      m_pane0(new QLabel(this)),
      m_pane1(new QLabel(this)),
      m_flashTimer(new QTimer(this)),
      m_infoTimer(new QTimer(this)),
      m_layoutTimer(new QTimer(this)),
      m_clock(&CK7LogWnd::SteadyMs) {
  setObjectName(QStringLiteral("statusbar59393"));
  // Starts further back than the 333 ms repeat window, so an early text is not taken for a repeat.
  m_lastInfoMs = Now() - 2000;
  m_idleText = LoadK7String(kIdsReady);
  m_pane0->setObjectName(QStringLiteral("pane0"));
  m_pane1->setObjectName(QStringLiteral("pane59394"));
  m_pane0->setAutoFillBackground(true);
  m_pane0->setMinimumWidth(120);
  m_pane1->setMinimumWidth(200);
  m_pane1->setFrameShape(QFrame::StyledPanel);
  m_pane0->setFrameShape(QFrame::StyledPanel);
  addWidget(m_pane0, 1);
  addPermanentWidget(m_pane1, 1);
  m_pane0->installEventFilter(this);
  m_pane1->installEventFilter(this);
  PaintPane0();

  m_flashTimer->setInterval(kFlashStepMs);
  connect(m_flashTimer, &QTimer::timeout, this, &CStatBar::OnFlashTimer);
  m_infoTimer->setSingleShot(true);
  connect(m_infoTimer, &QTimer::timeout, this, &CStatBar::OnInfoTimer);
  m_layoutTimer->setSingleShot(true);
  connect(m_layoutTimer, &QTimer::timeout, this, &CStatBar::LayoutLogWindows);

  // The lists float over the frame's client area, above the bar.
  QWidget* host = parent ? parent : nullptr;
  // Both lists are children of the bar's parent, not of the bar: a child widget is clipped to its
  // parent, and the lists have to appear above the bar.
  m_wndErrorLog = new CK7LogWnd(host);
  m_wndInfoLog = new CK7LogWnd(host);
  m_wndErrorLog->setObjectName(QStringLiteral("errorlog"));
  m_wndInfoLog->setObjectName(QStringLiteral("infolog"));
  for (CK7LogWnd* w : {m_wndErrorLog, m_wndInfoLog}) {
    if (!host) w->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    w->setFrameShape(QFrame::Box);
    w->SetFloating(true);
    w->hide();
  }
  SetStatusFallbackTarget(this);
}

CStatBar::~CStatBar() {
  // Leave the target table before anything is destroyed; texts still queued die with us.
  ForgetStatusTarget(this);
  // The lists do not belong to the bar in Qt's object tree, so its own destruction would leave
  // them behind.
  delete m_wndErrorLog;
  delete m_wndInfoLog;
}

QString CStatBar::ErrorPaneText() const { return m_pane0->text(); }
QString CStatBar::InfoPaneText() const { return m_pane1->text(); }

void CStatBar::PaintPane0() {
  // Each call starts from the bar's own palette, so highlight colours of an earlier paint do not
  // linger.
  QPalette pal = palette();
  if (m_bFlashing) {
    m_pane0->setText(m_strFlashText);
    if (m_bHighlight) {
      pal.setColor(QPalette::Window, pal.color(QPalette::Highlight));
      pal.setColor(QPalette::WindowText, pal.color(QPalette::HighlightedText));
    }
  } else {
    m_pane0->setText(m_pane0Text.isEmpty() ? m_idleText : m_pane0Text);
  }
  m_pane0->setPalette(pal);
}

bool CStatBar::event(QEvent* e) {
  if (e->type() == CStatusTextEvent::EventType()) {
    auto* s = static_cast<CStatusTextEvent*>(e);
    if (s->kind == CStatusTextEvent::kError)
      OnStatusBarErrorFlash(s->flags, s->text, !s->text.isNull(), s->sentMs);
    else
      OnSetStatusBarInfo(s->flags, s->text, !s->text.isNull() && !s->text.isEmpty(), s->sentMs);
    return true;
  }
  if (e->type() == K7SettingChangeEvent()) {
    // Restarting the single-shot timer merges a burst of setting changes into one layout, 155 ms
    // after the last.
    m_layoutTimer->start(155);
    return true;
  }
  return QStatusBar::event(e);
}

// Subtracts the text's age on the wall clock from the steady clock: at steady time 50000, a text
// sent 300 ms ago gets 49700. If the wall clock was set back the age would be negative, so it is
// clamped to 0 and the tick never lies in the future.
static qint64 ArrivalTick(qint64 sentMs) {
  // The time the text was sent, on the lists' steady clock.
  return CK7LogWnd::SteadyMs() - std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - sentMs);
}

void CStatBar::OnStatusBarErrorFlash(unsigned flags, const QString& text, bool hasText, qint64 sentMs) {
  if (!hasText) {
    m_bFlashing = false;
    m_flashTimer->stop();
    PaintPane0();
    return;
  }
  if ((flags & kStatusLog) && m_wndErrorLog) {
    m_wndErrorLog->AddLine(text, ArrivalTick(sentMs));
    LayoutLogWindows();
  }
  if (flags & kStatusNoFlash) {
    // While a flash runs, PaintPane0 keeps showing the flash text; this one appears when the flash
    // ends.
    m_pane0Text = text;
    PaintPane0();
    return;
  }
  m_lastErrorMs = Now();
  m_nFlashStep = 0;
  // The same text sent again restarts the step count and the 10 s, but keeps the current highlight
  // phase.
  if (text != m_strFlashText) {
    m_strFlashText = text;
    m_bHighlight = true;
  }
  if (!m_bFlashing) {
    m_flashTimer->start();
    m_bFlashing = true;
  }
  PaintPane0();
}

void CStatBar::OnSetStatusBarInfo(unsigned flags, const QString& text, bool hasText, qint64 sentMs) {
  if (!hasText) {
    m_pane1->clear();
    return;
  }
  if (flags == kStatusLog && m_wndInfoLog) {
    m_wndInfoLog->AddLine(text, ArrivalTick(sentMs));
    LayoutLogWindows();
  }
  const qint64 now = Now();
  // A repeat, compared without case, is dropped within 333 ms and does not extend the display
  // time: after a text at 1000, the same one at 1333 is skipped and at 1334 shown again.
  if (text.compare(m_pane1->text(), Qt::CaseInsensitive) != 0 || now - m_lastInfoMs > kInfoRepeatMs) {
    m_lastInfoMs = now;
    m_pane1->setText(text);
    ++m_infoShowCount;
    m_infoTimer->start(kInfoShowMs);
  }
}

void CStatBar::OnFlashTimer() {
  if (m_nFlashStep < 6) {
    ++m_nFlashStep;
    // From a highlighted start, steps 1 to 3 give off, on, off, and step 4 forces on. The forcing
    // matters when the same text is repeated at step 1: the toggles then run on, off, on, and a
    // fourth toggle would end unlit.
    if (m_nFlashStep <= 3)
      m_bHighlight = !m_bHighlight;
    else if (m_nFlashStep == 4)
      m_bHighlight = true;
    if (m_nFlashStep <= 4) PaintPane0();
  }
  // Counted from the last error text, so the timer has to keep ticking after the blinking is over.
  if (Now() - m_lastErrorMs >= kFlashEndMs) {
    m_bFlashing = false;
    m_flashTimer->stop();
    PaintPane0();
  }
}

void CStatBar::OnInfoTimer() { m_pane1->clear(); }

void CStatBar::TogglePaneList(int pane) {
  CK7LogWnd* list = pane == 0 ? m_wndErrorLog : m_wndInfoLog;
  if (!list) return;
  if (list->isVisible()) {
    list->hide();
  } else if (list->GetLineCount() > 0) {
    // Shown before the layout, because a scroll bar inside a hidden list reports itself as not
    // visible and would be left out of the height.
    list->show();
    list->raise();
    LayoutLogWindows();
    // Replaces any 155 ms wait the layout has just started, so the second pass comes sooner.
    m_layoutTimer->start(55);
  }
}

bool CStatBar::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    if (watched == m_pane0) TogglePaneList(0);
    if (watched == m_pane1) TogglePaneList(1);
  } else if (e->type() == QEvent::Enter) {
    // Worked out only as the pointer enters; a list that gains rows under a resting pointer
    // changes the cursor at the next entry.
    const bool hand = watched == m_pane0 ? m_wndErrorLog && (m_wndErrorLog->GetLineCount() > 0 ||
                                                             m_wndErrorLog->isVisible())
                                         : m_wndInfoLog && m_wndInfoLog->GetLineCount() > 0;
    static_cast<QWidget*>(watched)->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  return QStatusBar::eventFilter(watched, e);
}

void CStatBar::LayoutLogWindows() {
  QWidget* host = parentWidget();
  if (!host) return;
  QRect area = host->rect();
  // With the bar's top at 580 the area ends at 579; a toolbar whose bottom is 63 then moves the
  // area's top to 64. A toolbar reaching down to the area's bottom or beyond is left out.
  area.setBottom(geometry().top() - 1);
  if (const auto* bar = host->findChild<QToolBar*>(QStringLiteral("toolbar59392"));
      bar && bar->isVisible() && bar->geometry().bottom() < area.bottom())
    area.setTop(std::max(area.top(), bar->geometry().bottom() + 1));
  if (const QWidget* menu = host->findChild<QWidget*>(QStringLiteral("menubar1000"));
      menu && menu->isVisible())
    area.setTop(std::max(area.top(), menu->geometry().bottom() + 1));
  const int edge = 2;
  const int sb = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  bool moved = false;
  for (CK7LogWnd* list : {m_wndErrorLog, m_wndInfoLog}) {
    if (!list) continue;
    const int wantW = list->GetContentWidth() + 2 * edge + sb;
    const int wantH = list->GetContentHeight() + 2 * edge +
                      (list->horizontalScrollBar()->isVisible() ? sb : 0);
    // The minimum is applied last and wins over the area: with only 40 pixels of height free, a
    // list is still 50 high.
    const int w = std::max(100, std::min(wantW, area.width()));
    const int h = std::max(50, std::min(wantH, area.height()));
    QRect r(0, 0, w, h);
    if (list == m_wndErrorLog)
      r.moveBottomLeft(area.bottomLeft());
    else
      r.moveBottomRight(area.bottomRight());
    if (list->geometry() != r) {
      list->setGeometry(r);
      moved = true;
    }
  }
  if (moved) m_layoutTimer->start(155);  // repeats until the size settles
}
