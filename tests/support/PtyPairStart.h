#pragma once
// Starts a socat pty pair for a test: the test skips only when socat is not installed; any
// other failure to set the pair up fails the test.
#include <QLatin1String>
#include <QString>

#include <gtest/gtest.h>

#define K7_START_PTY_PAIR(pair)                                          \
  do {                                                                   \
    QString why_;                                                        \
    if (!(pair).Start(&why_)) {                                          \
      if (why_.contains(QLatin1String("not installed")))                 \
        GTEST_SKIP() << why_.toStdString();                              \
      FAIL() << "pty pair did not start: " << why_.toStdString();        \
    }                                                                    \
  } while (0)
