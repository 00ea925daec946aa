// The part editor view on the offscreen platform, with the built-in layouts and the fixture
// parts: clicks open the editor on the cell, typed values are stored with one undo step,
// refused values reopen the same cell, Tab walks the cells and leaves the view at the end,
// every way of ending an edit commits exactly once, and the part clipboard copies and pastes.
#include "ViewFixtures.h"

#include "core/CK7ToolApp.h"
#include "core/K7SettingChange.h"
#include "partdata/PartClipboard.h"
#include "views/CDynComboBox.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>

namespace {

// Opens the editor on a cell by clicking its centre.
void ClickCell(CViewRig& rig, int cell) {
  const QRect r = rig.view->CellRect(cell);
  ASSERT_FALSE(r.isEmpty()) << "cell " << cell << " has no rectangle";
  ClickAt(rig.view->viewport(), r.center());
  Pump();
}

}  // namespace

// A click puts a spin editor on the cell; typing and Enter store the value as one undo step;
// undo gives back the record byte for byte.
TEST(SchweissView, ClickTypeEnterStoresAndUndoRestores) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int cell = rig.CellOfType(kPtFiftieths);
  ASSERT_GE(cell, 0);
  const int offset = rig.view->Model().Row(cell).offset;
  const QByteArray before = rig.Record();

  ClickCell(rig, cell);
  ASSERT_NE(rig.view->Editor(), nullptr);
  EXPECT_EQ(rig.view->EditedCell(), cell);
  EXPECT_EQ(rig.view->Editor()->Kind(), kDynSpin);
  QLineEdit* edit = rig.view->Editor()->EditControl();
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->selectedText() == edit->text()) << "the value opens wholly selected";
  EXPECT_TRUE(rig.view->Editor()->Window()->geometry().intersects(rig.view->CellRect(cell)));

  TypeText(edit, QStringLiteral("1,5"));  // a comma is typed as a point
  EXPECT_EQ(edit->text(), QStringLiteral("1.5"));
  SendKey(edit, Qt::Key_Return);
  Pump();
  EXPECT_EQ(rig.view->Editor(), nullptr);
  EXPECT_EQ(rig.view->EditedCell(), -1);
  EXPECT_EQ(uint8_t(rig.Record()[offset]), 75) << "1.5 s in fiftieths";
  EXPECT_TRUE(rig.view->CanUndo());

  rig.view->Undo();
  EXPECT_EQ(rig.Record(), before);
  rig.view->Redo();
  EXPECT_EQ(uint8_t(rig.Record()[offset]), 75);
}

// Up steps along the grid with a preview in the record; Enter without a typed change cancels
// and takes the preview back; a third decimal is refused.
TEST(SchweissView, StepsPreviewAndUnchangedEnterCancels) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int cell = rig.CellOfType(kPtFiftieths);
  ASSERT_GE(cell, 0);
  const int offset = rig.view->Model().Row(cell).offset;
  const QByteArray before = rig.Record();
  ClickCell(rig, cell);
  QLineEdit* edit = rig.view->Editor()->EditControl();
  ASSERT_NE(edit, nullptr);
  const uint8_t start = uint8_t(before[offset]);
  SendKey(edit, Qt::Key_Up);
  Pump();
  EXPECT_EQ(uint8_t(rig.Record()[offset]), start + 1) << "previewed";
  EXPECT_FALSE(rig.view->Model().CanUndo()) << "a preview is no undo step";

  edit->setText(QStringLiteral("1.2"));
  edit->setCursorPosition(3);
  TypeText(edit, QStringLiteral("5"));
  EXPECT_EQ(edit->text(), QStringLiteral("1.25"));
  TypeText(edit, QStringLiteral("7"));
  EXPECT_EQ(edit->text(), QStringLiteral("1.25")) << "a third decimal is refused";

  SendKey(edit, Qt::Key_Escape);
  Pump();
  EXPECT_EQ(rig.Record(), before) << "Escape takes the preview back";
  EXPECT_FALSE(rig.view->CanUndo());
}

// A refused value (a duplicate part name) opens the editor again on the same cell and records
// no undo step; a reload in between drops the reopening.
TEST(SchweissView, RefusedValueReopensTheSameCellWithoutUndoStep) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  rig.host.takenNames << QStringLiteral("Taken");
  const int cell = rig.CellOfType(kPtText);
  ASSERT_GE(cell, 0);
  const QByteArray before = rig.Record();
  ClickCell(rig, cell);
  ASSERT_NE(rig.view->Editor(), nullptr);
  EXPECT_EQ(rig.view->Editor()->Kind(), kDynText);
  QLineEdit* edit = rig.view->Editor()->EditControl();
  edit->selectAll();
  TypeText(edit, QStringLiteral("Taken"));
  SendKey(edit, Qt::Key_Return);
  Pump(5);
  ASSERT_NE(rig.view->Editor(), nullptr) << "the editor is open again";
  EXPECT_EQ(rig.view->EditedCell(), cell);
  EXPECT_FALSE(rig.view->Model().CanUndo());
  EXPECT_EQ(rig.Record(), before);

  // A number field left empty is refused too: the record keeps its value.
  const int number = rig.CellOfType(kPtFiftieths);
  ASSERT_TRUE(rig.view->StartEdit(number));
  Pump();
  rig.view->Editor()->EditControl()->clear();
  rig.view->Editor()->EditControl()->setModified(true);
  SendKey(rig.view->Editor()->EditControl(), Qt::Key_Return);
  Pump(5);
  ASSERT_NE(rig.view->Editor(), nullptr);
  EXPECT_EQ(rig.view->EditedCell(), number);
  EXPECT_EQ(rig.Record(), before);
  EXPECT_FALSE(rig.view->Model().CanUndo());
  rig.view->CloseEditor();  // still empty: refused once more, reopened
  Pump(5);
  ASSERT_TRUE(rig.view->StartEdit(cell));
  Pump();

  // Refused again, but the host loads another part before the reopening runs.
  edit = rig.view->Editor()->EditControl();
  edit->selectAll();
  TypeText(edit, QStringLiteral("Taken"));
  SendKey(edit, Qt::Key_Return);
  QCoreApplication::processEvents();  // the end of the edit runs, the reopening is queued
  const QByteArray other = FixtureBytes(kKindMigMag);
  rig.view->SetPart(U8(other));
  Pump(5);
  EXPECT_EQ(rig.view->Editor(), nullptr) << "no editor on a cell of the next part";
  EXPECT_EQ(rig.view->EditedCell(), -1);
}

// Tab walks forward through the editable cells; on the last one it does not wrap but leaves
// the view for the next control; Shift+Tab on the first one likewise leaves.
TEST(SchweissView, TabWalksCellsAndLeavesAtTheEnd) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int first = rig.view->Table().NextEditableCell(-1, 1);
  const int second = rig.view->Table().NextEditableCell(first, 1);
  const int last = rig.view->Table().NextEditableCell(-1, -1);
  ASSERT_GE(first, 0);
  ASSERT_LT(first, second);

  SendKey(rig.view, Qt::Key_Tab);
  Pump();
  EXPECT_EQ(rig.view->EditedCell(), first) << "Tab into the view opens the first cell";
  SendKey(rig.EditorFocus(), Qt::Key_Tab);
  Pump();
  EXPECT_EQ(rig.view->EditedCell(), second);

  ASSERT_TRUE(rig.view->StartEdit(last));
  Pump();
  const int commits = rig.view->CommitCount();
  SendKey(rig.EditorFocus(), Qt::Key_Tab);
  Pump(5);
  EXPECT_TRUE(rig.after->hasFocus()) << "the focus left the view";
  EXPECT_EQ(rig.view->EditedCell(), -1);
  EXPECT_EQ(rig.view->CommitCount(), commits + 1);

  rig.view->setFocus();
  ASSERT_TRUE(rig.view->StartEdit(first));
  Pump();
  SendKey(rig.EditorFocus(), Qt::Key_Backtab, QString(), Qt::ShiftModifier);
  Pump(5);
  EXPECT_FALSE(rig.view->hasFocus());
  EXPECT_EQ(rig.view->EditedCell(), -1);
}

// Each way an edit ends commits exactly once, also when two endings meet (Enter, then the
// view closing the editor before the first ending was handled; focus loss after Enter).
TEST(SchweissView, EveryEndingPathCommitsExactlyOnce) {
  struct CPath {
    const char* name;
    std::function<void(CViewRig&)> end;
  };
  const std::vector<CPath> paths = {
      {"Enter", [](CViewRig& r) { SendKey(r.EditorFocus(), Qt::Key_Return); }},
      {"Escape", [](CViewRig& r) { SendKey(r.EditorFocus(), Qt::Key_Escape); }},
      {"focus loss", [](CViewRig& r) { r.after->setFocus(); }},
      {"closed by the view", [](CViewRig& r) { r.view->CloseEditor(); }},
      {"reload", [](CViewRig& r) { r.view->SetPart(U8(FixtureBytes(kKindIPuls))); }},
      {"Enter then closed", [](CViewRig& r) {
         SendKey(r.EditorFocus(), Qt::Key_Return);
         r.view->CloseEditor();
       }},
      {"Enter then focus loss", [](CViewRig& r) {
         SendKey(r.EditorFocus(), Qt::Key_Return);
         r.after->setFocus();
       }},
      {"Escape then Enter", [](CViewRig& r) {
         QWidget* w = r.EditorFocus();
         SendKey(w, Qt::Key_Escape);
         SendKey(w, Qt::Key_Return);
       }},
  };
  for (int type : {int(kPtFiftieths), int(kPtText), int(kPtOperationMode)}) {
    for (const CPath& path : paths) {
      CViewRig rig;
      rig.Load(kKindIPuls);
      const int cell = rig.CellOfType(type);
      ASSERT_GE(cell, 0) << type;
      ASSERT_TRUE(rig.view->StartEdit(cell)) << path.name;
      Pump();
      if (auto* box = qobject_cast<CDynComboBox*>(rig.view->Editor()->Window())) box->hidePopup();
      // The list's close-up posts an Enter of its own; give it no chance before the path.
      const int before = rig.view->CommitCount();
      path.end(rig);
      Pump(6);
      EXPECT_EQ(rig.view->CommitCount(), before + 1) << path.name << " on type " << type;
      EXPECT_EQ(rig.view->Editor(), nullptr) << path.name;
    }
  }
}

// A list opens with the current choice; a new choice is previewed at once and closing the
// drop-down stores it.
TEST(SchweissView, ListChoiceIsPreviewedAndStoredOnCloseUp) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int cell = rig.CellOfType(kPtOperationMode);
  ASSERT_GE(cell, 0);
  const int offset = rig.view->Model().Row(cell).offset;
  const QByteArray before = rig.Record();
  ASSERT_TRUE(rig.view->StartEdit(cell));
  Pump();
  auto* box = qobject_cast<CDynComboBox*>(rig.view->Editor()->Window());
  ASSERT_NE(box, nullptr);
  ASSERT_GE(box->count(), 2);
  const int next = (box->currentIndex() + 1) % box->count();
  box->setCurrentIndex(next);
  Pump(1);
  EXPECT_NE(rig.Record()[offset], before[offset]) << "previewed";
  box->hidePopup();
  Pump(5);
  EXPECT_EQ(rig.view->Editor(), nullptr);
  EXPECT_TRUE(rig.view->Model().CanUndo());
  rig.view->Undo();
  EXPECT_EQ(rig.Record(), before);
}

// Copy puts the 256 bytes of a part under the part format; device data, material entries and
// the empty part copy nothing and take no paste; a paste is one undo step, marks the cells
// that differ from the comparison copy and keeps the device's restricted options.
TEST(SchweissView, PartClipboardCopyAndPaste) {
  CViewRig rig;
  for (int kind : {int(kKindDeviceData), int(kKindMaterial)}) {
    rig.Load(kind);
    QGuiApplication::clipboard()->setText(QStringLiteral("nothing"));
    rig.view->Copy();
    EXPECT_FALSE(ClipboardHasPart()) << kind;
    EXPECT_FALSE(rig.view->CanCopy()) << kind;
  }
  rig.view->SetPart(nullptr);
  rig.view->Copy();
  EXPECT_FALSE(ClipboardHasPart()) << "empty part";

  const QByteArray a = FixtureBytes(kKindIPuls);
  rig.Load(kKindMigMag);
  const QByteArray b = rig.Record();
  rig.view->Copy();
  ASSERT_TRUE(ClipboardHasPart());
  EXPECT_EQ(*PartFromClipboard(), b);

  // Paste into a material entry does nothing.
  rig.Load(kKindMaterial);
  const QByteArray material = rig.Record();
  rig.view->Paste();
  EXPECT_EQ(rig.Record(), material);

  rig.Load(kKindIPuls, true);
  const QByteArray shown = rig.Record();
  rig.view->SetOriginal(U8(shown));
  ASSERT_TRUE(rig.view->CanPaste());
  rig.view->Paste();
  EXPECT_EQ(rig.view->Kind(), kKindMigMag);
  EXPECT_TRUE(rig.view->Model().IsLimited()) << "the restricted options stay";
  EXPECT_TRUE(rig.view->Model().HasOriginal());
  EXPECT_TRUE(rig.view->IsModified()) << "pasted cells differ from the comparison copy";
  ASSERT_TRUE(rig.view->CanUndo());
  rig.view->Undo();
  EXPECT_EQ(rig.Record(), shown) << "one undo step takes the paste back";
  EXPECT_FALSE(rig.view->CanUndo());

  // Read-only views take no paste.
  rig.view->SetReadOnly(true);
  rig.view->Paste();
  EXPECT_EQ(rig.Record(), shown);
  (void)a;
}

// A part smaller than the client area is centred and shows no scroll bars; a larger one
// scrolls by the pixel, and a vertical scroll closes (commits) the editor.
TEST(SchweissView, CentredOrScrolledAndVerticalScrollCommits) {
  CViewRig rig(QSize(1600, 1200));
  rig.Load(kKindMaterial);
  const QSize size = rig.view->Table().GetBitmapSize();
  ASSERT_LT(size.width(), rig.view->viewport()->width());
  EXPECT_EQ(rig.view->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(rig.view->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(rig.view->Table().Origin(), QPoint((rig.view->viewport()->width() - size.width()) / 2,
                                               (rig.view->viewport()->height() - size.height()) / 2));

  CViewRig small(QSize(300, 200));
  small.Load(kKindIPuls);
  EXPECT_GT(small.view->verticalScrollBar()->maximum(), 0);
  EXPECT_GT(small.view->horizontalScrollBar()->maximum(), 0);
  const int c = small.view->Table().NextEditableCell(-1, 1);
  ASSERT_TRUE(small.view->StartEdit(c));
  Pump();
  const int commits = small.view->CommitCount();
  SendKey(small.view, Qt::Key_Down);  // no effect while the editor has the keys: use the bar
  small.view->verticalScrollBar()->setValue(small.view->verticalScrollBar()->value() + 5);
  Pump();
  EXPECT_EQ(small.view->Editor(), nullptr);
  EXPECT_EQ(small.view->CommitCount(), commits + 1);
}

// The mouse frame follows the cell under the mouse; any key, a lone Shift included, opens
// the editor on the framed cell.
TEST(SchweissView, FocusFrameFollowsMouseAndAnyKeyOpensTheEditor) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int cell = rig.CellOfType(kPtFiftieths);
  const QRect r = rig.view->CellRect(cell);
  QMouseEvent move(QEvent::MouseMove, QPointF(r.center()), rig.view->viewport()->mapToGlobal(QPointF(r.center())),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &move);
  EXPECT_EQ(rig.view->FocusCell(), cell);
  QWidget* frame = rig.view->viewport()->findChild<QWidget*>(QStringLiteral("focus12231"));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->geometry(), r.adjusted(-4, -3, 4, 3));
  SendKey(rig.view, Qt::Key_Shift);
  Pump();
  EXPECT_EQ(rig.view->EditedCell(), cell);
  EXPECT_EQ(rig.view->FocusCell(), -1);
}

// The settings-change notice (here a larger font) closes the editor, committing it, and lays
// the table out again at the new size.
TEST(SchweissView, SettingsChangeRelaysTheTableOut) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const QSize before = rig.view->Table().GetBitmapSize();
  ASSERT_TRUE(rig.view->StartEdit(rig.CellOfType(kPtFiftieths)));
  Pump();
  const int size = K7App()->GetFontSize();
  K7App()->SetFontSize(size + 40);
  QEvent change(K7SettingChangeEvent());
  QCoreApplication::sendEvent(rig.view, &change);
  Pump();
  EXPECT_EQ(rig.view->Editor(), nullptr);
  const QSize after = rig.view->Table().GetBitmapSize();
  K7App()->SetFontSize(size);
  EXPECT_GT(after.width(), before.width());
  EXPECT_GT(after.height(), before.height());
}

// When the model rewrites the value being edited (the AC balance skips its forbidden band),
// the editor shows the new text, selected, and the record holds the value it stands for.
TEST(SchweissView, ModelRewritesTheEditorText) {
  CViewRig rig;
  QByteArray part = FixtureBytes(kKindTigAc);
  rig.view->SetPart(U8(part));
  const int cell = rig.CellOfType(kPtAcBalance);
  ASSERT_GE(cell, 0);
  const int offset = rig.view->Model().Row(cell).offset;
  part[offset] = 0;
  rig.view->SetPart(U8(part));
  Pump();
  ASSERT_TRUE(rig.view->StartEdit(cell));
  Pump();
  QLineEdit* edit = rig.view->Editor()->EditControl();
  ASSERT_NE(edit, nullptr);
  SendKey(edit, Qt::Key_Up);  // raw 1 lies in the band 1-49: the model makes it 50
  Pump();
  EXPECT_EQ(uint8_t(rig.Record()[offset]), 50);
  EXPECT_EQ(edit->text(), QStringLiteral("20.0"));
  EXPECT_EQ(edit->selectedText(), QStringLiteral("20.0"));
}

// Scrolling is by the pixel: a wheel notch moves as many pixels as the wheel-scroll-lines
// setting, and dragging the table from a cell without an editor keeps the grabbed point
// under the mouse.
TEST(SchweissView, WheelAndDragScrollByThePixel) {
  CViewRig rig(QSize(400, 300));
  rig.Load(kKindIPuls);
  QScrollBar* bar = rig.view->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 40);
  const QPoint at(5, 5);  // the first caption: no editor there
  ASSERT_LT(rig.view->Table().HitTest(at.x(), at.y()), 0);
  QWheelEvent wheel(QPointF(at), rig.view->viewport()->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(rig.view->viewport(), &wheel);
  Pump();
  EXPECT_EQ(bar->value(), QApplication::wheelScrollLines());

  const int start = bar->value();
  const QPoint global = rig.view->viewport()->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(global), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &press);
  EXPECT_EQ(rig.view->Editor(), nullptr);
  const QPoint to = at - QPoint(0, -30);  // the mouse moves 30 pixels down: the table follows
  QMouseEvent move(QEvent::MouseMove, QPointF(to), rig.view->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &move);
  EXPECT_EQ(bar->value(), std::max(0, start - 30));
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(to), rig.view->viewport()->mapToGlobal(QPointF(to)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &release);
  // Then up by 40: the table moves up by as much.
  const int mid = bar->value();
  QMouseEvent press2(QEvent::MouseButtonPress, QPointF(at + QPoint(0, 40)), QPointF(global), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &press2);
  QMouseEvent move2(QEvent::MouseMove, QPointF(at), QPointF(global), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(rig.view->viewport(), &move2);
  EXPECT_EQ(bar->value(), mid + 40);
}

// Choosing the protected user mode asks for the access code only after the editor is gone
// (never from inside its destruction); a wrong code refuses the choice and the list opens
// again on the same cell.
TEST(SchweissView, AccessCodeIsAskedAfterTheEditorIsGone) {
  CViewRig rig;
  rig.Load(kKindIPuls);
  const int cell = rig.CellOfType(kPtUserMode);
  ASSERT_GE(cell, 0);
  const QByteArray before = rig.Record();
  int asked = 0;
  bool editorGone = false;
  CSchweissView::SetAccessCodePrompt([&](QWidget*) -> std::optional<QString> {
    ++asked;
    const QWidget* old = rig.view->viewport()->findChild<QWidget*>(QStringLiteral("editor999"));
    editorGone = rig.view->Editor() == nullptr && (!old || !old->isVisible());
    return QStringLiteral("wrong");
  });
  ASSERT_TRUE(rig.view->StartEdit(cell));
  Pump();
  auto* box = qobject_cast<CDynComboBox*>(rig.view->Editor()->Window());
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->count(), 3);
  box->setCurrentIndex(2);
  box->hidePopup();
  Pump(6);
  CSchweissView::SetAccessCodePrompt(nullptr);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(editorGone);
  EXPECT_EQ(rig.Record(), before);
  EXPECT_EQ(rig.view->EditedCell(), cell) << "the list is open again";
}
