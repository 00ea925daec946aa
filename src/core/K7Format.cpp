/*
 * Walks a printf format once from left to right and takes the QVariant arguments in order, so the
 * type of a value comes from the argument and not from the format. Numeric conversions are rebuilt
 * as a small narrow format and handed to QString::asprintf with one value of a matching fixed
 * type. Characters and strings are cut and padded here, counted in UTF-16 units. When the
 * arguments run out, a conversion adds no text and the walk goes on.
 */
#include "core/K7Format.h"

namespace {

QString TextOf(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::QByteArray: return QString::fromUtf8(v.toByteArray());
    case QMetaType::Char:
    case QMetaType::SChar:
    // The mask undoes sign extension: a signed char of -28 becomes 0xE4 and not a value outside
    // the byte range.
    case QMetaType::UChar: return QString(QChar(v.toInt() & 0xFF));
    default: break;
  }
  return v.canConvert<QString>() ? v.toString() : QString();
}

bool IsUnsignedType(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: return true;
    default: return false;
  }
}

bool IsWideType(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return true;
    // The size of long depends on the platform: 8 bytes on 64-bit Linux, 4 on 32-bit.
    case QMetaType::Long:
    case QMetaType::ULong: return sizeof(long) == 8;
    default: return false;
  }
}

QString Pad(QString text, int width, bool left, QChar fill = u' ') {
  // A width of -1 (none given) is below every size, and text longer than the width is not cut.
  if (width > text.size()) {
    const QString pad(width - text.size(), fill);
    text = left ? text + pad : pad + text;
  }
  return text;
}

}  // namespace

QString K7Sprintf(const QString& format, const QVariantList& args) {
  QString out;
  qsizetype argIndex = 0;
  auto nextArg = [&](bool* ok) -> QVariant {
    *ok = argIndex < args.size();
    return *ok ? args[argIndex++] : QVariant();
  };
  const qsizetype n = format.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = format[i];
    if (c != u'%') {
      out += c;
      continue;
    }
    const qsizetype start = i;
    if (i + 1 < n && format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    ++i;
    QString flags;
    while (i < n && QStringLiteral("-+ 0#").contains(format[i])) flags += format[i++];
    // -1 stands for "not given" and differs from 0: "%.0f" passes a precision on, "%f" does not.
    int width = -1, precision = -1;
    bool ok = true;
    if (i < n && format[i] == u'*') {
      width = nextArg(&ok).toInt();
      // As in C, a negative '*' width means left-aligned: -8 becomes the flag '-' and the width 8.
      if (width < 0) {
        flags += u'-';
        width = -width;
      }
      ++i;
    } else {
      while (i < n && format[i].isDigit()) width = qMax(width, 0) * 10 + format[i++].digitValue();
    }
    if (i < n && format[i] == u'.') {
      ++i;
      precision = 0;
      if (i < n && format[i] == u'*') {
        precision = qMax(nextArg(&ok).toInt(), 0);
        ++i;
      } else {
        while (i < n && format[i].isDigit()) precision = precision * 10 + format[i++].digitValue();
      }
    }
    // Length prefixes say how the caller pushed the argument; a QVariant knows its own type.
    while (i < n) {
      if (QStringLiteral("hlLqzjtw").contains(format[i])) {
        ++i;
      } else if (format[i] == u'I' && i + 2 < n &&
                 (format.mid(i + 1, 2) == QLatin1String("64") || format.mid(i + 1, 2) == QLatin1String("32"))) {
        i += 3;
      } else {
        break;
      }
    }
    if (i >= n) {  // a lone '%' at the end
      out += format.mid(start);
      break;
    }
    const QChar conv = format[i];
    const bool left = flags.contains(u'-');
    // The caps keep a mistyped width in a text, such as "%999999999d", from building a huge
    // string.
    width = qMin(width, 4096);
    precision = qMin(precision, 4096);
    // For "%04hd" and the argument 7 this becomes "%04"; the 'h' has been skipped, "lld" is
    // appended below, and the result is "0007".
    QByteArray conversion = "%" + flags.toLatin1();
    if (width >= 0) conversion += QByteArray::number(width);
    if (precision >= 0) conversion += "." + QByteArray::number(precision);
    switch (conv.unicode()) {
      case u'd':
      case u'i': {
        const QVariant v = nextArg(&ok);
        if (!ok) break;
        // A 32-bit unsigned value keeps its size under %d: 4294967295 is printed as such, not as
        // -1.
        const qlonglong x = IsUnsignedType(v) && !IsWideType(v) ? qlonglong(v.toUInt()) : v.toLongLong();
        out += QString::asprintf((conversion + "lld").constData(), x);
        break;
      }
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        const QVariant v = nextArg(&ok);
        if (!ok) break;
        // A 32-bit argument keeps its 32-bit two's-complement form (-1 gives FFFFFFFF).
        const qulonglong x = IsWideType(v) ? v.toULongLong() : qulonglong(quint32(v.toLongLong()));
        out += QString::asprintf((conversion + "ll" + char(conv.unicode())).constData(), x);
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G': {
        const QVariant v = nextArg(&ok);
        if (!ok) break;
        out += QString::asprintf((conversion + char(conv.unicode())).constData(), v.toDouble());
        break;
      }
      case u'c':
      case u'C': {
        const QVariant v = nextArg(&ok);
        if (!ok) break;
        const QChar ch = v.typeId() == QMetaType::QChar ? v.value<QChar>() : QChar(char16_t(v.toUInt()));
        out += Pad(QString(ch), width, left);
        break;
      }
      case u's':
      case u'S': {
        const QVariant v = nextArg(&ok);
        if (!ok) break;
        QString text = TextOf(v);
        // Cutting comes before padding: "%5.2s" with "abc" gives three blanks and "ab".
        if (precision >= 0) text.truncate(precision);
        out += Pad(text, width, left);
        break;
      }
      default:
        out += format.mid(start, i - start + 1);
        break;
    }
  }
  return out;
}
