#pragma once
// Rules of the device tree that need no tree: the flags a copy gets under its new parent,
// whether a dragged item may be dropped on a target and how, the delete and replace
// questions, and the blank-padded 8-bit name fields of the item records.
#include <QString>

#include <cstdint>
#include <span>

namespace TreeDrop {
enum : int {
  kRefused = 0,
  kMove = 1,
  kCopy = 2,
  kApply = 4,    // a gas or material put into a part
  kReplace = 5,  // the target is replaced by the source
};
}  // namespace TreeDrop

// Flags of a copy of an item with flags `source` placed below an item with flags `target`.
std::uint32_t DeriveCopyFlags(std::uint32_t source, std::uint32_t target);

// What dropping an item with flags `source` on the item with flags `target` (which has
// `targetChildren` children) does. A target without flags or a preset refuses.
int GetDropAction(std::uint32_t source, std::uint32_t target, std::uint32_t targetChildren);

// A yes/no question: title and text.
struct TreeQuestion {
  QString title;
  QString text;
};
// The delete question: `finalDelete` when the item is in the recycle bin (or has no parent);
// with count > 0 about that many elements, else about the item's label (cut to 44 characters
// and "..." when longer).
TreeQuestion DeleteQuestion(const QString& label, unsigned long count, bool finalDelete);
TreeQuestion ReplaceQuestion(const QString& targetPath, const QString& sourcePath);

// Fills the field with blanks and copies at most field.size() characters of the name in
// (Windows-1252). False for an empty name.
bool PutNameField(std::span<std::uint8_t> field, const QString& name);
