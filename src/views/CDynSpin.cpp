/*
 * Couples a value edit with a two-button spinner and acts as the edit's sink. A button click runs
 * Pressed, then MoveSpinner, which works out the new position, and SpinnerUnits turns the change
 * into signed units for the edit's Spin. In the other direction, the edit's end, preview and tab
 * notices pass through this widget to the outer sink, if there is one. Focus given to the
 * container goes on to the edit.
 */
#include "views/CDynSpin.h"

#include <QKeyEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>

namespace {
constexpr int kSpinnerWidth = 16;  // the arrow strip, in pixels
}

CDynSpin::CDynSpin(DynCtrlDesc* desc, IDynCtrlSink* sink, int id, QWidget* parent)
    : QWidget(parent), m_desc(desc), m_sink(sink) {
  setObjectName(QStringLiteral("editor%1").arg(id));
  setFocusPolicy(Qt::StrongFocus);
  m_edit = new CDynEdit(desc, this, this);
  m_edit->setObjectName(QStringLiteral("editor%1").arg(id + 1));
  auto* spinner = new QWidget(this);
  spinner->setObjectName(QStringLiteral("editor%1").arg(id + 2));
  auto* column = new QVBoxLayout(spinner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_up = new QToolButton(spinner);
  m_down = new QToolButton(spinner);
  for (QToolButton* b : {m_up, m_down}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRepeat(true);
    b->setAutoRepeatDelay(400);
    b->setAutoRepeatInterval(60);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    b->setIconSize(QSize(8, 6));
    column->addWidget(b);
  }
  m_up->setArrowType(Qt::UpArrow);
  m_down->setArrowType(Qt::DownArrow);
  m_up->setObjectName(QStringLiteral("spinUp"));
  m_down->setObjectName(QStringLiteral("spinDown"));
  connect(m_up, &QToolButton::pressed, this, [this] { m_repeats = 0; m_held.start(); });
  connect(m_down, &QToolButton::pressed, this, [this] { m_repeats = 0; m_held.start(); });
  connect(m_up, &QToolButton::clicked, this, [this] { Pressed(1); });
  connect(m_down, &QToolButton::clicked, this, [this] { Pressed(-1); });
  setFocusProxy(m_edit);

  // The container is the cell's rectangle widened by the spinner strip.
  QRect r = desc->rect;
  // The container becomes 19 pixels wider than the cell: a 50-pixel cell gives 69, split into 53
  // for the edit and 16 for the arrow strip.
  r.setRight(r.right() + 2 + kSpinnerWidth + 1);
  setGeometry(r);
  m_edit->setGeometry(0, 0, r.width() - kSpinnerWidth, r.height());
  spinner->setGeometry(r.width() - kSpinnerWidth, 0, kSpinnerWidth, r.height());
}

// The result comes from the two positions alone, so a wrap has to be told from the distance. From
// 98 to 0 the distance is 98, over 20, and the lower new position means upward travel: 1. From 3
// to 100 gives -1, while 50 to 55 gives 5.
int CDynSpin::SpinnerUnits(int last, int pos) {
  if (pos == last) return 0;
  const int d = std::abs(pos - last);
  if (d <= 20) return pos > last ? d : -d;
  return pos <= last ? 1 : -1;  // wrapped past an end
}

// A wrap lands on the end itself, not on the remainder: 98 + 5 is 103 and becomes 0, not 2. A
// count beyond 20 either way would be taken for a wrap by SpinnerUnits and shrink to one unit.
void CDynSpin::MoveSpinner(int count) {
  int pos = m_last + count;
  // The control wraps: past 100 it starts at 0, below 0 at 100.
  if (pos > 100) pos = 0;
  if (pos < 0) pos = 100;
  const int units = SpinnerUnits(m_last, pos);
  // Stored before Spin, so that code reached from there already sees the new position.
  m_last = pos;
  if (units != 0) m_edit->Spin(units);
}

void CDynSpin::Pressed(int direction) {
  // Held buttons accelerate: 1 unit for the first 2 s, then 5, after 5 s 20.
  ++m_repeats;
  const qint64 held = m_held.isValid() ? m_held.elapsed() : 0;
  const int count = held < 2000 ? 1 : held < 5000 ? 5 : 20;
  MoveSpinner(direction * count);
}

void CDynSpin::FinishFromOutside() { m_edit->FinishFromOutside(); }

void CDynSpin::DynEnded() {
  if (m_sink) m_sink->DynEnded();
}

void CDynSpin::DynPreview(int value) {
  if (m_sink) m_sink->DynPreview(value);
}

void CDynSpin::DynTab(bool back) {
  if (m_sink) m_sink->DynTab(back);
}

void CDynSpin::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  m_edit->setFocus(e->reason());
}

void CDynSpin::keyPressEvent(QKeyEvent* e) {
  // Keys reach the container only when the edit lacks the focus.
  if (DynIsFinished(*m_desc)) return;
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) {
    // The sink is told only when DynFinish reports true. Escape cancels; both Enter keys accept.
    if (DynFinish(*m_desc, e->key() == Qt::Key_Escape ? kDynCancelled : kDynAccepted)) DynEnded();
    return;
  }
  QWidget::keyPressEvent(e);
}
