#pragma once
// The identity of a language module, readable without running any of its code: an ELF note
// (section ".note.k7lng", note name "K7Tool", type kK7LangNoteType) that the loader reads from
// the file before it loads the library. Fixed-size, NUL-padded UTF-8 fields.
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kK7LangNoteType = 0x4B374C31;  // "K7L1"
inline constexpr char kK7LangNoteSection[] = ".note.k7lng";
inline constexpr char kK7LangNoteOwner[] = "K7Tool";
// The version block's product and company names; the loader accepts no module with others.
inline constexpr char kK7LangProduct[] = "ResLib";
inline constexpr char kK7LangCompany[] = "Ostrel";

struct K7LangNoteDesc {
  char product[8];    // kK7LangProduct
  char company[32];   // kK7LangCompany
  char version[16];   // "major.minor.patch.build", equal to the program's
  char library[16];   // file name without ".lng", e.g. "K7_Ger"
  char language[32];  // the name GETLANGNAMES gives, e.g. "Deutsch"
};

struct K7LangNote {
  std::uint32_t namesz;
  std::uint32_t descsz;
  std::uint32_t type;
  char name[8];  // kK7LangNoteOwner, padded to 4 bytes
  K7LangNoteDesc desc;
};
static_assert(sizeof(K7LangNoteDesc) % 4 == 0 && sizeof(K7LangNote) == 20 + sizeof(K7LangNoteDesc));

// The note of a module, built at compile time by the module itself:
//   [[gnu::section(".note.k7lng"), gnu::used, gnu::aligned(4)]]
//   constexpr K7LangNote kNote = MakeK7LangNote("5.0.0.0", "K7_Ger", "Deutsch");
namespace k7lang_detail {
template <std::size_t N>
constexpr void Put(char (&field)[N], const char* s) {
  for (std::size_t i = 0; i + 1 < N && s[i]; ++i) field[i] = s[i];
}
}  // namespace k7lang_detail

constexpr K7LangNote MakeK7LangNote(const char* version, const char* library, const char* language) {
  K7LangNote n{sizeof kK7LangNoteOwner, sizeof(K7LangNoteDesc), kK7LangNoteType, {}, {}};
  k7lang_detail::Put(n.name, kK7LangNoteOwner);
  k7lang_detail::Put(n.desc.product, kK7LangProduct);
  k7lang_detail::Put(n.desc.company, kK7LangCompany);
  k7lang_detail::Put(n.desc.version, version);
  k7lang_detail::Put(n.desc.library, library);
  k7lang_detail::Put(n.desc.language, language);
  return n;
}
