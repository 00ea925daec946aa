// Numbered texts and the Windows-1252 conversion.
#include "core/Cp1252.h"
#include "core/K7Strings.h"

#include <gtest/gtest.h>

TEST(K7Strings, BuiltInTextsOverridesAndMissingIds) {
  EXPECT_EQ(LoadK7String(63059), "Usage: K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>");
  EXPECT_EQ(LoadK7String(62068),
            "You'll have to restart the Application\nto apply the changes.\n\nDo you want to do "
            "that now?");
  EXPECT_TRUE(LoadK7String(4000000000u).isEmpty());
  EXPECT_FALSE(HasK7String(4000000000u));

  // A language source wins for the ids it holds; the others stay English.
  struct German : IK7StringSource {
    bool Lookup(unsigned id, QString* text) const override {
      if (id != 62118) return false;
      *text = QString::fromUtf8("Protokollierung konnte nicht eingeschaltet werden!");
      return true;
    }
  } german;
  SetK7StringSource(&german);
  EXPECT_EQ(LoadK7String(62118), QString::fromUtf8("Protokollierung konnte nicht eingeschaltet werden!"));
  EXPECT_EQ(LoadK7String(62119), "Could not turn OFF logging!");
  SetK7StringSource(nullptr);
  EXPECT_EQ(LoadK7String(62118), "Could not turn ON logging!");
}

TEST(K7Strings, FileFormat) {
  QHash<unsigned, QString> t;
  ParseK7StringFile("# comment\n1\ta\\tb\\nc\\\\d\\x\r\n"
                    "2\t\n"
                    "x\tnot an id\n"
                    "3 no tab\n"
                    "1\treplaced\\\n",
                    &t);
  EXPECT_EQ(t.size(), 2);
  EXPECT_EQ(t.value(1), "replaced\\");  // later lines win; a lone trailing backslash stays
  EXPECT_EQ(t.value(2), "");
  t.clear();
  ParseK7StringFile("7\ta\\tb\\nc\\\\d\\x\n", &t);
  EXPECT_EQ(t.value(7), "a\tb\nc\\d\\x");
}

TEST(Cp1252, EveryByteRoundTripsAndHighRangeFollowsTheCodePage) {
  QByteArray all;
  for (int i = 0; i < 256; ++i) all += char(i);
  const QString text = FromCp1252(all);
  ASSERT_EQ(text.size(), 256);
  EXPECT_EQ(ToCp1252(text), all);

  EXPECT_EQ(text[0x80], QChar(0x20AC));  // euro sign
  EXPECT_EQ(text[0x9F], QChar(0x0178));
  EXPECT_EQ(text[0x81], QChar(0x0081));  // unassigned byte kept as a C1 control
  EXPECT_EQ(text[0xE4], QChar(0x00E4));

  // Characters outside the code page become one '?' each, surrogate pairs included.
  EXPECT_EQ(ToCp1252(QString::fromUtf8("Ž€ä✓😀x")), QByteArray("\x8E\x80\xE4??x"));
}
