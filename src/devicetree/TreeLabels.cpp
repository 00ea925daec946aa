// Labels of the device tree's items: the name a part shows behind its number, names taken among
// siblings and renaming an item by its label.
#include "devicetree/TreeOps.h"

#include "devicetree/TreeItems.h"

TreeHandle CTreeOps::FindNodeByPath(const QString& path) const {
  if (path.isEmpty()) return TREE_NONE;
  const CTreeMgr& t = m_tree.Tree();
  const TreeHandle root = t.GetRootItem();
  for (TreeHandle h = t.GetNextItem(TREE_NONE, root); h != TREE_NONE; h = t.GetNextItem(h, root))
    if (m_tree.GetItemPath(h) == path) return h;
  return TREE_NONE;
}

QString CTreeOps::StrippedLabel(TreeHandle node) const {
  QString label = m_tree.Label(node);
  if (m_tree.Tree().GetItemFlags(node) & TreeFlag::kPart) {
    const int colon = label.indexOf(QLatin1String(": "));
    if (colon > 0 && colon <= 4) label = label.mid(colon + 2);
  }
  return label;
}

TreeHandle CTreeOps::SiblingNamed(TreeHandle node, const QString& name) const {
  const CTreeMgr& t = m_tree.Tree();
  const TreeHandle parent = t.GetParentItem(node);
  if (parent == TREE_NONE) return TREE_NONE;
  for (TreeHandle c = t.GetChildItem(parent); c != TREE_NONE; c = t.GetNextSiblingItem(c))
    if (c != node && StrippedLabel(c).trimmed().compare(name.trimmed(), Qt::CaseInsensitive) == 0) return c;
  return TREE_NONE;
}

CTreeOps::Renamed CTreeOps::RenameItem(TreeHandle node, QString* text) {
  while (!text->isEmpty() && text->back().isSpace()) text->chop(1);
  if (text->isEmpty() || !m_tree.Tree().IsValid(node)) return Renamed::Refused;
  // Taken: a sibling shows the name, or another item of the name's scope bears it (the whole
  // gas list for a gas alias).
  if (SiblingNamed(node, *text) != TREE_NONE || !IsNameUnique(node, text)) return Renamed::Taken;
  const std::uint32_t f = m_tree.Tree().GetItemFlags(node);
  const bool named = (f & TreeFlag::kDevice)     ? RenameDevice(node, *text)
                     : (f & TreeFlag::kPart)     ? RenamePart(node, *text)
                     : (f & TreeFlag::kMaterial) ? RenameMaterial(node, *text)
                     : (f & TreeFlag::kGasAlias) ? RenameGas(node, *text)
                                                 : true;
  if (!named) return Renamed::Refused;
  unsigned part = 0, group = 0, block = 0;
  if ((f & TreeFlag::kPart) && m_tree.GetPartPosition(node, &part, &group, &block) && part > 0)
    m_tree.SetLabel(node, PartLabel(*text, block, group, part, m_tree.UseGroups()));
  else
    m_tree.SetLabel(node, *text);
  return Renamed::Done;
}
