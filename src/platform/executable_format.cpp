#include "platform/executable_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace quorrel::platform {

namespace {

// From the Mach-O file format: both Mac CPUs are little-endian, and a
// universal file's own header is big-endian whatever its slices are.
constexpr uint32_t thinMagic64 = 0xfeedfacf;
constexpr uint32_t universalMagic = 0xcafebabe;
constexpr uint32_t universalMagic64 = 0xcafebabf;
constexpr uint32_t cpuX86_64 = 0x01000007;
constexpr uint32_t cpuArm64 = 0x0100000c;
constexpr uint32_t fileTypeExecute = 2;
// A universal file names a handful of slices; Java class files share its
// magic and carry a version number far above this in the same place.
constexpr uint32_t maxSlices = 16;

bool readAt(int fd, uint64_t offset, unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

uint32_t little32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t big32(const unsigned char* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint64_t big64(const unsigned char* p) { return uint64_t(big32(p)) << 32 | big32(p + 4); }

// magic, cputype, cpusubtype, filetype: the first 16 bytes of a thin image.
bool isThinProgram(int fd, uint64_t offset, uint32_t cpu) {
  unsigned char header[16];
  return readAt(fd, offset, header, sizeof header) && little32(header) == thinMagic64 &&
         little32(header + 4) == cpu && little32(header + 12) == fileTypeExecute;
}

bool isProgramFor(int fd, uint32_t cpu) {
  unsigned char header[8];
  if (!readAt(fd, 0, header, sizeof header)) return false;
  const uint32_t magic = big32(header);
  if (magic != universalMagic && magic != universalMagic64) return isThinProgram(fd, 0, cpu);
  const uint32_t slices = big32(header + 4);
  if (slices == 0 || slices > maxSlices) return false;
  // cputype, cpusubtype, offset, size, align (32-bit fields), or the same
  // with 64-bit offset and size and a reserved word.
  const bool wide = magic == universalMagic64;
  const size_t entrySize = wide ? 32 : 20;
  for (uint32_t i = 0; i < slices; ++i) {
    unsigned char entry[32];
    if (!readAt(fd, 8 + uint64_t(i) * entrySize, entry, entrySize)) return false;
    if (big32(entry) != cpu) continue;
    const uint64_t offset = wide ? big64(entry + 8) : big32(entry + 8);
    return isThinProgram(fd, offset, cpu);
  }
  return false;
}

}  // namespace

bool isMachOProgramFor(const std::string& path, const std::string& arch) {
  uint32_t cpu;
  if (arch == "arm64") cpu = cpuArm64;
  else if (arch == "x86_64") cpu = cpuX86_64;
  else return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = isProgramFor(fd, cpu);
  ::close(fd);
  return ok;
}

}  // namespace quorrel::platform
