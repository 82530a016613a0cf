// The card library on emulated PCs: boots cardtest and vocplay under QEMU
// (qemu-system-i386 with its Sound Blaster 16) or under Bochs (its SB16, from
// a GRUB ISO), reads what they report on the serial console and, on QEMU,
// the card's output captured as a WAV file, and holds both against what the
// library must do.
//
//   emulated_pc_test CASE [--emulator=qemu|bochs] --cardtest=ELF --vocplay=ELF
//                    --vocmodule=EXE --demo=VOC --scratch=DIR
//
// Exit status: 0 when the case holds, 1 when it does not (each failure says
// the step, what was expected and what came back, followed by the serial
// lines of the boot), 77 when the tools to run it are missing.
//
// Runs are deterministic (emulator.h). Bochs' capture is not byte-exact at
// the rates the library sets, so on Bochs the cases hold the library's
// logic (interrupts, the flag, the 8237's position, what a stop stops), and
// QEMU's cases compare the audio as well.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "module.h"
#include "pattern.h"
#include "vordaxil.h"

namespace {

using namespace emulated_pc;

constexpr int kSkip = 77;
constexpr uint8_t kSilence = 0x80;
constexpr int kGuestDone = 0;  // baremetal::kStatusDone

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
// after the stop. Bochs' card only leaves high-speed mode at that reset and
// plays on until the halt, so the halves that end during the reset's pause
// interrupt within the stop as well: how many depends on the pause's length
// in emulated time, and is only reported.
constexpr int kHighSpeedAbove = 22050;
int StopInterrupts(int rate) { return rate > kHighSpeedAbove ? 1 : 0; }

// The lost tail: a stopped stream's last 30 to 45 ms never reach QEMU's file.
int LostTailBytes(int card_rate) { return card_rate * 45 / 1000 + 1; }

// ---- SB_AllocBuffer's promise ----------------------------------------------------------------
constexpr uint32_t kPage = 0x10000;
constexpr uint32_t kOffsetMask = kPage - 1;
constexpr uint32_t kBlockBytes = 0x0FFF * 16;  // the DOS block of 4095 paragraphs
constexpr uint32_t kMoveFrom = 0xB000;         // from this offset in its page the pointer moves up
constexpr uint32_t kPromisedBytes = 0x5010;    // from the pointer, in the block and in one page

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

// ---- What a boot reported --------------------------------------------------------------

using Facts = std::map<std::string, std::string>;

// The facts of every serial line that starts with `step`, in order.
std::vector<Facts> AllSteps(const Run& run, const std::string& step) {
  std::vector<Facts> all;
  for (const std::string& line : run.serial) {
    std::stringstream words(line);
    std::string first;
    if (!(words >> first) || first != step) continue;
    Facts facts;
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) facts[word.substr(0, eq)] = word.substr(eq + 1);
    }
    all.push_back(facts);
  }
  return all;
}

// The facts of the first serial line that starts with `step`; false if none.
bool FindStep(const Run& run, const std::string& step, Facts* facts) {
  const std::vector<Facts> all = AllSteps(run, step);
  if (all.empty()) return false;
  *facts = all.front();
  return true;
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
    Holds(step, got, expected);
    return got;
  }

  // The `n` lines of a step that comes several times, each as `expected`.
  std::vector<Facts> ExpectEach(const std::string& step, size_t n, const Facts& expected) {
    std::vector<Facts> all = AllSteps(run_, step);
    if (all.size() != n)
      report_.Fail(run_.name + ", step " + step, "expected " + std::to_string(n) + " lines \"" + step +
                                                     " ...\", got " + std::to_string(all.size()));
    for (size_t i = 0; i < all.size(); ++i) Holds(step + " #" + std::to_string(i + 1), all[i], expected);
    all.resize(n);
    return all;
  }

  // A line's facts hold `expected` exactly as written.
  void Holds(const std::string& step, const Facts& got, const Facts& expected) {
    for (const auto& [key, value] : expected) {
      const auto it = got.find(key);
      const std::string seen = it == got.end() ? "(missing)" : it->second;
      if (seen != value)
        report_.Fail(run_.name + ", step " + step, "expected " + key + "=" + value + ", got " + key + "=" + seen);
    }
  }

  void That(bool ok, const std::string& step, const std::string& what) {
    if (!ok) report_.Fail(run_.name + ", step " + step, what);
  }

  // The program ran to its end, and the emulator ended through it: on
  // QEMU its status came through isa-debug-exit, on Bochs it is the last
  // serial line, and nothing fatal stopped Bochs before.
  void Ended(Emulator emulator, int status = kGuestDone) {
    const std::string name = Name(emulator);
    if (run_.timed_out) {
      report_.Fail(run_.name, name + " did not end within " + std::to_string(kBootTimeout.count()) + " s");
    } else if (!run_.fatal.empty()) {
      report_.Fail(run_.name, name + " stopped: " + run_.fatal);
    } else if (run_.guest_status != status && emulator == Emulator::kQemu) {
      report_.Fail(run_.name, "expected the program to end with status " + std::to_string(status) +
                                  ", QEMU exited with " + std::to_string(run_.exit_code) +
                                  (run_.guest_status >= 0
                                       ? " (program status " + std::to_string(run_.guest_status) + ")"
                                       : " (not through the program's exit)"));
    } else if (run_.guest_status != status) {
      report_.Fail(run_.name, "expected the last serial line \"cardtest: end, status " +
                                  std::to_string(status) + "\", got \"" +
                                  (run_.serial.empty() ? std::string() : run_.serial.back()) + "\"");
    }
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
      // Appended piece by piece: g++ 12 -O3 takes " " + std::string for an
      // overlapping copy (-Wrestrict) and warns.
      for (size_t j = i; j < std::min(n, i + 8); ++j) {
        context += ' ';
        context += Hex(expected[j]);
        context += '/';
        context += Hex(got[from + j]);
      }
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
  Tools tools;
  Report report;
  std::deque<Run> runs;  // a deque: a case keeps references to earlier runs

  Emulator emulator() const { return tools.emulator; }
  bool qemu() const { return tools.emulator == Emulator::kQemu; }

  const Run& Boot(const emulated_pc::Boot& boot) {
    const std::string dir = opt.scratch + "/" + std::to_string(runs.size());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    runs.push_back(BootOn(tools, boot, dir));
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

// SB_DetectBase and SB_Detect at the card's default and moved resources, at
// a base without a card, and in a PC without one. Bochs' card cannot be
// moved: its rows are the others.
void Detect(Env& env) {
  struct Row {
    const char* name;
    std::optional<Card> card;
    const char* blaster;
    Facts detect;
    Facts probe;
  };
  const Row rows[] = {
      {"card at 0x220, BLASTER=A220 I5 D1", Card{}, "A220 I5 D1",
       {{"result", "1"}, {"base", "0x220"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}},
       {{"result", "0x220"}, {"base", "0x220"}, {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}}},
      {"card moved to 0x240, IRQ 7, DMA 3", Card{0x240, 7, 3}, "A240 I7 D3",
       {{"result", "1"}, {"base", "0x240"}, {"irq", "7"}, {"dma", "3"},
        {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}},
       {{"result", "0x240"}, {"base", "0x240"}, {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}}},
      // The variables are set whether or not the DSP answers.
      {"card at 0x220, BLASTER=A240 I5 D1", Card{}, "A240 I5 D1",
       {{"result", "0"}, {"base", "0x240"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x24A"}, {"write", "0x24C"}, {"data", "0x24E"}},
       {{"result", "0x220"}, {"base", "0x220"}, {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}}},
      // The ports were cleared before probing: a failed probe leaves them.
      {"no card, BLASTER=A220 I5 D1", std::nullopt, "A220 I5 D1",
       {{"result", "0"}, {"base", "0x220"}, {"irq", "5"}, {"dma", "1"},
        {"read", "0x22A"}, {"write", "0x22C"}, {"data", "0x22E"}},
       {{"result", "0x0"}, {"base", "0x270"}, {"read", "0x0"}, {"write", "0x0"}, {"data", "0x0"}}},
  };
  for (const Row& row : rows) {
    if (!env.qemu() && row.card && !row.card->AtDefaults()) continue;
    emulated_pc::Boot boot(row.name, env.opt.cardtest,
                           std::string("BLASTER=") + row.blaster + " CARDTEST=detect");
    boot.card = row.card;
    const Run& run = env.Boot(boot);
    Checker check(env.report, run);
    check.Ended(env.emulator());
    check.Expect("detect", row.detect);
    check.Expect("probe", row.probe);
  }
}

// One block by SB_PlayDMA: one interrupt, the flag from 0 to 1 and, on
// QEMU, the block's bytes in the capture. SB_StopDMA after it: no interrupt
// more, the flag kept, and a block after the stop plays and interrupts once
// (silence, so the capture holds silence from the first block's end on).
void Single(Env& env) {
  const int rate = CardRate(22050);
  emulated_pc::Boot boot("one block by SB_PlayDMA", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=single");
  boot.capture_rate = rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended(env.emulator());
  const Facts once{{"start_flag", "0"}, {"end_flag", "1"}, {"interrupts", "1"}, {"later", "1"}};
  Facts single = once;
  single["bytes"] = "8192";
  check.Expect("single", single);
  check.Expect("stopped", {{"interrupts", "0"}, {"flag", "1"}});
  check.Expect("after_stop", once);
  if (!env.qemu()) return;
  const std::vector<uint8_t> block =
      PatternBlock(cardtest::kSingleSeed, cardtest::kPatternBytes, cardtest::kSingleSilenceBytes);
  const size_t end = check.Audio("the block", block, block.size() - LostTailBytes(rate));
  if (end != SIZE_MAX) check.Silence("after the block", end);
}

// A recording six and a half times the buffer streamed by SB_PlayAIDMA:
// one interrupt per half, each change of the flag with the 8237 in the
// other half, at the change and still once the played half has been
// refilled; on QEMU the captured audio equals the recording. Then the stop,
// a block after it, the handler's removal, the buffer given back and taken
// again.
void Stream(Env& env, int voc_block, uint32_t rate_or_tc, int rate) {
  const std::vector<uint8_t> samples = Noise(53000, static_cast<uint32_t>(rate));
  const std::string voc = env.opt.scratch + "/stream.voc";
  WriteBytes(voc, Voc(samples, voc_block, rate_or_tc));
  const std::string module = env.Module(voc, "stream");
  if (module.empty()) return;

  const int card_rate = CardRate(rate);
  emulated_pc::Boot boot("stream at " + std::to_string(rate) + " Hz", env.opt.cardtest,
                         "BLASTER=A220 I5 D1 CARDTEST=stream");
  boot.module = module;
  boot.capture_rate = card_rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended(env.emulator());
  check.Expect("install", {{"old_is_default", "1"}, {"saved", "1"}, {"installed", "1"}});
  Facts expected{{"samples", "53000"}, {"rate", std::to_string(rate)}, {"stalled", "0"},
                 {"out_of_step", "0"}, {"late", "0"}, {"uneven", "0"}};
  if (env.qemu()) expected["stop_interrupts"] = std::to_string(StopInterrupts(rate));
  const Facts s = check.Expect("stream", expected);
  const long halves = Number(s, "halves");
  check.That(halves * 4096 >= 53000 + rate / 10, "stream",
             "expected the recording and 100 ms of silence played, got " + std::to_string(halves) +
                 " halves of 4096 bytes");
  check.That(Number(s, "interrupts") == halves, "stream",
             "expected one interrupt per half, got " + std::to_string(Number(s, "interrupts")) +
                 " interrupts for " + std::to_string(halves) + " halves");
  env.report.notes.push_back(std::string(Name(env.emulator())) + ", stream at " + std::to_string(rate) +
                             " Hz: " + std::to_string(halves) + " halves, " +
                             std::to_string(Number(s, "interrupts")) + " interrupts, " +
                             std::to_string(Number(s, "stop_interrupts")) +
                             " within SB_StopDMA; the 8237 at most " + std::to_string(Number(s, "lead")) +
                             " bytes into the next half at a change of the flag");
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
  if (!env.qemu()) return;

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

// SB_AllocBuffer with its DOS block at several offsets within a page: the
// pointer is the block's start below 0xB000 and the next page's start from
// there on, and the 0x5010 bytes it promises lie in the block and in one
// page. Each placement plays those bytes as one block: Bochs would stop at
// a transfer that left its page. Starts that would leave it are refused
// without a port access, and a block after them plays.
void Pages(Env& env) {
  emulated_pc::Boot boot("SB_AllocBuffer placed in its page", env.opt.cardtest,
                         "BLASTER=A220 I5 D1 CARDTEST=pages");
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended(env.emulator());

  const uint32_t offsets[] = {0x0000, 0x5A30, 0xAFF0, 0xB000, 0xD7C0, 0xFFF0};
  const size_t n = sizeof offsets / sizeof offsets[0];
  const std::vector<Facts> placed = check.ExpectEach("placement", n, {});
  check.ExpectEach("promised", n, {{"bytes", std::to_string(kPromisedBytes)}, {"start_flag", "0"},
                                   {"end_flag", "1"}, {"interrupts", "1"}, {"later", "1"}});
  std::string where;
  for (size_t i = 0; i < n; ++i) {
    const std::string step = "placement #" + std::to_string(i + 1);
    const uint32_t block = static_cast<uint32_t>(Number(placed[i], "block"));
    const uint32_t pointer = static_cast<uint32_t>(Number(placed[i], "pointer"));
    const uint32_t page_end = (pointer & ~kOffsetMask) + kPage;
    const uint32_t want = (block & kOffsetMask) < kMoveFrom ? block : (block & ~kOffsetMask) + kPage;
    check.That((block & kOffsetMask) == offsets[i], step,
               "expected the DOS block at offset " + Hex(offsets[i]) + " in its page, got block=" + Hex(block));
    check.That(pointer == want, step,
               "expected the pointer " + Hex(want) + " for the block at " + Hex(block) + ", got " + Hex(pointer));
    check.That(pointer >= block && pointer + kPromisedBytes <= block + kBlockBytes &&
                   pointer + kPromisedBytes <= page_end,
               step, "expected " + Hex(kPromisedBytes) + " bytes from the pointer " + Hex(pointer) +
                         " in the block at " + Hex(block) + " and before the page's end " + Hex(page_end));
    where += (where.empty() ? "" : ", ") + Hex(block) + " -> " + Hex(pointer);
  }
  env.report.notes.push_back(std::string(Name(env.emulator())) + ", SB_AllocBuffer's blocks and pointers: " + where);

  // From the pointer of the block at 0xAFF0, whose promised bytes end at
  // the page's end: one byte more, and two bytes astride the end.
  struct Refused {
    const char* call;
    const char* flag;  // after the refusal; SB_InitDMA has no flag to set and leaves it at 0
  };
  const Refused refused[] = {
      {"SB_PlayDMA", "1"}, {"SB_SampleDMA", "1"}, {"SB_PlayAIDMA", "1"}, {"SB_InitDMA", "0"}, {"SB_PlayDMA", "1"}};
  const size_t m = sizeof refused / sizeof refused[0];
  const std::vector<Facts> got = check.ExpectEach("refused", m, {{"ports", "0"}});
  for (size_t i = 0; i < m; ++i) {
    const std::string step = "refused #" + std::to_string(i + 1);
    check.Holds(step, got[i], {{"call", refused[i].call}, {"flag", refused[i].flag}});
    const uint32_t first = static_cast<uint32_t>(Number(got[i], "first"));
    const uint32_t last = static_cast<uint32_t>(Number(got[i], "last"));
    check.That((first & ~kOffsetMask) != (last & ~kOffsetMask), step,
               "expected a start that leaves its page, got " + Hex(first) + " to " + Hex(last));
  }
  check.Expect("after_refusals", {{"start_flag", "0"}, {"end_flag", "1"}, {"interrupts", "1"}, {"later", "1"}});
}

// Where the cards of the two emulators differ, each as the README says:
// the 8237's terminal-count bit, the card's line after a reset that stops
// a transfer, a request whose line fell while masked at the 8259, the
// high-speed lock-out under a stop that sends no reset, and a transfer
// across a page, programmed past the library. The library's own
// sequences do not meet them; these rows keep the README's account true.
void Quirks(Env& env) {
  emulated_pc::Boot boot("where the cards differ", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=quirks");
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended(env.emulator());
  const bool q = env.qemu();
  const Facts status = check.Expect("dma_status", {{"after_block", q ? "0x0" : "0x2"}, {"again", "0x0"}});
  check.Expect("two_resets", {{"at_reset", "0"}, {"interrupts", "1"}, {"after_read", "1"}});
  const Facts reset = check.Expect(
      "reset_in_auto", {{"at_reset", "1"}, {"interrupts", q ? "1" : "0"}, {"after_read", q ? "1" : "0"}});
  const Facts stale = check.Expect("stale_request", {{"interrupts", q ? "1" : "0"}});
  const Facts plain =
      check.Expect("plain_stop", {{"halves_played", "2"}, {"sent", "1"}, {"asked", "1"}, {"answered", q ? "1" : "0"}});
  const Facts after = check.Expect("start_after_plain_stop", {{"interrupts", q ? "1" : "0"}});

  auto fact = [](const Facts& f, const char* key) { return f.count(key) ? f.at(key) : std::string("?"); };
  const std::string name = Name(env.emulator());
  env.report.notes.push_back(name + ", 8237 status after a block: " + fact(status, "after_block") +
                             ", then " + fact(status, "again"));
  env.report.notes.push_back(name + ", a reset during auto-initialised output: " + fact(reset, "at_reset") +
                             " interrupt at it; the next block: " + fact(reset, "interrupts") + " (" +
                             fact(reset, "after_read") + " after a read of base+0xE)");
  env.report.notes.push_back(name + ", a request whose line fell while masked: " + fact(stale, "interrupts") +
                             " interrupt at the unmasking");
  env.report.notes.push_back(name + ", after 0x90 and a stop without a reset: version " +
                             (fact(plain, "answered") == "1" ? fact(plain, "version") : std::string("unanswered")) +
                             ", the next start's interrupts: " + fact(after, "interrupts"));

  emulated_pc::Boot cross("a transfer across a page", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=crossing");
  const Run& crossed = env.Boot(cross);
  Checker c(env.report, crossed);
  c.Expect("crossing", {});
  if (q) {
    c.Ended(env.emulator());
    const Facts f = c.Expect("crossed", {{"interrupts", "1"}, {"flag", "1"}});
    env.report.notes.push_back("QEMU, a transfer across a page: played, " + fact(f, "interrupts") +
                               " interrupt, address register afterwards " + fact(f, "address"));
  } else {
    env.report.notes.push_back("Bochs, a transfer across a page: " + crossed.fatal);
    Facts ignored;
    c.That(!FindStep(crossed, "crossed", &ignored) &&
               crossed.fatal.find("request outside 64k boundary") != std::string::npos,
           "crossing", "expected Bochs to stop at the transfer with \"[DMA] request outside 64k boundary\", got " +
                           (crossed.fatal.empty() ? std::string("no fatal error") : crossed.fatal) +
                           " and the last serial line \"" +
                           (crossed.serial.empty() ? std::string() : crossed.serial.back()) + "\"");
  }
}

// vocplay plays examples/demo.voc: the capture holds what LoadVOC loads.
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
    emulated_pc::Boot boot(row.name, env.opt.vocplay, row.append);
    boot.module = module;
    boot.capture_rate = card_rate;
    const Run& run = env.Boot(boot);
    Checker check(env.report, run);
    check.Ended(env.emulator());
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

// What QEMU's card does not do. The library's calls must return, and a
// reset must bring the DSP back; what the card did is reported.
void Unsupported(Env& env) {
  const int rate = CardRate(22050);
  emulated_pc::Boot boot("paths QEMU's card lacks", env.opt.cardtest, "BLASTER=A220 I5 D1 CARDTEST=unsupported");
  boot.capture_rate = rate;
  const Run& run = env.Boot(boot);
  Checker check(env.report, run);
  check.Ended(env.emulator());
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

// Bochs' log, as far as it says what went wrong: its error and panic lines.
std::string BochsTrouble(const std::string& log) {
  std::string out;
  std::stringstream lines(log);
  std::string line;
  int kept = 0;
  while (std::getline(lines, line) && kept < 40) {
    // "00000062309693e[SB16  ] ...": the level letter follows the tick count.
    const size_t level = line.find_first_not_of("0123456789");
    if (level == std::string::npos || (line[level] != 'e' && line[level] != 'p')) continue;
    out += "  " + line + "\n";
    ++kept;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: emulated_pc_test CASE [--emulator=qemu|bochs] --cardtest=ELF "
                         "--vocplay=ELF --vocmodule=EXE --demo=VOC --scratch=DIR\n");
    return 2;
  }
  const std::string which = argv[1];
  Env env;
  std::string emulator = "qemu";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* key, std::string* dst) {
      const std::string k = std::string("--") + key + "=";
      if (a.compare(0, k.size(), k) == 0) *dst = a.substr(k.size());
    };
    value("emulator", &emulator);
    value("cardtest", &env.opt.cardtest);
    value("vocplay", &env.opt.vocplay);
    value("vocmodule", &env.opt.vocmodule);
    value("demo", &env.opt.demo);
    value("scratch", &env.opt.scratch);
  }
  if (emulator != "qemu" && emulator != "bochs") {
    std::fprintf(stderr, "emulated_pc_test: no emulator %s (qemu or bochs)\n", emulator.c_str());
    return 2;
  }
  const Emulator on = emulator == "qemu" ? Emulator::kQemu : Emulator::kBochs;

  // At 22050 Hz the library starts with 0x1C; 0xEA, 45454 Hz, takes the
  // high-speed command 0x90 (QEMU plays it at its ceiling of 45000 Hz).
  // vocplay and the paths the card lacks are QEMU's: Bochs' capture is not
  // exact, and its card lacks the same paths and more.
  const std::map<std::string, std::function<void(Env&)>> cases{
      {"detect", Detect},
      {"single", Single},
      {"stream_22050", [](Env& e) { Stream(e, kVocSoundDataNew, 22050, 22050); }},
      {"stream_45454", [](Env& e) { Stream(e, kVocSoundData, 0xEA, 45454); }},
      {"pages", Pages},
      {"quirks", Quirks},
      {"vocplay", Vocplay},
      {"unsupported", Unsupported},
  };
  const auto it = cases.find(which);
  if (it == cases.end() || (on == Emulator::kBochs && (which == "vocplay" || which == "unsupported"))) {
    std::fprintf(stderr, "emulated_pc_test: no case %s on %s\n", which.c_str(), Name(on));
    return 2;
  }

  // Missing tools skip the case, and say which.
  std::filesystem::create_directories(env.opt.scratch);
  const std::string missing = FindTools(on, env.opt.scratch, &env.tools);
  if (!missing.empty()) {
    std::printf("SKIPPED: %s\n", missing.c_str());
    return kSkip;
  }
  if (env.opt.cardtest.empty() || env.opt.vocplay.empty()) {
    std::printf("SKIPPED: the emulated PC's programs were not built: no compiler makes 32-bit "
                "freestanding code (Debian package g++-multilib; configure again once it is there)\n");
    return kSkip;
  }

  it->second(env);

  for (const std::string& note : env.report.notes) std::printf("%s\n", note.c_str());
  if (env.report.failures.empty()) {
    std::printf("emulated-pc %s on %s: %zu boots, all as expected\n", which.c_str(), Name(on),
                env.runs.size());
    return 0;
  }
  for (const std::string& f : env.report.failures) std::printf("FAILED %s\n", f.c_str());
  for (const Run& run : env.runs) {
    std::printf("\n-- %s\n$ %s\nserial console:\n", run.name.c_str(), run.command.c_str());
    for (const std::string& line : run.serial) std::printf("  %s\n", line.c_str());
    if (on == Emulator::kQemu && !run.log.empty())
      std::printf("QEMU's standard error (first 2000 bytes):\n%s\n", run.log.substr(0, 2000).c_str());
    if (on == Emulator::kBochs) {
      if (!run.fatal.empty()) std::printf("Bochs stopped: %s\n", run.fatal.c_str());
      const std::string trouble = BochsTrouble(run.log);
      if (!trouble.empty()) std::printf("Bochs' log, errors and panics:\n%s", trouble.c_str());
    }
  }
  return 1;
}
