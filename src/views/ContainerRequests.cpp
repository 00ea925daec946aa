// Requests the container posts itself while it handles a task result (a label edit on a name
// that is not unique, change marks, the old-software warning, the firmware restart notice),
// the end of a Ferlo data-file transfer, and the bottom panel of command 1608.
#include "views/CK7Container.h"

#include "core/K7AppLog.h"
#include "core/K7AppServices.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "devicecomm/ComTask.h"
#include "devicecomm/DeviceImage.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartRecord.h"
#include "partdata/UnDoReDo.h"
#include "views/CSchweissView.h"
#include "views/DeviceTreeModel.h"

#include <QFrame>
#include <QMetaObject>
#include <QPointer>

#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr unsigned kIdsOldSoftwareData = 61622;  // Yes opens the manual's section on importing
constexpr unsigned kIdsFirmwareRestart = 62114;
constexpr unsigned kIdsMaterialRefused = 62060;
constexpr unsigned kIdsCopied = 63032;
constexpr unsigned kIdsForcedRename = 63046;

// The part record of the current program generation carries bit 7 in byte 175.
constexpr std::size_t kGenerationByte = 175;
constexpr std::uint8_t kGenerationMark = 0x80;
constexpr std::uint8_t kPresent = 0x80;  // presence byte: the slot holds a part
constexpr std::size_t kPresenceBytes = 97;  // in a group's header record, one per part 0-30

}  // namespace

bool CK7Container::HasOldSoftwareParts(std::span<const std::uint8_t, DeviceImage::kSize> image) {
  // Group g of block 0: header record in slot 0, part p (0-30) in slot p + 1.
  for (unsigned g = 0; g < 4; ++g)
    for (unsigned p = 0; p < 31; ++p) {
      if (!(image[DeviceImage::BlockOffset(0, g, 0) + kPresenceBytes + p] & kPresent)) continue;
      if (!(image[DeviceImage::BlockOffset(0, g, p + 1) + kGenerationByte] & kGenerationMark)) return true;
    }
  return false;
}

void CK7Container::PostWhenTreeFree(std::function<void()> work) {
  QMetaObject::invokeMethod(
      this, [this, work = std::move(work)]() mutable { RunWhenTreeFree(std::move(work)); }, Qt::QueuedConnection);
}

void CK7Container::PostChangeMarks(TreeHandle node) {
  PostWhenTreeFree([this, node] {
    if (!m_data->Tree().IsValid(node)) return;
    m_ops->MarkChangedParts(node);
    m_model->NodeChanged(node);
  });
}

void CK7Container::PostOldSoftwareWarning() {
  if (m_oldSoftwarePending) return;
  m_oldSoftwarePending = true;
  PostWhenTreeFree([this] {
    const int answer = AppMessageBoxRes(window(), kIdsOldSoftwareData, kMbYesNo | kMbIconWarning);
    m_oldSoftwarePending = false;
    if (answer != kIdYes) return;
    if (const auto& open = K7AppServices().openManualSection) open(QStringLiteral("5.2"));
  });
}

void CK7Container::PostFirmwareRestartNote() {
  PostWhenTreeFree([this] { AppMessageBoxRes(window(), kIdsFirmwareRestart, kMbOk | kMbIconInformation); });
}

bool CK7Container::ApplyByDrop(TreeHandle source, TreeHandle target) {
  if (IsReadOnlyRefused()) return false;
  const CTreeMgr& t = m_data->Tree();
  const std::uint32_t sf = t.GetItemFlags(source), tf = t.GetItemFlags(target);
  if (!(tf & TreeFlag::kPart)) return false;
  CSchweissView* editor = target == m_shown ? EditorView() : nullptr;
  PartItem item;
  if (!editor && !m_data->GetPartItem(target, &item, nullptr, nullptr, true)) return false;
  PartRecord record = PartRecord::FromBytes(std::span<const std::uint8_t>(item.Record()));
  bool ok = false;
  if (sf & TreeFlag::kMaterial) {
    std::array<std::uint8_t, kMaterialItemSize> entry{};
    if (!m_data->GetMaterialItem(source, entry, nullptr, nullptr, true)) return false;
    const MaterialRecord material = MaterialRecord::FromBytes(entry);
    // The part keeps the material's place in the table.
    const int index = int(t.GetItemPosition(source));
    ok = editor ? editor->SetMaterial(&material, index)
                : ApplyMaterialToPart(record, material, index, *CPartEnvironment::Get().Tables());
    if (!ok) AppMessageBoxRes(window(), kIdsMaterialRefused, kMbOk | kMbIconWarning);
  } else if ((sf & TreeFlag::kKindMask) == kKindGases) {
    const auto code = t.PayloadView(source);
    if (code.size() < 1) return false;
    const GasRecord gas(m_data->Label(source).toLatin1().left(8).leftJustified(8, ' '), code[0]);
    ok = editor ? editor->SetGas(&gas) : ApplyGasToPart(record, gas);
  }
  if (!ok || editor) return ok;
  std::memcpy(item.Record().data(), record.data(), 256);
  m_ops->ApplyPartItem(target, item, tf);
  m_model->NodeChanged(target);
  return true;
}

void CK7Container::FinishDroppedCopy(TreeHandle fresh, const QString& sourcePath, bool sameFolder) {
  const CTreeMgr& t = m_data->Tree();
  const std::uint32_t f = t.GetItemFlags(fresh);
  const TreeHandle parent = t.GetParentItem(fresh);
  int answer = 1;
  // Parts of a controller are told apart by their numbers; the recycle bin takes any name.
  if ((f & TreeFlag::kKindMask) != kKindRecycleBin && !(t.GetItemFlags(parent) & TreeFlag::kGroup))
    answer = sameFolder ? 2 : ResolveDuplicateName(fresh);
  if (answer == 0) return;
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsCopied, sourcePath, m_data->GetItemPath(fresh));
  m_tree->SelectNode(fresh);
  if (answer == 2) {
    K7AppLog().WriteLogMessage(LogType::Wrn, kIdsForcedRename, m_data->GetItemPath(fresh));
    PostRenameRequest(fresh);
  } else if (f & (TreeFlag::kPart | TreeFlag::kDevice)) {
    PostChangeMarks(fresh);
  }
}

void CK7Container::OnFerloDataFileSent(const ComTask& task) {
  // The stand-by dialog goes and the main window comes back; the port is scanned again, since
  // the Ferlo unit restarts with its new data. The file went with the task.
  const TreeHandle port = task.Node;
  if (m_data->Tree().IsValid(port)) {
    ChangeItemFlags(port, 0, TreeFlag::kBusy, true);
    QPointer<CK7Container> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, port] {
          if (self && self->m_data->Tree().IsValid(port)) self->m_hosts->RescanPort(port, false);
        },
        Qt::QueuedConnection);
  }
  if (QWidget* frame = window()) frame->show();
  if (task.Context.canConvert<QPointer<QObject>>()) delete task.Context.value<QPointer<QObject>>().data();
}

void CK7Container::OnToggleBottomPanel() {
  if (m_bottomPanel) {
    delete m_bottomPanel;
  } else {
    // An empty white pane; nothing is shown in it yet.
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("panel59775"));
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, Qt::white);
    panel->setPalette(p);
    panel->setCursor(Qt::ArrowCursor);
    m_bottomPanel = panel;
    panel->show();
  }
  Layout();
}

void CK7Container::RegisterRequestCommands() {
  // Reached by no menu and no key: a command for whoever sends it.
  K7Commands().Add(kCmdToggleBottomPanel, kCmdPriorityContainer, this, [this](int) {
    OnToggleBottomPanel();
    return true;
  }, [](CCmdUI& ui) {
    ui.enabled = true;
    return true;
  });
}
