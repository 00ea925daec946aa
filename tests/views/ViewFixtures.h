/*
 * Puts 256-byte records into a live CSchweissView and drives it with synthetic input. CViewRig
 * builds and focuses the window, Load hands a fixture to the view, and Record reads the model back
 * for comparison. What the view asks of its host collects in host.calls in order of arrival. The
 * input helpers deliver events synchronously through sendEvent, so a test needs Pump only for work
 * that a handler has posted to the event loop.
 */
#pragma once
// Shared pieces of the part editor view tests: fixture records (the partdata fixtures), a host
// that records what the view asks, a shown view in a window with a button after it, and
// keyboard and mouse events sent the way the window system would.
#include "support/TestSupport.h"

#include "partdata/PartEnvironment.h"
#include "partdata/PartRecord.h"
#include "views/CSchweissView.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

// A missing file fails the test without ending it; the 256 zero bytes keep callers that read a
// whole record within bounds.
inline QByteArray FixtureBytes(int kind) {
  QFile f(QStringLiteral(K7_SOURCE_DIR "/tests/partdata/data/kind%1.bin").arg(kind));
  if (!f.open(QIODevice::ReadOnly)) {
    ADD_FAILURE() << "missing fixture kind" << kind;
    return QByteArray(256, '\0');
  }
  return f.readAll();
}

// Borrows the array's storage: the pointer holds only while `b` lives unchanged.
inline const uint8_t* U8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

class CViewTestHost : public ISchweissViewHost {
 public:
  bool RenameSelectedItem(const QString& name) override {
    calls << QStringLiteral("rename:") + name;
    return true;
  }
  // Not logged in `calls`, unlike the other requests.
  std::optional<std::vector<GasRecord>> GasList() override {
    return std::vector<GasRecord>{GasRecord("Argon", 0), GasRecord("CO2", 16)};
  }
  bool StoreRecord(const PartRecord&) override {
    calls << QStringLiteral("store");
    return true;
  }
  // Names are free unless the test lists them in takenNames; the comparison is case-sensitive.
  bool IsNameUnique(const QString& name) override {
    calls << QStringLiteral("unique:") + name;
    return !takenNames.contains(name);
  }
  QStringList calls;
  QStringList takenNames;
};

// Several rounds pick up events posted by earlier ones. It does not wait, so a timer not yet due
// stays pending.
inline void Pump(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

inline void SendKey(QWidget* w, int key, const QString& text = QString(),
                    Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QCoreApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QCoreApplication::sendEvent(w, &release);
}

inline void TypeText(QWidget* w, const QString& text) {
  // '7' is sent as Key_0 + 7 = Key_7; a letter goes as Key_unknown and is recognisable only by its
  // text.
  for (QChar c : text) SendKey(w, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_unknown, QString(c));
}

inline void ClickAt(QWidget* w, QPoint pos) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(pos), w->mapToGlobal(QPointF(pos)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &press);
  // The button state is NoButton because the left button is already up on release.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pos), w->mapToGlobal(QPointF(pos)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

// A window holding the view and a button after it in the tab order.
struct CViewRig {
  explicit CViewRig(QSize size = QSize(1100, 760)) {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new CSchweissView(window.get(), &host);
    layout->addWidget(view, 1);
    after = new QPushButton(QStringLiteral("Next"), window.get());
    after->setObjectName(QStringLiteral("button1"));
    layout->addWidget(after);
    window->resize(size);
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    view->setFocus();
    Pump();
  }
  void Load(int kind, bool limited = false) {
    const QByteArray b = FixtureBytes(kind);
    if (kind == kKindDeviceData) view->SetDeviceData(U8(b));
    else if (kind == kKindMaterial) view->SetMaterialData(U8(b));
    else view->SetPart(U8(b), limited);
    view->AttachUndo(nullptr);
    Pump();
  }
  QByteArray Record() {
    // Bytes that GetPart leaves unwritten read as zero.
    QByteArray r(256, '\0');
    view->Model().GetPart(reinterpret_cast<uint8_t*>(r.data()), 256);
    return r;
  }
  // The first cell of that parameter type that can be edited; -1 when none.
  int CellOfType(int type) {
    // `&` binds tighter than `&&`, so the flag test needs no parentheses.
    for (int i = 0; i < view->Model().RowCount(); ++i)
      if (view->Model().Row(i).type == type && view->Model().GetCellFlags(i) & kCellEditable) return i;
    return -1;
  }
  QWidget* EditorFocus() {
    return view->Editor() ? view->Editor()->FocusTarget() : nullptr;
  }

  // Members are destroyed in reverse order: the window, which owns view and after, goes before the
  // host the view points to, and env goes last.
  k7test::ScopedK7Env env;
  CViewTestHost host;
  std::unique_ptr<QWidget> window;
  CSchweissView* view = nullptr;
  QPushButton* after = nullptr;
};
