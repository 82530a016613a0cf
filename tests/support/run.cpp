/*
 * Runs a program in a forked child and captures what it prints. Spawn makes the pipes, forks and
 * applies the RunOptions in the child before the exec; Wait reads both pipes until they close or
 * the time is up, then reaps the child and fills in the RunResult. Run does one after the other,
 * while Start only spawns, so its caller owes the Child to Wait, which closes the descriptors and
 * collects the process.
 */
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kit {

const uid_t kNobody = 65534;

namespace {

// A copy of `program` that the user nobody can run: the build folder may lie
// in a home that only its owner may enter. Made once per program, in a
// folder of this process's own, removed when the process (not a forked
// child) ends.
class NobodysCopies {
 public:
  // The reference points into copies_, which a later call may reallocate, so Spawn copies the
  // string at once.
  const std::string& Of(const std::string& program) {
    for (const auto& [from, to] : copies_)
      if (from == program) return to;
    if (folder_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "vordaxil-exe-XXXXXX").string();
      // mkdtemp writes the real name over the X's in tmpl, and makes the folder for its owner
      // alone; hence the wider permissions below.
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      folder_ = tmpl;
      fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    // The number in front keeps apart programs of the same file name from different folders: the
    // first copy begins with "0-", the second with "1-".
    const fs::path to = folder_ / (std::to_string(copies_.size()) + "-" + fs::path(program).filename().string());
    fs::copy_file(program, to);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    copies_.emplace_back(program, to.string());
    return copies_.back().second;
  }
  ~NobodysCopies() {
    std::error_code ec;
    if (!folder_.empty() && getpid() == owner_) fs::remove_all(folder_, ec);
  }

 private:
  // Taken when the object is made; a forked child inherits the object but has another pid, so its
  // destructor leaves the folder alone.
  const pid_t owner_ = getpid();
  fs::path folder_;
  std::vector<std::pair<std::string, std::string>> copies_;
};

// After the fork, a checked step of the setup that fails ends the child with status 126 and a
// failed exec with 127; the caller sees these as exit statuses, not as exceptions.
Child Spawn(const std::string& program, const fs::path& cwd, const std::vector<std::string>& args,
            const RunOptions& opt) {
  static NobodysCopies copies;
  const std::string exe = opt.as_nobody ? copies.Of(program) : program;
  // The environment of a run with faults, made before the fork.
  std::vector<std::string> env;
  if (!opt.faults.empty()) {
    // Settings inherited from the test's own environment are dropped, so that each of the two
    // names occurs once.
    for (char** e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "VORDAXIL_FAULTS=", 16) != 0)
        env.emplace_back(*e);
    env.push_back(std::string("LD_PRELOAD=") + VORDAXIL_FAULTSHIM);
    env.push_back("VORDAXIL_FAULTS=" + opt.faults);
  }
  // The pointers are taken only when env is complete, since a growing vector may move its strings.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(opt.err_to_out ? out[1] : err[1], 2);
    close(out[0]);
    close(err[0]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (opt.broken_stdout) {
      int p[2];
      if (pipe(p) != 0) _exit(126);
      // With its only read end closed, a write to this pipe raises SIGPIPE, or fails with EPIPE
      // where that signal is ignored.
      close(p[0]);
      dup2(p[1], 1);
    }
    if (opt.stdout_fd >= 0) dup2(opt.stdout_fd, 1);
    if (opt.fsize_limit) {
      struct rlimit rl{*opt.fsize_limit, *opt.fsize_limit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    for (const auto& [resource, value] : opt.limits) {
      struct rlimit rl{value, value};
      if (setrlimit(resource, &rl) != 0) _exit(126);
    }
    // A run killed by SIGQUIT or SIGABRT leaves no core file in the test's folder.
    struct rlimit nocore{0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    // The groups go first: once setuid has given up root, the process may no longer change them.
    if (opt.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(126);
    std::vector<char*> argv;
    std::string name = exe;
    argv.push_back(name.data());
    // execv takes pointers to non-const char, so the arguments are copied.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (opt.faults.empty())
      execv(name.c_str(), argv.data());
    else
      execve(name.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or the reads in Wait would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

}  // namespace

// The time limit counts from this call, not from the start of the child.
RunResult Wait(Child c, int timeout_s) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<pollfd> fds{{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
  int open_fds = static_cast<int>(fds.size());
  char chunk[4096];
  while (open_fds > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      r.timed_out = true;
      kill(c.pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), left) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP may come without POLLIN; the read then returns 0 and the stream is closed. Its fd
      // becomes -1, which poll passes over.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  struct rusage ru;
  if (wait4(c.pid, &st, 0, &ru) == c.pid) r.maxrss_kib = ru.ru_maxrss;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

RunResult Run(const std::string& program, const fs::path& cwd, const std::vector<std::string>& args,
              const RunOptions& opt) {
  return Wait(Spawn(program, cwd, args, opt), opt.timeout_s);
}

RunResult Sh(const fs::path& cwd, const std::string& command, int timeout_s) {
  return Run("/bin/sh", cwd, {"-c", command}, {.timeout_s = timeout_s, .err_to_out = true});
}

const std::string& VordaxilExe() {
  static const std::string exe = VORDAXIL_EXE;
  return exe;
}

const std::string& ReferenceExe() {
  static const std::string exe = VORDAXIL_REFERENCE_EXE;
  return exe;
}

RunResult RunVordaxil(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt) {
  return Run(VordaxilExe(), cwd, args, opt);
}

Child Start(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt) {
  return Spawn(VordaxilExe(), cwd, args, opt);
}

Child Start(const std::string& program, const fs::path& cwd, const std::vector<std::string>& args,
            const RunOptions& opt) {
  return Spawn(program, cwd, args, opt);
}

bool WaitUntilStopped(const Child& c) {
  // The state is the field behind the command's name in /proc/PID/stat.
  auto stopped = [&c] {
    std::ifstream stat("/proc/" + std::to_string(c.pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces and parentheses, so the last ")" is sought: in "123 (a) T"
    // it is at 6 and the state at 8.
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return stopped();
}

std::string FaultsUnavailable() {
  // A run with a fault that never hits must be a run like any other.
  static const std::string why = [] {
#if defined(__SANITIZE_ADDRESS__)
    // Its runtime must come first and intercepts the same calls: preloaded
    // in front of it, the library finds no calls to hand on to yet.
    return std::string("AddressSanitizer intercepts these calls itself: faults run in the plain build");
#endif
    const fs::path cwd = fs::temp_directory_path();
    // Without arguments the converter prints its usage and ends with status 1, which the test
    // below expects to the byte.
    RunResult r = Run(VordaxilExe(), cwd, {}, {.faults = "close:999999:EIO"});
    if (r.status == 1 && r.out == std::string(kBanner) + "\nUsage: VORDAXIL FILE.VOC [OUTPUT.TAP]\n")
      return std::string();
    return "the fault library cannot be preloaded into the converter here (status " +
           std::to_string(r.status) + ", signal " + std::to_string(r.signal) + "): " +
           r.err.substr(0, r.err.find('\n'));
  }();
  return why;
}

std::string ErrorLine(const std::string& msg) {
  return std::string(kBanner) + "\n-- Error: " + msg + "\n";
}

}  // namespace kit
