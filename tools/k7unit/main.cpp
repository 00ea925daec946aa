// Runs one fake network unit on 127.0.0.1 until stdin closes. Prints "k7unit ready <port>"
// once it listens. Options: --loss P (both directions), --duplicate P, --reorder P, --seed N.
#include "k7unit/CK7Unit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  k7unit::CK7UnitFaults faults;
  for (int i = 1; i + 1 < argc; i += 2) {
    const double v = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--loss")) faults.lossIn = faults.lossOut = v;
    else if (!std::strcmp(argv[i], "--duplicate")) faults.duplicate = v;
    else if (!std::strcmp(argv[i], "--reorder")) faults.reorder = v;
    else if (!std::strcmp(argv[i], "--seed")) faults.seed = std::uint32_t(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  k7unit::CK7Unit unit;
  unit.SetFaults(faults);
  if (!unit.Start()) {
    std::fprintf(stderr, "k7unit: no UDP socket\n");
    return 1;
  }
  std::printf("k7unit ready %u\n", unsigned(unit.Port()));
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
