#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/timings.h"
#include "platform/process.h"
#include "platform/spawn_isolation.h"

extern char** environ;

namespace quorrel {

namespace {

void reap(pid_t pid, int* raw) {
  while (::waitpid(pid, raw, 0) < 0 && errno == EINTR) {
  }
}

// The watcher of a tied child, in the forked copy of the agent: from fork to
// _exit only async-signal-safe calls, as other threads of the agent may have
// held any lock at the fork.
[[noreturn]] void runWatcher(int readEnd) {
  platform::closeDescriptorsExcept(readEnd);
  // It must end only when the agent does: signals sent to the whole process
  // group (a terminal's ^C, a session's hang-up) leave it; SIGKILL still ends it.
  struct sigaction action {};
  for (int sig = 1; sig < NSIG; ++sig) {
    const bool keep = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT ||
                      sig == SIGPIPE;
    action.sa_handler = keep ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  pid_t child = -1;
  size_t got = 0;
  while (got < sizeof child) {
    ssize_t n = ::read(readEnd, reinterpret_cast<char*>(&child) + got, sizeof child - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the child never started
    got += static_cast<size_t>(n);
  }
  for (;;) {
    char byte;
    ssize_t n = ::read(readEnd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  if (child > 0) ::kill(child, SIGKILL);
  ::_exit(0);
}

// Ends the watcher without a word to it: with the pipe closed it signals the
// child it was given (ended, unreaped, or never told) and exits. Only for a
// watcher that has no Tie yet (a start that failed).
void releaseWatcher(const ChildWatcher& watcher) {
  if (watcher.pid <= 0) return;
  ::close(watcher.pipe);
  int raw = 0;
  reap(watcher.pid, &raw);
}

// Starts a watcher for the running child `child`. pid -1 when it could not
// be started or told.
ChildWatcher startWatcher(pid_t child) {
  int fds[2];
  if (!closeOnExecPipe(fds)) return {};
  const pid_t pid = ::fork();
  if (pid == 0) runWatcher(fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return {};
  }
  ssize_t n;
  do {
    n = ::write(fds[1], &child, sizeof child);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child)) {
    releaseWatcher({pid, fds[1]});
    return {};
  }
  return {pid, fds[1]};
}

// A child and whoever watches it now. The watcher is a child of the agent as
// well, and can end without the agent (killed by hand, by the system short
// of memory): its own thread collects it, and ties the child again at once,
// as a child nobody watches would outlive an agent killed next.
struct Tie {
  std::mutex lock;
  std::condition_variable released;
  const pid_t child;
  ChildWatcher watcher;
  bool childEnded = false;   // no new watcher once set
  bool watcherGone = false;  // the last watcher has been collected
  explicit Tie(pid_t child, ChildWatcher first) : child(child), watcher(first) {}
};

void followWatcher(const std::shared_ptr<Tie>& tie) {
  for (;;) {
    pid_t watcherPid;
    {
      std::lock_guard guard(tie->lock);
      watcherPid = tie->watcher.pid;
    }
    // This thread alone collects the watcher, so the pid it waits for is
    // never one the system handed on.
    int raw = 0;
    reap(watcherPid, &raw);
    std::lock_guard guard(tie->lock);
    if (tie->watcher.pipe >= 0) ::close(tie->watcher.pipe);
    tie->watcher = ChildWatcher();
    if (!tie->childEnded) {
      // The child runs (or ended a moment ago and is not collected, so its
      // pid is still its own): tie it again. A child that cannot be tied
      // must not run on unwatched; its reaper sees the end.
      tie->watcher = startWatcher(tie->child);
      if (tie->watcher.pid > 0) continue;
      ::kill(tie->child, SIGKILL);
    }
    tie->watcherGone = true;
    tie->released.notify_all();
    return;
  }
}

// Ends the child's watching before the child is collected: the watcher's
// last act is a signal to the child's pid, which must not be reused by then.
void releaseTie(Tie& tie) {
  std::unique_lock guard(tie.lock);
  tie.childEnded = true;
  if (tie.watcher.pipe >= 0) {
    ::close(tie.watcher.pipe);
    tie.watcher.pipe = -1;
  }
  tie.released.wait(guard, [&] { return tie.watcherGone; });
}

// Whether a report of waitid is the child's end rather than a stop or a
// continue (which some systems report even when only ends are asked for).
bool isEnd(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

}  // namespace

void Process::startReaper(std::shared_ptr<Process> self, ChildWatcher watcher) {
  std::shared_ptr<Tie> tie;
  if (watcher.pid > 0) {
    try {
      tie = std::make_shared<Tie>(self->pid_, watcher);
      std::thread([tie] { followWatcher(tie); }).detach();
    } catch (const std::exception&) {
      // Without its follower nobody would notice the watcher gone; the child
      // is ended below, as one without a reaper is.
      tie.reset();
      releaseWatcher(watcher);
      watcher = ChildWatcher();
      ::kill(self->pid_, SIGKILL);
    }
  }
  auto finish = [self, tie] {
    if (tie) releaseTie(*tie);
    int raw = 0;
    {
      std::lock_guard guard(self->lock_);
      reap(self->pid_, &raw);
      if (WIFEXITED(raw)) self->status_ = WEXITSTATUS(raw);
      else if (WIFSIGNALED(raw)) self->status_ = 128 + WTERMSIG(raw);
      else self->status_ = 255;
      self->ended_ = true;
    }
    self->endedCv_.notify_all();
  };
  try {
    std::thread([self, finish] {
      // Observe the end without reaping, so that kill() can never hit a pid
      // that the system has already handed to another process. Stops and
      // continues are asked for too, on every system alike, and passed
      // over: macOS reports a stopped child even when asked only for ends,
      // and a stopped core is not an ended one.
      for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(self->pid_), &info,
                   WEXITED | WSTOPPED | WCONTINUED | WNOWAIT) != 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (isEnd(info)) break;
        // Takes the stop or continue, so that the next wait blocks until
        // something new happens. A system that reports a stop already
        // taken would turn this into a busy loop: a pause then.
        siginfo_t taken{};
        while (waitid(P_PID, static_cast<id_t>(self->pid_), &taken, WSTOPPED | WCONTINUED | WNOHANG) != 0 &&
               errno == EINTR) {
        }
        if (taken.si_pid == 0) std::this_thread::sleep_for(timings().stoppedChildRecheck);
      }
      finish();
    }).detach();
  } catch (const std::system_error&) {
    // Nothing would ever notice its end, and nobody could wait for it: a
    // child without a reaper is ended now, and its caller sees a start
    // that failed.
    ::kill(self->pid_, SIGKILL);
    finish();
  }
}

void Process::kill() {
  std::lock_guard guard(lock_);
  if (!ended_) ::kill(pid_, SIGKILL);
}

void Process::wait() {
  std::unique_lock guard(lock_);
  endedCv_.wait(guard, [this] { return ended_; });
}

bool Process::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return endedCv_.wait_for(guard, timeout, [this] { return ended_; });
}

bool Process::ended() {
  std::lock_guard guard(lock_);
  return ended_;
}

int Process::exitStatus() {
  std::lock_guard guard(lock_);
  return ended_ ? status_ : -1;
}

namespace {

std::shared_ptr<Process> spawnWith(const SpawnOptions& options, int stdoutFd) {
  ChildWatcher watcher;
  if (options.endsWithAgent) {
    int fds[2];
    if (!closeOnExecPipe(fds)) return nullptr;
    const pid_t pid = ::fork();
    if (pid == 0) runWatcher(fds[0]);
    const int forkError = errno;
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      errno = forkError;
      return nullptr;
    }
    watcher = {pid, fds[1]};
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else if (!options.stdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!options.workDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  platform::isolateDescriptors(&actions, &attr);
  // Children get default signal handling whatever the agent ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  short existing = 0;
  posix_spawnattr_getflags(&attr, &existing);
  posix_spawnattr_setflags(&attr, static_cast<short>(existing | flags));

  std::vector<std::string> argvStrings;
  argvStrings.push_back(options.path);
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    releaseWatcher(watcher);
    // posix_spawn reports through its result, not errno; callers that
    // explain the failure (a missing proxy core) read errno.
    errno = rc;
    return nullptr;
  }
  if (watcher.pid > 0) {
    ssize_t n;
    do {
      n = ::write(watcher.pipe, &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof pid)) {
      // The watcher is gone: a child it cannot end must not run at all.
      ::kill(pid, SIGKILL);
      int raw = 0;
      reap(pid, &raw);
      releaseWatcher(watcher);
      errno = ECHILD;
      return nullptr;
    }
  }
  auto proc = std::make_shared<Process>(pid);
  proc->startReaper(proc, watcher);
  return proc;
}

}  // namespace

// Both ends close-on-exec. (macOS has no pipe2; a child started in between
// still gets neither end: every spawn closes the agent's descriptors.)
bool closeOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

std::shared_ptr<Process> spawnProcess(const SpawnOptions& options) {
  return spawnWith(options, options.stdoutDescriptor);
}

CommandResult runCommand(const std::string& path, const std::vector<std::string>& args) {
  CommandResult result;
  int fds[2];
  if (!closeOnExecPipe(fds)) return result;
  auto proc = spawnWith({path, args}, fds[1]);
  ::close(fds[1]);
  if (!proc) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  proc->wait();
  result.status = proc->exitStatus();
  return result;
}

}  // namespace quorrel
