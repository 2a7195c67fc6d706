#pragma once
// Hand-made Mach-O headers, enough for the readers that tell a Mac program
// by its headers (no code behind them).
#include <cstdint>
#include <string>
#include <vector>

namespace quorrel::test {

using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t machArm64 = 0x0100000c;
inline constexpr uint32_t machX86_64 = 0x01000007;
inline constexpr uint32_t machExecutable = 2;
inline constexpr uint32_t machDylib = 6;

// The start of a 64-bit thin image.
Bytes machThin(uint32_t cpu, uint32_t fileType = machExecutable, uint32_t magic = 0xfeedfacf);
// A universal file with one slice per CPU named, each at a 4096-byte
// boundary; `wide` uses the header with 64-bit offsets.
Bytes machUniversal(const std::vector<Bytes>& slices, const std::vector<uint32_t>& cpus,
                    bool wide = false);
void appendBig32(Bytes& out, uint32_t v);
std::string asText(const Bytes& bytes);

}  // namespace quorrel::test
