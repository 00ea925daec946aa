#pragma once
// A text file of CR LF lines (Windows-1252) with a binary line index beside it, so that any
// line of a large file can be read without reading from the start.
//
// Index file "<path>.NDX", little-endian:
//   0  u32  length of the text file when the index was last brought up to date (low 32 bits)
//   4  u32  not interpreted (written as 0)
//   8+4i u32 byte offset of line i in the text file
// The line count is (index length / 4) - 2. The index is up to date when it holds the 8-byte
// header and its stored length equals the text file's length; otherwise Open rebuilds it.
//
// Not thread-safe: the owner serialises calls (CLogFile does).
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CFileObject;

class CIndexedTextFile {
 public:
  CIndexedTextFile();
  virtual ~CIndexedTextFile();
  CIndexedTextFile(const CIndexedTextFile&) = delete;
  CIndexedTextFile& operator=(const CIndexedTextFile&) = delete;

  // Opens (creating when missing, never truncating) the text and the index, both for reading
  // and writing and denying writes to other openers; rebuilds a stale index. The rebuilt
  // text replaces the old one by an atomic rename, never by deleting it first.
  bool Open(const QString& path);
  void Close();
  bool IsOpen() const;

  // Appends one line (ending in "\n", stored as CR LF). Line breaks inside the line become
  // blanks, so that every index entry stays one line of the file.
  bool AppendLine(const QString& line);
  // Reads the next line without its line end; false at the end of the file.
  bool ReadLine(QString& line);
  // Positions reading at line i (i == line count: at the end). False above the count.
  bool SeekLine(uint32_t i);
  // Empties both files (the index keeps its header).
  void Truncate();
  uint32_t GetLineCount() const { return m_lineCount; }
  uint32_t GetCurrentLine() const { return m_currentLine; }

  // Receives the progress texts of an index rebuild (status bar); by default they are logged.
  void SetProgressReporter(std::function<void(const QString&)> reporter);

 private:
  void OpenText();
  void Rebuild();
  // The stored length; `whole` also writes the 4 uninterpreted bytes (as 0).
  void WriteHeader(int64_t textLength, bool whole);
  void Report(const QString& text);

  QString m_path;
  uint32_t m_currentLine = 0;
  uint32_t m_lineCount = 0;
  int64_t m_readPos = 0;  // where ReadLine continues; independent of appends
  std::unique_ptr<CFileObject> m_index;
  std::unique_ptr<CFileObject> m_text;
  std::function<void(const QString&)> m_reporter;
};
