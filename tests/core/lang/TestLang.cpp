// A small language module for the loader tests, built like the real ones: C-linkage exports,
// the version it was built for, and a handful of translated texts. K7LNG_NAME and
// K7LNG_VERSION come from the build, so one source gives the current and an outdated module.
#include "core/K7LanguageNote.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef K7LNG_NAME
#error "K7LNG_NAME is set by the build"
#endif

namespace {

struct TopicRow {
  const char* section;
  int page;
};
constexpr TopicRow kTopics[] = {{"1", 3}, {"3.1.1", 11}};

[[gnu::section(".note.k7lng"), gnu::used, gnu::aligned(4)]] constexpr K7LangNote kNote =
    MakeK7LangNote(K7LNG_VERSION, K7LNG_LIBRARY, K7LNG_NAME_UTF8);

// Notes in the file named by K7_TESTLANG_MARK that this module's code ran (it was loaded), so
// that a test can tell that a refused module never ran.
[[gnu::constructor]] void MarkLoaded() {
  if (const char* mark = std::getenv("K7_TESTLANG_MARK")) {
    if (FILE* f = std::fopen(mark, "a")) {
      std::fputs(K7LNG_LIBRARY "\n", f);
      std::fclose(f);
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GETLANGNAMES(const char16_t** language, const char16_t** help,
                                                        const char16_t** manual) {
  if (language) *language = K7LNG_NAME;
  if (help) *help = u"Testhilfe";
  if (manual) *manual = u"K7_TST.PDF";
  return 1;
}

__attribute__((visibility("default"))) const char16_t* GETHOMEPAGE() { return u"https://lang.example/k7tool-test"; }
__attribute__((visibility("default"))) const char16_t* GETFEEDURL() { return u"https://lang.example/k7tool-test/feed"; }
__attribute__((visibility("default"))) int SETLOCALE() { return 1; }

__attribute__((visibility("default"))) int GETTOPICID(const char* section) {
  for (const TopicRow& r : kTopics)
    if (std::strcmp(section, r.section) == 0) return r.page;
  return 0;
}

__attribute__((visibility("default"))) const char* K7LNGVERSION() { return K7LNG_VERSION; }

// 62036 swaps "%d" for "%s": a format that would read an int as a string pointer, so the
// loader must keep the English text.
__attribute__((visibility("default"))) const char* K7LNGSTRINGS() {
  return "# Testish texts\n"
         "62098\tSicherheit bearbeiten\n"
         "62101\tProtokolleinstellungen \xC3\xA4ndern\n"
         "62113\tBerechtigung erforderlich f\xC3\xBCr: \"%s\"\n"
         "62130\tNaht %04d\n"
         "62036\tG%sT%02d\n"
         "63001\t0001 - Sprachdatei %s geladen\n";
}

}  // extern "C"
