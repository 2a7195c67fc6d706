#include "platform/spawn_isolation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace quorrel::platform {

void isolateDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

namespace {

// The parent-death signal follows the thread that forked, not the process:
// a child forked by a short task would be killed when that task ends. So all
// tied children are forked by this one thread, which lives as long as the
// agent.
class ForkThread {
 public:
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    bool done = false;
    queue_.push_back([&] {
      job();
      std::lock_guard doneLock(mu_);
      done = true;
      doneCv_.notify_all();
    });
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    workCv_.notify_one();
    doneCv_.wait(lock, [&] { return done; });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable workCv_, doneCv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

ForkThread& forkThread() {
  static ForkThread* thread = new ForkThread;  // never destroyed
  return *thread;
}

}  // namespace

pid_t spawnTiedToAgent(const std::string& path, const std::vector<std::string>& argvText,
                       const std::string& workDir) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  std::vector<std::string> copy = argvText;
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int error = 0;
  forkThread().run([&] {
    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) without a word.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      error = errno;
      return;
    }
    const pid_t agent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The agent may have died between fork and prctl.
      if (::getppid() != agent) ::_exit(127);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
          (!workDir.empty() && ::chdir(workDir.c_str()) != 0)) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      // Nothing of the agent beyond the three standard streams, the report
      // pipe aside (it closes itself at exec).
      if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(path.c_str(), argv.data(), environ);
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
      error = forkError;
      ::close(report[0]);
      return;
    }
    int childError = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
      // The child never ran the program; collect it here, it has no reaper.
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
      error = childError;
    }
  });
  if (pid < 0) errno = error;
  return pid;
}

}  // namespace quorrel::platform
