#pragma once
// The in-place text and number editor of the part editor view, and the value rules it shares
// with the spinner: which characters a numeric cell takes, which texts are valid while typing,
// how a typed text becomes a raw value on the cell's grid, how Up/Down/Home/End step it, and
// how a raw value is shown. The value rules are static and widget-free so that they can be
// tested alone; numbers are read and written with '.' as the decimal point whatever the locale.
//
// Description fields used (DynCtrlDesc): field12 is the validity mask (0x20 values present,
// bit 31 set once the editor has written its result); confirmed is the result state (0 left
// unchanged or cancelled, 1 accepted, 2 closed from outside); editFlags low 16 bits the mode
// (0 text, 1 number), 0x10000 decimal point, 0x20000 hexadecimal, 0x80000 sign, bits 20-23
// the form (1 scaled: shown = shownMin + (raw - rawMin) * shownStep; 0 the raw value itself).
#include "partdata/PartCellEdit.h"

#include <QLineEdit>

class IDynCtrlSink;

constexpr uint32_t kDynMaskValues = 0x20;
constexpr uint32_t kDynMaskFinished = 0x80000000u;
constexpr uint32_t kDynFlagDecimal = 0x10000;
constexpr uint32_t kDynFlagHex = 0x20000;
constexpr uint32_t kDynFlagSigned = 0x80000;
// Set in DynCtrlDesc::reserved when a numeric text could not be read (raw value -1): the
// view refuses the answer instead of letting the range clamp turn it into the minimum.
constexpr uint32_t kDynUnreadable = 0x1;

enum class DynRound { Nearest, Up, Down };

// Result states.
enum DynResult : int { kDynCancelled = 0, kDynAccepted = 1, kDynClosedOutside = 2 };

inline uint32_t DynMask(const DynCtrlDesc& d) { return uint32_t(d.field12); }
inline bool DynIsFinished(const DynCtrlDesc& d) { return (DynMask(d) & kDynMaskFinished) != 0; }
// Sets the finished bit and the result state; false (nothing written) when already finished.
bool DynFinish(DynCtrlDesc& d, int state);
inline bool DynIsNumeric(const DynCtrlDesc& d) { return (d.editFlags & 0xFFFF) == 1; }
// Tab and Shift+Tab in an editor control go to its sink (the view walks the cells), not to
// the focus chain. True when the event was such a key (consumed).
bool DynForwardTab(QEvent* e, IDynCtrlSink* sink, bool finished);

class CDynEdit : public QLineEdit {
  Q_OBJECT

 public:
  // ---- value rules (no widget) ----
  // The text of a raw value: "%.*f" with the description's decimals for decimal cells (a
  // value below half a step in magnitude shows as 0), "%d" signed, "%u" unsigned, "%X" hex.
  static QString ShownValue(const DynCtrlDesc& d, int raw);
  // The raw value of a typed text, or -1 when it cannot be read. Text mode copies the text
  // into d.text (cut to the maximum length) and answers its length. `inexact` tells whether
  // the text lies off the cell's grid or outside its range (the stored value differs from
  // what was typed).
  static int ParseValue(DynCtrlDesc& d, const QString& text, DynRound round, bool* inexact = nullptr);
  // Moves d.rawValue by delta raw units (toLimit: to the minimum for a negative delta, else to
  // the maximum); false when nothing may change.
  static bool StepValue(DynCtrlDesc& d, int delta, bool toLimit);
  // Whether a typed character may go in at all; a comma in a decimal cell is taken as a point
  // (*insert receives the character to insert).
  static bool AcceptsChar(const DynCtrlDesc& d, QChar c, QChar* insert);
  // Whether a text may stand in the field while typing.
  static bool IsTextValid(const DynCtrlDesc& d, const QString& text);

  // ---- the widget ----
  // Shows the description's value, selected. The sink hears of the end, previews and Tab.
  CDynEdit(DynCtrlDesc* desc, IDynCtrlSink* sink, QWidget* parent);

  // Ends the edit from outside (the view closes the editor): state 2, the text parsed to the
  // nearest grid value. Nothing when the edit has already ended.
  void FinishFromOutside();
  bool IsFinished() const { return DynIsFinished(*m_desc); }
  // Steps like the spinner and the arrow keys: the text is first taken to the grid (rounding
  // in the direction of the step), then stepped by count units with a preview.
  void Spin(int count);

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void OnEnter();
  void OnEscape();
  void TypeChar(QChar c);
  void ShowRaw();
  // Takes the typed text over as the raw value before a step (Up, Down, spinner).
  void TakeTextForStep(DynRound round);
  void StepAndShow(int delta, bool toLimit);
  void Ended();

  DynCtrlDesc* m_desc;
  IDynCtrlSink* m_sink;
};

// What an editor control tells the window it sits in: the view, or a spinner's container.
class IDynCtrlSink {
 public:
  virtual ~IDynCtrlSink() = default;
  // The control has written its result into the description (finished bit set).
  virtual void DynEnded() = 0;
  // The value changed while the editor stays open (raw value or choice in the description).
  virtual void DynPreview(int value) = 0;
  // Tab (back: with Shift) pressed in the control.
  virtual void DynTab(bool back) = 0;
};
