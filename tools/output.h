// How the tape tools write their outputs: through the converter's safe
// replacement (replace.h). Each file is built whole under its name with
// ".tmp" appended, in the same folder, and renamed onto its name, so that a
// failed or interrupted run leaves an existing file as it was; the input,
// standard output and folders are refused before anything is made.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lowmemory.h"  // a failed allocation is one error line, from the first instruction on
#include "quotename.h"
#include "replace.h"

namespace tapetools {

// The name a tool builds `path` under: the whole name with ".tmp" appended,
// so that outputs differing only in their extension (tapesynth's t.voc and
// t.wav) never share one, nor meet the converter's OUT.TMP.
inline std::string TemporaryName(const std::string& path) { return path + ".tmp"; }

// The identity of the tool's input, which no output may be.
inline FileIdentity Identify(const std::string& input) {
  struct stat st;
  if (stat(input.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// Writes `bytes` as the file `path`; `signature` is how such a file begins
// ("" when it cannot say). Returns "" on success, or the error text (one
// line, without the converter's closing "!").
inline std::string WriteOutput(const std::string& path, const std::string& bytes,
                               const FileIdentity& input, const std::string& signature) {
  SafeReplacement out;
  ReplaceRequest request;
  request.output = path;
  request.temporary = TemporaryName(path);
  request.guard_input = input.ino != 0;
  request.input = input;
  request.signature = signature;
  request.mode = 0666;  // less the umask, as any file the user makes
  std::string error;
  if (!out.Plan(request) || !out.Create()) {
    error = out.message();
  } else if (!WriteAll(out.fd(), bytes.data(), bytes.size())) {
    error = out.Abandon("Cannot write temporary file " + QuoteName(request.temporary), errno);
  } else if (!out.Commit((int64_t)bytes.size())) {
    error = out.message();
  }
  if (!error.empty() && error.back() == '!') error.pop_back();
  return error;
}

// At the start of a tool: the standard streams exist, so that no output
// takes their descriptors, and a line from the signal handler is one of the
// tool's error lines: its name first, on the error stream.
inline void PrepareOutputs(const char* prefix) {
  OpenStandardStreams();
  signalprefix = prefix;
  signalout = STDERR_FILENO;
  signalend = "\n";
}

}  // namespace tapetools
