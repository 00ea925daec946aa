#pragma once
// Screenshot hook of the part editor: shows a part of one kind in a CSchweissView as the main
// window's central widget, with the in-place editor open on a cell. The record is the test
// fixture "kind<kind>.bin" from $K7TOOL_SHOT_PART_DIR (scripts/screenshots.sh points it at
// tests/partdata/data); without it an empty record of that kind. Used only by the GUI's
// screenshot hook (MainFrameScreenshots).
class QMainWindow;
class CSchweissView;

CSchweissView* ShowPartEditorForShot(QMainWindow* frame, int kind);
