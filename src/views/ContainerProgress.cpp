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
#include "devicetree/TaskResults.h"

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
  ApplyDeviceHeader(*m_ops, node, header);
}

void CK7Container::OnDevicePageRead(TreeHandle node, int program, int group, const QByteArray& blocks) {
  if (!m_closed) ApplyDevicePage(*m_ops, node, program, group, blocks);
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

