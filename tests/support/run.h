// Running a built program in a folder of the test's: its standard output and
// error stream captured apart, its exit status or signal, a time limit.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kit {

struct RunResult {
  std::string out;       // everything printed on standard output
  std::string err;       // everything printed on the error stream
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  long maxrss_kib = 0;   // the child's peak resident memory, as wait4 reports it
};

extern const uid_t kNobody;  // the user that as_nobody runs as

struct RunOptions {
  std::optional<rlim_t> fsize_limit = std::nullopt;  // RLIMIT_FSIZE for the child
  int timeout_s = 30;                 // killed after this long
  bool broken_stdout = false;         // standard output a pipe without a reader
  int stdout_fd = -1;                 // standard output this descriptor, not the captured pipe
  bool as_nobody = false;             // run as the user nobody (only root can)
  bool err_to_out = false;            // the error stream into `out` too, in order
  // More limits for the child: (resource, value), soft and hard alike.
  std::vector<std::pair<int, rlim_t>> limits = {};
  // Calls made to fail (tests/faultshim/faultshim.c says how): the fault
  // library is preloaded into the converter's run with these faults.
  std::string faults = "";
};

// Whether a run with faults can work in this build, or why not.
std::string FaultsUnavailable();

// Runs `program` with `args` in `cwd` and waits for it.
RunResult Run(const std::string& program, const std::filesystem::path& cwd,
              const std::vector<std::string>& args, const RunOptions& opt = {});

// Runs `command` with /bin/sh in `cwd`, its error stream merged into `out`:
// for pipelines of the tape tools and third-party audio programs.
RunResult Sh(const std::filesystem::path& cwd, const std::string& command, int timeout_s = 600);

// The built converter.
const std::string& VordaxilExe();
RunResult RunVordaxil(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const RunOptions& opt = {});

// The converter's reference path as a program (reference.cpp): LoadVOC and
// the writer's loop, for runs under the fault library.
const std::string& ReferenceExe();

// Starts the converter (or `program`) without waiting; Wait collects it.
struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
Child Start(const std::filesystem::path& cwd, const std::vector<std::string>& args,
            const RunOptions& opt = {});
Child Start(const std::string& program, const std::filesystem::path& cwd,
            const std::vector<std::string>& args, const RunOptions& opt = {});
// Waits until the child is stopped (a fault's SIGSTOP holds it), for at most
// 20 seconds of waiting: whether it is.
bool WaitUntilStopped(const Child& c);
RunResult Wait(Child c, int timeout_s = 30);

// The banner every run of the converter begins with.
inline const char kBanner[] = "\nVORDAXIL v0.02b\n";
std::string ErrorLine(const std::string& msg);  // banner + "\n-- Error: msg\n"

}  // namespace kit
