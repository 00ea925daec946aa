/*
 * Paints the About picture in code and lays the labels and the OK button over it by hand, without
 * a layout. The size of the picture decides the size of the dialog, the wrap width of the subtitle
 * and the corner the button sits in. A widget's own height or width is used for placing only after
 * adjustSize has run, so the order of calls in the constructor matters.
 */
#include "core/CAboutDlg.h"

#include "core/K7AppServices.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace {
constexpr unsigned kIdsTitle = 64964;     // "K7Tool %s"
constexpr unsigned kIdsSubtitle = 64984;  // what the program is for
}  // namespace

QPixmap K7AboutPicture() {
  QPixmap pm(480, 260);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 260);
  g.setColorAt(0, QColor(18, 52, 96));
  g.setColorAt(1, QColor(6, 20, 40));
  // Covers the whole pixmap, whose pixels are undefined until painted.
  p.fillRect(pm.rect(), g);
  // A welding arc: a bright core with a few sparks.
  const QPointF arc(390, 150);
  QRadialGradient glow(arc, 90);
  glow.setColorAt(0, QColor(200, 235, 255, 230));
  glow.setColorAt(0.25, QColor(120, 200, 255, 120));
  glow.setColorAt(1, QColor(0, 0, 0, 0));
  // The glow is fully transparent from radius 90 outwards, so filling the whole picture changes
  // only the circle around the arc.
  p.fillRect(pm.rect(), glow);
  p.setPen(QPen(QColor(255, 200, 90), 2));
  for (int i = 0; i < 9; ++i) {
    // Angles run from -2.6 to -0.36 radians; y grows downwards, so the sparks fan out above the
    // arc. They start 14 pixels from it and end at 40, 54 or 68.
    const double a = -2.6 + i * 0.28;
    p.drawLine(arc + QPointF(std::cos(a) * 14, std::sin(a) * 14),
               arc + QPointF(std::cos(a) * (40 + (i % 3) * 14), std::sin(a) * (40 + (i % 3) * 14)));
  }
  // The torch.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(150, 160, 175));
  p.drawPolygon(QPolygonF({QPointF(384, 138), QPointF(396, 138), QPointF(440, 40), QPointF(424, 34)}));
  p.setBrush(QColor(255, 255, 255));
  p.drawEllipse(arc, 5, 5);
  p.setPen(QPen(QColor(90, 110, 130), 3));
  p.drawLine(QPointF(300, 160), QPointF(475, 160));
  return pm;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog3000"));
  setWindowTitle(QStringLiteral("About K7Tool"));
  const QPixmap picture = K7AboutPicture();
  // Created first, so the widgets made later are stacked above it.
  auto* pictureLabel = new QLabel(this);
  pictureLabel->setObjectName(QStringLiteral("static1021"));
  pictureLabel->setPixmap(picture);
  pictureLabel->setFixedSize(picture.size());
  pictureLabel->move(0, 0);

  m_title = new QLabel(K7Format(LoadK7String(kIdsTitle), GetProgramVersion()), this);
  m_title->setObjectName(QStringLiteral("static1029"));
  m_title->setFont(CreateFaceFontHandle(280, QStringLiteral("Verdana"), true));
  QFont f = m_title->font();
  f.setWeight(QFont::ExtraBold);
  m_title->setFont(f);
  m_title->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  m_title->move(20, 24);
  m_title->adjustSize();

  auto* sub = new QLabel(LoadK7String(kIdsSubtitle), this);
  sub->setObjectName(QStringLiteral("static1031"));
  sub->setStyleSheet(QStringLiteral("color: #d0e0f0; background: transparent;"));
  sub->setFont(CreateFaceFontHandle(110, QStringLiteral("Verdana"), false));
  // Translations run longer than the English line: it breaks within the picture.
  sub->setWordWrap(true);
  // 22 pixels stay free on either side: 480 - 44 = 436.
  sub->setFixedWidth(picture.width() - 44);
  sub->move(22, 24 + m_title->height() + 6);
  sub->adjustSize();

  auto* ok = new QPushButton(tr("OK"), this);
  ok->setObjectName(QStringLiteral("button1"));
  ok->setDefault(true);
  ok->adjustSize();
  ok->move(picture.width() - ok->width() - 14, picture.height() - ok->height() - 12);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(picture.size());
}

QString CAboutDlg::TitleText() const { return m_title->text(); }

void CAboutDlg::keyPressEvent(QKeyEvent* e) {
  // F1 is consumed even when no manual service is registered; other keys go on to QDialog, which
  // handles Enter and Escape.
  if (e->key() == Qt::Key_F1) {
    if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("3"));
    return;
  }
  QDialog::keyPressEvent(e);
}
