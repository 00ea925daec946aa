#pragma once
// Path text functions with the rules of the classic shell path functions, on QStrings.
// Both '\' (paths from Windows peers, stored settings) and '/' (paths of this system)
// separate components; "X:" at the start is a drive; two leading separators start a
// network path. Where a function adds a separator it uses the path's own style: '/' when
// the path holds one, else '\' when it holds a '\' or starts with a drive, else '/'.
// Functions that would make a path of kPathTextMax characters or more refuse and leave it
// unchanged.
#include <QString>
#include <QStringView>

inline constexpr qsizetype kPathTextMax = 4096;  // PATH_MAX; the limit of every result

// Character classes of PathGetCharClass.
enum K7PathCharClass : unsigned {
  kPathCharInvalid = 0x0,
  kPathCharLongName = 0x1,
  kPathCharShortName = 0x2,
  kPathCharWild = 0x4,
  kPathCharSeparator = 0x8,
};

bool IsPathSeparator(QChar c);

// Index of the first separator, or the length.
qsizetype PathFindSeparator(QStringView path);
// Appends a separator unless the path is empty or ends in one. False (no change) when too long.
bool PathAddTrailingBackslash(QString& path);
// Index of the last '.' that no blank or separator follows, or the length.
qsizetype PathFindExtensionStart(QStringView path);
void PathStripExtension(QString& path);
// Appends `extension` (with its dot). False when the path has an extension already or the
// result would be too long.
bool PathAppendExtension(QString& path, QStringView extension);
// Index of the text after the last separator or colon that a name follows (a trailing
// separator starts no name: for "C:\dir\" it is the index of "dir\"); 0 when there is none.
qsizetype PathFindFileNameStart(QStringView path);
void PathStripToFileName(QString& path);
// Removes a final separator unless the path is a root. True when one was removed.
bool PathRemoveTrailingBackslash(QString& path);
// Cuts at the last separator, or after a drive (and its separator); a leading separator,
// or the second one of a leading pair, is kept. True when something was removed.
bool PathRemoveLastComponent(QString& path);
// Removes leading and trailing blanks (only ' ').
void PathTrimBlanks(QString& path);
// Encloses a path that holds a blank in double quotes. True when it did.
bool PathQuoteIfBlanks(QString& path);
unsigned PathGetCharClass(QChar c);
// False when the path begins with a separator or a drive; true otherwise, also when empty.
bool PathIsRelativeText(QStringView path);
// True for "X:\", a single separator alone, and "\\server" or "\\server\share" (at most
// one further separator).
bool PathIsRootText(QStringView path);
bool PathIsUncText(QStringView path);
// Removes components until a root remains. True when a root was reached.
bool PathReduceToRoot(QString& path);
// Resolves "." and ".." components (see the .cpp for the exact rules).
bool PathCanonicalizeInto(QString& destination, QStringView source);
// Folder and name combined and canonicalized; a null QString for "no result" (a null folder
// and name, or a result that would be too long). A null folder or name is a null QString.
QString PathCombineInto(const QString& folder, const QString& name);
// Appends `more` to the path as PathCombineInto does, skipping leading separators of `more`
// unless it is a network path. True when that gave a result.
bool PathAppendComponent(QString& path, const QString& more);
