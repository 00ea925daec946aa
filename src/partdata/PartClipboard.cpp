/*
 * Carries one part record over the system clipboard as raw bytes, each function fetching the
 * clipboard through Clipboard() and treating null as failure or as nothing there.
 */
#include "partdata/PartClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

const char kPartClipboardFormat[] = "K7TOOL_K7_PART_CLIPBOARD_FORMAT";

namespace {
constexpr int kRecordSize = 256;

// qobject_cast gives null for a missing or non-GUI application object, where
// QGuiApplication::clipboard() must not be called.
QClipboard* Clipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                       : nullptr;
}
}  // namespace

bool PutPartOnClipboard(const QByteArray& record) {
  QClipboard* cb = Clipboard();
  if (!cb || record.size() != kRecordSize) return false;
  auto* data = new QMimeData;
  data->setData(QLatin1String(kPartClipboardFormat), record);
  // The clipboard takes ownership of data, so it is not deleted here.
  cb->setMimeData(data);
  return true;
}

std::optional<QByteArray> PartFromClipboard() {
  QClipboard* cb = Clipboard();
  const QMimeData* data = cb ? cb->mimeData() : nullptr;
  if (!data || !data->hasFormat(QLatin1String(kPartClipboardFormat))) return std::nullopt;
  const QByteArray bytes = data->data(QLatin1String(kPartClipboardFormat));
  // Longer data passes and is cut to the record; only shorter data is refused.
  if (bytes.size() < kRecordSize) return std::nullopt;
  return bytes.left(kRecordSize);
}

bool ClipboardHasPart() {
  QClipboard* cb = Clipboard();
  const QMimeData* data = cb ? cb->mimeData() : nullptr;
  return data && data->hasFormat(QLatin1String(kPartClipboardFormat));
}

bool ClipboardHasText() {
  QClipboard* cb = Clipboard();
  const QMimeData* data = cb ? cb->mimeData() : nullptr;
  return data && data->hasText();
}
