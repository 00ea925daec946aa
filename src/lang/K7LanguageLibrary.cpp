// One language module (K7_<Lng>.lng). The build compiles this source once per language with
// a generated K7LanguageConfig.h that holds the language's identity, its translated texts
// (the format of resources/strings, UTF-8) and its manual page table.
//
// Nothing here runs at load time: no static constructors, no locale change. The module's
// identity and version sit in an ELF note that the program reads before it loads the file.
#include "K7LanguageConfig.h"
#include "core/K7LanguageNote.h"

#include <clocale>
#include <cstring>

#define K7LNG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

static_assert(sizeof(K7LNG_LANGUAGE_UTF8) <= sizeof(K7LangNoteDesc::language));
static_assert(sizeof(K7LNG_LIBRARY) <= sizeof(K7LangNoteDesc::library));
static_assert(sizeof(K7LNG_VERSION) <= sizeof(K7LangNoteDesc::version));

[[gnu::section(".note.k7lng"), gnu::used, gnu::aligned(4)]] constexpr K7LangNote kNote =
    MakeK7LangNote(K7LNG_VERSION, K7LNG_LIBRARY, K7LNG_LANGUAGE_UTF8);

struct TopicRow {
  const char* section;
  int page;
};
constexpr TopicRow kTopics[] = {K7LNG_TOPICS};

// The translated texts, NUL-terminated.
constexpr unsigned char kStrings[] = {K7LNG_STRINGS_BYTES 0x00};

// The answer of the handshake export; the program never calls it.
constexpr int kHandshakeAnswer = 0x4B374C4E;

}  // namespace

K7LNG_EXPORT int GETLANGNAMES(const char16_t** language, const char16_t** help, const char16_t** manual) {
  if (language) *language = K7LNG_LANGUAGE;
  if (help) *help = K7LNG_HELP;
  if (manual) *manual = K7LNG_MANUAL;
  return 1;
}

K7LNG_EXPORT const char16_t* GETHOMEPAGE() { return K7LNG_HOMEPAGE; }
K7LNG_EXPORT const char16_t* GETFEEDURL() { return K7LNG_FEEDURL; }

// Only collation and message texts follow the language. Numbers, character classes and dates
// keep the program's locale: files and protocols are written while other threads run, and a
// decimal comma or a Turkish dotless i must never reach them.
K7LNG_EXPORT int SETLOCALE() {
  static const char* const kNames[] = {K7LNG_LOCALE ".UTF-8", K7LNG_LOCALE ".utf8", K7LNG_LOCALE};
  for (const char* name : kNames) {
    if (std::setlocale(LC_COLLATE, name)) {
      std::setlocale(LC_MESSAGES, name);
      break;
    }
  }
  return 1;
}

// The manual page of a dotted section number ("3.2.1"): exact, case-sensitive; 0 when absent.
K7LNG_EXPORT int GETTOPICID(const char* section) {
  if (!section) return 0;
  const std::size_t n = std::strlen(section);
  for (const TopicRow& r : kTopics)
    if (std::strlen(r.section) == n && std::memcmp(r.section, section, n) == 0) return r.page;
  return 0;
}

// A handshake no program code calls: (1, -1, c >= 1, d >= 0) gives the fixed answer, anything
// else -1. It draws nothing and touches no state.
K7LNG_EXPORT int Entry(int a, int b, int c, int d) {
  if (a == 1 && b == -1 && c >= 1 && d >= 0) return kHandshakeAnswer;
  return -1;
}

K7LNG_EXPORT const char* K7LNGVERSION() { return K7LNG_VERSION; }
K7LNG_EXPORT const char* K7LNGSTRINGS() { return reinterpret_cast<const char*>(kStrings); }
