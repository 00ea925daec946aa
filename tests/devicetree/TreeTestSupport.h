#pragma once
// Shared pieces of the device-tree tests: a host that records what the tree asks and answers
// from a script, the pool codec written in Python, and a text dump of a subtree.
#include "devicetree/CK7DeviceTree.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <deque>
#include <vector>

class TestTreeHost : public IDeviceTreeHost {
 public:
  int AskFileLoadError(const CFileException& e) override {
    loadErrors.push_back(e.IsStringId() ? e.GetOsError() : -e.GetCause());
    if (answers.empty()) return CFileOpDlg::kIgnore;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  int AskFileSaveError(const CFileException& e) override {
    saveErrors.push_back(e.GetCause());
    return CFileOpDlg::kIgnore;
  }
  void ShowMessage(unsigned id) override { messages.push_back(id); }
  bool AskYesNo(unsigned id) override {
    questions.push_back(id);
    return yes;
  }
  void WriteLog(LogType type, const QString& text) override { log << QString::fromLatin1(LogTypeName(type)) + ' ' + text; }
  bool GetEditorRecord(TreeHandle node, std::array<std::uint8_t, 256>* record) override {
    if (node != editorNode) return false;
    *record = editorRecord;
    return true;
  }
  bool IsPortLogging(TreeHandle) override { return logging; }
  TreeHandle SelectedItem() override { return selected; }

  std::deque<int> answers;
  std::vector<int> loadErrors;  // string id, or minus the cause
  std::vector<int> saveErrors;
  std::vector<unsigned> messages;
  std::vector<unsigned> questions;
  QStringList log;
  bool yes = false;
  bool logging = false;
  TreeHandle selected = TREE_NONE;
  TreeHandle editorNode = TREE_NONE;
  std::array<std::uint8_t, 256> editorRecord{};
};

inline QString PoolCodec() { return QStringLiteral(K7_SOURCE_DIR "/tests/devicetree/poolcodec.py"); }

// Writes a pool file from a JSON spec with the Python codec.
inline bool CodecWrite(const QString& folder, const QByteArray& json, const QString& out) {
  const QString spec = folder + QStringLiteral("/spec.json");
  QFile f(spec);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(json);
  f.close();
  return k7test::RunTool(QStringLiteral("python3"), {PoolCodec(), QStringLiteral("write"), spec, out}) == 0;
}

// The codec's reading of a pool file (empty object when it refused the file).
inline QJsonObject CodecRead(const QString& file) {
  QByteArray out, err;
  if (k7test::RunTool(QStringLiteral("python3"), {PoolCodec(), QStringLiteral("read"), file}, &out, &err) != 0) return {};
  return QJsonDocument::fromJson(out).object();
}

// One line per node below `top`: depth, label, and the kind-independent flag bits.
inline QStringList DumpTree(const CK7DeviceTree& t, TreeHandle top) {
  QStringList out;
  const CTreeMgr& m = t.Tree();
  for (TreeHandle h = m.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = m.GetNextItem(h, top)) {
    int depth = 0;
    for (TreeHandle p = m.GetParentItem(h); p != top && p != TREE_NONE; p = m.GetParentItem(p)) ++depth;
    out << QString(depth * 2, ' ') + t.Label(h) + QStringLiteral(" [%1]").arg(m.GetItemFlags(h), 8, 16, QLatin1Char('0'));
  }
  return out;
}
