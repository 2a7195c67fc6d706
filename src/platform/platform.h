#pragma once
// The only place that knows which operating system the agent runs on. No
// call here touches the shared state; each says whether it blocks. None may
// be called under `mu` unless it says so.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrel::platform {

// Absolute path of the running executable ("" when it can't be determined).
// Never blocks.
std::string executablePath();
// Raises the soft limit of open descriptors to the most the system allows:
// macOS starts programs with 256, which a page's idle connections exhaust.
// Best effort; never blocks.
void raiseOpenFileLimit();
// Keeps freed memory of short-lived threads from staying resident: glibc
// gives threads malloc arenas of their own (up to eight per core), and what
// a few hundred polling connections' threads freed stays in them (about
// 6 MB after 200 pollers). Linux uses one arena; macOS's allocator needs
// nothing. Call once at start, before other threads exist. Never blocks.
void limitAllocatorArenas();

// Holds back the signals that ask the agent to end (SIGTERM from the system
// at log-out and shut-down or from a "Quit", SIGINT, SIGHUP) from every
// thread started after the call, so that they arrive only through
// waitForEndSignal. Call first thing, before other threads exist; children
// start with no signal held. Never blocks.
void holdEndSignals();
// Blocks until one of those signals arrives; returns its number.
int waitForEndSignal();

// Whether the file is a program this system runs: on macOS a Mach-O program
// (thin, or universal with a slice) for this machine's architecture, elsewhere
// an ELF file. Reads a few bytes; never blocks for long.
bool isNativeExecutable(const std::string& path);

// A new socket whose descriptor is close-on-exec (children must not inherit
// the agent's connections), non-blocking when asked, and whose writes to a
// closed peer never raise SIGPIPE. -1 with errno set when it can't be made.
// Never blocks.
int openSocket(int family, int type, int protocol, bool nonBlocking = false);

// Whether the other end of the loopback TCP connection `fd` (one the
// control server accepted) belongs to a process of the user the agent runs
// as that acts for that user: not one of the carriers (below), which carry
// connections for anyone who reaches their listeners. A peer not found is
// another user's (or another system's): false. Reads system tables; never
// blocks for long; never under `mu`.
// Its cost per connection: Linux asks the kernel's socket table for the peer
// socket (one sock_diag query: owner and inode) and, for a socket of the
// user's own while carriers run, reads the carriers' descriptor lists only.
// macOS (no public call finds a socket's owner) looks first among the
// carriers' sockets, then in the process that was the last peer found (the
// page's browser, as a rule: one process's sockets), and only for a peer
// not seen before among all the user's processes' sockets.
bool peerIsOwnUser(int fd);

// The agent's proxy cores are carriers: a connection one of them opens may
// be anyone's on this machine. Each is added once it runs and removed once
// it has ended. Never blocks; any thread, with or without `mu`.
void addCarrier(int pid);
void removeCarrier(int pid);

// The program of this user's process that listens for TCP connections on
// `port` of this machine: its executable's path ("" when that can't be
// told). nullopt when no process of this user listens there: another
// user's program, or nothing. Linux reads the kernel's socket tables, macOS
// looks among the user's own processes' sockets. Reads system tables; never
// blocks for long.
std::optional<std::string> ownListenerProgram(uint16_t port);

// The executable file a running process was started from ("" when there is
// no such process or it can't be told). Never blocks.
std::string processExecutable(int pid);

// What tells one version of a file from another without reading it: which
// file it is, its size and its change times (to the nanosecond where the
// system keeps them). `exists` is false when nothing is at the path. Follows
// links, as reading does. Never blocks.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::string& path);

// The user id a running process runs as; nullopt when there is no such
// process or it can't be told. Never blocks.
std::optional<unsigned> processOwner(int pid);

// How long the machine has been awake: a clock that stops while the machine
// sleeps (CLOCK_MONOTONIC on Linux, CLOCK_UPTIME_RAW on macOS, where the
// C++ steady clock runs on through a sleep). Against the wall clock it tells
// a wake. Never blocks; may be called under `mu`.
std::chrono::nanoseconds awakeTime();

// The user's home folder, from HOME ("" when unset). Never blocks.
std::string homeDir();
// Processor architecture as used in the proxy core's file name. Never blocks.
std::string archName();

// The numeric addresses of the network interfaces that are up, loopback
// left out, sorted: a change means the machine moved to another network.
// Empty when they can't be listed. Never blocks for long.
std::vector<std::string> localAddresses();

// Paths of the outside tools. Tests point them at recording stand-ins before
// anything runs; read freely afterwards.
struct ToolPaths {
  std::string networksetup;  // network settings tool
  std::string osascript;     // runs a script with administrator rights
  std::string open;          // opens a URL in the browser / starts an app
};
ToolPaths& tools();

// Opens `url` in the default browser; when `wait`, blocks until the opener
// ends (a second or so). Failures are ignored: there is nothing the agent
// could do about them. Starts a process: never under `mu`.
void openURL(const std::string& url, bool wait);

// Starts a fresh instance of the application bundle at `bundlePath` as its own
// process, detached from this one, without waiting for it. Returns false when
// nothing could be started. Starts a process: never under `mu`.
bool startBundle(const std::string& bundlePath);

}  // namespace quorrel::platform
