// Child and Run on POSIX: named bodies start this program again with
// posix_spawn, lambdas are forked; the sequencing channels are pipes.
#include "support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "support/child_common.h"

extern char** environ;

namespace zeb::test {

namespace {

// A signal death becomes 128 plus the signal's number, as shells report it: SIGKILL is 9, so a
// killed child gives 137. A body that returns 137 itself looks the same.
int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Marks the descriptor as closed through the reference, so a second call does nothing and cannot
// close a number the system has since given to another file.
void CloseFd(intptr_t& fd) {
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    fd = -1;
  }
}

// One byte through a pipe, riding out EINTR. Signal and Release send a 1.
bool WriteByte(int fd, char byte = 1) {
  for (;;) {
    const ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // errno is left as write set it; WriteByteNoSigpipe tests it for EPIPE.
    return false;
  }
}

// Reads one byte; false at end of file or on error.
bool ReadByte(int fd, char* got = nullptr) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, got != nullptr ? got : &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that no process holds the write end any more. That is how either
    // side learns that the other has gone, so stray copies of a write end must be closed.
    return false;
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the test process. Hold it back for this one write and swallow it.
bool WriteByteNoSigpipe(int fd, char byte = 1) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  // Looked at before the write: a SIGPIPE already waiting belongs to someone else and must stay
  // pending.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool ok = WriteByte(fd, byte);
  // The signal from a failed write is pending on this thread by the time write returns, so a zero
  // timeout is enough to collect it. Where SIGPIPE is ignored there is nothing to collect and the
  // call returns at once.
  if (!ok && errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  // Comes after the signal is taken, since unblocking it while pending would deliver it.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

void MakePipe(int fds[2]) {
  // With O_CLOEXEC set from the start, a program started by exec keeps none of these descriptors,
  // only the copies that dup2 makes for it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
}

// Both pipes, or (thrown) neither.
void MakePipes(int first[2], int second[2]) {
  MakePipe(first);
  try {
    MakePipe(second);
  } catch (...) {
    ::close(first[0]);
    ::close(first[1]);
    throw;
  }
}

}  // namespace

void ChildPipe::Signal() { WriteByte(static_cast<int>(to_parent_)); }

// False means that the parent closed its end or ended, so a waiting child does not outlive its
// test unnoticed.
bool ChildPipe::Wait() { return ReadByte(static_cast<int>(from_parent_)); }

void ChildPipe::Send(char byte) { WriteByte(static_cast<int>(to_parent_), byte); }

// The byte goes through unsigned char so that 0xFF comes back as 255 and not as the -1 that stands
// for end of file or an error.
int ChildPipe::Receive() {
  char byte = 0;
  return ReadByte(static_cast<int>(from_parent_), &byte) ? static_cast<unsigned char>(byte) : -1;
}

void EndChildProcess(int code) {
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(code & 0xFF);
}

namespace {

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminating null; the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

std::vector<char*> CStrings(std::vector<std::string>& strings);

}  // namespace

Child::Child(const std::string& name, const ChildArgs& args) {
  // The child is this same program with the same registry, so an unknown name is caught here as an
  // exception rather than later as exit code 125.
  if (FindChildBody(name) == nullptr) throw std::runtime_error("no child body " + name);
  // The child's ends must survive the exec, the parent's must not: made
  // without O_CLOEXEC, the parent's ends then get it. Nothing else in a test
  // starts processes from another thread meanwhile.
  int up[2];
  int down[2];
  if (::pipe(up) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe(down) != 0) {
    // close may change errno, so it is saved first.
    const int error = errno;
    ::close(up[0]);
    ::close(up[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
  }
  ::fcntl(up[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(down[1], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> line{SelfPath()};
  // No parent handle is passed, hence -1: here the child sees its parent go by end of file on the
  // pipe.
  for (std::string& a : ChildCommandLine(name, up[1], down[0], -1, args)) line.push_back(std::move(a));
  std::vector<char*> c_line = CStrings(line);
  std::fflush(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. The child's ends are closed
  // right after it, started or not; a copy of up[1] kept here would stop Receive from ever seeing
  // end of file.
  const int error = ::posix_spawn(&pid, c_line[0], nullptr, nullptr, c_line.data(), environ);
  ::close(up[1]);
  ::close(down[0]);
  if (error != 0) {
    ::close(up[0]);
    ::close(down[1]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
  }
  pid_ = pid;
  from_child_ = up[0];
  to_child_ = down[1];
}

Child::Child(Body body) {
  int up[2];    // child -> parent
  int down[2];  // parent -> child
  MakePipes(up, down);
  // Whatever sits in stdio buffers now would otherwise be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  pid_ = pid;
  if (pid < 0) {
    const int error = errno;
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(error));
  }
  // The child drops the parent's ends first. If it kept down[1], its own copy would hold the pipe
  // open and Wait would not notice the parent's end.
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    int code = kChildBodyThrew;
    try {
      ChildPipe pipe(up[1], down[0]);
      code = body(pipe);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child %d: exception: %s\n", static_cast<int>(::getpid()), e.what());
    } catch (...) {
      std::fprintf(stderr, "child %d: exception\n", static_cast<int>(::getpid()));
    }
    // The forked copy must end here: returning would run the rest of the test a second time.
    std::fflush(nullptr);
    ::_exit(code & 0xFF);
  }
  ::close(up[1]);
  ::close(down[0]);
  from_child_ = up[0];
  to_child_ = down[1];
}

Child::~Child() {
  // A child still waiting for a Release is killed, so leaving a test early neither blocks here nor
  // leaves a zombie.
  if (pid_ > 0 && !reaped_) Kill();
  CloseFd(from_child_);
  CloseFd(to_child_);
}

// Takes one byte off the channel, whatever its value, so each Signal satisfies one WaitReady.
bool Child::WaitReady(int timeout_ms) { return Receive(timeout_ms) >= 0; }

void Child::Release() { Send(1); }

// Gives 0 to 255, or -1 on a timeout, end of file or error. A negative timeout waits without
// limit.
int Child::Receive(int timeout_ms) {
  if (from_child_ < 0) return -1;
  pollfd fd{static_cast<int>(from_child_), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&fd, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // Only a timeout or a real error stops here. A child that closed its end makes poll return 1,
    // and the read below then finds end of file.
    if (n <= 0) return -1;
    break;
  }
  char byte = 0;
  return ReadByte(static_cast<int>(from_child_), &byte) ? static_cast<unsigned char>(byte) : -1;
}

void Child::Send(char byte) {
  if (to_child_ >= 0) WriteByteNoSigpipe(static_cast<int>(to_child_), byte);
}

// Does not release the child: one that is still in Wait must get its Release first, or this
// blocks. Later calls return the stored code.
int Child::Join() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (done < 0 && errno == EINTR);
    // Set even when waitpid fails, because the pid may be reused and must not be waited for or
    // killed again.
    reaped_ = true;
    status_ = done == static_cast<pid_t>(pid_) ? StatusToCode(status) : -1;
  }
  return status_;
}

int Child::Kill() {
  // A child that has ended but is not reaped still owns its pid, so the signal does no harm and
  // Join returns the child's own exit code.
  if (pid_ > 0 && !reaped_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  return Join();
}

namespace {

// An entry "NAME=value" sets a variable and a bare "NAME" removes it. With A=1 and B=2 in the
// environment, extra entries "A=3" and "B" leave just A=3.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra_env) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto set = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (eq == std::string::npos) {
      vars.erase(name);
      return;
    }
    if (vars.find(name) == vars.end()) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) set(*e);
  for (const std::string& entry : extra_env) set(entry);
  std::vector<std::string> merged;
  for (const std::string& name : order) {
    auto it = vars.find(name);
    // Removed names remain in `order`, so the lookup decides whether there is anything to emit.
    if (it != vars.end()) merged.push_back(it->second);
  }
  return merged;
}

// The pointers lead into the strings themselves: the vector must outlive them and stay unchanged.
// The closing null ends the list for exec.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunResult SpawnProgram(const std::filesystem::path* cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env, const std::filesystem::path* input) {
  RunResult result;
  int out[2], err[2];
  MakePipes(out, err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added. An input that cannot be opened
  // makes the whole start fail with code 127.
  posix_spawn_file_actions_addopen(&actions, 0, input != nullptr ? input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Added after the open, so a relative input path is resolved against this process's directory
  // and not against `cwd`.
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  // Children get default signal handling, whatever the test process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergeEnvironment(extra_env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env);

  pid_t pid = -1;
  // A name without a slash is looked up on PATH. The write ends are closed afterwards, before any
  // reading, since the loop below waits for end of file on both pipes.
  const int spawn_error = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawn_error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.exit_code = 127;
    result.err = "Run: cannot start " + argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }

  // Both pipes are drained together, so a program that fills one while the
  // other is being read cannot stall.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Runs until both pipes reach end of file, which needs every holder of a write end to close it,
  // including processes the program itself started.
  while (open_count > 0) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors and clears their revents, so a finished pipe can keep its
      // slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // One read for each ready pipe per round: a second could block while the other pipe fills.
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Finds something open only when poll failed and broke off the loop.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  int status = 0;
  pid_t done;
  do {
    // Reaped only after draining; waiting first could hang on a program blocked by a full pipe.
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  result.exit_code = done == pid ? StatusToCode(status) : -1;
  return result;
}

// A build path is usable here as it stands; the Windows half has to translate it.
std::string ProgramPath(const std::string& build_path) { return build_path; }

std::string ThisProgram() { return SelfPath(); }

// Gives '?' when the process is gone, as the text is then empty. In "12 (sh) S 1" the last ')' is
// at index 6, so the state is at index 8, 'S'.
char ProcessState(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A program's name may hold ") " itself; the state follows the last ")".
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace zeb::test
