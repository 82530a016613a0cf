// Booting a program of the emulated PC (cardtest, vocplay) under QEMU or
// Bochs, and what a boot leaves behind: the serial console, the emulator's
// own log, how the run ended and, on QEMU, the card's output captured as a
// WAV file.
//
// QEMU loads the multiboot ELF itself (-kernel, -append, -initrd) and ends
// through its isa-debug-exit device with the program's status. Bochs boots
// a GRUB ISO made for the one boot, with the program, its command line and
// its module; it ends at the word "Shutdown" on port 0x8900 with a status
// that says nothing, so the program's status is taken from its last serial
// line. Both runs are deterministic: QEMU with -icount shift=3,sleep=off,
// Bochs with its clock at sync=none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulated_pc {

enum class Emulator { kQemu, kBochs };
const char* Name(Emulator emulator);  // "QEMU", "Bochs"

// The Sound Blaster 16 plugged into the PC. Bochs' card has its resources
// fixed at these defaults; QEMU's can be moved.
struct Card {
  uint16_t base = 0x220;
  int irq = 5;
  int dma = 1;

  bool AtDefaults() const { return base == 0x220 && irq == 5 && dma == 1; }
};

struct Boot {
  Boot(std::string name_, std::string kernel_, std::string append_)
      : name(std::move(name_)), kernel(std::move(kernel_)), append(std::move(append_)) {}

  std::string name;    // for the messages
  std::string kernel;  // the multiboot ELF
  std::string append;  // its command line, after the path
  std::optional<Card> card = Card{};  // none: a PC without a card
  std::string module;  // boot module 0, or none
  int capture_rate = 22222;  // QEMU's WAV capture, at the card's rate
};

struct Run {
  std::string name;
  std::string command;
  bool timed_out = false;
  int exit_code = -1;       // the emulator's, -1 when it did not exit by itself
  int guest_status = -1;    // the program's, -1 when it did not report one
  std::vector<std::string> serial;
  std::string log;          // QEMU's standard error, or Bochs' log file
  std::string fatal;        // a fatal error that stopped Bochs, other than the shutdown
  std::vector<uint8_t> left;  // left channel of QEMU's capture
  std::string wav_problem;  // why the capture could not be read
};

// What it takes to boot on one emulator.
struct Tools {
  Emulator emulator = Emulator::kQemu;
  std::string qemu;
  std::string bochs;
  std::string grub_mkrescue;
};

// Finds the emulator's tools. Empty when all are there; otherwise what is
// missing, and the Debian package that brings it, for the skip message.
// `scratch` holds the probes' output.
std::string FindTools(Emulator emulator, const std::string& scratch, Tools* tools);

// Boots `boot` with `dir` (an empty folder) for the files of the run.
Run BootOn(const Tools& tools, const Boot& boot, const std::string& dir);

// ---- Shared with the cases ------------------------------------------------------------------

constexpr auto kBootTimeout = std::chrono::seconds(60);

std::string FindOnPath(const std::string& name);
std::string ReadFile(const std::string& path);
// Runs `argv` with standard input from /dev/null and standard output and
// error into files, for at most `timeout`, with the variables of `set`
// ("NAME=VALUE") added to its environment. The exit code, or -1 after a
// kill at the time-out or a death by a signal.
int Execute(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            std::chrono::seconds timeout, bool* timed_out, const std::vector<std::string>& set = {});

}  // namespace emulated_pc
