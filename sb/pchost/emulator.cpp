/*
 * Boots a program in QEMU or Bochs and gathers what it leaves behind: serial lines, the emulator's
 * log, a status and, for QEMU with a card, the recorded sound. FindTools has to run first, since
 * BootOn chooses the emulator and its paths from the Tools it fills. Both boots build a command,
 * let Execute run it with its output sent to files in the boot's directory, then read those files
 * into a Run. QEMU loads the kernel directly and passes the status in its exit code; Bochs needs a
 * GRUB ISO made first, and its status comes from the last serial line. The file names are fixed,
 * so boots running at the same time need separate directories.
 */
#include "emulator.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "littleendian.h"

namespace emulated_pc {

namespace {

// ---- Files ------------------------------------------------------------------------------

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Flushing here brings a write error, such as a full disk, into the result; the destructor would
  // drop it.
  return static_cast<bool>(out.flush());
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Copying through rdbuf() leaves the state of `in` alone, so in.good() tells only whether the
  // source opened. An empty source returns false too, because inserting no characters sets failbit
  // on `out`.
  return in.good() && static_cast<bool>(out.flush());
}

// A final newline adds no empty last line, so back() is the last line really written: "a\r\nb\n"
// gives "a" and "b". BootBochs relies on this to find the status.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The command as text for the Run. Nothing is quoted, so an argument with spaces, such as the
// kernel's command line, runs into its neighbours; Execute gets the vector itself.
std::string Joined(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  return command;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// glob returns nonzero when nothing matches, so an absent file and an unreadable directory both
// give false.
bool GlobMatches(const std::string& pattern) {
  glob_t g;
  const bool found = glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

// ---- QEMU --------------------------------------------------------------------------------

// The left channel of QEMU's u8 stereo capture at `rate`.
std::string ReadCapture(const std::string& path, int rate, std::vector<uint8_t>* left) {
  // A file that cannot be read comes back empty and fails the size test below.
  const std::string w = ReadFile(path);
  if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0)
    return "the capture " + path + " is not a WAV file";
  size_t at = 12;
  bool format_seen = false;
  // Walks the RIFF chunks, each with a 4-byte name and a 4-byte size before its body. With a
  // 16-byte format chunk first, `at` goes from 12 to 12 + 8 + 16 = 36, and data there has its body
  // at 44.
  while (at + 8 <= w.size()) {
    const std::string id = w.substr(at, 4);
    uint32_t size = ReadLE(w, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      if (body + 16 > w.size()) return "the capture's format chunk is cut short";
      const unsigned format = ReadLE(w, body, 2), channels = ReadLE(w, body + 2, 2);
      const unsigned hz = ReadLE(w, body + 4, 4), bits = ReadLE(w, body + 14, 2);
      if (format != 1 || channels != 2 || bits != 8 || hz != static_cast<unsigned>(rate))
        return "the capture is format " + std::to_string(format) + ", " +
               std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " +
               std::to_string(hz) + " Hz; expected 8-bit PCM stereo at " + std::to_string(rate);
      format_seen = true;
    } else if (id == "data") {
      // The data chunk ends the walk, so the format has to be known to be right by now.
      if (!format_seen) return "the capture has data before its format";
      // A capture cut off before QEMU wrote the sizes: take what is there.
      if (size == 0 || body + size > w.size()) size = static_cast<uint32_t>(w.size() - body);
      left->clear();
      // Each frame is one left byte and one right byte, so a step of 2 keeps the left: bytes 80 81
      // 82 83 give 80 and 82. The first condition amounts to i < body + size.
      for (size_t i = body; i + 1 < body + size + 1 && i < w.size(); i += 2)
        left->push_back(static_cast<uint8_t>(w[i]));
      return "";
    }
    // Chunks start on even offsets: an odd size is followed by a pad byte that the size does not
    // count.
    at = body + size + (size & 1);
  }
  return "the capture has no data chunk";
}

// The value of QEMU's -device option, without the audiodev. A card at base 0x240, IRQ 7, DMA 3
// gives "sb16,iobase=0x240,irq=7,dma=3".
std::string QemuCard(const Card& card) {
  if (card.AtDefaults()) return "sb16";
  char s[64];
  std::snprintf(s, sizeof s, "sb16,iobase=0x%x,irq=%d,dma=%d", card.base, card.irq, card.dma);
  return s;
}

Run BootQemu(const Tools& tools, const Boot& boot, const std::string& dir) {
  Run run;
  run.name = boot.name;
  const std::string wav = dir + "/card.wav";
  const std::string serial = dir + "/serial.txt";
  const std::string log = dir + "/qemu-stderr.txt";
  // Without this, a QEMU that fails before opening its capture would leave an earlier boot's sound
  // to be read as this one's. The serial and error files need no such care, as Execute truncates
  // them.
  std::remove(wav.c_str());
  // The serial port goes to standard output, which Execute sends to serial.txt. With icount, guest
  // time follows the instructions run, 2^3 = 8 ns each, and sleep=off skips idle waits instead of
  // sitting through them.
  std::vector<std::string> argv{tools.qemu, "-machine", "pc", "-m", "32", "-nodefaults",
                                "-display", "none", "-monitor", "none", "-serial", "stdio",
                                "-no-reboot", "-icount", "shift=3,sleep=off",
                                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                                "-kernel", boot.kernel, "-append", boot.append};
  if (boot.card) {
    argv.insert(argv.end(), {"-device", QemuCard(*boot.card) + ",audiodev=snd0", "-audiodev",
                             "wav,id=snd0,path=" + wav + ",out.frequency=" +
                                 std::to_string(boot.capture_rate) +
                                 ",out.channels=2,out.format=u8"});
  }
  if (!boot.module.empty()) argv.insert(argv.end(), {"-initrd", boot.module});
  run.command = Joined(argv);

  run.exit_code = Execute(argv, serial, log, kBootTimeout, &run.timed_out);
  run.serial = Lines(ReadFile(serial));
  run.log = ReadFile(log);
  // isa-debug-exit ends QEMU with (status << 1) | 1.
  if (run.exit_code > 0 && (run.exit_code & 1)) run.guest_status = run.exit_code >> 1;
  // A bad capture is kept apart in wav_problem, so the serial lines and the status still reach the
  // caller.
  if (boot.card) run.wav_problem = ReadCapture(wav, boot.capture_rate, &run.left);
  return run;
}

// ---- Bochs -------------------------------------------------------------------------------

// Debian's Bochs 2.7: the BIOS and VGA BIOS of bochsbios and vgabios, and
// the terminal display library (bochs-term), since the package has no
// display-less one.
constexpr char kBochsBios[] = "/usr/share/bochs/BIOS-bochs-latest";
constexpr char kBochsVgaBios[] = "/usr/share/bochs/VGABIOS-lgpl-latest";
// The wildcards cover the directory named after the architecture and whatever follows ".so".
constexpr char kBochsTermPlugin[] = "/usr/lib/*/bochs/plugins/libbx_term_gui.so*";
constexpr char kGrubPcModules[] = "/usr/lib/grub/i386-pc/multiboot.mod";
// Enough of GRUB to read its configuration from the ISO and load a
// multiboot kernel with a module: a smaller image boots in half the time.
constexpr char kGrubModules[] = "multiboot normal iso9660 biosdisk";
// The clock runs by instructions, not by the host's time: runs repeat
// exactly. The instruction rate is Bochs' default, given so that it cannot
// change under the tests: the length in emulated time of the library's
// reset pause, a counted loop, depends on it.
constexpr char kBochsClock[] = "clock: sync=none, time0=946684800";
constexpr char kBochsIps[] = "cpu: ips=4000000";
// Without dmatimer the card is off, whatever `enabled` says.
constexpr char kBochsCard[] = "sb16: enabled=1, wavemode=0, dmatimer=1000000";
constexpr char kBochsNoCard[] = "sb16: enabled=0";
// The terminal display library gives up without a terminal type, and the
// tests may run without one; the plainest of them is always there.
constexpr char kBochsTerminal[] = "TERM=dumb";
// What Bochs logs when the program's "Shutdown" ends it.
constexpr char kBochsShutdown[] = "Shutdown port: shutdown requested";
// Bochs logs the requested shutdown as a panic too, so this mark alone does not mean a failure.
constexpr char kBochsPanic[] = ">>PANIC<<";
// The program's last serial line, with its status.
constexpr char kEndLine[] = "cardtest: end, status %d";

// A menu with one entry, started at once. `kernel` is a bare file name under /boot; the module is
// always called module0 there, matching the copy BootBochs makes.
std::string GrubConfig(const Boot& boot, const std::string& kernel, bool module) {
  std::string cfg = "set timeout=0\nmenuentry \"program\" {\n  multiboot /boot/" + kernel + " " +
                    boot.append + "\n";
  if (module) cfg += "  module /boot/module0\n";
  return cfg + "  boot\n}\n";
}

// The paths for the ISO, the serial port and the log must stay the same as those BootBochs writes
// and reads.
std::string BochsConfig(const Boot& boot, const std::string& dir) {
  std::string rc;
  auto line = [&](const std::string& l) { rc += l + "\n"; };
  line("megs: 32");
  line(std::string("romimage: file=") + kBochsBios + ", options=fastboot");
  line(std::string("vgaromimage: file=") + kBochsVgaBios);
  line("display_library: term");
  line("ata0-master: type=cdrom, path=" + dir + "/boot.iso, status=inserted");
  line("boot: cdrom");
  line("com1: enabled=1, mode=file, dev=" + dir + "/serial.txt");
  // A panic ends Bochs instead of asking what to do, which nobody could answer here.
  line("panic: action=fatal");
  line("sound: driver=dummy");
  line(kBochsClock);
  line(kBochsIps);
  // The card's line carries no address, IRQ or DMA, which is why BootBochs turns down a card that
  // is not at its defaults.
  line(boot.card ? kBochsCard : kBochsNoCard);
  line("log: " + dir + "/bochs.log");
  return rc;
}

Run BootBochs(const Tools& tools, const Boot& boot, const std::string& dir) {
  Run run;
  run.name = boot.name;
  // Refused before anything is written or run, so such a Run has only its name and `fatal`.
  if (boot.card && !boot.card->AtDefaults()) {
    run.fatal = "Bochs' Sound Blaster 16 cannot be moved from 0x220, IRQ 5, DMA 1";
    return run;
  }
  // The ISO's tree: the program, its module and GRUB's configuration.
  const std::string tree = dir + "/iso";
  // With no slash in the path, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the
  // whole name.
  const std::string kernel = boot.kernel.substr(boot.kernel.find_last_of('/') + 1);
  // The results go unchecked: a directory left from an earlier boot is fine, and one that could
  // not be made shows up when the files below fail to be written.
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/boot").c_str(), 0755);
  mkdir((tree + "/boot/grub").c_str(), 0755);
  if (!CopyFile(boot.kernel, tree + "/boot/" + kernel) ||
      (!boot.module.empty() && !CopyFile(boot.module, tree + "/boot/module0")) ||
      !WriteText(tree + "/boot/grub/grub.cfg", GrubConfig(boot, kernel, !boot.module.empty())) ||
      !WriteText(dir + "/bochsrc", BochsConfig(boot, dir)) ||
      !WriteText(dir + "/continue.dbg", "c\nquit\n")) {
    run.fatal = "cannot write the boot's files in " + dir;
    return run;
  }
  const std::vector<std::string> iso{tools.grub_mkrescue, "--install-modules=" + std::string(kGrubModules),
                                     "--fonts=", "--locales=", "--themes=",
                                     "-o", dir + "/boot.iso", tree};
  bool timed_out;
  // The ISO and the emulator each get the full kBootTimeout, so one boot may take up to twice
  // that. On failure, `command` holds the grub-mkrescue call, and the message has at most 2000
  // characters of its errors.
  if (Execute(iso, dir + "/grub-mkrescue.txt", dir + "/grub-mkrescue.err", kBootTimeout, &timed_out) != 0) {
    run.command = Joined(iso);
    run.fatal = "grub-mkrescue failed: " + ReadFile(dir + "/grub-mkrescue.err").substr(0, 2000);
    return run;
  }

  // Debian's build has the debugger, which stops before the first
  // instruction: the two commands let it run and end with the program.
  const std::vector<std::string> argv{tools.bochs, "-q", "-f", dir + "/bochsrc", "-rc",
                                      dir + "/continue.dbg"};
  run.command = Joined(argv);
  // Standard output holds only the terminal display here; Bochs writes the serial port to
  // serial.txt itself.
  run.exit_code = Execute(argv, dir + "/terminal.txt", dir + "/bochs-stderr.txt", kBootTimeout,
                          &run.timed_out, {kBochsTerminal});
  run.serial = Lines(ReadFile(dir + "/serial.txt"));
  run.log = ReadFile(dir + "/bochs.log");
  // The first panic other than the requested shutdown becomes `fatal`, cut to start at the mark
  // and so without the log's prefix.
  for (const std::string& line : Lines(run.log)) {
    if (line.find(kBochsPanic) != std::string::npos && line.find(kBochsShutdown) == std::string::npos) {
      run.fatal = line.substr(line.find(kBochsPanic));
      break;
    }
  }
  int status;
  // kEndLine serves as the scanning format, and `status` is used only if its number was read. A
  // program that stopped early, or printed something after its end line, leaves guest_status as it
  // was.
  if (!run.serial.empty() && std::sscanf(run.serial.back().c_str(), kEndLine, &status) == 1)
    run.guest_status = status;
  return run;
}

}  // namespace

const char* Name(Emulator emulator) { return emulator == Emulator::kQemu ? "QEMU" : "Bochs"; }

// The full path of a program, or an empty string. Execute does not search PATH, so names have to
// pass through here first.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A missing file and an empty one both give an empty string; callers that care must tell them
// apart by other means.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv[0] with no input and returns its exit code. It gives -1 if fork or waitpid fails, a
// signal ends the program or time runs out; only the last sets *timed_out. 127 also stands for a
// child that could not open its files or start the program.
int Execute(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            std::chrono::seconds timeout, bool* timed_out, const std::vector<std::string>& set) {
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
    // putenv keeps the pointer instead of copying, which is fine because `set` outlives the exec.
    // Being in the child, it leaves the caller's environment unchanged.
    for (const std::string& variable : set) putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child is running, so the loop can check the deadline between
    // looks, 5 ms apart.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait is short; it collects the child, which would
      // otherwise stay a zombie.
      waitpid(pid, &status, 0);
      *timed_out = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns an empty string if all is there, else a message naming the first thing missing.
std::string FindTools(Emulator emulator, const std::string& scratch, Tools* tools) {
  tools->emulator = emulator;
  if (emulator == Emulator::kQemu) {
    tools->qemu = FindOnPath("qemu-system-i386");
    if (tools->qemu.empty()) return "qemu-system-i386 is not installed (Debian package qemu-system-x86)";
    bool timed_out;
    const std::string probe = scratch + "/qemu-devices.txt";
    // The exit code is ignored because the list itself decides: if the probe fails or times out,
    // the names below are not found. They are searched with their quotes, so a longer device name
    // does not match.
    Execute({tools->qemu, "-device", "help"}, probe, probe + ".err", std::chrono::seconds(30), &timed_out);
    const std::string devices = ReadFile(probe);
    for (const char* device : {"\"sb16\"", "\"isa-debug-exit\""})
      if (devices.find(device) == std::string::npos) return tools->qemu + " has no " + device + " device";
    return "";
  }
  tools->bochs = FindOnPath("bochs");
  tools->grub_mkrescue = FindOnPath("grub-mkrescue");
  struct Need {
    bool present;
    const char* what;
    const char* package;
  };
  // Checked in this order. xorriso and mformat are not started from here, but grub-mkrescue calls
  // them to build the image, so their paths are not kept.
  const Need needs[] = {
      {!tools->bochs.empty(), "bochs", "bochs"},
      {Exists(kBochsBios), kBochsBios, "bochsbios"},
      {Exists(kBochsVgaBios), kBochsVgaBios, "vgabios"},
      {GlobMatches(kBochsTermPlugin), "Bochs' terminal display", "bochs-term"},
      {!tools->grub_mkrescue.empty(), "grub-mkrescue", "grub-common"},
      {Exists(kGrubPcModules), "GRUB for a PC BIOS", "grub-pc-bin"},
      {!FindOnPath("xorriso").empty(), "xorriso", "xorriso"},
      {!FindOnPath("mformat").empty(), "mformat", "mtools"},
  };
  for (const Need& n : needs)
    if (!n.present) return std::string(n.what) + " is not installed (Debian package " + n.package + ")";
  return "";
}

// `tools` must come from a FindTools call that returned an empty string, and `dir` must already
// exist, as neither boot creates it.
Run BootOn(const Tools& tools, const Boot& boot, const std::string& dir) {
  return tools.emulator == Emulator::kQemu ? BootQemu(tools, boot, dir) : BootBochs(tools, boot, dir);
}

}  // namespace emulated_pc
