// The progress of long controller reads: a box in the main window's status bar (the container
// itself when it stands alone) with what is being read, the percentage and a Cancel button; the
// controller's name as soon as its first page header is in; Cancel and Exit end a read at its
// next block. Everything arrives from the channels' workers as queued signals.
#include "views/CK7Container.h"

#include "core/K7AppLog.h"
#include "core/K7Format.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "devicetree/TreeItems.h"
#include "views/DeviceTreeModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

namespace {

constexpr unsigned kIdsReading = 63092;    // "Reading <%s>: %s"
constexpr unsigned kIdsCancel = 63093;     // "Cancel"
constexpr unsigned kIdsCancelled = 63094;  // "0094 - Reading <%s> was cancelled"
constexpr std::size_t kNameInHeader = 129;
constexpr std::size_t kNameLength = 30;
constexpr int kImagePart = 11;
constexpr int kImageFolder = 12;

}  // namespace

void CK7Container::ConnectChannelProgress(ComChannel* channel) {
  QPointer<ComChannel> from(channel);
  connect(channel, &ComChannel::TaskProgress, this,
          [this, from](std::uint32_t taskId, std::uint32_t node, int percent, QString what) {
            OnTaskProgress(from, taskId, node, percent, what);
          },
          Qt::QueuedConnection);
  connect(channel, &ComChannel::DevicePageRead, this,
          [this](std::uint32_t, std::uint32_t node, int program, int group, QByteArray blocks) {
            OnDevicePageRead(node, program, group, blocks);
          },
          Qt::QueuedConnection);
  connect(channel, &ComChannel::DeviceHeaderRead, this,
          [this](std::uint32_t, std::uint32_t node, QByteArray header) { OnDeviceHeaderRead(node, header); },
          Qt::QueuedConnection);
}

void CK7Container::EnsureProgressBox() {
  if (m_progressBox) return;
  auto* main = qobject_cast<QMainWindow*>(window());
  QWidget* parent = main && main->statusBar() ? static_cast<QWidget*>(main->statusBar()) : this;
  m_progressBox = new QWidget(parent);
  m_progressBox->setObjectName(QStringLiteral("readProgress"));
  auto* row = new QHBoxLayout(m_progressBox);
  row->setContentsMargins(0, 0, 0, 0);
  m_progressText = new QLabel(m_progressBox);
  m_progressText->setObjectName(QStringLiteral("readProgressText"));
  m_progressBar = new QProgressBar(m_progressBox);
  m_progressBar->setObjectName(QStringLiteral("readProgressBar"));
  m_progressBar->setRange(0, 100);
  m_progressBar->setMaximumWidth(160);
  auto* cancel = new QPushButton(LoadK7String(kIdsCancel), m_progressBox);
  cancel->setObjectName(QStringLiteral("readProgressCancel"));
  connect(cancel, &QPushButton::clicked, this, &CK7Container::CancelShownRead);
  row->addWidget(m_progressText);
  row->addWidget(m_progressBar);
  row->addWidget(cancel);
  if (main && main->statusBar()) main->statusBar()->addPermanentWidget(m_progressBox);
  m_progressBox->hide();
}

void CK7Container::OnTaskProgress(QPointer<ComChannel> channel, std::uint32_t taskId, TreeHandle node, int percent,
                                  const QString& what) {
  if (m_closed || !channel || !m_data->Tree().IsValid(node)) return;
  m_reads[node] = RunningRead{channel, taskId};
  m_progressNode = node;
  EnsureProgressBox();
  m_progressText->setText(K7Format(LoadK7String(kIdsReading), m_data->Label(node), what));
  m_progressBar->setValue(percent);
  m_progressBox->show();
}

void CK7Container::OnDeviceHeaderRead(TreeHandle node, const QByteArray& header) {
  // The controller's node is named as soon as its first page header is in; it stays busy
  // (nothing can be dragged, sent or edited) until the whole controller is.
  if (header.size() < qsizetype(kNameInHeader + kNameLength) || !m_data->Tree().IsValid(node)) return;
  if (!(m_data->Tree().GetItemFlags(node) & TreeFlag::kDevice)) return;
  const QString name = TrimmedField(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(header.constData()) + kNameInHeader, kNameLength));
  if (name.isEmpty() || name == m_data->Label(node)) return;
  m_data->SetLabel(node, name);
  m_model->NodeChanged(node);
}

void CK7Container::OnDevicePageRead(TreeHandle node, int program, int group, const QByteArray& blocks) {
  // A page read so far shows below the controller being read, as a busy group with its parts:
  // nothing of it can be edited, dragged or sent, and the whole controller takes its place
  // when it is in (a failed read takes the pages away again).
  CTreeMgr& t = m_data->Tree();
  if (m_closed || blocks.size() != 32 * 256 || program < 0 || program > 15 || group < 0 || group > 3) return;
  if (!t.IsValid(node) || (t.GetItemFlags(node) & (TreeFlag::kDevice | TreeFlag::kBusy)) !=
                              (TreeFlag::kDevice | TreeFlag::kBusy))
    return;
  if (TreeBusy()) return;  // a walk or a label edit: this page shows with the whole controller
  const std::uint32_t kind = t.GetItemFlags(node) & TreeFlag::kKindMask;
  const auto* page = reinterpret_cast<const std::uint8_t*>(blocks.constData());
  const bool useGroups = m_data->UseGroups();
  std::uint8_t value[4] = {std::uint8_t(program * 4 + group), 0, 0, 0};
  const TreeHandle g = m_data->InsertNode(kind | TreeFlag::kGroup | TreeFlag::kBusy, value, node,
                                          GroupLabel(unsigned(program), unsigned(group), useGroups), kImageFolder);
  if (g == TREE_NONE) return;
  for (unsigned j = 1; j < 32; ++j) {
    if (!(page[96 + j] & 0x80)) continue;
    const auto record = std::span<const std::uint8_t, 256>(page + 256 * j, 256);
    const PartItem item = PartItem::FromRecord(record, std::uint8_t(j - 1));
    m_data->InsertNode(kind | TreeFlag::kPart | TreeFlag::kBusy, item.bytes, g,
                       PartLabel(PartRecordName(record), unsigned(program), unsigned(group), j, useGroups), kImagePart);
  }
  m_model->NodeInserted(g);
}

void CK7Container::EndProgress(TreeHandle node) {
  m_reads.erase(node);
  if (m_progressNode != node) return;
  m_progressNode = TREE_NONE;
  if (!m_reads.empty()) {
    m_progressNode = m_reads.rbegin()->first;
    return;  // the next report of another read shows it
  }
  if (m_progressBox) m_progressBox->hide();
}

void CK7Container::CancelShownRead() {
  const auto it = m_reads.find(m_progressNode);
  if (it == m_reads.end() || !it->second.channel) return;
  m_cancelledReads.insert(it->first);
  it->second.channel->CancelTask(it->second.taskId);
}

bool CK7Container::TakeCancelledRead(TreeHandle node, const QString& path) {
  if (!m_cancelledReads.erase(node)) return false;
  K7AppLog().WriteLogMessage(LogType::Msg, kIdsCancelled, path);
  SetStatusBarInfo(1, kIdsCancelled, path);
  return true;
}

