#pragma once
// The dialog resizer: a dialog class T wrapped in Geometry::CGeometryWnd<T> moves and
// stretches the controls bound to constraints when the user resizes it, and cannot be made
// smaller than its size when first shown (the design size). Dialogs built with Qt layouts
// need none of this; it serves dialogs that place controls at fixed positions.
//
// A constraint says how much of the growth in width (dW) and height (dH) a control follows:
//   0x0001 CX width += dW * fCX    0x0002 CY height += dH * fCY
//   0x0004 X  left  += dW * fX     0x0008 Y  top    += dH * fY
//   0x0010 x  left  += dW / 2      0x0020 y  top    += dH / 2       (centred)
//   0x0100..0x0800 width, height, left, top proportional to the dialog's size
// A control never moves left of or above its initial place, nor becomes smaller.
#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QResizeEvent>
#include <QShowEvent>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace Geometry {

struct CConstraint {
  quint16 flags = 0;
  float fX = 0, fY = 0, fCX = 0, fCY = 0;
  // Reads "X+Y[0.5]+CX+CY", "x+y", "MX+MCY": false for an invalid text (an item starting with
  // C that continues with neither X nor Y).
  static bool Parse(const QString& text, CConstraint* out);
};

struct CBindCtlToConstraint {
  QPointer<QWidget> control;
  QRect initial;
  CConstraint constraint;
};

// The control's rectangle for a dialog of width W and height H designed at W0 x H0.
QRect ResizeRect(const CBindCtlToConstraint& b, int W, int H, int W0, int H0);

template <class T>
class CGeometryWnd : public T {
 public:
  template <class... Args>
  explicit CGeometryWnd(Args&&... args) : T(std::forward<Args>(args)...) {}

  // Binds a control (replacing the constraint of one already bound, which keeps its first
  // initial rectangle). True.
  bool AddBinding(QWidget* control, const CConstraint& c) {
    for (auto& b : m_bindings)
      if (b.control == control) {
        b.constraint = c;
        return true;
      }
    m_bindings.push_back({control, m_design.isEmpty() ? QRect() : control->geometry(), c});
    return true;
  }
  void RemoveBinding(QWidget* control) {
    for (auto it = m_bindings.begin(); it != m_bindings.end(); ++it)
      if (it->control == control) {
        m_bindings.erase(it);
        return;
      }
  }
  // Fixes the design size and every control's initial rectangle (done when first shown).
  void InitBindings() {
    m_design = QRect(QPoint(0, 0), this->size());
    ScanGeometryHints();
    for (auto& b : m_bindings)
      if (b.control) b.initial = b.control->geometry();
    this->setMinimumSize(m_design.size());
  }
  QSize DesignSize() const { return m_design.size(); }
  const std::vector<CBindCtlToConstraint>& Bindings() const { return m_bindings; }

 protected:
  void showEvent(QShowEvent* e) override {
    T::showEvent(e);
    if (m_design.isEmpty()) InitBindings();
  }
  void resizeEvent(QResizeEvent* e) override {
    T::resizeEvent(e);
    if (m_design.isEmpty() || this->isMinimized()) return;
    for (const auto& b : m_bindings)
      if (b.control)
        b.control->setGeometry(
            ResizeRect(b, e->size().width(), e->size().height(), m_design.width(), m_design.height()));
    this->update();
  }

 private:
  // Hidden check boxes whose text starts with "$Geometry:" bind every control lying inside
  // them to the constraint that follows.
  void ScanGeometryHints() {
    const auto children = this->template findChildren<QWidget*>();
    for (QWidget* hint : children) {
      const QString text = hint->property("text").toString();
      if (hint->isVisible() || !text.startsWith(QLatin1String("$Geometry:")) ||
          !hint->property("checkable").toBool())
        continue;
      CConstraint c;
      if (!CConstraint::Parse(text.mid(10), &c)) continue;
      for (QWidget* w : children)
        if (w != hint && w->parentWidget() == hint->parentWidget() &&
            hint->geometry().contains(w->geometry()))
          AddBinding(w, c);
    }
  }

  QRect m_design;
  std::vector<CBindCtlToConstraint> m_bindings;
};

}  // namespace Geometry
