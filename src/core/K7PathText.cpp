#include "core/K7PathText.h"

namespace {

bool IsDriveAt(QStringView p, qsizetype i) {
  return i + 1 < p.size() && p[i + 1] == u':' && p[i].unicode() < 0x80 && p[i].isLetter();
}

QChar SeparatorFor(QStringView p) {
  if (p.contains(u'/')) return u'/';
  if (p.contains(u'\\') || IsDriveAt(p, 0)) return u'\\';
  return u'/';
}

}  // namespace

bool IsPathSeparator(QChar c) { return c == u'\\' || c == u'/'; }

qsizetype PathFindSeparator(QStringView path) {
  for (qsizetype i = 0; i < path.size(); ++i)
    if (IsPathSeparator(path[i])) return i;
  return path.size();
}

bool PathAddTrailingBackslash(QString& path) {
  if (path.size() >= kPathTextMax - 1) return false;
  if (!path.isEmpty() && !IsPathSeparator(path.back())) path += SeparatorFor(path);
  return true;
}

qsizetype PathFindExtensionStart(QStringView path) {
  qsizetype dot = -1;
  for (qsizetype i = 0; i < path.size(); ++i) {
    if (IsPathSeparator(path[i]) || path[i] == u' ')
      dot = -1;
    else if (path[i] == u'.')
      dot = i;
  }
  return dot < 0 ? path.size() : dot;
}

void PathStripExtension(QString& path) { path.truncate(PathFindExtensionStart(path)); }

bool PathAppendExtension(QString& path, QStringView extension) {
  if (PathFindExtensionStart(path) != path.size()) return false;
  if (path.size() + extension.size() >= kPathTextMax) return false;
  path += extension;
  return true;
}

qsizetype PathFindFileNameStart(QStringView path) {
  qsizetype start = 0;
  for (qsizetype i = 0; i + 1 < path.size(); ++i) {
    const QChar c = path[i];
    if ((IsPathSeparator(c) || c == u':') && !IsPathSeparator(path[i + 1])) start = i + 1;
  }
  return start;
}

void PathStripToFileName(QString& path) { path.remove(0, PathFindFileNameStart(path)); }

bool PathRemoveTrailingBackslash(QString& path) {
  if (path.isEmpty() || !IsPathSeparator(path.back()) || PathIsRootText(path)) return false;
  path.chop(1);
  return true;
}

bool PathRemoveLastComponent(QString& path) {
  if (path.isEmpty()) return false;
  qsizetype i = 0, cut = 0;
  // A leading separator, and the second of a leading pair, stay.
  if (IsPathSeparator(path[i])) cut = ++i;
  if (i < path.size() && IsPathSeparator(path[i])) cut = ++i;
  while (i < path.size()) {
    if (IsPathSeparator(path[i])) {
      cut = i;
    } else if (path[i] == u':') {
      cut = ++i;  // after the drive ...
      if (i < path.size() && IsPathSeparator(path[i])) ++cut;  // ... and its separator
      if (i >= path.size()) break;
    }
    ++i;
  }
  if (cut >= path.size()) return false;
  path.truncate(cut);
  return true;
}

void PathTrimBlanks(QString& path) {
  qsizetype b = 0, e = path.size();
  while (b < e && path[b] == u' ') ++b;
  while (e > b && path[e - 1] == u' ') --e;
  path = path.mid(b, e - b);
}

bool PathQuoteIfBlanks(QString& path) {
  if (!path.contains(u' ') || path.size() >= kPathTextMax - 2) return false;
  path = u'"' + path + u'"';
  return true;
}

unsigned PathGetCharClass(QChar c) {
  switch (c.unicode()) {
    case u' ':
    case u',':
    case u';': return kPathCharLongName;
    case u'"':
    case u'/':
    case u'<':
    case u'>':
    case u'|': return kPathCharInvalid;
    case u'*':
    case u'?': return kPathCharWild;
    case u':':
    case u'\\': return kPathCharSeparator;
    default: return c.unicode() <= 32 ? kPathCharInvalid : kPathCharLongName | kPathCharShortName;
  }
}

bool PathIsRelativeText(QStringView path) {
  if (path.isEmpty()) return true;
  return !IsPathSeparator(path[0]) && !IsDriveAt(path, 0);
}

bool PathIsRootText(QStringView path) {
  if (path.isEmpty()) return false;
  if (IsPathSeparator(path[0])) {
    if (path.size() == 1) return true;
    if (!IsPathSeparator(path[1])) return false;
    bool seen = false;
    for (qsizetype i = 2; i < path.size(); ++i) {
      if (!IsPathSeparator(path[i])) continue;
      if (seen) return false;
      seen = true;
    }
    return true;
  }
  return path.size() == 3 && IsDriveAt(path, 0) && IsPathSeparator(path[2]);
}

bool PathIsUncText(QStringView path) {
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

bool PathReduceToRoot(QString& path) {
  while (!PathIsRootText(path))
    if (!PathRemoveLastComponent(path)) return false;
  return true;
}

// Component by component (a component is the text up to the next separator):
//  - a separator is copied as it stands, so doubled separators stay doubled;
//  - "." is dropped with the separator after it; at the very end it also drops the
//    separator written before it ("a\." gives "a");
//  - ".." removes the last component written, with the separator before it (everything when
//    there is none); the separator after ".." is then copied. When what is written is a root,
//    ".." and a separator after it are dropped instead ("C:\..\x" gives "C:\x");
//  - anything else is copied.
// Then an empty result becomes a single separator, a bare drive gets its separator, and a
// single separator becomes two when the source began with two.
bool PathCanonicalizeInto(QString& destination, QStringView source) {
  QString out;
  const qsizetype n = source.size();
  qsizetype i = 0;
  while (i < n) {
    if (IsPathSeparator(source[i])) {
      out += source[i++];
      continue;
    }
    qsizetype j = i;
    while (j < n && !IsPathSeparator(source[j])) ++j;
    const QStringView comp = source.sliced(i, j - i);
    if (comp == u".") {
      if (j < n) {
        ++j;  // drop the separator after it
      } else if (!out.isEmpty() && IsPathSeparator(out.back())) {
        out.chop(1);
      }
    } else if (comp == u"..") {
      if (PathIsRootText(out)) {
        if (j < n) ++j;
      } else {
        if (!out.isEmpty() && IsPathSeparator(out.back())) out.chop(1);
        qsizetype k = out.size();
        while (k > 0 && !IsPathSeparator(out[k - 1])) --k;
        out.truncate(k > 0 ? k - 1 : 0);
      }
    } else {
      out += comp;
    }
    i = j;
  }
  const QChar sep = SeparatorFor(source);
  if (out.isEmpty()) out = sep;
  else if (out.size() == 2 && IsDriveAt(out, 0)) out += sep;
  else if (out.size() == 1 && IsPathSeparator(out[0]) && PathIsUncText(source)) out += out[0];
  if (out.size() >= kPathTextMax) return false;
  destination = out;
  return true;
}

QString PathCombineInto(const QString& folder, const QString& name) {
  QString result;
  if (folder.isNull() && name.isNull()) return QString();
  if (name.isNull() || name.isEmpty()) {
    return PathCanonicalizeInto(result, folder) ? result : QString();
  }
  if (!folder.isEmpty() && PathIsRelativeText(name)) {
    QString joined = folder;
    if (!PathAddTrailingBackslash(joined)) return QString();
    if (joined.size() + name.size() >= kPathTextMax) return QString();
    joined += name;
    return PathCanonicalizeInto(result, joined) ? result : QString();
  }
  if (!folder.isEmpty() && IsPathSeparator(name[0]) && !PathIsUncText(name)) {
    QString root = folder;
    PathReduceToRoot(root);
    PathAddTrailingBackslash(root);
    root += name.mid(1).left(qMax<qsizetype>(0, kPathTextMax - 1 - root.size()));
    return PathCanonicalizeInto(result, root) ? result : QString();
  }
  return PathCanonicalizeInto(result, name) ? result : QString();
}

bool PathAppendComponent(QString& path, const QString& more) {
  if (path.isNull() || more.isNull()) return false;
  QString tail = more;
  if (!PathIsUncText(tail)) {
    qsizetype k = 0;
    while (k < tail.size() && IsPathSeparator(tail[k])) ++k;
    tail.remove(0, k);
  }
  const QString combined = PathCombineInto(path, tail);
  if (combined.isNull()) return false;
  path = combined;
  return true;
}
