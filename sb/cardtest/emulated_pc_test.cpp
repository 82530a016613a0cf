// The card library on QEMU's emulated PC: boots cardtest and vocplay under
// qemu-system-i386 with its Sound Blaster 16, reads what they report on the
// serial console and the card's output captured as a WAV file, and holds
// both against what the library must do.
//
//   emulated_pc_test CASE --cardtest=ELF --vocplay=ELF --vocmodule=EXE
//                         --demo=VOC --scratch=DIR
//
// Exit status: 0 when the case holds, 1 when it does not (each failure says
// the step, what was expected and what came back, followed by the serial
// lines of the boot), 77 when the tools to run it are missing.
//
// Runs are deterministic: -icount shift=3,sleep=off gives the same
// interrupts and the same audio on every run, and with the programs
// halting while they wait it runs several times faster than real time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module.h"
#include "pattern.h"
#include "vordaxil.h"

namespace {

constexpr int kSkip = 77;
constexpr uint8_t kSilence = 0x80;
constexpr int kGuestDone = 0;  // baremetal::kStatusDone
constexpr auto kBootTimeout = std::chrono::seconds(60);

// The library sends the time constant 256 - 1000000 / rate (its low 8
// bits); QEMU's card plays it at 1000000 / (256 - TC) Hz, rounded, and at
// most at 45000 Hz.
constexpr int kTimeConstantClock = 1000000;
constexpr int kTimeConstantBase = 256;
constexpr int kQemuMaxRate = 45000;

int CardRate(int rate) {
  const int tc = (kTimeConstantBase - kTimeConstantClock / rate) & (kTimeConstantBase - 1);
  const int hz = (2 * kTimeConstantClock / (kTimeConstantBase - tc) + 1) / 2;
  return std::min(hz, kQemuMaxRate);
}

// The library starts auto-initialised output above this rate with the
// high-speed command, and its stop then resets the DSP first. QEMU's card
// raises one more interrupt at that reset, within SB_StopDMA; none comes
// after the stop.
constexpr int kHighSpeedAbove = 22050;
int StopInterrupts(int rate) { return rate > kHighSpeedAbove ? 1 : 0; }

// The lost tail: a stopped stream's last 30 to 45 ms never reach the file.
int LostTailBytes(int card_rate) { return card_rate * 45 / 1000 + 1; }

struct Options {
  std::string cardtest, vocplay, vocmodule, demo, scratch;
};

// ---- Failures ------------------------------------------------------------------------

struct Report {
  std::vector<std::string> failures;
  std::vector<std::string> notes;

  void Fail(const std::string& step, const std::string& what) {
    failures.push_back(step + ": " + what);
  }
};

std::string Hex(unsigned v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%02X", v);
  return s;
}

// ---- Running QEMU ---------------------------------------------------------------------

struct Boot {
  Boot(std::string name_, std::string kernel_, std::string append_)
      : name(std::move(name_)), kernel(std::move(kernel_)), append(std::move(append_)) {}

  std::string name;        // for the messages
  std::string kernel;
  std::string append;
  std::string card = "sb16";  // the -device value without audiodev; empty: no card
  std::string module;      // -initrd
  int capture_rate = 22222;
};

struct Run {
  std::string name;
  std::string command;
  bool timed_out = false;
  int exit_code = -1;      // QEMU's, -1 when it did not exit by itself
  int guest_status = -1;   // the program's, from isa-debug-exit
  std::vector<std::string> serial;
  std::string qemu_log;    // QEMU's standard error
  std::vector<uint8_t> left;  // left channel of the capture
  std::string wav_problem;
};

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` with standard output and error into files, at most `timeout`.
// The exit code, or -1 after a kill at the time-out.
int Execute(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            std::chrono::seconds timeout, bool* timed_out) {
  *timed_out = false;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      *timed_out = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t LE(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The left channel of QEMU's u8 stereo capture at `rate`.
std::string ReadCapture(const std::string& path, int rate, std::vector<uint8_t>* left) {
  const std::string w = ReadFile(path);
  if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0)
    return "the capture " + path + " is not a WAV file";
  size_t at = 12;
  bool format_seen = false;
  while (at + 8 <= w.size()) {
    const std::string id = w.substr(at, 4);
    uint32_t size = LE(w, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      if (body + 16 > w.size()) return "the capture's format chunk is cut short";
      const unsigned format = LE(w, body, 2), channels = LE(w, body + 2, 2);
      const unsigned hz = LE(w, body + 4, 4), bits = LE(w, body + 14, 2);
      if (format != 1 || channels != 2 || bits != 8 || hz != static_cast<unsigned>(rate))
        return "the capture is format " + std::to_string(format) + ", " +
               std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " +
               std::to_string(hz) + " Hz; expected 8-bit PCM stereo at " + std::to_string(rate);
      format_seen = true;
    } else if (id == "data") {
      if (!format_seen) return "the capture has data before its format";
      // A capture cut off before QEMU wrote the sizes: take what is there.
      if (size == 0 || body + size > w.size()) size = static_cast<uint32_t>(w.size() - body);
      left->clear();
      for (size_t i = body; i + 1 < body + size + 1 && i < w.size(); i += 2)
        left->push_back(static_cast<uint8_t>(w[i]));
      return "";
    }
    at = body + size + (size & 1);
  }
  return "the capture has no data chunk";
}

Run BootQemu(const std::string& qemu, const Boot& boot, const std::string& dir) {
  Run run;
  run.name = boot.name;
  const std::string wav = dir + "/card.wav";
  const std::string serial = dir + "/serial.txt";
  const std::string log = dir + "/qemu-stderr.txt";
  std::remove(wav.c_str());
  std::vector<std::string> argv{qemu, "-machine", "pc", "-m", "32", "-nodefaults",
                                "-display", "none", "-monitor", "none", "-serial", "stdio",
                                "-no-reboot", "-icount", "shift=3,sleep=off",
                                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                "-kernel", boot.kernel, "-append", boot.append};
  if (!boot.card.empty()) {
    argv.insert(argv.end(), {"-device", boot.card + ",audiodev=snd0", "-audiodev",
                             "wav,id=snd0,path=" + wav + ",out.frequency=" +
                                 std::to_string(boot.capture_rate) +
                                 ",out.channels=2,out.format=u8"});
  }
  if (!boot.module.empty()) argv.insert(argv.end(), {"-initrd", boot.module});
  for (const std::string& a : argv) run.command += (run.command.empty() ? "" : " ") + a;

  run.exit_code = Execute(argv, serial, log, kBootTimeout, &run.timed_out);
  std::stringstream lines(ReadFile(serial));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.serial.push_back(line);
  }
  run.qemu_log = ReadFile(log);
  // isa-debug-exit ends QEMU with (status << 1) | 1.
  if (run.exit_code > 0 && (run.exit_code & 1)) run.guest_status = run.exit_code >> 1;
  if (!boot.card.empty()) run.wav_problem = ReadCapture(wav, boot.capture_rate, &run.left);
  return run;
}

// ---- What a boot reported --------------------------------------------------------------

using Facts = std::map<std::string, std::string>;

// The facts of the first serial line that starts with `step`; false if none.
bool FindStep(const Run& run, const std::string& step, Facts* facts) {
  for (const std::string& line : run.serial) {
    std::stringstream words(line);
    std::string first;
    if (!(words >> first) || first != step) continue;
    facts->clear();
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) (*facts)[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
  }
  return false;
}

long Number(const Facts& facts, const std::string& key) {
  const auto it = facts.find(key);
  return it == facts.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 0);
}

class Checker {
 public:
  Checker(Report& report, const Run& run) : report_(report), run_(run) {}

  // The step's line, with `expected` facts exactly as written. The facts
  // are given back for further checks; empty when the line is missing.
  Facts Expect(const std::string& step, const Facts& expected) {
    Facts got;
    if (!FindStep(run_, step, &got)) {
      report_.Fail(run_.name + ", step " + step, "no line \"" + step + " ...\" on the serial console");
      return {};
    }
    for (const auto& [key, value] : expected) {
      const auto it = got.find(key);
      const std::string seen = it == got.end() ? "(missing)" : it->second;
      if (seen != value)
        report_.Fail(run_.name + ", step " + step, "expected " + key + "=" + value + ", got " + key + "=" + seen);
    }
    return got;
  }

  void That(bool ok, const std::string& step, const std::string& what) {
    if (!ok) report_.Fail(run_.name + ", step " + step, what);
  }

  // The program ran to its end, and QEMU ended through it.
  void Ended(int status = kGuestDone) {
    if (run_.timed_out)
      report_.Fail(run_.name, "QEMU did not end within " + std::to_string(kBootTimeout.count()) + " s");
    else if (run_.guest_status != status)
      report_.Fail(run_.name, "expected the program to end with status " + std::to_string(status) +
                                  ", QEMU exited with " + std::to_string(run_.exit_code) +
                                  (run_.guest_status >= 0
                                       ? " (program status " + std::to_string(run_.guest_status) + ")"
                                       : " (not through the program's exit)"));
  }

  // The capture starts with `expected` byte for byte. `required` of them
  // must have been captured at least (the rest may be lost with the tail).
  // Returns where the comparison ended in the capture, or SIZE_MAX after a
  // failure, which the checks that follow then leave alone.
  size_t Audio(const std::string& step, const std::vector<uint8_t>& expected, size_t required,
               size_t from = 0) {
    if (!run_.wav_problem.empty()) {
      report_.Fail(run_.name + ", audio of " + step, run_.wav_problem);
      return SIZE_MAX;
    }
    const std::vector<uint8_t>& got = run_.left;
    const size_t have = got.size() > from ? got.size() - from : 0;
    if (have < required) {
      report_.Fail(run_.name + ", audio of " + step,
                   "expected at least " + std::to_string(required) + " bytes from capture byte " +
                       std::to_string(from) + ", the capture holds " + std::to_string(have));
      return SIZE_MAX;
    }
    const size_t n = std::min(have, expected.size());
    for (size_t i = 0; i < n; ++i) {
      if (got[from + i] == expected[i]) continue;
      std::string context;
      for (size_t j = i; j < std::min(n, i + 8); ++j)
        context += " " + Hex(expected[j]) + "/" + Hex(got[from + j]);
      report_.Fail(run_.name + ", audio of " + step,
                   "first differing byte at " + std::to_string(i) + " (capture byte " +
                       std::to_string(from + i) + "): expected " + Hex(expected[i]) + ", captured " +
                       Hex(got[from + i]) + "; expected/captured from there:" + context);
      return SIZE_MAX;
    }
    return from + n;
  }

  // From `from` on, the capture holds silence up to `until` (or its end).
  void Silence(const std::string& step, size_t from, size_t until = SIZE_MAX) {
    const std::vector<uint8_t>& got = run_.left;
    for (size_t i = from; i < std::min(until, got.size()); ++i) {
      if (got[i] == kSilence) continue;
      report_.Fail(run_.name + ", audio of " + step,
                   "expected silence (0x80) from capture byte " + std::to_string(from) +
                       ", captured " + Hex(got[i]) + " at byte " + std::to_string(i));
      return;
    }
  }

 private:
  Report& report_;
  const Run& run_;
};

// Where `needle` starts in the capture at or after `from`, or SIZE_MAX.
size_t Find(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from) {
  if (from >= hay.size()) return SIZE_MAX;
  const auto it = std::search(hay.begin() + static_cast<long>(from), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? SIZE_MAX : static_cast<size_t>(it - hay.begin());
}

std::vector<uint8_t> NoiseBlock(uint32_t seed, int n) {
  cardtest::Noise bytes(seed);
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(bytes.Next());
  return v;
}

std::vector<uint8_t> PatternBlock(uint32_t seed, int pattern, int silence) {
  std::vector<uint8_t> v;
  for (int i = 0; i < pattern; ++i) v.push_back(cardtest::PatternByte(i, seed));
  v.insert(v.end(), static_cast<size_t>(silence), kSilence);
  return v;
}

// ---- Recordings --------------------------------------------------------------------------

// A recording in which every stretch of a few bytes is unique: a lost or
// repeated half of the buffer shows at once.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (uint8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// A VOC file with one sound block: type 1 with a time constant, or type 9
// with the rate itself.
std::vector<uint8_t> Voc(const std::vector<uint8_t>& samples, int block_type, uint32_t rate_or_tc) {
  const std::string header("Creative Voice File\x1A\x1A\x00\x0A\x01\x29\x11", 26);
  std::vector<uint8_t> v(header.begin(), header.end());
  auto le = [&](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  if (block_type == kVocSoundData) {
    v.push_back(kVocSoundData);
    le(static_cast<uint32_t>(samples.size() + 2), 3);
    v.push_back(static_cast<uint8_t>(rate_or_tc));
    v.push_back(0);  // 8-bit unsigned
  } else {
    v.push_back(kVocSoundDataNew);
    le(static_cast<uint32_t>(samples.size() + 12), 3);
    le(rate_or_tc, 4);
    v.insert(v.end(), {8, 1, 0, 0, 0, 0, 0, 0});  // 8 bits, mono, unsigned PCM
  }
  v.insert(v.end(), samples.begin(), samples.end());
  v.push_back(kVocTerminator);
  return v;
}

// ---- The cases --------------------------------------------------------------------------------

struct Env {
  Options opt;
  std::string qemu;
  Report report;
  std::vector<Run> runs;

  const Run& Boot(const ::Boot& boot) {
    const std::string dir = opt.scratch + "/" + std::to_string(runs.size());
    mkdir(dir.c_str(), 0755);
    runs.push_back(BootQemu(qemu, boot, dir));
    return runs.back();
  }

  // Runs vocmodule on `voc`; the module's path, or "" after a failure.
  std::string Module(const std::string& voc, const std::string& name) {
    const std::string module = opt.scratch + "/" + name + ".module";
    bool timed_out;
    const int r = Execute({opt.vocmodule, voc, module}, opt.scratch + "/" + name + ".vocmodule.txt",
                          opt.scratch + "/" + name + ".vocmodule.err", std::chrono::seconds(30),
                          &timed_out);
    if (r != 0) {
      report.Fail("vocmodule " + voc, "exit status " + std::to_string(r) + ": " +
                                          ReadFile(opt.scratch + "/" + name + ".vocmodule.txt"));
      return "";
    }
    return module;
  }
};

// 1 and 2: SB_DetectBase and SB_Detect at the card's default and moved
// resources, at a base without a card, and in a PC without one.
void Detect(Env& env) {
  struct Row {
    const char* name;
    const char* card;
    const char* blaster;
    Facts detect;
    Facts probe;
  };
  const Row rows[] = {
      {"card at 0x220, BLASTER=A220 I5 D1", "sb16", "A220 I5 D1",
       {{"result", "1"}, {"base", "0x220"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}},
       {{"result", "0x220"}, {"base", "0x220"}, {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}}},
      {"card moved to 0x240, IRQ 7, DMA 3", "sb16,iobase=0x240,irq=7,dma=3", "A240 I7 D3",
       {{"result", "1"}, {"base", "0x240"}, {"irq", "7"}, {"dma", "3"},
        {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}},
       {{"result", "0x240"}, {"base", "0x240"}, {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}}},
      // The variables are set whether or not the DSP answers.
      {"card at 0x220, BLASTER=A240 I5 D1", "sb16", "A240 I5 D1",
       {{"result", "0"}, {"base", "0x240"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}},
       {{"result", "0x220"}, {"base", "0x220"}, {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}}},
      // The ports were cleared before probing: a failed probe leaves them.
      {"no card, BLASTER=A220 I5 D1", "", "A220 I5 D1",
       {{"result", "0"}, {"base", "0x220"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}},
       {{"result", "0x0"}, {"base", "0x270"}, {"read", "0x0"}, {"write", "0x0"}, {"data", "0x0"}}},
  };
  for (const Row& row : rows) {
    ::Boot boot(row.name, env.opt.cardtest, std::string("BLASTER=") + row.blaster + " CARDTEST=detect");
    boot.card = row.card;
    const Run& run = env.Boot(boot);
    Checker check(env.report, run);
    check.Ended();
    check.Expect("detect", row.detect);
    check.Expect("probe", row.probe);
  }
}

// 3: one block by SB_PlayDMA: one interrupt, the flag from 0 to 1, and the
// block's bytes in the capture.
void Single(Env& env) {
  const int rate = CardRate(22050);
  ::Boot boot("one block by SB_PlayDMA", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=single");
  boot.capture_rate = rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended();
  check.Expect("single", {{"bytes", "8192"}, {"start_flag", "0"}, {"end_flag", "1"},
                          {"interrupts", "1"}, {"later", "1"}});
  const std::vector<uint8_t> block =
      PatternBlock(cardtest::kSingleSeed, cardtest::kPatternBytes, cardtest::kSingleSilenceBytes);
  const size_t end = check.Audio("the block", block, block.size() - LostTailBytes(rate));
  if (end != SIZE_MAX) check.Silence("after the block", end);
}

// 4 and 5: a recording six and a half times the buffer streamed by
// SB_PlayAIDMA, the stop, a block after it, the handler's removal, the
// buffer given back and taken again.
void Stream(Env& env, int voc_block, uint32_t rate_or_tc, int rate) {
  const std::vector<uint8_t> samples = Noise(53000, static_cast<uint32_t>(rate));
  const std::string voc = env.opt.scratch + "/stream.voc";
  WriteBytes(voc, Voc(samples, voc_block, rate_or_tc));
  const std::string module = env.Module(voc, "stream");
  if (module.empty()) return;

  const int card_rate = CardRate(rate);
  ::Boot boot("stream at " + std::to_string(rate) + " Hz", env.opt.cardtest,
               "BLASTER=A220 I5 D1 CARDTEST=stream");
  boot.module = module;
  boot.capture_rate = card_rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended();
  check.Expect("install", {{"old_is_default", "1"}, {"saved", "1"}, {"installed", "1"}});
  const Facts s = check.Expect("stream", {{"samples", "53000"}, {"rate", std::to_string(rate)},
                                          {"stalled", "0"},
                                          {"stop_interrupts", std::to_string(StopInterrupts(rate))}});
  const long halves = Number(s, "halves");
  check.That(halves * 4096 >= 53000 + rate / 10, "stream",
             "expected the recording and 100 ms of silence played, got " + std::to_string(halves) +
                 " halves of 4096 bytes");
  check.That(Number(s, "interrupts") == halves, "stream",
             "expected one interrupt per half, got " + std::to_string(Number(s, "interrupts")) +
                 " interrupts for " + std::to_string(halves) + " halves");
  check.Expect("stopped", {{"interrupts", "0"}});
  Facts h = check.Expect("halted", {{"interrupts", "0"}});
  check.That(h.count("address") && h.at("address") == h["later"], "halted",
             "expected the channel's address to stay once unmasked again after the stop, got " +
                 (h.count("address") ? h.at("address") : "?") + " then " +
                 (h.count("later") ? h.at("later") : "?"));
  check.Expect("restart", {{"start_flag", "0"}, {"end_flag", "1"}, {"interrupts", "1"}, {"later", "1"}});
  check.Expect("restore", {{"restored", "1"}, {"masked", "1"}});
  check.Expect("served", {{"interrupts", "1"}, {"flag", "0"}});
  Facts r = check.Expect("realloc", {{"same_selector", "1"}});
  check.That(r.count("first") && r.at("first") == r["again"], "realloc",
             "expected SB_AllocBuffer to get the freed block again, got " +
                 (r.count("first") ? r.at("first") : "?") + " then " +
                 (r.count("again") ? r.at("again") : "?"));
  Facts m = check.Expect("memory", {{"module_intact", "1"}, {"boot_info_intact", "1"},
                                    {"ebda_intact", "1"}, {"selectors_read", "1"}});
  check.That(Number(m, "blocks") >= 1 && m["freed"] == m["blocks"], "memory",
             "expected every DOS block taken to be given back, got blocks=" + m["blocks"] +
                 " freed=" + m["freed"]);

  // The recording, then silence; the block after the stop follows, its
  // first 10 ms perhaps mixed with the stream's lost tail of silence.
  const size_t end = check.Audio("the recording", samples, samples.size());
  if (end == SIZE_MAX) return;
  const std::vector<uint8_t> restart =
      PatternBlock(cardtest::kRestartSeed, cardtest::kPatternBytes, 0);
  const size_t mixed = static_cast<size_t>(card_rate / 100);
  const std::vector<uint8_t> unmixed(restart.begin() + static_cast<long>(mixed), restart.end());
  const size_t at = Find(run.left, unmixed, end);
  check.That(at != SIZE_MAX, "restart",
             "expected the block played after the stop in the capture after the recording (byte " +
                 std::to_string(end) + " on); it is not there");
  if (at != SIZE_MAX) check.Silence("between the recording and the block after the stop", end, at - mixed);
}

// 6: vocplay plays examples/demo.voc: the capture holds what LoadVOC loads.
// A second boot without BLASTER finds the card by probing.
void Vocplay(Env& env) {
  if (LoadVOC(env.opt.demo.c_str()) != kLoadOk) {
    env.report.Fail("LoadVOC", "cannot load " + env.opt.demo);
    return;
  }
  const std::vector<uint8_t> demo(raw, raw + rawlen);
  const int demo_rate = rate;
  std::free(raw);
  raw = nullptr;

  struct Row {
    std::string name;
    std::string voc;
    std::vector<uint8_t> samples;
    int rate;
    std::string append;
    std::string card_line;
  };
  const std::vector<uint8_t> short_one = Noise(12000, 7);
  const std::string short_voc = env.opt.scratch + "/short.voc";
  WriteBytes(short_voc, Voc(short_one, kVocSoundDataNew, 11025));
  const Row rows[] = {
      {"vocplay examples/demo.voc", env.opt.demo, demo, demo_rate, "BLASTER=A220 I5 D1",
       "vocplay: card from BLASTER at 0x220, IRQ 5, DMA 1"},
      {"vocplay without BLASTER", short_voc, short_one, 11025, "",
       "vocplay: card found at 0x220; IRQ 5 and DMA 1 assumed"},
  };
  for (const Row& row : rows) {
    const std::string module = env.Module(row.voc, "vocplay" + std::to_string(env.runs.size()));
    if (module.empty()) continue;
    const int card_rate = CardRate(row.rate);
    ::Boot boot(row.name, env.opt.vocplay, row.append);
    boot.module = module;
    boot.capture_rate = card_rate;
    const Run& run = env.Boot(boot);
    Checker check(env.report, run);
    check.Ended();
    check.That(std::find(run.serial.begin(), run.serial.end(), row.card_line) != run.serial.end(),
               "detection", "expected the line \"" + row.card_line + "\"");
    unsigned played = 0, at = 0, halves = 0, half = 0, interrupts = 0, in_stop = 0;
    std::string report_line;
    for (const std::string& line : run.serial) {
      if (std::sscanf(line.c_str(),
                      "vocplay: played %u samples at %u Hz: %u halves of %u bytes, %u interrupts "
                      "and %u during the stop",
                      &played, &at, &halves, &half, &interrupts, &in_stop) == 6)
        report_line = line;
    }
    check.That(!report_line.empty() && played == row.samples.size() &&
                   at == static_cast<unsigned>(row.rate) && interrupts == halves &&
                   in_stop == static_cast<unsigned>(StopInterrupts(row.rate)) &&
                   halves * half >= played + at / 10,
               "report", "expected \"vocplay: played " + std::to_string(row.samples.size()) +
                             " samples at " + std::to_string(row.rate) +
                             " Hz\" with one interrupt per half, " +
                             std::to_string(StopInterrupts(row.rate)) +
                             " during the stop and 100 ms of silence after the samples; got \"" +
                             report_line + "\"");
    check.That(!run.serial.empty() && run.serial.back() == "vocplay: done", "end",
               "expected the last line \"vocplay: done\", got \"" +
                   (run.serial.empty() ? std::string() : run.serial.back()) + "\"");
    const size_t end = check.Audio("the recording", row.samples, row.samples.size());
    if (end != SIZE_MAX) check.Silence("after the recording", end);
    env.report.notes.push_back(row.name + ": " + std::to_string(row.samples.size()) +
                               " samples at " + std::to_string(row.rate) + " Hz, captured at " +
                               std::to_string(card_rate) + " Hz");
  }
}

// 7: what QEMU's card does not do. The library's calls must return, and a
// reset must bring the DSP back; what the card did is reported.
void Unsupported(Env& env) {
  const int rate = CardRate(22050);
  ::Boot boot("paths QEMU's card lacks", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=unsupported");
  boot.capture_rate = rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended();
  check.Expect("direct_output", {{"bytes", "512"}});
  const Facts in = check.Expect("direct_input", {});
  check.Expect("speaker_off", {{"interrupts", "1"}, {"end_flag", "1"}});
  const Facts rec = check.Expect("recording", {});
  check.Expect("reset", {{"result", "1"}});
  check.Expect("after_reset", {{"start_flag", "0"}, {"end_flag", "1"}, {"interrupts", "1"}, {"later", "1"}});

  const std::vector<uint8_t> direct = NoiseBlock(cardtest::kDirectSeed, 512);
  const std::vector<uint8_t> speaker = NoiseBlock(cardtest::kSpeakerSeed, cardtest::kPatternBytes);
  // Any 16 of the directly output bytes in a row count as heard.
  bool direct_heard = false;
  for (size_t i = 0; i + 16 <= direct.size() && !direct_heard; i += 16)
    direct_heard = Find(run.left, std::vector<uint8_t>(direct.begin() + static_cast<long>(i),
                                                       direct.begin() + static_cast<long>(i + 16)),
                        0) != SIZE_MAX;
  const bool speaker_heard = Find(run.left, speaker, 0) != SIZE_MAX;
  auto note = [&](const std::string& s) { env.report.notes.push_back(s); };
  note("not supported by QEMU's SB16, proven on the host model only (sb.* tests):");
  note("  recording (DSP 0x24, SB_SampleDMA): " + std::to_string(Number(rec, "interrupts")) +
       " interrupts, " + std::to_string(Number(rec, "changed")) +
       " of 256 buffer bytes written; the DSP needed a reset afterwards");
  note("  direct input (DSP 0x20, SB_SampleByte): answered " +
       (in.count("value") ? in.at("value") : std::string("?")));
  note(std::string("  direct output (DSP 0x10, SB_PlayByte): 512 bytes sent, ") +
       (direct_heard ? "heard in the capture" : "none reached the capture"));
  note(std::string("  speaker switch (DSP 0xD3, SB_Speaker(0)): the block played with the speaker off ") +
       (speaker_heard ? "reached the capture whole" : "did not reach the capture"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: emulated_pc_test CASE --cardtest=ELF --vocplay=ELF "
                         "--vocmodule=EXE --demo=VOC --scratch=DIR\n");
    return 2;
  }
  const std::string which = argv[1];
  Env env;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* key, std::string* dst) {
      const std::string k = std::string("--") + key + "=";
      if (a.compare(0, k.size(), k) == 0) *dst = a.substr(k.size());
    };
    value("cardtest", &env.opt.cardtest);
    value("vocplay", &env.opt.vocplay);
    value("vocmodule", &env.opt.vocmodule);
    value("demo", &env.opt.demo);
    value("scratch", &env.opt.scratch);
  }

  // Missing tools skip the case, and say which.
  env.qemu = FindOnPath("qemu-system-i386");
  if (env.qemu.empty()) {
    std::printf("SKIPPED: qemu-system-i386 is not installed (Debian package qemu-system-x86)\n");
    return kSkip;
  }
  if (env.opt.cardtest.empty() || env.opt.vocplay.empty()) {
    std::printf("SKIPPED: the emulated PC's programs were not built: no compiler makes 32-bit "
                "freestanding code (install g++-multilib and configure again)\n");
    return kSkip;
  }
  bool timed_out;
  const std::string probe = env.opt.scratch + "/qemu-devices.txt";
  std::system(("mkdir -p '" + env.opt.scratch + "'").c_str());
  Execute({env.qemu, "-device", "help"}, probe, probe + ".err", std::chrono::seconds(30), &timed_out);
  const std::string devices = ReadFile(probe);
  for (const char* device : {"\"sb16\"", "\"isa-debug-exit\""}) {
    if (devices.find(device) == std::string::npos) {
      std::printf("SKIPPED: %s has no %s device\n", env.qemu.c_str(), device);
      return kSkip;
    }
  }

  const std::map<std::string, std::function<void(Env&)>> cases{
      {"detect", Detect},
      {"single", Single},
      // At 22050 Hz the library starts with 0x1C; 0xEA, 45454 Hz, takes the
      // high-speed command 0x90 (QEMU plays it at its ceiling of 45000 Hz).
      {"stream_22050", [](Env& e) { Stream(e, kVocSoundDataNew, 22050, 22050); }},
      {"stream_45454", [](Env& e) { Stream(e, kVocSoundData, 0xEA, 45454); }},
      {"vocplay", Vocplay},
      {"unsupported", Unsupported},
  };
  const auto it = cases.find(which);
  if (it == cases.end()) {
    std::fprintf(stderr, "emulated_pc_test: no case %s\n", which.c_str());
    return 2;
  }
  it->second(env);

  for (const std::string& note : env.report.notes) std::printf("%s\n", note.c_str());
  if (env.report.failures.empty()) {
    std::printf("emulated-pc %s: %zu boots, all as expected\n", which.c_str(), env.runs.size());
    return 0;
  }
  for (const std::string& f : env.report.failures) std::printf("FAILED %s\n", f.c_str());
  for (const Run& run : env.runs) {
    std::printf("\n-- %s\n$ %s\nserial console:\n", run.name.c_str(), run.command.c_str());
    for (const std::string& line : run.serial) std::printf("  %s\n", line.c_str());
    if (!run.qemu_log.empty()) {
      std::printf("QEMU's standard error (first 2000 bytes):\n%s\n", run.qemu_log.substr(0, 2000).c_str());
    }
  }
  return 1;
}
