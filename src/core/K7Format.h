#pragma once
// printf-style formatting of the texts of the string table ("%s", "%d", "%04d", "%08X" ...)
// with arguments passed as QVariants, so that a translated text with a wrong or missing
// argument yields a wrong text, never undefined behaviour.
//
// Supported: flags "-+ 0#", width and precision (also "*"), the length prefixes h hh l ll L
// I32 I64 q z j t w (read and ignored: the argument's own type decides), and the conversions
// d i u o x X c C s S e E f F g G and %%. A missing argument formats as nothing; an unknown
// conversion is copied as it stands.
#include <QString>
#include <QVariant>
#include <QVariantList>

QString K7Sprintf(const QString& format, const QVariantList& args);

namespace k7format_detail {
inline QVariant ToVariant(const char* s) { return QString::fromUtf8(s); }
inline QVariant ToVariant(const QString& s) { return s; }
inline QVariant ToVariant(QStringView s) { return s.toString(); }
template <typename T>
QVariant ToVariant(const T& v) {
  return QVariant::fromValue(v);
}
}  // namespace k7format_detail

template <typename... Args>
QString K7Format(const QString& format, const Args&... args) {
  return K7Sprintf(format, QVariantList{k7format_detail::ToVariant(args)...});
}
