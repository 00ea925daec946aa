#pragma once
// The part clipboard: one 256-byte part record under the format
// "K7TOOL_K7_PART_CLIPBOARD_FORMAT", without header or trailer, shared by the part editor
// view and the device tree and carried between processes by the system clipboard. GUI thread
// only (a QGuiApplication must exist).
#include <QByteArray>

#include <optional>

extern const char kPartClipboardFormat[];

// Replaces the clipboard's contents with the record; false without a clipboard or for a
// record that is not 256 bytes.
bool PutPartOnClipboard(const QByteArray& record256);
// The first 256 bytes under the part format; nullopt when the format is missing or shorter.
std::optional<QByteArray> PartFromClipboard();
bool ClipboardHasPart();
// Whether the clipboard holds plain text (what an open cell editor can paste).
bool ClipboardHasText();
