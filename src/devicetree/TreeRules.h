#pragma once
// Rules of the device tree that need no tree: the flags a copy gets under its new parent,
// whether a dragged item may be dropped on a target and how, label lengths, a port's option
// bits, alarm lists, the delete and replace questions, and the blank-padded 8-bit name fields
// of the item records.
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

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

// How many characters a label edit of an item with `flags` may have; 0: it may not be renamed.
int MaxLabelLength(std::uint32_t flags);

// A port's option bits (PortFlag) after the command that toggles one of them (detailed
// logging, read at the end of a seam, read on alarm), and the poll options they give the
// port's channel.
std::uint8_t ToggledPortOptions(int command, std::uint8_t bits);
std::uint8_t PollOptionsOf(std::uint8_t bits);

// An alarm item's list: the controller's 30-byte name, the u32 entry count at 30, then the
// 12-byte entries. The entries it holds (the count, bounded by the bytes there), and the list
// without the entries at `rows` (without rows: the head with one empty slot, count 0).
namespace AlarmListFormat {
inline constexpr std::size_t kHead = 34;
inline constexpr std::size_t kEntrySize = 12;
}  // namespace AlarmListFormat
std::uint32_t AlarmListCount(std::span<const std::uint8_t> list);
std::vector<std::uint8_t> AlarmListWithout(std::span<const std::uint8_t> list, const std::vector<std::uint32_t>& rows);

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
