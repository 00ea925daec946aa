#pragma once
// The identity of a language module, readable without running any of its code: an ELF note
// (section ".note.k7lng", note name "K7Tool", type kK7LangNoteType) that the loader reads from
// the file before it loads the library. Fixed-size, NUL-padded UTF-8 fields.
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
