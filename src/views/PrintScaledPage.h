#pragma once
// Prints one page whose content a callback draws, scaled as a whole into the paper with a
// margin of one inch left, top and bottom and half an inch right, in proportion. Because
// the content may lay itself out for the width it gets, the page is first laid out without
// output until its extent settles (at most ten passes) while a wait dialog with "Abort" is
// shown; then it is printed once, as a document named "K7Tool".
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>

class QPainter;
class QPrinter;
class QWidget;
class CPrnWaitDlg;

// Draws the whole page from the logical origin (0, 0) and answers the drawn extent in logical
// units. It may read painter.window() to choose its layout width (the first pass sees the
// device's default mapping, a width of 1 on the measuring surface).
using PageCallback = std::function<QSize(QPainter& painter)>;

// The page mapping: the viewport rectangle (device units, relative to the printable area's
// origin) into which the logical rectangle (0, 0, cx, cy) is drawn. `dpi` the printer's
// resolution, `paper` the paper size, `printableOffset` the printable area's offset on the
// paper, all in device units. An empty extent gives an empty rectangle.
QRect PageMappingViewport(QSize dpi, QSize paper, QPoint printableOffset, QSize extent);
// Applies the mapping of `extent` on the printer to the painter.
void SetPageMapping(QPainter& painter, const QPrinter& printer, QSize extent);

// Result of the measuring passes: the extent to print, and how many callbacks ran.
struct CPageMeasure {
  QSize extent;
  int passes = 0;
  bool aborted = false;
};
// The measuring passes alone: calls `measure` (extent of one pass laid out for the previous
// extent, empty before the first) until the extent settles or ten passes ran; `abort` is
// asked before each pass.
CPageMeasure MeasureScaledPage(const std::function<QSize(QSize previous)>& measure,
                               const std::function<bool()>& abort);

// Shows the print setup dialog and prints; false when cancelled, aborted or failed (a
// failure is shown to the user).
bool PrintScaledPage(const PageCallback& page, QWidget* parent);
// Prints on a printer set up by the caller (a PDF file, or a printer chosen elsewhere),
// without the setup dialog. `error`, when given, receives the failure text instead of a
// message box.
bool PrintScaledPageTo(QPrinter& printer, const PageCallback& page, QWidget* parent,
                       QString* error = nullptr);

// Called with the wait dialog before each measuring pass (tests press Abort through it).
void SetPrintPassHook(std::function<void(CPrnWaitDlg& wait, int pass)> hook);
