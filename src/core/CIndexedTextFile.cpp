#include "core/CIndexedTextFile.h"

#include "core/CFileObject.h"
#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QFile>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcK7IndexedText, "core.log")

namespace {

constexpr unsigned kIdsIndexProgress = 61298;  // "Creating Activity Protocol index file.  %d%% done. ..."
constexpr unsigned kIdsReady = 61261;
constexpr int64_t kHeaderSize = 8;

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

constexpr uint32_t kShareDenyWrite = CFileObject::kShareRead;
constexpr uint32_t kReadWrite = CFileObject::kGenericRead | CFileObject::kGenericWrite;

}  // namespace

CIndexedTextFile::CIndexedTextFile() = default;

CIndexedTextFile::~CIndexedTextFile() { Close(); }

bool CIndexedTextFile::IsOpen() const { return m_text && m_text->IsOpen(); }

void CIndexedTextFile::SetProgressReporter(std::function<void(const QString&)> reporter) {
  m_reporter = std::move(reporter);
}

void CIndexedTextFile::Report(const QString& text) {
  if (m_reporter) {
    m_reporter(text);
  } else {
    qCDebug(lcK7IndexedText).noquote() << text;
  }
}

void CIndexedTextFile::OpenText() {
  m_text = std::make_unique<CFileObject>(m_path, kReadWrite, kShareDenyWrite, CFileObject::kOpenAlways);
}

bool CIndexedTextFile::Open(const QString& path) {
  Close();
  m_path = path;
  m_lineCount = 0;
  m_currentLine = 0;
  m_readPos = 0;
  try {
    OpenText();
    m_index = std::make_unique<CFileObject>(path + QStringLiteral(".NDX"), kReadWrite,
                                            kShareDenyWrite, CFileObject::kOpenAlways);
    const int64_t indexLength = m_index->GetLength();
    const int64_t textLength = m_text->GetLength();
    char header[4] = {};
    uint32_t stored = 0;
    m_index->Seek(0, CFileObject::kBegin);
    if (indexLength >= 4 && m_index->Read(header, 4)) stored = GetU32(header);
    // A text of 4 GiB or more never matches; a torn index (not whole entries) is rebuilt.
    bool upToDate = indexLength >= kHeaderSize && (indexLength % 4) == 0 &&
                    textLength < (int64_t(1) << 32) && stored == uint32_t(textLength);
    if (upToDate && indexLength > kHeaderSize) {
      // Entries beyond the text (an index longer than its log) are stale as well.
      char last[4];
      m_index->Seek(indexLength - 4, CFileObject::kBegin);
      upToDate = m_index->Read(last, 4) && GetU32(last) < uint32_t(textLength);
    }
    if (!upToDate && textLength == 0) {
      // An empty text needs no copy: the index is just its header.
      if (::ftruncate(m_index->Fd(), 0) != 0) throw CFileException::FromErrno(errno, path + ".NDX");
      WriteHeader(0, true);
    } else if (!upToDate) {
      Rebuild();
    }
    m_lineCount = static_cast<uint32_t>(m_index->GetLength() / 4 - 2);
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << "cannot open the log:" << e.what();
  }
  return IsOpen() && m_index && m_index->IsOpen();
}

void CIndexedTextFile::WriteHeader(int64_t textLength, bool whole) {
  char header[kHeaderSize] = {};
  PutU32(header, static_cast<uint32_t>(textLength));
  m_index->Seek(0, CFileObject::kBegin);
  m_index->Write(header, whole ? sizeof header : 4);
}

void CIndexedTextFile::Rebuild() {
  // Until the header is completed at the end the stored length is 0, which no non-empty
  // text matches: an interrupted rebuild is simply done again at the next opening.
  if (::ftruncate(m_index->Fd(), 0) != 0) throw CFileException::FromErrno(errno, m_path + ".NDX");
  WriteHeader(0, true);

  const QString tempPath = m_path + QStringLiteral(".TMP");
  // A leftover of an interrupted rebuild is emptied: its lines are in the text file anyway.
  CFileObject temp(tempPath, CFileObject::kGenericWrite, kShareDenyWrite, CFileObject::kCreateAlways);

  const int64_t textLength = m_text->GetLength();
  m_text->Seek(0, CFileObject::kBegin);
  // Wait cursor and a disabled main window while the user interface opens a long log.
  std::optional<CWaitDisableMainWnd> waitCursor;
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
    waitCursor.emplace();
  }
  QElapsedTimer sinceReport;
  bool reported = false;
  QByteArray offsets;
  QByteArray out;
  QByteArray pending;  // bytes of the line being read
  int64_t textPos = 0;
  int64_t tempPos = 0;
  std::vector<char> buf(1 << 16);

  auto flushOut = [&] {
    if (!out.isEmpty()) temp.Write(out.constData(), out.size());
    out.clear();
    if (!offsets.isEmpty()) m_index->Write(offsets.constData(), offsets.size());
    offsets.clear();
  };
  auto addLine = [&](QByteArray line) {
    if (!reported || sinceReport.elapsed() > 1000) {
      const int percent = textLength > 0 ? int(textPos * 100 / textLength) : 100;
      Report(FormatResString(kIdsIndexProgress, percent));
      sinceReport.start();
      reported = true;
    }
    // Text mode: CR LF ends a line, the CR is not part of it.
    if (line.endsWith('\r')) line.chop(1);
    char entry[4];
    PutU32(entry, static_cast<uint32_t>(tempPos));
    offsets.append(entry, 4);
    out.append(line).append("\r\n");
    tempPos += line.size() + 2;
    if (out.size() >= (1 << 20)) flushOut();
  };

  for (;;) {
    size_t got = 0;
    m_text->Read(buf.data(), buf.size(), &got);
    if (got == 0) break;
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) {
        pending.append(p, end - p);
        textPos += end - p;
        break;
      }
      pending.append(p, nl - p);
      textPos += nl - p + 1;
      addLine(std::exchange(pending, QByteArray()));
      p = nl + 1;
    }
  }
  if (!pending.isEmpty()) addLine(pending);  // a last line without its line end
  flushOut();
  temp.Flush();  // on disk before it replaces the text
  temp.Close();
  Report(LoadK7String(kIdsReady));

  // The header records the length of the text the offsets belong to: the new one.
  WriteHeader(tempPos, true);
  m_text.reset();
  if (::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(m_path).constData()) != 0) {
    throw CFileException::FromErrno(errno, tempPath);
  }
  OpenText();
}

void CIndexedTextFile::Close() {
  try {
    if (m_text) m_text->Close();
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << e.what();
  }
  try {
    if (m_index) m_index->Close();
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << e.what();
  }
  m_text.reset();
  m_index.reset();
}

bool CIndexedTextFile::AppendLine(const QString& line) {
  if (!IsOpen() || !m_index) return false;
  int64_t textEnd = -1;
  try {
    textEnd = m_text->Seek(0, CFileObject::kEnd);
    // The entry goes to the slot of this line, not to the index's end, so an entry left by
    // an earlier failed append is overwritten instead of shifting the later ones.
    char entry[4];
    PutU32(entry, static_cast<uint32_t>(textEnd));
    m_index->Seek(kHeaderSize + 4 * int64_t(m_lineCount), CFileObject::kBegin);
    m_index->Write(entry, 4);

    QString body = line;
    if (body.endsWith(QLatin1Char('\n'))) body.chop(1);
    if (body.endsWith(QLatin1Char('\r'))) body.chop(1);
    body.replace(QLatin1String("\r\n"), QLatin1String(" "));
    body.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QByteArray bytes = ToCp1252(body);
    bytes.append("\r\n");
    m_text->Write(bytes.constData(), bytes.size());
    ++m_lineCount;
    // Both files hold the data now (no user-space buffers): a crash of the program after
    // this point leaves a valid index.
    WriteHeader(textEnd + bytes.size(), false);
    return true;
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << "log append failed:" << e.what();
    // Drop a partial line and the entry for it, so both files agree again.
    if (textEnd >= 0) {
      (void)!::ftruncate(m_text->Fd(), textEnd);
      (void)!::ftruncate(m_index->Fd(), kHeaderSize + 4 * int64_t(m_lineCount));
    }
    return false;
  }
}

bool CIndexedTextFile::ReadLine(QString& line) {
  line.clear();
  if (!IsOpen()) return false;
  try {
    m_text->Seek(m_readPos, CFileObject::kBegin);
    QByteArray bytes;
    char buf[512];
    bool any = false;
    for (;;) {
      size_t got = 0;
      m_text->Read(buf, sizeof buf, &got);
      if (got == 0) break;
      any = true;
      const char* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
      if (nl) {
        bytes.append(buf, nl - buf);
        m_readPos += (nl - buf) + 1;
        break;
      }
      bytes.append(buf, got);
      m_readPos += got;
    }
    if (!any) return false;
    if (bytes.endsWith('\r')) bytes.chop(1);
    line = FromCp1252(bytes);
    ++m_currentLine;
    return true;
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << e.what();
    return false;
  }
}

bool CIndexedTextFile::SeekLine(uint32_t i) {
  if (!IsOpen() || i > m_lineCount) return false;
  try {
    if (i == m_lineCount) {
      m_readPos = m_text->GetLength();
    } else {
      char entry[4];
      if (m_index->Seek(kHeaderSize + 4 * int64_t(i), CFileObject::kBegin) != kHeaderSize + 4 * int64_t(i) ||
          !m_index->Read(entry, 4)) {
        return false;
      }
      m_readPos = GetU32(entry);
    }
    m_currentLine = i;
    return m_text->Seek(m_readPos, CFileObject::kBegin) == m_readPos;
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << e.what();
    return false;
  }
}

void CIndexedTextFile::Truncate() {
  if (!IsOpen()) return;
  try {
    if (::ftruncate(m_text->Fd(), 0) != 0) throw CFileException::FromErrno(errno, m_path);
    if (::ftruncate(m_index->Fd(), kHeaderSize) != 0) throw CFileException::FromErrno(errno, m_path + ".NDX");
    WriteHeader(0, true);
  } catch (const CFileException& e) {
    qCWarning(lcK7IndexedText) << e.what();
  }
  m_lineCount = 0;
  m_currentLine = 0;
  m_readPos = 0;
}
