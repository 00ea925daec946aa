#pragma once
// What the device tree's item editing (CTreeOps) needs from the container window: questions
// and status texts, the part editor, and the tree model that must follow every insert, sort
// and deletion.
#include "devicetree/TreeClipboard.h"
#include "devicetree/TreeOps.h"

class CK7Container;

class ContainerOpsHost : public ITreeOpsHost {
 public:
  explicit ContainerOpsHost(CK7Container* container) : m_c(container) {}
  bool Ask(const TreeQuestion& question) override;
  void FlashError(unsigned stringId) override;
  void StatusInfo(unsigned stringId) override;
  TreeHandle EditorNode() override;
  bool EditorRecord(std::array<std::uint8_t, 256>* record) override;
  void EditorLoadRecord(TreeHandle node, std::span<const std::uint8_t, 256> record) override;
  void ItemChanged(TreeHandle node) override;
  void NodeInserted(TreeHandle node) override;
  void ChildrenReordered(TreeHandle parent) override;
  bool DeleteNode(TreeHandle node) override;
  void EditorRecordUndoStep() override;
  void EditorAutoName(unsigned block, unsigned group, unsigned part) override;
  void RenameDuplicate(TreeHandle node) override;

 private:
  CK7Container* m_c;
};
