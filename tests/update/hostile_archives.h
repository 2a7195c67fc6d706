#pragma once
// Update archives written byte by byte, for what libzip refuses to write:
// names holding a NUL or a backslash, link entries, sizes that lie, entries
// sharing one body, cut-off files. Each case of `hostileArchives` writes one
// archive that must never install; `outside` is the folder next to the
// bundle's that a careless install would write into.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/files.h"
#include "platform/platform.h"
#include "update/update_fixtures.h"

namespace quorrel::test {

struct RawEntry {
  std::string name;  // raw bytes: may hold a NUL, a backslash, a leading "/"
  std::string body;  // as stored: already deflated when `method` is 8
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t size = 0;                   // the declared unpacked size
  std::optional<uint32_t> packedSize;  // declared in place of body.size()
  uint32_t unixMode = 0100644;
  // Another entry's index whose local record this one shares instead of its
  // own (entries overlapping in the file).
  std::optional<size_t> sharesWith;
};

inline uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size())));
}

inline uint32_t crcOfZeros(uint64_t count) {
  const std::string zeros(1 << 20, '\0');
  uLong crc = ::crc32(0, nullptr, 0);
  for (; count > 0; count -= std::min<uint64_t>(count, zeros.size()))
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()),
                  static_cast<uInt>(std::min<uint64_t>(count, zeros.size())));
  return static_cast<uint32_t>(crc);
}

// Raw deflate, as a ZIP entry holds it.
inline std::string deflateRaw(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return result == Z_STREAM_END ? out : std::string();
}

// `count` zero bytes, deflated without holding them all at once.
inline std::string deflatedZeros(uint64_t count) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    const uint64_t chunk = std::min<uint64_t>(count, zeros.size());
    count -= chunk;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(chunk);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      result = ::deflate(&z, count == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (count == 0 && result != Z_STREAM_END && result >= 0));
    if (result < 0) break;
  }
  deflateEnd(&z);
  return result == Z_STREAM_END ? out : std::string();
}

inline RawEntry stored(std::string name, std::string content) {
  RawEntry e{std::move(name), std::move(content)};
  e.crc = crcOf(e.body);
  e.size = static_cast<uint32_t>(e.body.size());
  return e;
}

inline RawEntry deflated(std::string name, const std::string& content) {
  RawEntry e{std::move(name), deflateRaw(content), 8};
  e.crc = crcOf(content);
  e.size = static_cast<uint32_t>(content.size());
  return e;
}

inline RawEntry folder(std::string name) {
  RawEntry e = stored(std::move(name), "");
  e.unixMode = 040755;
  return e;
}

// A link entry as a Unix zip tool writes one: the body is the link's target.
inline RawEntry link(std::string name, std::string target) {
  RawEntry e = stored(std::move(name), std::move(target));
  e.unixMode = 0120777;
  return e;
}

namespace detail {
inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
}  // namespace detail

// Local records, then the central directory and its end record; no
// checking, so every field says what the entry says.
inline std::string rawZip(const std::vector<RawEntry>& entries) {
  using detail::put16;
  using detail::put32;
  std::string out;
  std::vector<uint32_t> offsets;
  for (const auto& e : entries) {
    if (e.sharesWith) {
      offsets.push_back(offsets.at(*e.sharesWith));
      continue;
    }
    offsets.push_back(static_cast<uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);  // names in UTF-8
    put16(out, e.method);
    put32(out, 0);  // time and date
    put32(out, e.crc);
    put32(out, e.packedSize.value_or(static_cast<uint32_t>(e.body.size())));
    put32(out, e.size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.body;
  }
  const auto directory = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const RawEntry& body = e.sharesWith ? entries[*e.sharesWith] : e;
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 20);  // made on Unix, so the mode below counts
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, body.method);
    put32(out, 0);
    put32(out, e.sharesWith ? body.crc : e.crc);
    put32(out, body.packedSize.value_or(static_cast<uint32_t>(body.body.size())));
    put32(out, e.sharesWith ? body.size : e.size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.unixMode << 16);
    put32(out, offsets[i]);
    out += e.name;
  }
  const auto directorySize = static_cast<uint32_t>(out.size()) - directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, directorySize);
  put32(out, directory);
  put16(out, 0);
  return out;
}

// The entries a bundle needs to install, raw: the hostile cases add to them,
// so what stops each one is its hostile part, not a missing launcher.
inline std::vector<RawEntry> rawRelease() {
  const std::string program = readFile(test::program("fake_xray_stays_up"), SIZE_MAX).value_or("");
  return {folder("Quorrel.app/"), folder("Quorrel.app/Contents/"),
          stored("Quorrel.app/Contents/Info.plist", "new build"),
          deflated("Quorrel.app/Contents/MacOS/Quorrel", program),
          deflated("Quorrel.app/Contents/Resources/quorrel-" + platform::archName(), program),
          stored("Quorrel.app/Contents/Resources/page.html", "a resource")};
}

inline std::string releaseWith(std::vector<RawEntry> extra) {
  auto entries = rawRelease();
  for (auto& e : extra) entries.push_back(std::move(e));
  return rawZip(entries);
}

// What a folder tree holds: each path's kind, mode and content digest (a
// link's target for a link).
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + quorrel::sha256Hex(readFile(path, SIZE_MAX).value_or("<unreadable>"));
    if (S_ISLNK(st.st_mode)) what += "->" + std::filesystem::read_symlink(path, error).string();
    out[path.substr(root.size())] = what;
  }
  return out;
}

// The paths added, removed or changed from `before` to `after`.
inline std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : after) {
    auto it = before.find(path);
    if (it == before.end()) out.push_back("added " + path);
    else if (it->second != what) out.push_back("changed " + path);
  }
  for (const auto& [path, what] : before)
    if (!after.count(path)) out.push_back("removed " + path);
  return out;
}

struct HostileArchive {
  std::string name;
  // The archive's bytes, given the absolute path of the folder outside the
  // bundle that escaping entries aim at.
  std::function<std::string(const std::string& outside)> build;
  std::string logs;  // a fragment of the one log line the install writes
};

// Names the case in a failing test's message.
inline void PrintTo(const HostileArchive& archive, std::ostream* out) { *out << archive.name; }

// The bound the install runs with in these cases, and a bomb that unpacks to
// many times it.
inline constexpr uint64_t hostileUnpackBound = 8u << 20;
inline constexpr uint64_t bombSize = 256u << 20;

// The file a climb past the temporary root would write into that root's
// parent or into "/", where no snapshot looks: the test checks these by name.
inline std::string escapeName(const std::string& where) {
  return "quorrel-hostile-" + where + "-" + std::to_string(::getpid()) + ".txt";
}

inline std::vector<HostileArchive> hostileArchives() {
  const std::string outsideApp = "an entry outside the app";
  const std::string badName = "an entry with a name no bundle uses";
  const std::string twice = "two entries for one file";
  const std::string linkEntry = "a link or special file";
  const std::string damaged = "a damaged entry";
  const std::string tooMuch = "more content than an app bundle holds";
  const std::string unreadable = "the download is not a readable archive";
  // From Apps/Quorrel.app.new/Contents/Resources, four climbs reach the
  // temporary root that holds Apps and the outside folder, five its parent.
  return {
      {"absolute path", [](const std::string& outside) {
         return releaseWith({stored(outside + "/absolute.txt", "x")});
       }, outsideApp},
      {"climb at the top", [](const std::string&) {
         return releaseWith({stored("../outside/top.txt", "x")});
       }, outsideApp},
      {"climb below the prefix", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/../outside/one.txt", "x")});
       }, outsideApp},
      {"climb from Contents", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/../../outside/two.txt", "x")});
       }, outsideApp},
      {"climb from Resources", [](const std::string&) {
         return releaseWith(
             {stored("Quorrel.app/Contents/Resources/../../../../outside/four.txt", "x")});
       }, outsideApp},
      {"climb to the temporary root's parent", [](const std::string&) {
         return releaseWith({stored(
             "Quorrel.app/Contents/Resources/../../../../../" + escapeName("parent"), "x")});
       }, outsideApp},
      {"climb past the file system's root", [](const std::string&) {
         std::string name = "Quorrel.app/Contents/Resources/";
         for (int i = 0; i < 64; ++i) name += "../";
         return releaseWith({stored(name + escapeName("root"), "x")});
       }, outsideApp},
      {"climb that lands back inside on another entry", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/../Contents/Info.plist", "swapped")});
       }, outsideApp},
      {"link pointing outside", [](const std::string& outside) {
         return releaseWith({link("Quorrel.app/Contents/Resources/out", outside)});
       }, linkEntry},
      {"relative link climbing out", [](const std::string&) {
         return releaseWith({link("Quorrel.app/Contents/Resources/up", "../../../../outside")});
       }, linkEntry},
      {"file written through a link of the same archive", [](const std::string& outside) {
         return releaseWith({link("Quorrel.app/Contents/Resources/out", outside),
                             stored("Quorrel.app/Contents/Resources/out/through.txt", "x")});
       }, linkEntry},
      {"launcher as a link to a system program", [](const std::string&) {
         auto entries = rawRelease();
         entries[3] = link("Quorrel.app/Contents/MacOS/Quorrel", "/bin/true");
         return rawZip(entries);
       }, linkEntry},
      {"duplicate name", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/Info.plist", "second build")});
       }, twice},
      {"duplicate launcher, the second a script", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/MacOS/Quorrel", "#!/bin/sh\nexit 0\n")});
       }, twice},
      {"names differing only in case", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/info.plist", "shadow")});
       }, twice},
      {"launcher shadowed in another case", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/contents/macos/QUORREL", "#!/bin/sh\n")});
       }, twice},
      {"backslash climbing out once normalised", [](const std::string&) {
         return releaseWith({stored("Quorrel.app\\..\\..\\outside\\slash.txt", "x")});
       }, badName},
      {"backslash inside a name", [](const std::string&) {
         return releaseWith({stored("Quorrel.app/Contents/Resources\\page.html", "x")});
       }, badName},
      {"NUL hiding a climb", [](const std::string&) {
         return releaseWith(
             {stored(std::string("Quorrel.app/Contents/x.txt\0/../../../outside/nul.txt", 51), "x")});
       }, badName},
      {"NUL making a second launcher", [](const std::string&) {
         return releaseWith(
             {stored(std::string("Quorrel.app/Contents/MacOS/Quorrel\0.txt", 39), "#!/bin/sh\n")});
       }, badName},
      {"huge declared size, stored", [](const std::string&) {
         RawEntry e = stored("Quorrel.app/Contents/Resources/huge.bin", "tiny");
         e.size = 0xfffffff0u;
         return releaseWith({e});
       }, tooMuch},
      {"declared size larger than the content", [](const std::string&) {
         RawEntry e = deflated("Quorrel.app/Contents/Resources/lies.bin", "short content");
         e.size = 5000;
         return releaseWith({e});
       }, damaged},
      {"compression bomb", [](const std::string&) {
         RawEntry e{"Quorrel.app/Contents/Resources/bomb.bin", deflatedZeros(bombSize), 8};
         e.crc = crcOfZeros(bombSize);
         e.size = static_cast<uint32_t>(bombSize);
         return releaseWith({e});
       }, tooMuch},
      {"compression bomb declaring a small size", [](const std::string&) {
         RawEntry e{"Quorrel.app/Contents/Resources/bomb.bin", deflatedZeros(bombSize), 8};
         e.crc = 0;
         e.size = 1000;
         return releaseWith({e});
       }, damaged},
      {"many entries sharing one deflated body", [](const std::string&) {
         auto entries = rawRelease();
         const size_t first = entries.size();
         RawEntry body{"Quorrel.app/Contents/Resources/b0", deflatedZeros(2u << 20), 8};
         body.crc = crcOfZeros(2u << 20);
         body.size = 2u << 20;
         entries.push_back(body);
         for (int i = 1; i < 40; ++i) {
           RawEntry e = body;
           e.name = "Quorrel.app/Contents/Resources/b" + std::to_string(i);
           e.sharesWith = first;
           entries.push_back(e);
         }
         return rawZip(entries);
       }, tooMuch},
      {"truncated archive", [](const std::string&) {
         std::string bytes = releaseWith({});
         return bytes.substr(0, bytes.size() / 2);
       }, unreadable},
      {"entry running past the end of the file", [](const std::string&) {
         // Its packed size runs far past the file's end; its unpacked size
         // is true.
         RawEntry e = deflated("Quorrel.app/Contents/Resources/cut.bin", "the rest is missing");
         e.packedSize = 0x7ffffff0u;
         return releaseWith({e});
       }, damaged},
      {"no bundle executable", [](const std::string&) {
         auto entries = rawRelease();
         entries.erase(entries.begin() + 3);
         return rawZip(entries);
       }, "no usable Contents/MacOS/Quorrel"},
  };
}

}  // namespace quorrel::test
