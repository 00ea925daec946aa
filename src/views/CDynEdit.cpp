/*
 * Converts between the raw value of a cell and its text, and runs the line edit that uses these
 * rules. Typed characters pass AcceptsChar and IsTextValid before they reach the field. Steps
 * first take the text over with ParseValue, then move the raw value with StepValue, send a preview
 * and show the result with ShowRaw. OnEnter, OnEscape and FinishFromOutside end the edit, and
 * DynFinish lets only the first of them set the result state. The modified flag decides whether
 * Enter accepts or cancels, so code that sets the text must leave the flag right.
 */
#include "views/CDynEdit.h"

#include "partdata/PartFormat.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <limits>
#include <optional>

namespace {

// Measured in grid steps where a cell has a grid, and in shown units where it has none.
constexpr double kGridTolerance = 0.00001;

bool IsScaled(const DynCtrlDesc& d) { return ((d.editFlags >> 20) & 0xF) == 1; }

// The leading number of a text as C's strtod/strtol/strtoul would read it, but always in the
// "C" locale: blanks, a sign, then digits (with a '.' for decimals, 0-9a-f for base 16).
// nullopt when no digit is found. Integers saturate at the 64-bit limits.
std::optional<double> LeadingDouble(const QString& text) {
  QByteArray s = text.trimmed().toLatin1();
  bool negative = false;
  int at = 0;
  // The sign is taken by hand because from_chars does not accept a leading plus.
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  const char* first = s.constData() + at;
  const char* last = s.constData() + s.size();
  double v = 0;
  // The fixed format reads no exponent, so "1e5" gives 1, and "12.5mm" gives 12.5.
  const auto res = std::from_chars(first, last, v, std::chars_format::fixed);
  if (res.ptr == first) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::max();
  return negative ? -v : v;
}

std::optional<qint64> LeadingInteger(const QString& text, int base) {
  QByteArray s = text.trimmed().toLatin1();
  bool negative = false;
  int at = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  // from_chars knows no 0x prefix, so it is skipped here, but only when a hex digit follows:
  // "0x1F" gives 31, while "0x" is read as its leading 0.
  if (base == 16 && at + 1 < s.size() && s[at] == '0' && (s[at + 1] == 'x' || s[at + 1] == 'X') &&
      at + 2 < s.size() && std::isxdigit(uchar(s[at + 2])))
    at += 2;
  const char* first = s.constData() + at;
  const char* last = s.constData() + s.size();
  qint64 v = 0;
  const auto res = std::from_chars(first, last, v, base);
  if (res.ptr == first) return std::nullopt;
  // On overflow from_chars leaves v untouched, so the limit has to be set here.
  if (res.ec == std::errc::result_out_of_range) v = std::numeric_limits<qint64>::max();
  return negative ? -v : v;
}

// Rounds halves away from zero.
qint64 RoundHalfAway(double v) {
  // Written as a negated comparison so that NaN is caught too. Larger magnitudes are cut to 9e15,
  // which keeps the conversion to qint64 defined. Below that, 2.5 gives 3 and -2.5 gives -3.
  if (!(std::abs(v) < 9.0e15)) return v < 0 ? -qint64(9e15) : qint64(9e15);
  const double t = std::trunc(v);
  return qint64(t) + (std::abs(v - t) >= 0.5 ? (v < 0 ? -1 : 1) : 0);
}

// Turns a grid index into a raw value, held within the cell's range: with rawMin 10 and a cap of
// 5, index 9 gives 15.
int ToRaw(const DynCtrlDesc& d, qint64 n, qint64 offsetCap) {
  n = std::clamp<qint64>(n, 0, std::max<qint64>(0, offsetCap));
  return int(d.rawMin + n);
}

}  // namespace

bool DynFinish(DynCtrlDesc& d, int state) {
  if (DynIsFinished(d)) return false;
  // The other mask bits are kept, because the value rules still read them after the end.
  d.field12 = int(DynMask(d) | kDynMaskFinished);
  d.confirmed = state;
  return true;
}

// ---- value rules -----------------------------------------------------------------------------

QString CDynEdit::ShownValue(const DynCtrlDesc& d, int raw) {
  const uint32_t f = d.editFlags;
  if (f & kDynFlagDecimal) {
    double v = d.shownMin + double(raw - d.rawMin) * d.shownStep;
    // Rounding errors can leave a tiny negative number where the grid passes zero, as with
    // shownMin -5 and step 0.1 at offset 50.
    if (std::abs(v) < std::abs(d.shownStep) / 2) v = 0;  // no "-0.0"
    return FormatFixed(v, std::clamp(d.decimals, 0, 20));
  }
  if ((f & kDynFlagHex) && !IsScaled(d)) return QString::number(uint32_t(raw), 16).toUpper();
  // Start and step are rounded to integers first, so the sum is exact: shownMin 10, step 5 and
  // offset 3 show 25.
  const qint64 v = std::llround(d.shownMin) + qint64(raw - d.rawMin) * std::llround(d.shownStep);
  if (f & kDynFlagSigned) return QString::number(int32_t(v));
  return QString::number(uint32_t(v));
}

int CDynEdit::ParseValue(DynCtrlDesc& d, const QString& text, DynRound round, bool* inexact) {
  bool off = false;
  // Common exit for readable numbers: reports inexact and lifts the result to rawMin. Only the
  // stored rawValue of a cell without a grid can still lie below it here.
  auto finish = [&](int raw) {
    if (inexact) *inexact = off;
    return raw < d.rawMin ? d.rawMin : raw;
  };
  if (inexact) *inexact = false;
  // In text mode the answer is a length, not a raw value, so callers must check DynIsNumeric
  // before storing it.
  if (!DynIsNumeric(d)) {
    const int limit = d.maxLength > 0 ? std::min(d.maxLength, 255) : 255;
    d.text = text.left(limit);
    return int(d.text.size());
  }
  if (text.isEmpty() || !(DynMask(d) & kDynMaskValues)) return -1;
  const uint32_t f = d.editFlags;
  const qint64 range = std::max(0, d.rawRange);

  if (IsScaled(d) && (f & kDynFlagDecimal)) {
    const std::optional<double> v = LeadingDouble(text);
    if (!v) return -1;
    if (!(d.shownStep > 0)) {
      // A cell without a grid holds its one value.
      off = std::abs(*v - d.shownMin) > kGridTolerance;
      return finish(d.rawValue);
    }
    // The position on the grid, counted in steps. With shownMin 0 and step 0.5, the text 1.3 lies
    // at 2.6, becomes index 3 and counts as inexact.
    const double i = (*v - d.shownMin) / d.shownStep;
    qint64 n = i < 0 ? 0 : RoundHalfAway(i);
    const qint64 nudged = RoundHalfAway(i + kGridTolerance);
    if (round == DynRound::Up && n < nudged) ++n;
    if (round == DynRound::Down && nudged < n) --n;
    n = std::clamp<qint64>(n, 0, range);
    // Compared after the clamp, so a number beyond the range is inexact as well: position 12 in a
    // range of 10 gives index 10.
    off = std::abs(i - double(n)) > kGridTolerance;
    return finish(ToRaw(d, n, range));
  }
  if (IsScaled(d) && !(f & kDynFlagSigned)) {
    const std::optional<qint64> number = LeadingInteger(text, 10);
    if (!number) return -1;
    const qint64 origin = std::llround(d.shownMin), step = std::llround(d.shownStep);
    const qint64 g = std::max<qint64>(0, *number - origin);
    // Without a positive step there is nothing to divide by; the cell keeps its stored value and
    // any number above the start is inexact.
    if (step <= 0) {
      off = g != 0;
      return finish(d.rawValue);
    }
    const double i = double(g) / double(step);
    // With shownMin 10 and step 5, the text 17 lies at 1.4: Nearest and Down give index 1, Up
    // gives 2. The text 18 lies at 1.6, where Down goes back from 2 to 1.
    qint64 n = RoundHalfAway(i);
    if (round == DynRound::Up && double(n) < i) ++n;
    if (round == DynRound::Down && double(n) > i) --n;
    n = std::clamp<qint64>(n, 0, range);
    // A number below the start was cut to distance 0 and would look exact, so it needs its own
    // test.
    off = std::abs(i - double(n)) > kGridTolerance || *number < origin;
    return finish(ToRaw(d, n, range));
  }
  if (IsScaled(d)) {  // signed integer
    const std::optional<qint64> number = LeadingInteger(text, 10);
    if (!number) return -1;
    const qint64 origin = std::llround(d.shownMin), step = std::llround(d.shownStep);
    if (step <= 0) {
      off = *number != origin;
      return finish(d.rawValue);
    }
    // Integer division keeps the whole steps: from -10 in steps of 5, the number 3 is 13 away and
    // gives index 2, and the remainder of 3 makes it inexact.
    const qint64 g = std::max<qint64>(0, (*number - origin) / step);
    const qint64 n = std::min(g, range);
    off = n != g || (*number - origin) % step != 0 || *number < origin;
    return finish(ToRaw(d, n, range));
  }
  if (f & kDynFlagHex) {
    // A hexadecimal cell shows its raw value, so the text is the raw value itself.
    const std::optional<qint64> h = LeadingInteger(text, 16);
    if (!h) return -1;
    const qint64 raw = std::clamp<qint64>(*h, d.rawMin, qint64(d.rawMin) + range);
    off = raw != *h;
    return finish(int(raw));
  }
  // A numeric cell that is neither scaled nor hexadecimal has no reading rule.
  return -1;
}

bool CDynEdit::StepValue(DynCtrlDesc& d, int delta, bool toLimit) {
  if (!DynIsNumeric(d) || !(DynMask(d) & kDynMaskValues)) return false;
  // Computed in 64 bits because rawMin plus rawRange may not fit an int.
  const qint64 low = d.rawMin, high = qint64(d.rawMin) + std::max(0, d.rawRange);
  qint64 raw = d.rawValue;
  if (toLimit) {
    raw = delta < 0 ? low : high;
  } else if (delta == 1 || delta == -1) {
    raw += delta;
    // A single step past a limit is refused, so no preview is sent; larger steps stop at the limit
    // instead.
    if (raw < low || raw > high) return false;
  } else {
    if (delta < 0 && d.rawValue == 0) return false;
    qint64 step = delta;
    // A large step down stops at raw 0 before the range is applied: from 3, a delta of -10 becomes
    // -3.
    if (delta < 0 && -step > d.rawValue) step = -qint64(d.rawValue);
    raw = std::clamp<qint64>(raw + step, low, high);
  }
  d.rawValue = int(raw);
  return true;
}

bool CDynEdit::AcceptsChar(const DynCtrlDesc& d, QChar c, QChar* insert) {
  if (insert) *insert = c;
  // Control characters are not judged here.
  if (!DynIsNumeric(d) || c.unicode() < 32) return true;
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return true;
  const uint32_t f = d.editFlags;
  if ((f & kDynFlagHex) && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) return true;
  if (f & kDynFlagDecimal) {
    if (u == '.') return true;
    if (u == ',') {
      if (insert) *insert = QLatin1Char('.');
      return true;
    }
  }
  if ((f & kDynFlagSigned) && (u == '+' || u == '-')) return true;
  return false;
}

bool CDynEdit::IsTextValid(const DynCtrlDesc& d, const QString& text) {
  if (text.isEmpty()) return false;
  if (!DynIsNumeric(d)) return true;
  const uint32_t f = d.editFlags;
  const qsizetype point = text.indexOf(QLatin1Char('.'));
  if (point >= 0 && text.indexOf(QLatin1Char('.'), point + 1) >= 0) return false;
  // With two decimals "12.34" passes and "12.345" does not; a point with nothing after it passes,
  // so that typing can go on.
  if ((f & kDynFlagDecimal) && point > 0 && text.size() - point - 1 > std::max(0, d.decimals)) return false;
  // A lone sign stays valid as the start of a number, although ParseValue cannot read it yet.
  for (QChar sign : {QLatin1Char('+'), QLatin1Char('-')}) {
    const qsizetype at = text.indexOf(sign);
    if (at < 0) continue;
    if (at > 1 || text.indexOf(sign, at + 1) >= 0) return false;
  }
  if (text.contains(QLatin1Char('+')) && text.contains(QLatin1Char('-'))) return false;
  if (!(f & kDynFlagSigned)) {
    const std::optional<qint64> n = LeadingInteger(text, (f & kDynFlagHex) ? 16 : 10);
    if (n && *n < 0) return false;
  }
  return true;
}

// ---- the widget ------------------------------------------------------------------------------

CDynEdit::CDynEdit(DynCtrlDesc* desc, IDynCtrlSink* sink, QWidget* parent)
    : QLineEdit(parent), m_desc(desc), m_sink(sink) {
  setFrame(false);
  if (DynMask(*desc) & 0x04) setFont(desc->font);
  QPalette pal = palette();
  if (DynMask(*desc) & 0x01) pal.setColor(QPalette::Text, K7ColorToQColor(desc->textColor));
  if (DynMask(*desc) & 0x02) pal.setColor(QPalette::Base, K7ColorToQColor(desc->backColor));
  setPalette(pal);
  // ES_RIGHT in the window style: numbers stand right-aligned like the cell's text.
  if (desc->style & 0x2) setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  if (DynIsNumeric(*desc)) {
    ShowRaw();
    // ShowRaw sets the modified flag; clearing it makes Enter on an untouched value a cancel.
    setModified(false);
  } else {
    if (desc->maxLength > 0) setMaxLength(desc->maxLength);
    setText(desc->text);
    selectAll();
  }
}

void CDynEdit::ShowRaw() {
  setText(ShownValue(*m_desc, m_desc->rawValue));
  // setText clears this flag. Without setting it again, a value reached only by stepping would be
  // cancelled by Enter.
  setModified(true);
  selectAll();
}

void CDynEdit::Ended() {
  if (m_sink) m_sink->DynEnded();
}

void CDynEdit::OnEnter() {
  if (IsFinished()) return;
  if (!isModified()) {
    OnEscape();
    return;
  }
  bool inexact = false;
  const int raw = ParseValue(*m_desc, text(), DynRound::Nearest, &inexact);
  if (DynIsNumeric(*m_desc)) {
    if (raw != -1 && inexact) {
      // Show the value that will be stored.
      m_desc->rawValue = raw;
      ShowRaw();
    }
    m_desc->rawValue = raw;
    // The raw value -1 alone could be mistaken for a number below the range, so the bit marks the
    // text as unreadable.
    if (raw == -1) m_desc->reserved |= kDynUnreadable;
  }
  DynFinish(*m_desc, kDynAccepted);
  Ended();
}

void CDynEdit::OnEscape() {
  if (!DynFinish(*m_desc, kDynCancelled)) return;
  Ended();
}

void CDynEdit::FinishFromOutside() {
  if (IsFinished()) return;
  // Unlike OnEnter, this parses the text even when it was not modified, and it does not notify the
  // sink.
  const int raw = ParseValue(*m_desc, text(), DynRound::Nearest);
  if (DynIsNumeric(*m_desc)) {
    m_desc->rawValue = raw;
    if (raw == -1) m_desc->reserved |= kDynUnreadable;
  }
  DynFinish(*m_desc, kDynClosedOutside);
}

// Called from event() because QWidget handles Tab there, before keyPressEvent. The key is consumed
// even after the edit has ended, so it cannot move the focus along the chain.
bool DynForwardTab(QEvent* e, IDynCtrlSink* sink, bool finished) {
  if (e->type() != QEvent::KeyPress) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  if (k->key() != Qt::Key_Tab && k->key() != Qt::Key_Backtab) return false;
  if (!finished && sink) sink->DynTab(k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier));
  return true;
}

bool CDynEdit::event(QEvent* e) {
  return DynForwardTab(e, m_sink, IsFinished()) || QLineEdit::event(e);
}

void CDynEdit::TypeChar(QChar c) {
  QChar insert;
  if (!AcceptsChar(*m_desc, c, &insert)) {
    QApplication::beep();
    return;
  }
  // The change is tried on a copy first; the widget keeps its selection meanwhile, so the position
  // below is still that of the removed text. The real insert goes through QLineEdit and stays
  // undoable.
  QString result = text();
  if (hasSelectedText()) result.remove(selectionStart(), selectedText().size());
  const int at = hasSelectedText() ? selectionStart() : cursorPosition();
  result.insert(at, insert);
  if (!IsTextValid(*m_desc, result)) {
    QApplication::beep();
    return;
  }
  this->insert(QString(insert));
}

void CDynEdit::TakeTextForStep(DynRound round) {
  bool inexact = false;
  const int raw = ParseValue(*m_desc, text(), round, &inexact);
  // An unreadable text is ignored and the step starts from the stored raw value.
  if (raw != -1 && (raw != m_desc->rawValue || inexact)) {
    m_desc->rawValue = raw;
    ShowRaw();
  }
}

void CDynEdit::StepAndShow(int delta, bool toLimit) {
  const int before = m_desc->rawValue;
  if (!StepValue(*m_desc, delta, toLimit)) return;
  if (m_sink) m_sink->DynPreview(m_desc->rawValue);
  // StepValue also answers true at a limit that is already reached; the preview is sent then, but
  // the text stays as it is.
  if (m_desc->rawValue != before) ShowRaw();
}

void CDynEdit::Spin(int count) {
  if (IsFinished() || !DynIsNumeric(*m_desc) || count == 0) return;
  // In an unsigned integer cell with start 10 and step 5, the text 17 is first taken up to 20, and
  // a count of 1 then shows 25.
  TakeTextForStep(count > 0 ? DynRound::Up : DynRound::Down);
  StepAndShow(count, false);
}

void CDynEdit::keyPressEvent(QKeyEvent* e) {
  if (IsFinished()) return;
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      OnEnter();
      return;
    case Qt::Key_Escape:
      OnEscape();
      return;
    default:
      break;
  }
  const QString typed = e->text();
  const bool shortcut = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!typed.isEmpty() && !shortcut && typed.at(0).unicode() >= 32 && typed.at(0) != QChar(0x7F)) {
    // One key event can carry several characters; each is checked against the text left by the one
    // before.
    for (QChar c : typed) TypeChar(c);
    return;
  }
  // The base class goes first, so its caret movement for Home and End comes before the new value
  // is shown and selected.
  QLineEdit::keyPressEvent(e);
  if (!DynIsNumeric(*m_desc)) return;
  switch (e->key()) {
    case Qt::Key_Up:
      TakeTextForStep(DynRound::Up);
      StepAndShow(1, false);
      break;
    case Qt::Key_Down:
      TakeTextForStep(DynRound::Down);
      StepAndShow(-1, false);
      break;
    case Qt::Key_End: StepAndShow(1, true); break;
    case Qt::Key_Home: StepAndShow(-1, true); break;
    default: break;
  }
}

void CDynEdit::paintEvent(QPaintEvent* e) {
  QLineEdit::paintEvent(e);
  // The editor has the cell's colours; a line in the focus colour tells it from the cell.
  QPainter p(this);
  p.setPen(K7ColorToQColor(GetPaletteColor(60, true)));
  // One pixel is taken off because drawRect puts the right and bottom lines just outside the given
  // size.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CDynEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // A drop-down or menu of our own takes the focus for a moment; anything else ends the edit
  // as Enter would, once this event is through.
  if (e->reason() == Qt::PopupFocusReason || IsFinished()) return;
  // If the editor is closed from outside before this call arrives, OnEnter finds the finished bit
  // and does nothing.
  QMetaObject::invokeMethod(this, [this] { OnEnter(); }, Qt::QueuedConnection);
}
