// The live-data commands of a port: continuous measuring of one controller, the surveillance
// switch and its configuration, and the options that decide what the surveillance fetches.
#include "views/CK7Container.h"
#include "core/K7CommandIds.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7StatusBar.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "devicecomm/ComChannel.h"
#include "devicetree/HostPortRecords.h"
#include "devicetree/TreeItems.h"
#include "devicetree/TreeRules.h"
#include "views/CK7NetCfgDlg.h"


namespace {

constexpr unsigned kIdsSurveillanceConfigTitle = 62072;
constexpr unsigned kIdsMeasuringStarted = 63026;
constexpr unsigned kIdsMeasuringStopped = 63027;

// An online measurement node: a measurement list below a port.
constexpr std::uint32_t kOnlineMeasureMask = 0x80F;
// Compared after masking with 0x80F, so the 0x800 bit and the low bits 0xE must be set and bit 0
// clear; other bits are ignored. Flags 0x180E match, 0x180F and 0x00E do not.
constexpr std::uint32_t kOnlineMeasure = 0x80E;

bool WatchPortKind(int kind) { return kind == kProtoBooster || kind == kProtoRududori2Log; }

}  // namespace

// Flips an option in the port's flags byte, then hands that same byte to the channel and to the
// stored settings, so the three stay in step. Read-only mode does not block it, which matches the
// `writes` argument false at its registration.
void CK7Container::OnPortOption(int command) {
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  // A writable view into the tree's own record: the assignment below changes the port item
  // directly, with no SetItem call. The size check must come before any access by offset.
  auto rec = m_data->Tree().MutablePayload(port);
  if (port == TREE_NONE || rec.size() < kPortRecordSize) return;
  rec[PortRecord::kFlagsOffset] = ToggledPortOptions(command, rec[PortRecord::kFlagsOffset]);
  // Runs after the toggle because the poll options are derived from the new byte. Without a
  // channel the option is still kept in the record and in the settings.
  if (ComChannel* channel = m_data->ChannelOf(port)) channel->SetPollOptions(PollOptionsOf(rec[PortRecord::kFlagsOffset]));
  const CConstPortRecord fields(rec);
  CK7HostPorts::StorePortSettings(fields.Com(), fields.Server(), fields.ServerPort(), true, &rec[PortRecord::kFlagsOffset]);
  K7Commands().RequestUpdate();
}

// The watching bit in the port record decides the direction; the same bit ticks the menu item.
void CK7Container::OnSurveillance() {
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  const auto rec = m_data->Tree().PayloadView(port);
  if (port == TREE_NONE || rec.size() < kPortRecordSize) return;
  if (rec[PortRecord::kFlagsOffset] & PortFlag::kWatching) StopSurveillance(port);
  else StartSurveillance(port);
  K7Commands().RequestUpdate();
}

void CK7Container::OnSurveillanceConfig() {
  if (IsReadOnlyRefused()) return;
  const TreeHandle port = m_data->FindAncestorWith(m_tree ? m_tree->SelectedNode() : TREE_NONE, TreeFlag::kComPort);
  const auto rec = m_data->Tree().PayloadView(port);
  CK7ToolApp* app = K7App();
  if (port == TREE_NONE || rec.size() < kPortRecordSize || !app) return;
  // The key is built from COM number, server and server port, so ports with the same COM number on
  // two servers keep separate settings.
  const QString key =
      QStringLiteral("WatchWhat") + CK7HostPorts::MakePortKey(CConstPortRecord(rec).Com(), CConstPortRecord(rec).Server(), CConstPortRecord(rec).ServerPort());
  const QString section = QStringLiteral("K7Network");
  // Read before the dialog opens: comparing the text afterwards tells whether the setting changed,
  // whatever way the dialog was closed.
  const QString before = app->GetProfileString(section, key, QString());
  {
    CK7NetCfgDlg dlg(this, m_data->ChannelOf(port), key, QStringLiteral("K7NetworkProfiles"),
                     LoadK7String(kIdsSurveillanceConfigTitle));
    dlg.exec();
  }
  // The port may have gone while the dialog was open.
  if (!m_data->Tree().IsValid(port)) return;
  // The dialog ran an event loop in which the record may have been replaced, so `rec` is not used
  // again; the watching bit is taken from a fresh view.
  const auto now = m_data->Tree().PayloadView(port);
  if (now.size() >= kPortRecordSize && (now[PortRecord::kFlagsOffset] & PortFlag::kWatching) &&
      app->GetProfileString(section, key, QString()) != before) {
    StopSurveillance(port);
    // The stopped surveillance task must be gone before the new one is queued, or the new
    // one would be dropped as its duplicate.
    WhenChannelIdle(m_data->ChannelOf(port), [this, port] {
      // This can run much later, so the port handle is captured rather than a record view, and is
      // checked again before use.
      if (m_data->Tree().IsValid(port)) StartSurveillance(port);
      // The request at the end of the function can come before this delayed restart, so the
      // commands need another update here.
      K7Commands().RequestUpdate();
    });
  }
  K7Commands().RequestUpdate();
}

// Toggles on the channel's state, not on a bit in the port record. Starting goes through a
// measurement read of the selected node, stopping goes straight to the channel.
void CK7Container::OnContinuousMeasuring() {
  const TreeHandle node = m_tree ? m_tree->SelectedNode() : TREE_NONE;
  if (node == TREE_NONE || (m_data->Tree().GetItemFlags(node) & kOnlineMeasureMask) != kOnlineMeasure) return;
  const TreeHandle port = m_data->FindAncestorWith(node, TreeFlag::kComPort);
  const auto rec = m_data->Tree().PayloadView(port);
  ComChannel* channel = m_data->ChannelOf(port);
  if (rec.size() < kPortRecordSize || !channel || rec[PortRecord::kKindOffset] == kProtoNetwork) return;
  if (IsPortLogging(port)) return;  // it says so in the status bar
  const QString path = m_data->GetItemPath(node);
  // The state belongs to the whole channel: with another controller of the same port selected, the
  // command ends the running measuring instead of starting a second one.
  if (channel->IsContinuousMeasuring()) {
    channel->SetContinuousMeasuring(false);
    // The watching bit stays set while measuring runs, and so tells here that surveillance has to
    // be resumed.
    if (rec[PortRecord::kFlagsOffset] & PortFlag::kWatching) {
      // The measuring cancelled the surveillance's queued work: it starts again once the
      // channel is idle.
      WhenChannelIdle(channel, [this, port] {
        if (m_data->Tree().IsValid(port)) StartSurveillance(port);
        K7Commands().RequestUpdate();
      });
    }
    K7AppLog().WriteLogMessage(LogType::Msg, kIdsMeasuringStopped, path);
  } else {
    m_data->RequestMeasureRead(node, true);
    K7AppLog().WriteLogMessage(LogType::Msg, kIdsMeasuringStarted, path);
  }
  K7Commands().RequestUpdate();
}

void CK7Container::RegisterMeasuringCommands() {
  CCommandMap& map = K7Commands();
  auto selected = [this] { return m_tree ? m_tree->SelectedNode() : TREE_NONE; };
  // Looked up anew at each menu update, so the state follows the selection. The handlers below
  // outlive this function and therefore capture these helpers by value.
  auto portRecord = [this, selected] {
    return m_data->Tree().PayloadView(m_data->FindAncestorWith(selected(), TreeFlag::kComPort));
  };
  // The option toggles and the surveillance: ports that can be watched (a K7 network, a single
  // logging-capable controller); ticked by their bit.
  auto option = [this, portRecord](int id, std::uint8_t bit, bool writes) {
    K7Commands().Add(id, kCmdPriorityContainer, this, [this, id](int) {
      if (id == kCmdSurveillance) OnSurveillance();
      else if (id == kCmdSurveillanceConfig) OnSurveillanceConfig();
      else OnPortOption(id);
      return true;
    }, [portRecord, bit, writes](CCmdUI& ui) {
      const auto rec = portRecord();
      // The size test comes first: with no port selected the record is too short, the kind byte is
      // not read, and the item is disabled and unticked.
      const bool watchable = rec.size() >= kPortRecordSize && WatchPortKind(rec[PortRecord::kKindOffset]);
      // In read-only mode the surveillance switch and its configuration are greyed, while the
      // three fetch options stay usable.
      ui.enabled = watchable && !(writes && GetReadOnlyMode());
      ui.checkable = bit != 0;
      ui.checked = watchable && bit != 0 && (rec[PortRecord::kFlagsOffset] & bit);
      return true;
    });
  };
  option(kCmdDetailedLogging, PortFlag::kDetailedLogging, false);
  option(kCmdReadOnSeamEnd, PortFlag::kReadOnSeamEnd, false);
  option(kCmdReadOnAlarm, PortFlag::kReadOnAlarm, false);
  option(kCmdSurveillance, PortFlag::kWatching, true);
  // Bit 0 means there is no state to show: the item opens a dialog and is not checkable.
  option(kCmdSurveillanceConfig, 0, true);
  map.Add(kCmdContinuous, kCmdPriorityContainer, this, [this](int) {
    OnContinuousMeasuring();
    return true;
  }, [this, selected](CCmdUI& ui) {
    const TreeHandle n = selected();
    const TreeHandle port = m_data->FindAncestorWith(n, TreeFlag::kComPort);
    const auto rec = m_data->Tree().PayloadView(port);
    ComChannel* channel = m_data->ChannelOf(port);
    // Wider than WatchPortKind: any port kind except kProtoNetwork will do. A port that is logging
    // stays enabled here and is turned down by OnContinuousMeasuring, which gives the user the
    // reason.
    ui.enabled = n != TREE_NONE && (m_data->Tree().GetItemFlags(n) & kOnlineMeasureMask) == kOnlineMeasure &&
                 rec.size() >= kPortRecordSize && rec[PortRecord::kKindOffset] != kProtoNetwork;
    ui.checkable = true;
    ui.checked = ui.enabled && channel && channel->IsContinuousMeasuring();
    return true;
  });
}
