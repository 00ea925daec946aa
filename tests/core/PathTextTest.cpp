// Path text functions: the classic rules on '\' paths (as stored by Windows peers) and the
// same rules on this system's '/' paths.
#include "core/K7PathText.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// out is compared even when result is false, so a row also pins what a refused call leaves in the
// path, which may be changed text.
struct Row {
  const char* in;
  const char* out;  // expected path afterwards
  bool result;
};

// f edits its argument in place, so each row gets a fresh QString. EXPECT rather than ASSERT lets
// the remaining rows run after a mismatch.
void Check(const char* what, const std::function<bool(QString&)>& f, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    QString p = QString::fromUtf8(r.in);
    const bool got = f(p);
    EXPECT_EQ(p, QString::fromUtf8(r.out)) << what << "(" << r.in << ")";
    EXPECT_EQ(got, r.result) << what << "(" << r.in << ")";
  }
}

}  // namespace

TEST(PathText, ComponentsAndExtensions) {
  // The result tells whether something was removed. A root keeps its separator, so "C:\dir"
  // becomes "C:\" and a further call returns false.
  Check("PathRemoveLastComponent", PathRemoveLastComponent,
        {{"C:\\dir\\file", "C:\\dir", true},
         {"C:\\dir", "C:\\", true},
         {"C:\\", "C:\\", false},
         {"\\file", "\\", true},
         {"file", "", true},
         {"", "", false},
         {"\\\\srv", "\\\\", true},
         {"/usr/bin", "/usr", true},
         {"/usr", "/", true},
         {"/", "/", false}});
  Check("PathRemoveTrailingBackslash", PathRemoveTrailingBackslash,
        {{"C:\\dir\\", "C:\\dir", true}, {"C:\\", "C:\\", false}, {"/tmp/", "/tmp", true}, {"/", "/", false}});
  // A relative path has no root: the call returns false but still empties the text.
  Check("PathReduceToRoot", PathReduceToRoot,
        {{"C:\\a\\b", "C:\\", true}, {"\\\\srv\\share\\x", "\\\\srv\\share", true}, {"/a/b", "/", true},
         {"rel\\x", "", false}});
  // The separator follows the path's style. Empty text and a path already ending in a separator
  // count as success and stay unchanged.
  Check("PathAddTrailingBackslash", PathAddTrailingBackslash,
        {{"C:\\dir", "C:\\dir\\", true}, {"C:", "C:\\", true}, {"/tmp", "/tmp/", true}, {"", "", true},
         {"a/", "a/", true}});
  // kPathTextMax - 1 characters is already full: one more separator would reach kPathTextMax, so
  // the call must fail and leave the length alone.
  QString longPath(kPathTextMax - 1, u'a');
  EXPECT_FALSE(PathAddTrailingBackslash(longPath));
  EXPECT_EQ(longPath.size(), kPathTextMax - 1);

  // Both numbers are zero-based indexes, and ext equals the text's length when there is no
  // extension. "C:\my.dir\file" has 14 characters, hence 14; "file.tar gz" gives 11 because a
  // blank follows the dot. Of several dots the last counts, and a trailing separator stays with
  // the name before it.
  const struct {
    const char* path;
    qsizetype ext;
    qsizetype name;
  } finds[] = {{"C:\\my.dir\\file", 14, 10},  // the dot lies before a separator
               {"C:\\dir\\file.txt", 11, 7},  {"file.tar gz", 11, 0}, {"C:\\dir\\", 7, 3},
               {"/home/u/a.b.c", 11, 8},      {"C:name.x", 6, 2}};
  for (const auto& f : finds) {
    EXPECT_EQ(PathFindExtensionStart(QString::fromUtf8(f.path)), f.ext) << f.path;
    EXPECT_EQ(PathFindFileNameStart(QString::fromUtf8(f.path)), f.name) << f.path;
  }
  Check("PathAppendExtension(.bak)", [](QString& p) { return PathAppendExtension(p, u".bak"); },
        {{"C:\\x\\file", "C:\\x\\file.bak", true}, {"file.txt", "file.txt", false}});

  EXPECT_TRUE(PathIsRootText(u"\\\\server"));
  EXPECT_TRUE(PathIsRootText(u"\\\\server\\share"));
  EXPECT_FALSE(PathIsRootText(u"\\\\server\\share\\x"));
  EXPECT_FALSE(PathIsRootText(u"C:\\x"));
  EXPECT_FALSE(PathIsRootText(u""));
  // "D:x" has no separator after the drive, yet the drive alone makes it not relative.
  EXPECT_TRUE(PathIsRelativeText(u""));
  EXPECT_TRUE(PathIsRelativeText(u"a\\b"));
  EXPECT_FALSE(PathIsRelativeText(u"/a"));
  EXPECT_FALSE(PathIsRelativeText(u"D:x"));

  // Only spaces are trimmed, so the leading tab survives. The lambda's constant true means just
  // the text is tested here.
  Check("PathTrimBlanks", [](QString& p) { PathTrimBlanks(p); return true; },
        {{"  a b  ", "a b", true}, {"\ta ", "\ta", true}});
  Check("PathQuoteIfBlanks", PathQuoteIfBlanks,
        {{"/opt/my tool/K7Tool", "\"/opt/my tool/K7Tool\"", true}, {"/opt/k7", "/opt/k7", false}});
}

TEST(PathText, CanonicalizeCombineAppend) {
  // ".." drops the component before it, but at a root or at the start there is nothing to drop:
  // "C:\..\x" gives "C:\x" and "..\a" gives "\a". Doubled separators are kept.
  const struct {
    const char* in;
    const char* out;
  } canon[] = {{"a\\b\\..\\c", "a\\c"},        {"C:\\..\\x", "C:\\x"},     {"C:\\dir\\.\\file", "C:\\dir\\file"},
               {"a\\.", "a"},                  {"a\\\\b", "a\\\\b"},       {"C:", "C:\\"},
               {"\\\\", "\\\\"},               {"..\\a", "\\a"},           {"/srv/k7/../data/./x", "/srv/data/x"},
               {"/..", "/"}};
  for (const auto& c : canon) {
    // The preset text exposes a call that returns true without writing its output.
    QString out = "untouched";
    EXPECT_TRUE(PathCanonicalizeInto(out, QString::fromUtf8(c.in))) << c.in;
    EXPECT_EQ(out, QString::fromUtf8(c.out)) << c.in;
  }

  // A name with its own drive or server replaces the folder, while "\x" keeps only the folder's
  // root, giving "C:\x".
  const struct {
    const char* folder;  // nullptr: null
    const char* name;
    const char* out;     // nullptr: no result
  } combine[] = {{"C:\\dir", "D:\\x", "D:\\x"},
                 {"C:\\dir", "", "C:\\dir"},
                 {"C:\\dir", nullptr, "C:\\dir"},
                 {"C:\\dir", "sub\\..\\f", "C:\\dir\\f"},
                 {"C:\\dir", "\\x", "C:\\x"},
                 {"C:\\dir", "\\\\srv\\s", "\\\\srv\\s"},
                 {"", "name", "name"},
                 {nullptr, nullptr, nullptr},
                 {"/var/lib/k7tool", "Cache/x", "/var/lib/k7tool/Cache/x"},
                 {"/var/lib/k7tool", "/etc/x", "/etc/x"}};
  for (const auto& c : combine) {
    // fromUtf8("") is empty but not null, so the table can tell an empty argument from a missing
    // one.
    const QString got = PathCombineInto(c.folder ? QString::fromUtf8(c.folder) : QString(),
                                        c.name ? QString::fromUtf8(c.name) : QString());
    EXPECT_EQ(got.isNull(), c.out == nullptr) << (c.folder ? c.folder : "null") << " + " << (c.name ? c.name : "null");
    if (c.out) {
      EXPECT_EQ(got, QString::fromUtf8(c.out)) << c.folder << " + " << c.name;
    }
  }
  // kPathTextMax - 3 characters, a separator and "bcd" make kPathTextMax + 1, too long, so the
  // result is null.
  EXPECT_TRUE(PathCombineInto(QString(kPathTextMax - 3, u'a'), "bcd").isNull());

  // Unlike in PathCombineInto, a single leading separator does not restart at the root; the text
  // is still appended below "C:\dir".
  Check("PathAppendComponent(\\sub\\file)", [](QString& p) { return PathAppendComponent(p, "\\sub\\file"); },
        {{"C:\\dir", "C:\\dir\\sub\\file", true}});
  Check("PathAppendComponent(\\\\srv\\share)", [](QString& p) { return PathAppendComponent(p, "\\\\srv\\share"); },
        {{"C:\\dir", "\\\\srv\\share", true}});
  QString nullPath;
  EXPECT_FALSE(PathAppendComponent(nullPath, "x"));
}
