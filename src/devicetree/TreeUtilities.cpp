/*
 * Computes a file's MD5 digest through one reused buffer.
 */
#include "devicetree/TreeUtilities.h"

#include "core/CFileObject.h"
#include "core/CMd5.h"

#include <QCoreApplication>

#include <vector>

QString GetFileMd5(CFileObject& file) {
  constexpr std::size_t kBlock = 65536;
  std::vector<std::uint8_t> buffer(kBlock);
  CMd5 md5;
  for (;;) {
    std::size_t got = 0;
    const bool full = file.Read(buffer.data(), kBlock, &got);
    // The last block is usually short; hashing before the exit test keeps its bytes.
    if (got) md5.Update(buffer.data(), std::uint32_t(got));
    if (!full) break;
  }
  return md5.FinalHex();
}

