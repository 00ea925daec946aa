// The file object against real failures (a full device, missing folders, a folder, a held
// file, reads past the end) and the file-error dialog answered through its seam.
#include "core/CFileObject.h"
#include "core/CFileOpDlg.h"
#include "core/K7MessageBox.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace {

using FO = CFileObject;

void WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(data), data.size());
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every provoked failure raises with errno, the mapped cause and the path.
TEST(FileObject, FailuresRaiseWithErrnoAndPath) {
  QTemporaryDir dir;
  const QString existing = dir.filePath("existing.dat");
  WriteFile(existing, "keep me");
  struct Case {
    const char* name;
    QString path;
    std::function<void(const QString&)> act;
    int error;
    int cause;
  };
  const Case cases[] = {
      {"full device", "/dev/full",
       [](const QString& p) {
         FO f(p, FO::kGenericWrite, FO::kShareRead | FO::kShareWrite, FO::kOpenExisting);
         f.Write("x", 1);
       },
       ENOSPC, CFileException::kDiskFull},
      {"missing folder", dir.filePath("no/such/folder/file.dat"),
       [](const QString& p) { FO f(p, FO::kGenericWrite, 0, FO::kCreateAlways); },
       ENOENT, CFileException::kBadPath},
      {"missing file", dir.filePath("missing.dat"),
       [](const QString& p) { FO f(p, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting); },
       ENOENT, CFileException::kFileNotFound},
      {"folder as file", dir.path(),
       [](const QString& p) { FO f(p, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting); },
       EISDIR, CFileException::kAccessDenied},
      {"create new over existing", existing,
       [](const QString& p) { FO f(p, FO::kGenericWrite, 0, FO::kCreateNew); },
       EEXIST, CFileException::kAccessDenied},
      {"held without write sharing", existing,
       [](const QString& p) {
         FO holder(p, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting);
         FO writer(p, FO::kGenericWrite, FO::kShareRead, FO::kCreateAlways);
       },
       EWOULDBLOCK, CFileException::kSharingViolation},
      {"seek before the start", existing,
       [](const QString& p) {
         FO f(p, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting);
         f.Seek(-1, FO::kBegin);
       },
       EINVAL, CFileException::kBadSeek},
      {"read from a write-only file", existing,
       [](const QString& p) {
         FO f(p, FO::kGenericWrite, FO::kShareRead, FO::kOpenExisting);
         char c;
         f.Read(&c, 1);
       },
       EBADF, CFileException::kInvalidFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const CFileException& e) {
      EXPECT_EQ(e.GetOsError(), c.error);
      EXPECT_EQ(e.GetCause(), c.cause);
      EXPECT_EQ(e.GetFileName(), c.path);
      EXPECT_FALSE(e.IsStringId());
      EXPECT_TRUE(e.GetErrorMessage().contains(c.path));
    }
  }
  EXPECT_EQ(ReadAll(existing), "keep me");  // the refused truncating open changed nothing
}

// A read needs every byte: 100 bytes asked at 40 before the end give false and 40, quietly.
TEST(FileObject, ReadPastEndIsShortNotAnError) {
  QTemporaryDir dir;
  const QString path = dir.filePath("data.bin");
  {
    FO f(path, FO::kGenericRead | FO::kGenericWrite, FO::kShareRead, FO::kCreateNew,
         FO::kWriteThrough);
    QByteArray data(1000, 'a');
    size_t written = 0;
    EXPECT_TRUE(f.Write(data.constData(), data.size(), &written));
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(f.GetLength(), 1000);
    EXPECT_EQ(f.Seek(-40, FO::kEnd), 960);
    char buf[100];
    size_t got = 99;
    EXPECT_FALSE(f.Read(buf, sizeof buf, &got));
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(f.Seek(0, FO::kBegin), 0);
    EXPECT_TRUE(f.Read(buf, sizeof buf, &got));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(f.Seek(0, FO::kCurrent), 100);
  }
  EXPECT_EQ(QFileInfo(path).size(), 1000);
}

// MoveTo replaces a read-only target and leaves the object open on it for reading and
// writing; failed moves and copies raise with the source path and leave the object closed,
// without touching the files; a good copy leaves the object open as before.
TEST(FileObject, MoveAndCopy) {
  QTemporaryDir dir;
  const QString src = dir.filePath("pool.dat");
  const QString target = dir.filePath("pool.old");
  WriteFile(src, "new");
  WriteFile(target, "old");
  QFile::setPermissions(target, QFile::ReadOwner);

  FO f(src, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting);
  EXPECT_TRUE(f.CopyTo(dir.filePath("copy.dat"), true));
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(ReadAll(dir.filePath("copy.dat")), "new");
  try {
    f.CopyTo(dir.filePath("copy.dat"), true);
    ADD_FAILURE() << "copy over an existing file with fail-if-exists";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.GetOsError(), EEXIST);
    EXPECT_EQ(e.GetFileName(), src);
    EXPECT_FALSE(f.IsOpen());
  }
  f.Open();
  try {
    f.CopyTo(dir.filePath("missing/copy.dat"), false);
    ADD_FAILURE() << "copy into a missing folder";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.GetOsError(), ENOENT);
    EXPECT_FALSE(f.IsOpen());
  }
  f.Open();
  try {
    f.MoveTo(dir.filePath("missing/pool.dat"));
    ADD_FAILURE() << "move into a missing folder";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.GetOsError(), ENOENT);
    EXPECT_EQ(e.GetFileName(), src);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(ReadAll(src), "new");
  }
  f.Open();
  EXPECT_TRUE(f.MoveTo(target));
  EXPECT_EQ(f.GetFilePath(), target);
  EXPECT_TRUE(f.IsOpen());
  EXPECT_FALSE(QFileInfo::exists(src));
  f.Seek(0, FO::kEnd);
  EXPECT_TRUE(f.Write("!", 1));  // open for writing now, whatever it was before
  f.Close();
  EXPECT_EQ(ReadAll(target), "new!");

  FO gone(target, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting);
  gone.Delete();
  EXPECT_FALSE(gone.IsOpen());
  EXPECT_FALSE(QFileInfo::exists(target));
}

// Answers the dialogs in place of the user; records what each dialog showed. The
// "close K7Tool?" box is answered through the message-box seam.
struct DialogScript {
  std::vector<int> answers;
  struct Seen {
    QString message;
    bool retry, ignore, backup, close;
    int ignoreCentre, retryCentre, closeCentre;
  };
  std::vector<Seen> seen;
  static inline std::vector<int> s_confirms;
  static inline int s_confirmsAsked = 0;

  void Install() {
    s_confirmsAsked = 0;
    SetMessageBoxHandler([](const QString& text, unsigned) {
      EXPECT_TRUE(text.startsWith("Are you sure that you want to close K7Tool?"));
      return s_confirms.at(s_confirmsAsked++);
    });
    SetFileOpDlgHandler([this](CFileOpDlg& dlg) {
      dlg.resize(560, 250);
      dlg.layout()->activate();
      auto centre = [&](CFileOpDlg::Choice c) { return dlg.GetButton(c)->geometry().center().x(); };
      seen.push_back({dlg.GetMessage(), !dlg.GetButton(CFileOpDlg::kRetry)->isHidden(),
                      !dlg.GetButton(CFileOpDlg::kIgnore)->isHidden(),
                      !dlg.GetButton(CFileOpDlg::kBackup)->isHidden(),
                      !dlg.GetButton(CFileOpDlg::kCloseProgram)->isHidden(),
                      centre(CFileOpDlg::kIgnore), centre(CFileOpDlg::kRetry),
                      centre(CFileOpDlg::kCloseProgram)});
      const int a = answers.at(seen.size() - 1);
      if (a == CFileOpDlg::kIgnore) {
        dlg.reject();  // Esc answers Ignore
        return dlg.result();
      }
      return a;
    });
  }
  ~DialogScript() {
    SetFileOpDlgHandler({});
    SetMessageBoxHandler(nullptr);
  }
};

CFileException Missing(const QString& path) {
  try {
    FO f(path, FO::kGenericRead, FO::kShareRead, FO::kOpenExisting);
  } catch (const CFileException& e) {
    return e;
  }
  return CFileException(0, 0, path);
}

TEST(FileOpDlg, LoadOffersBackupOnlyWhenOneExists) {
  QTemporaryDir dir;
  const QString pool = dir.filePath("Tree.pool");
  DialogScript script;
  script.answers = {CFileOpDlg::kIgnore, CFileOpDlg::kBackup, CFileOpDlg::kRetry};
  script.Install();

  // Quiet and missing, no backup: nothing is shown.
  EXPECT_EQ(AskFileLoadError(Missing(pool), nullptr, true), CFileOpDlg::kIgnore);
  EXPECT_TRUE(script.seen.empty());
  // Not quiet: shown without Backup, Ignore centred between Retry and close.
  EXPECT_EQ(AskFileLoadError(Missing(pool), nullptr, false), CFileOpDlg::kIgnore);
  ASSERT_EQ(script.seen.size(), 1u);
  const auto& plain = script.seen[0];
  EXPECT_TRUE(plain.retry && plain.ignore && plain.close);
  EXPECT_FALSE(plain.backup);
  EXPECT_NEAR(plain.ignoreCentre, (plain.retryCentre + plain.closeCentre) / 2, 2);
  EXPECT_TRUE(plain.message.startsWith("K7Tool could not load a file because"));
  EXPECT_TRUE(plain.message.contains(pool));
  EXPECT_FALSE(plain.message.contains("backup of the file was found"));
  EXPECT_TRUE(plain.message.endsWith("How do you want to continue?"));

  // With "Tree.bak" beside it, even the quiet load asks, and Backup is offered.
  WriteFile(dir.filePath("Tree.bak"), "b");
  EXPECT_EQ(AskFileLoadError(Missing(pool), nullptr, true), CFileOpDlg::kBackup);
  ASSERT_EQ(script.seen.size(), 2u);
  EXPECT_TRUE(script.seen[1].backup);
  EXPECT_TRUE(script.seen[1].message.contains("Press \"Backup\" if you want load it."));

  // A string-id exception shows the file name and that text.
  EXPECT_EQ(AskFileLoadError(CFileException::FromStringId(62048, pool), nullptr, false),
            CFileOpDlg::kRetry);
  EXPECT_TRUE(script.seen[2].message.contains(pool + "\nInvalid file size!"));
}

// Saving: the partly written file is gone before the question; only Retry (left) and
// Ignore (right) are offered.
TEST(FileOpDlg, SaveRemovesPartialFileAndOffersRetryOrIgnore) {
  QTemporaryDir dir;
  const QString partial = dir.filePath("part.pool");
  WriteFile(partial, "half");
  DialogScript script;
  bool existedWhenAsked = true;
  SetFileOpDlgHandler(
      [&](CFileOpDlg& dlg) {
        existedWhenAsked = QFileInfo::exists(partial);
        script.seen.push_back({dlg.GetMessage(), false, false,
                               !dlg.GetButton(CFileOpDlg::kBackup)->isHidden(),
                               !dlg.GetButton(CFileOpDlg::kCloseProgram)->isHidden(), 0, 0, 0});
        dlg.layout()->activate();
        EXPECT_GT(dlg.GetButton(CFileOpDlg::kIgnore)->geometry().x(),
                  dlg.GetButton(CFileOpDlg::kRetry)->geometry().right());
        return int(CFileOpDlg::kRetry);
      });
  EXPECT_EQ(AskFileSaveError(CFileException::FromErrno(ENOSPC, partial), nullptr), CFileOpDlg::kRetry);
  EXPECT_FALSE(existedWhenAsked);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_FALSE(script.seen[0].backup);
  EXPECT_FALSE(script.seen[0].close);
  EXPECT_TRUE(script.seen[0].message.startsWith("K7Tool could not save a file"));

  // Only a regular file is removed: a save that failed through a link (or on a device node)
  // leaves the link and what it points to.
  const QString kept = dir.filePath("kept.pool");
  const QString link = dir.filePath("link.pool");
  WriteFile(kept, "keep");
  ASSERT_TRUE(QFile::link(kept, link));
  AskFileSaveError(CFileException::FromErrno(ENOSPC, link), nullptr);
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(kept));
}

// Choosing "close K7Tool" and then No asks again; Yes ends the program at once.
TEST(FileOpDlg, CloseNeedsConfirmation) {
  QTemporaryDir dir;
  DialogScript script;
  script.answers = {CFileOpDlg::kCloseProgram, CFileOpDlg::kIgnore};
  DialogScript::s_confirms = {kIdNo};
  script.Install();
  EXPECT_EQ(AskFileLoadError(Missing(dir.filePath("x.dat")), nullptr, false), CFileOpDlg::kIgnore);
  EXPECT_EQ(script.seen.size(), 2u);
  EXPECT_EQ(DialogScript::s_confirmsAsked, 1);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetFileOpDlgHandler([](CFileOpDlg&) { return int(CFileOpDlg::kCloseProgram); });
        SetMessageBoxHandler([](const QString&, unsigned) { return int(kIdYes); });
        AskFileLoadError(Missing(dir.filePath("x.dat")), nullptr, false);
      },
      testing::ExitedWithCode(EXIT_FAILURE), "closed by the user");
}

// Without a display (the offscreen platform here) nothing can be asked: the text goes to
// standard error and the answer is "cannot be shown".
TEST(FileOpDlg, WithoutDisplayGoesToStderrAndGoesOn) {
  QTemporaryDir dir;
  const QString path = dir.filePath("y.dat");
  testing::internal::CaptureStderr();
  EXPECT_EQ(AskFileLoadError(Missing(path), nullptr, false), CFileOpDlg::kNoDialog);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: File operation failed"), std::string::npos);
  EXPECT_NE(err.find(path.toStdString()), std::string::npos);
}

}  // namespace
