// The output file of tapeprep, never left half-written: the whole file is
// built under a temporary name beside the output (the output's name with the
// extension TMP, as the converter names its own) and renamed onto the
// output's name once it is complete. A run that fails or is stopped by a
// signal removes the temporary file and leaves an existing output as it was.
//
// Failures are thrown as std::runtime_error whose text is the message.
#pragma once

#include <string>

namespace tapeprep {

// Refuses an output that names the input (directly or through a link) or a
// folder.
void RefuseInputAsOutput(const std::string& in, const std::string& out);

class Output {
 public:
  // Creates the temporary file; refuses one that exists already.
  explicit Output(const std::string& path);
  ~Output();  // removes the temporary file unless Commit has renamed it
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Write(const std::string& bytes);
  // Closes the temporary file and renames it onto the output's name.
  void Commit();

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

// Removes the temporary file of an Output that is still under way, for a run
// that is about to exit. Returns "" when there is none left, else the part of
// the error line that says it is left behind and why.
std::string RemoveTemporary();

}  // namespace tapeprep
