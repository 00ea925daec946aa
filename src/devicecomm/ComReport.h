#pragma once
// Where the texts of the task queue go: the status bar of the main window (or a wait dialog
// while one is shown). The GUI installs a target; without one the texts go nowhere. Targets
// are called from the channels' worker threads and must hand the text on by a queued call.
// Every text arrives finished: it is shown as it stands (no format characters are left).
#include <QString>

#include <memory>

class IComStatusTarget {
 public:
  virtual ~IComStatusTarget() = default;
  // An info text; flag 1: also appended with its time to the info list.
  virtual void SetStatusBarInfoText(const QString& text, int flag) = 0;
  // An error text that flashes; flag bit 0: also appended with its time to the error list.
  virtual void StatusBarErrorFlashText(const QString& text, int flag) = 0;
  // A text in pane 0 without flashing (file transfers); flag 1: also into the error list.
  virtual void SetStatusBarError(const QString& text, int flag) = 0;
};

void SetComStatusTarget(std::shared_ptr<IComStatusTarget> target);
std::shared_ptr<IComStatusTarget> ComStatusTarget();

// Name of a controller block for "Reading %s" and "Writing %s": `type` without the write bit,
// `bank` the transfer's bank byte (less 64 when it is 64 or more). Empty for other types.
// useGroups: the "Setup"/"K7UseGroups" naming of parts by group and number.
QString BlockName(unsigned type, unsigned bank, bool useGroups);
QString BlockName(unsigned type, unsigned bank);  // with the setting

// The six block-name texts ("Welding data", "Measurement values %d", "Intermediate",
// "Error page %d", "Group %d Part %d", "Seam %d"), built-in English until a language loads.
void SetBlockNameTexts(const QStringList& names);

// Marks a traced scope (a destructor, a long transfer) at a source place. It records nothing
// itself; it exists so that a trace can be hooked in at these places without touching them.
class CTimeLog {
 public:
  CTimeLog(const char* file, int line, const char* text) : m_file(file), m_line(line), m_text(text) {}
  virtual ~CTimeLog() = default;
  CTimeLog(const CTimeLog&) = delete;
  CTimeLog& operator=(const CTimeLog&) = delete;

 private:
  [[maybe_unused]] const char* m_file;
  [[maybe_unused]] int m_line;
  [[maybe_unused]] const char* m_text;
};
