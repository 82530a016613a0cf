/*
 * Prepares fixtures and folders, runs the converter as a child process and checks what it left
 * behind. A run passes through Spawn, which forks, sets up pipes and limits and executes the
 * program, and then Collect, which reads both pipes and reaps the child. RunVordaxil does both in
 * one call; Start and Wait split them so that a test can act in between, and a started child needs
 * its Wait to close the pipes and collect the process. ResetConverterState serves in-process
 * tests, where the converter's globals outlive a call.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vordaxil.h"

namespace fs = std::filesystem;

namespace testutil {

const uid_t kNobody = 65534;

Bytes Le32(uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = (char)((v >> (8 * i)) & 0xFF);
  return b;
}

Bytes VocHeader() {
  Bytes h = "Creative Voice File\x1A";
  // The explicit length is needed because the literal contains a zero byte, where a plain C string
  // would end.
  h += Bytes("\x1A\x00\x0A\x01\x29\x11", 6);
  return h;
}

Bytes Block(unsigned char type, const Bytes& body) {
  Bytes b(1, (char)type);
  uint32_t n = (uint32_t)body.size();
  // The length is stored low byte first: a body of 300 bytes gives 2C 01 00. Only 24 bits fit, so
  // the body must stay below 2^24 bytes.
  b += (char)(n & 0xFF);
  b += (char)((n >> 8) & 0xFF);
  b += (char)((n >> 16) & 0xFF);
  return b + body;
}

Bytes Sound1(unsigned char tc, const Bytes& samples) {
  return Block(1, Bytes{(char)tc, '\0'} + samples);
}
Bytes Sound2(const Bytes& samples) { return Block(2, samples); }
Bytes Sound9(int32_t rate, const Bytes& samples) {
  // rate, 8 bits, 1 channel, format 0 (8-bit unsigned PCM), 4 reserved
  Bytes fields = Le32((uint32_t)rate) + Bytes("\x08\x01\x00\x00\x00\x00\x00\x00", 8);
  return Block(9, fields + samples);
}
Bytes Silence(uint32_t samples) {
  return Block(3, Bytes{(char)(samples & 0xFF), (char)((samples >> 8) & 0xFF), (char)0xA5});
}
Bytes Terminator() { return Bytes(4, '\0'); }

Bytes Samples(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b += (char)(unsigned char)v;
  return b;
}

Bytes TapHeader() { return Bytes("C64-TAPE-RAW\0\0\0\0", 16); }
Bytes Tap(const Bytes& data) { return TapHeader() + Le32((uint32_t)data.size()) + data; }

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const Bytes& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), (std::streamsize)contents.size());
  if (!out) ADD_FAILURE() << "cannot write fixture " << p;
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string tmpl = (parent / "vordaxil-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into ec and are dropped, because a destructor must not throw.
  std::error_code ec;
  // A test may leave a folder without write permission behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

bool Have(const std::string& tool) {
  return system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Setup that fails in the child ends it with 126, and a failed exec with 127, so the caller sees
// these as ordinary exit statuses.
static Child Spawn(const fs::path& cwd, const std::vector<std::string>& args,
                   const RunOptions& opt) {

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    int devnull = open("/dev/null", O_RDONLY);
    // Reading standard input gives end of file at once instead of waiting on the terminal.
    dup2(devnull, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (opt.broken_stdout) {
      int p[2];
      if (pipe(p) != 0) _exit(126);
      close(p[0]);
      dup2(p[1], 1);
    }
    // Applied after broken_stdout, so this descriptor wins when both are set.
    if (opt.stdout_fd >= 0) dup2(opt.stdout_fd, 1);
    if (opt.fsize_limit) {
      struct rlimit rl{*opt.fsize_limit, *opt.fsize_limit};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    // A run killed by SIGQUIT or SIGABRT leaves no core file in the test's folder.
    struct rlimit nocore{0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    if (opt.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(126);
    std::vector<char*> argv;
    std::string exe = VORDAXIL_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    // argv points into these strings, so the loop takes references and copy must not change before
    // execv.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // would otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop its write ends, or the pipes would never report end of file and Collect
  // would wait until the deadline.
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

Child Start(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt) {
  return Spawn(cwd, args, opt);
}

// Both pipes are polled together: reading one to its end first could hang when the child blocks on
// the other, full one. The deadline is fixed once, so steady output does not extend it.
static RunResult Collect(Child c, int timeout_s) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::vector<pollfd> fds{{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
  int open_fds = (int)fds.size();
  char chunk[4096];
  while (open_fds > 0) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      // Output read so far is kept, and waitpid below still reaps the killed child.
      kill(c.pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), left) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // A closed pipe with nothing left may report POLLHUP alone; the read then returns 0 and
      // retires the descriptor.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the entry can stay and index 0 still means
        // standard output.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(chunk, (size_t)got);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(c.pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

RunResult Wait(Child c, int timeout_s) { return Collect(c, timeout_s); }

RunResult RunVordaxil(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt) {
  return Collect(Spawn(cwd, args, opt), opt.timeout_s);
}

std::string ErrorLine(const std::string& msg) {
  return std::string(kBanner) + "\n-- Error: " + msg + "\n";
}

void ExpectInvariants(const fs::path& dir, const fs::path& input, const Bytes& input_bytes,
                      const std::vector<fs::path>& user_files) {
  EXPECT_EQ(ReadFile(input), input_bytes) << "input changed: " << input;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const fs::path& p = e.path();
    bool is_user = false;
    // equivalent compares the files themselves, not the spelling of their paths.
    for (const auto& u : user_files) is_user = is_user || fs::equivalent(p, u);
    std::string name = p.filename().string();
    if (!is_user && name.size() >= 4 && name.compare(name.size() - 4, 4, ".TMP") == 0)
      ADD_FAILURE() << "temporary file left: " << p;
    // is_regular_file follows links, so symbolic links are ruled out separately.
    if (!e.is_regular_file() || fs::is_symlink(e.symlink_status())) continue;
    Bytes b = ReadFile(p);
    if (b.compare(0, 12, "C64-TAPE-RAW") != 0) continue;
    // A fatal check, as the length is read from bytes 16 to 19 below.
    ASSERT_GE(b.size(), 20u) << p;
    EXPECT_EQ(b.substr(0, 16), TapHeader()) << p;
    uint32_t n = GetLE32(reinterpret_cast<const unsigned char*>(b.data() + 16));
    EXPECT_EQ(b.size(), 20u + n) << "length field does not match the data: " << p;
  }
}

void ResetConverterState() {
  // free accepts null, so a first reset works; clearing the pointer keeps the next one from
  // freeing the same memory again.
  free(raw);
  raw = nullptr;
  rawlen = rate = silence = 0;
  cur = last = 0;
  bufpos = wlen = len = 0;
  inpdev = 0;
  inpino = 0;
  files = 0;
  finp.clear();
  fout.clear();
  ftmp.clear();
}

}  // namespace testutil
