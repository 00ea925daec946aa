#pragma once
// What the device tree's reports and printed page take from a measurement window: the part of
// its selected seam and its sections (the diagram with its picture and table, then the part).
#include "devicetree/ReportWriter.h"

#include <QSize>

#include <vector>

class CMeasureWnd;
class QPainter;

// Block, group, number and name of the part of the window's selected seam; all 0 without one.
ReportPartPosition MeasurePartPosition(const CMeasureWnd& wnd);
// "Diagram" (picture and value table) and "Part" (the part table); each reads the window when
// the report is written.
std::vector<ReportSection> MeasureReportSections(CMeasureWnd& wnd);
// The printed page's body from the origin: the heading "Diagram" one line down, the diagram
// three lines down laid out for `pageWidth`, then the heading "Part" and the part; `lineHeight`
// is the page font's line height. The drawn extent.
QSize DrawMeasurePage(QPainter& painter, CMeasureWnd& wnd, int lineHeight, int pageWidth, int fontSize);
