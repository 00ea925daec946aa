#pragma once
// A button painted from one picture holding its six looks side by side (or stacked):
//   0 normal, 1 mouse over it, 2 pressed or checked, 3 keyboard focus, 4 disabled,
//   5 mask: its pixels that are not pure white make up the button's shape.
// The button takes the size of one image. Push buttons never latch; a check box toggles; a
// radio button unchecks the other radio skin buttons of its parent.
#include <QAbstractButton>
#include <QPixmap>
#include <QRegion>

class CxSkinButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum Kind { kPushButton = 0, kCheckBox = 2, kRadioButton = 4 };

  explicit CxSkinButton(QWidget* parent = nullptr, Kind kind = kPushButton);

  // Loads the strip (six images), sizes the button to one image and sets its shape. The
  // focus inset draws a focus rectangle that far inside the edges (0: none).
  void SetBitmapStrip(const QPixmap& strip, bool vertical = false, int focusInset = 0);
  void SetToolTipText(const QString& text) { setToolTip(text); }

  Kind ButtonKind() const { return m_kind; }
  // The image shown now (0-4).
  int CurrentImage() const;
  QSize ImageSize() const { return m_imageSize; }
  // The shape taken from a mask image: one rectangle per run of non-white pixels.
  static QRegion RegionFromMask(const QImage& mask);

  QSize sizeHint() const override { return m_imageSize; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  Kind m_kind;
  QPixmap m_strip;
  bool m_vertical = false;
  int m_focusInset = 0;
  QSize m_imageSize;
  bool m_hover = false;
};
