/*
 * Builds Mach-O images as byte vectors. machThin writes a little-endian header, and machUniversal
 * puts such slices behind a big-endian table of their CPUs, offsets and sizes.
 */
#include "support/macho_fixture.h"

namespace quorrel::test {

namespace {
void little(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
}  // namespace

void appendBig32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes machThin(uint32_t cpu, uint32_t fileType, uint32_t magic) {
  Bytes out;
  little(out, magic);
  little(out, cpu);
  little(out, 0);  // cpusubtype
  little(out, fileType);
  // The four fields take 16 bytes; the rest up to 64 is zero.
  out.resize(64, 0);
  return out;
}

Bytes machUniversal(const std::vector<Bytes>& slices, const std::vector<uint32_t>& cpus, bool wide) {
  Bytes out;
  appendBig32(out, wide ? 0xcafebabf : 0xcafebabe);
  appendBig32(out, static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    // Slice 0 goes to 4096, slice 1 to 8192; the copying loop below must use the same formula.
    // `cpus` needs an entry for each slice.
    const uint32_t offset = static_cast<uint32_t>(4096 * (i + 1));
    appendBig32(out, cpus[i]);
    appendBig32(out, 0);  // cpusubtype
    // The high half of a 64-bit offset, which comes first in big-endian order.
    if (wide) appendBig32(out, 0);
    appendBig32(out, offset);
    if (wide) appendBig32(out, 0);
    appendBig32(out, static_cast<uint32_t>(slices[i].size()));
    // A power of two: 2^12 is 4096.
    appendBig32(out, 12);  // alignment
    if (wide) appendBig32(out, 0);
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    // Pads with zeros up to the slice's offset. resize would also cut, so each slice but the last
    // may hold at most 4096 bytes.
    out.resize(4096 * (i + 1), 0);
    out.insert(out.end(), slices[i].begin(), slices[i].end());
  }
  return out;
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace quorrel::test
