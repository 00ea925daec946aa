#include "views/SchweissViewScreenshots.h"

#include "core/K7Draw.h"
#include "partdata/PartRecord.h"
#include "views/CSchweissView.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTimer>

CSchweissView* ShowPartEditorForShot(QMainWindow* frame, int kind) {
  QByteArray record(PartRecord::kSize, '\0');
  QFile f(QDir(qEnvironmentVariable("K7TOOL_SHOT_PART_DIR")).filePath(QStringLiteral("kind%1.bin").arg(kind)));
  if (f.open(QIODevice::ReadOnly) && f.size() == PartRecord::kSize) record = f.readAll();
  else record[kOffKind] = char(kind);

  // The frame keeps its own pane; the view stands in its place for the picture.
  if (QWidget* pane = frame->takeCentralWidget()) {
    pane->setParent(frame);
    pane->hide();
  }
  // Pictures of editing: the program's read-only mode (on at a fresh start) is left.
  SetReadOnlyMode(false);
  auto* view = new CSchweissView(frame);
  frame->setCentralWidget(view);
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.constData());
  if (kind == kKindDeviceData) view->SetDeviceData(bytes);
  else if (kind == kKindMaterial) view->SetMaterialData(bytes);
  else view->SetPart(bytes);
  view->AttachUndo(nullptr);
  view->setFocus();

  // Once the view has its size (a resize closes the editor), the editor goes on the first
  // value with a spinner, else on the first editable cell.
  QTimer::singleShot(300, view, [view] {
    int cell = -1;
    for (int i = view->Table().NextEditableCell(-1, 1); i >= 0; i = view->Table().NextEditableCell(i, 1)) {
      const int type = view->Model().Row(i).type;
      if (type == kPtFiftieths || type == kPtVoltage || type == kPtTenths || type == kPtCount) {
        cell = i;
        break;
      }
      if (cell < 0) cell = i;
      if (view->Table().NextEditableCell(i, 1) <= i) break;
    }
    if (cell >= 0) view->StartEdit(cell);
  });
  return view;
}
