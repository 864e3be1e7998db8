// Starting, watching and ending the DOSBox-X runs of the DOS tests
// (dosbox.h).
#include "dosbox.h"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs one DOS command per DosRun object in a forked, headless DOSBox-X and reports how it ended.
// The constructor writes a private configuration, builds the arguments and environment, and forks.
// From then on the two sides meet only through files of the mounted directory, which the parent
// polls. Reap alone collects the child's status, and the waiting methods, Kill and Describe all
// depend on the state it leaves. A deadline fixed just before the fork bounds the waits, and
// Finish accepts a run only if it exited with 0 and END is its last output line.
extern char** environ;

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Monotonic, so that setting the system clock during a run neither shortens nor stretches its
// deadline.
long long NowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Directories pass X_OK too, hence the check for a regular file. The error_code overload turns a
// path that cannot be examined into false instead of an exception.
bool Executable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A file that cannot be opened reads as an empty string, so output and log can be asked for at any
// time.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Unset and empty both give 3. Text that does not start with a number gives 0 through atoi, which
// selects DOSBox-X's own buffering.
int DefaultFileAccessTries() {
  const char* value = std::getenv("ZEB_DOS_FILE_ACCESS_TRIES");
  if (value == nullptr || *value == '\0') return 3;
  return std::atoi(value);
}

// The settings of a headless DOSBox-X for tests: no window, no sound, DOS
// file sharing and record locking on.
std::string Configuration(int file_access_tries) {
  return "[sdl]\noutput=surface\n"
         "[dosbox]\nfastbioslogo=true\nstartbanner=false\n"
         "[dos]\nshare=true\nfile access tries=" +
         std::to_string(file_access_tries) +
         "\n"
         "[mixer]\nnosound=true\n"
         "[cpu]\ncycles=max\n";
}

// Numbers the output files, so that several runs sharing one drive C: in this process write to
// different ones.
std::atomic<int> g_runs{0};

}  // namespace

std::string DosBoxProgram() {
  if (const char* named = std::getenv("ZEB_DOSBOX_X"); named != nullptr && *named != '\0') {
    fs::path path(named);
    std::error_code error;
    if (fs::is_directory(path, error)) path /= "dosbox-x";
    // A ZEB_DOSBOX_X that is set but unusable ends the search here: PATH is not tried, and
    // NoDosBoxMessage names the bad value.
    return Executable(path) ? path.string() : "";
  }
  const char* search = std::getenv("PATH");
  std::stringstream dirs(search != nullptr ? search : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "dosbox-x";
    if (Executable(candidate)) return candidate.string();
  }
  return "";
}

std::string NoDosBoxMessage() {
  const char* named = std::getenv("ZEB_DOSBOX_X");
  if (named != nullptr && *named != '\0') {
    return std::string("ZEB_DOSBOX_X=") + named + " names no DOSBox-X program";
  }
  return "DOSBox-X not found: set ZEB_DOSBOX_X to the dosbox-x program (or its directory), "
         "or put dosbox-x on PATH (bash scripts/test.sh finds the project's copy)";
}

DosRun::DosRun(const fs::path& drive_c, const std::string& command, DosOptions options)
    : drive_c_(drive_c), command_(command), options_(options) {
  // A negative value asks for the default. The resolved number is stored back because Describe
  // prints it.
  if (options_.file_access_tries < 0) options_.file_access_tries = DefaultFileAccessTries();
  const std::string program = DosBoxProgram();
  if (program.empty()) throw std::runtime_error(NoDosBoxMessage());
  // The modulus keeps the name within DOS's 8.3 form: the longest is RUN99999.TXT.
  out_name_ = "RUN" + std::to_string(++g_runs % 100000) + ".TXT";
  // DOSBox-X appends the output to a file that exists: one that it creates
  // itself cannot be written with direct file access on.
  WriteFile(drive_c_ / out_name_, Bytes{});
  const fs::path conf = home_.path() / "dosbox-x.conf";
  {
    std::ofstream out(conf);
    out << Configuration(options_.file_access_tries);
  }
  const fs::path log = home_.path() / "dosbox-x.log";

  std::vector<std::string> args{
      program,       "-conf",
      conf.string(), "-nogui",
      "-nomenu",     "-fastlaunch",
      "-c",          "mount c \"" + drive_c_.string() + "\"",
      "-c",          "mount d \"" + std::string(ZEB_DOS_PROGRAMS_DIR) + "\"",
      "-c",          "c:",
      "-c",          "D:\\" + command_ + " >> C:\\" + out_name_,
      "-exit",
  };
  std::vector<std::string> env{"HOME=" + home_.path().string(), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
  // The inherited values of the variables set above are left out, since a duplicate name would
  // make it uncertain which one counts. DISPLAY is dropped without a replacement.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("SDL_VIDEODRIVER=", 0) == 0 ||
        entry.rfind("SDL_AUDIODRIVER=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  // These arrays point into the strings of args and env, which must not change or go away before
  // execve. They are built before the fork so that the child need not allocate memory.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string home = home_.path().string();

  deadline_ns_ = NowNs() + static_cast<long long>(options_.timeout_seconds) * 1000000000LL;
  const pid_t parent = ::getpid();
  // Parent and child both call setpgid, so the group exists whichever runs first and Kill can
  // signal -pid_.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Its own process group, so that a kill reaches whatever it starts;
    // and it goes when the test's process goes, however that ends.
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(126);
#endif
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::chdir(home.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

DosRun::~DosRun() {
  if (!reaped_) Kill();
}

// Collects the child at most once. Without block, a child still running leaves everything
// unchanged; an interrupted waitpid is retried, and any other error closes the run with status_
// still 0.
void DosRun::Reap(bool block) {
  if (reaped_ || pid_ < 0) return;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      status_ = status;
      // Whatever it started goes with it.
      ::kill(-pid_, SIGKILL);
      return;
    }
    if (got == 0) return;
    if (errno != EINTR) {
      reaped_ = true;
      return;
    }
  }
}

bool DosRun::Running() {
  Reap(false);
  return !reaped_;
}

bool DosRun::Alive() {
  if (!Running()) return false;
  if (NowNs() < deadline_ns_) return true;
  // Set before Kill, which sets killed_ as well; Describe tests timed_out_ first and so reports
  // the timeout.
  timed_out_ = true;
  Kill();
  return false;
}

bool DosRun::WaitForFile(const std::string& name) {
  const fs::path path = drive_c_ / name;
  for (;;) {
    std::error_code error;
    if (fs::exists(path, error)) return true;
    // Looks again, because the program may have created the file and ended between the check above
    // and this one.
    if (!Running()) return fs::exists(path, error);
    if (NowNs() >= deadline_ns_) {
      timed_out_ = true;
      Kill();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DosRun::Touch(const std::string& name) const { WriteFile(drive_c_ / name, Bytes{}); }

bool DosRun::Finish() {
  while (Running()) {
    if (NowNs() >= deadline_ns_) {
      timed_out_ = true;
      Kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (timed_out_ || killed_) return false;
  if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) return false;
  // Exit code 0 shows only that DOSBox-X ended normally; the last line shows that the DOS program
  // got to its end.
  const std::vector<std::string> lines = Lines();
  return !lines.empty() && lines.back() == "END";
}

void DosRun::Kill() {
  if (reaped_ || pid_ < 0) return;
  killed_ = true;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(true);
}

std::string DosRun::Output() const { return Slurp(drive_c_ / out_name_); }

std::vector<std::string> DosRun::Lines() const {
  std::vector<std::string> lines;
  std::stringstream text(Output());
  std::string line;
  while (std::getline(text, line)) {
    // DOS ends lines with CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The rest of the line after the key must be one decimal number. For "lock 1024 1024 33" the key
// "lock 1024 1024" gives 33, while "lock" leaves "1024 1024 33", where strtol stops at a space, so
// the search moves on to the next line.
std::optional<long> DosRun::Value(const std::string& key) const {
  for (const std::string& line : Lines()) {
    if (line.size() > key.size() + 1 && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ') {
      char* end = nullptr;
      const long value = std::strtol(line.c_str() + key.size() + 1, &end, 10);
      if (end != line.c_str() + key.size() + 1 && *end == '\0') return value;
    }
  }
  return std::nullopt;
}

std::string DosRun::Describe() {
  std::ostringstream text;
  text << "DOS command: " << command_ << " (file access tries=" << options_.file_access_tries << ")\n";
  // Running reaps a child that has ended, so the branches below read its final status.
  const bool running = Running();
  if (running) {
    text << "DOSBox-X is still running\n";
  } else if (timed_out_) {
    text << "the DOS program did not finish within " << options_.timeout_seconds << " s: DOSBox-X was killed\n";
  } else if (killed_) {
    text << "DOSBox-X was killed by the test\n";
  } else if (WIFEXITED(status_) && WEXITSTATUS(status_) == 127) {
    text << "DOSBox-X could not be started (" << DosBoxProgram() << ")\n";
  } else if (WIFEXITED(status_)) {
    text << "DOSBox-X exited with " << WEXITSTATUS(status_) << "\n";
  } else if (WIFSIGNALED(status_)) {
    text << "DOSBox-X ended by signal " << WTERMSIG(status_) << "\n";
  }
  const std::string output = Output();
  text << "DOS output:\n" << (output.empty() ? std::string("(none: the program did not run)\n") : output);
  std::string log = Slurp(home_.path() / "dosbox-x.log");
  // Keeps only the last 1500 bytes, where the reason for a failed run is likeliest to stand.
  if (log.size() > 1500) log = "..." + log.substr(log.size() - 1500);
  text << "DOSBox-X log:\n" << log;
  return text.str();
}

}  // namespace zeb::test
