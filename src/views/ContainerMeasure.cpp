// The device tree window with a measurement window as its item view: Apply moves the seams of
// an online controller into its twin in the K7 pool.
#include "devicetree/TreeItems.h"
#include "devicetree/TreeOps.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/CMeasureWnd.h"
#include "views/MessValues.h"

namespace {

// The measurement node of an online controller that the window shows.
TreeHandle OnlineMeasureNode(const CK7TreeCtrl* tree, const CK7DeviceTree& data) {
  const TreeHandle node = tree ? tree->SelectedNode() : TREE_NONE;
  const std::uint32_t f = node == TREE_NONE ? 0 : data.Tree().GetItemFlags(node);
  if (!(f & TreeFlag::kMeasureNode) || (f & TreeFlag::kDevice) || (f & TreeFlag::kKindMask) != kKindPorts) return TREE_NONE;
  return node;
}

}  // namespace

bool CK7Container::CanApplyMeasures() const {
  const CMeasureWnd* wnd = MeasureView();
  const TreeHandle node = OnlineMeasureNode(m_tree, *m_data);
  if (!wnd || node == TREE_NONE || !wnd->HasSelection()) return false;
  std::array<std::uint8_t, 30> name{};
  return m_data->GetDeviceNameField(m_data->FindAncestorWith(node, TreeFlag::kDevice), &name) &&
         m_data->FindPoolDeviceByName(TrimmedField(name)) != TREE_NONE;
}

bool CK7Container::ApplyMeasures() {
  CMeasureWnd* wnd = MeasureView();
  const TreeHandle node = OnlineMeasureNode(m_tree, *m_data);
  if (!wnd || node == TREE_NONE) return false;
  const TreeHandle twin = m_ops->FindCounterpart(node);
  if (twin == TREE_NONE) return false;
  const auto view = m_data->Tree().PayloadView(node);
  QByteArray list(reinterpret_cast<const char*>(view.data()), qsizetype(view.size()));
  const int seams = mess::SeamCountInList(list);
  if (seams == 0) return false;
  const TreeHandle device = m_data->FindAncestorWith(node, TreeFlag::kDevice);
  // The seam the user works on in the window moves alone; otherwise all of them.
  const int selected = wnd->GetSelectedCount() == 1 ? wnd->SelectedSeam() : -1;
  if (selected < 0) {
    if (!m_data->AppendMeasureRecords(twin, list)) return false;
    m_data->ClearMeasureRecords(device);
  } else {
    const QByteArray one = mess::SingleSeamList(list, selected);
    if (one.isEmpty() || !m_data->AppendMeasureRecords(twin, one)) return false;
    if (mess::RemoveMeasureRecords(list, {selected}) == 0) m_data->ClearMeasureRecords(device);
    else
      m_data->Tree().SetItem(node, m_data->Tree().GetItemFlags(node),
                             std::span(reinterpret_cast<const std::uint8_t*>(list.constData()), std::size_t(list.size())));
  }
  ReshowSelection();
  return true;
}
