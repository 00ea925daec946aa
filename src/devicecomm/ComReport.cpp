/*
 * Keeps the process-wide status target and the block-name texts behind one mutex, and turns a
 * block's type and bank into a display name. BlockName picks a text through NameText and fills its
 * numbered arguments. The mutex is not recursive, so code holding it must not call NameText or
 * ComStatusTarget.
 */
#include "devicecomm/ComReport.h"

#include "core/CK7ToolApp.h"

#include <QStringList>

#include <mutex>

namespace {

std::mutex g_reportMutex;
std::shared_ptr<IComStatusTarget> g_target;
QStringList g_blockNames;  // guarded by g_reportMutex

const QStringList& BuiltInBlockNames() {
  static const QStringList names = {
      QStringLiteral("Welding data"),  QStringLiteral("Measurement values %1"), QStringLiteral("Intermediate"),
      QStringLiteral("Error page %1"), QStringLiteral("Group %1 Part %2"),      QStringLiteral("Seam %1"),
  };
  return names;
}

// Falls back entry by entry, so a short or partly empty language list still yields a name for each
// index.
QString NameText(int index) {
  std::lock_guard l(g_reportMutex);
  if (index < g_blockNames.size() && !g_blockNames.at(index).isEmpty()) return g_blockNames.at(index);
  return BuiltInBlockNames().at(index);
}

}  // namespace

void SetComStatusTarget(std::shared_ptr<IComStatusTarget> target) {
  std::lock_guard l(g_reportMutex);
  g_target = std::move(target);
}

// Hands out a shared copy, so the target outlives the caller's use even if another is installed
// meanwhile.
std::shared_ptr<IComStatusTarget> ComStatusTarget() {
  std::lock_guard l(g_reportMutex);
  return g_target;
}

void SetBlockNameTexts(const QStringList& names) {
  // Language texts use printf conversions; the table keeps Qt's numbered arguments.
  QStringList converted;
  for (QString n : names) {
    // Numbers run left to right: "Group %d Part %d" becomes "Group %1 Part %2".
    int arg = 1;
    for (qsizetype at = n.indexOf(QLatin1String("%d")); at >= 0; at = n.indexOf(QLatin1String("%d"), at))
      n.replace(at, 2, QStringLiteral("%%1").arg(arg++));
    converted << n;
  }
  std::lock_guard l(g_reportMutex);
  g_blockNames = converted;
}

QString BlockName(unsigned type, unsigned bank, bool useGroups) {
  type &= 0x7F;
  if (type == 0) return NameText(0);
  if (type >= 8 && type <= 15) return NameText(1).arg(type - 8);
  if (type == 24) return NameText(2);
  if (type == 25 || type == 26) return NameText(3).arg(type - 25);
  if (type == 32) return NameText(4).arg(bank).arg(0);
  if (type >= 33 && type <= 63) {
    if (useGroups) return NameText(4).arg(bank).arg(type - 32);
    // Each bank spans 31 seams: type 33 is seam 1 in bank 0 and seam 32 in bank 1.
    return NameText(5).arg(bank * 31 + type - 32);
  }
  return QString();
}

QString BlockName(unsigned type, unsigned bank) {
  bool useGroups = true;
  // The same default as the tree's, so that the status bar names a block as the tree does.
  if (CK7ToolApp* app = K7App()) useGroups = app->GetProfileInt("Setup", "K7UseGroups", 1) != 0;
  return BlockName(type, bank, useGroups);
}
