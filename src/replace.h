// Safe replacement of an output file: the new file is built whole under a
// temporary name in the output's folder and then takes the output's name in
// one rename, so that the name holds either what it held before or the whole
// new file, however the run ends. A device or FIFO has no name to replace:
// the finished file is copied into it.
//
// Used by the converter and by the tape tools. Nothing here prints or ends
// the program: every step gives true, or false with message() holding the
// error text (one line, ending in "!", with what became of the temporary
// file when it could not be removed). The converter prints it through
// Error, a tool as its own error line. Every file name in a message is
// shown through QuoteName (quotename.h); a caller quotes the names in the
// texts it hands to Abandon.
//
//   SafeReplacement out;
//   if (!out.Plan({.output = name, .temporary = tmpname, ...})) fail(out.message());
//   if (!out.Create()) fail(out.message());
//   ... write the whole file through out.fd() ...
//   on a failure of the caller's own:
//     fail(out.Abandon("Cannot write temporary file " + tmpname, errno));
//   if (!out.Commit(bytes_written)) fail(out.message());
#pragma once

#include <climits>
#include <csignal>
#include <cstdint>
#include <string>

#include <pthread.h>
#include <sys/types.h>

// ---- Module state (replace.cpp) --------------------------------------------

// A temporary file this process has made and not yet renamed or deleted, as
// the signal handler and the cleanup at exit see it. Plain fields only: the
// handler reads them.
struct LiveTemporaryFile {
  volatile sig_atomic_t made;  // 1 while `base` in `dir` is this process's file
  int dir;                     // descriptor of the folder it was made in
  dev_t dev;                   // its identity, to tell it from a file that
  ino_t ino;                   // took its name meanwhile
  char base[NAME_MAX + 1];     // its name within `dir`
  char shown[8 * PATH_MAX];    // its name as the caller gave it, quoted to be
                               // printed (at most 7 bytes for each of the name's)
};

constexpr int kMaxLiveTemporaryFiles = 4;
extern LiveTemporaryFile livetemps[kMaxLiveTemporaryFiles];
// How a line printed from the signal handler begins: the converter's error
// prefix by default; a tool sets its own ("tapdecode: ").
extern const char* signalprefix;
// Where such a line goes and how it ends: the converter's standard output
// and "!\n" by default; a tool sets its error stream and "\n", as its other
// error lines.
extern int signalout;
extern const char* signalend;

// The rename the replacement makes, with renameat2's arguments and result.
// Tests stand in for it to act between the steps of a commit, or to play a
// file system that takes no flags (EINVAL).
typedef int (*RenameCall)(int fromdir, const char* from, int todir, const char* to, unsigned flags);
extern RenameCall renamecall;

// ---- Procedures ------------------------------------------------------------

// The identity of a file that the output must never be (the input).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

struct ReplaceRequest {
  std::string output;     // the name to write, as the user gave it
  std::string temporary;  // the name to build it under, in the output's folder
  bool guard_input = false;
  FileIdentity input;     // when guard_input: refused as output and as temporary file
  // How a file that this program writes begins, when it can say: a
  // temporary file that no run holds is called a leftover of a run that
  // ended when it is empty or begins so; any other is only named.
  std::string signature;
  mode_t mode = 0660;     // of a new output, less the umask
};

class SafeReplacement {
 public:
  SafeReplacement() = default;
  ~SafeReplacement();  // removes a temporary file not yet committed
  SafeReplacement(const SafeReplacement&) = delete;
  SafeReplacement& operator=(const SafeReplacement&) = delete;

  // Settles where the file goes and refuses, before anything is created,
  // every output that the run could not replace whole at the end: the
  // input, standard output, a folder, a file the user may not write, the
  // temporary file itself (by name or through links), a mount point, and a
  // link to another file system than the temporary file's.
  bool Plan(const ReplaceRequest& request);

  // Creates the temporary file, locked for as long as this run lives, with
  // the permission bits (and, where it can, the owner) of the file it
  // replaces; for a device or FIFO opens it too (a FIFO waits for a reader).
  // Installs the signal handling that removes it on any signal that can be
  // caught. A temporary name that exists is left alone, and the message
  // says whether another run is writing it.
  bool Create();

  // The temporary file, open for reading and writing at offset 0.
  int fd() const { return fd_; }
  // True when the output is a device or FIFO, written by a copy.
  bool copies() const { return copy_; }

  // Completes the output: closes the temporary file and renames it onto the
  // output (the file its links lead to), or copies its first `size` bytes
  // into the device or FIFO and deletes it. The rename and the checks that
  // it moved this run's file into the folders the run began in are one
  // step: the names are exchanged, what then stands under the output's
  // name is checked, and a wrong result is exchanged back before any file
  // is removed. True only when this run's image is under the output's name
  // (or wholly in the device); the lock on the temporary file is held until
  // then.
  bool Commit(int64_t size);

  // Gives up after a failure of the caller's: closes and removes the
  // temporary file, and gives the error text: `what`, " (reason)" when
  // `err` is not 0, a note when the file is left behind, and "!".
  std::string Abandon(const std::string& what, int err = 0);

  const std::string& message() const { return message_; }

 private:
  bool Fail(const std::string& what, int err = 0);
  bool Refuse(const std::string& what);
  std::string RemoveAndSay();
  int MakeLive(int slot);
  bool DiagnoseExisting(bool* gone);
  bool FoldersInPlace();
  bool InPlace(const LiveTemporaryFile& t);
  std::string Where(int dir, const std::string& folder, const std::string& base);
  enum class Swap;
  Swap RenameOnto(const LiveTemporaryFile& t, int* err);
  Swap RenameThroughPrivateName(const LiveTemporaryFile& t, int* err);
  bool CommitByRename();
  bool CommitByCopy(int64_t size);
  void CloseAll();

  ReplaceRequest req_;
  std::string message_;
  std::string shownout_;    // the output's and the temporary file's names, quoted
  std::string showntmp_;    // to be printed
  std::string target_;      // the name the rename replaces, within target_dir_
  std::string target_base_;
  std::string temp_base_;
  int target_dir_ = -1;
  int temp_dir_ = -1;
  std::string target_folder_;  // the folders' names, to see that they stay put
  std::string temp_folder_;
  bool exists_ = false;     // the target exists
  struct TargetStat {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  } st_;
  bool copy_ = false;
  int fd_ = -1;     // the temporary file, for the caller's writes
  int held_ = -1;   // the same file, holding the lock until its name is gone
  int out_ = -1;    // the device or FIFO
  int slot_ = -1;   // in livetemps
  int undo_err_ = 0;        // a commit's rename that could not be undone, and why
  std::string stuck_old_;   // where the old output is then, shown
};

// Writes all `count` bytes through `fd`, going on after short writes; false
// with errno set on failure (EIO for a write that took nothing).
bool WriteAll(int fd, const void* bytes, size_t count);

// Makes descriptors 0, 1 and 2 exist (on /dev/null where closed), so that
// no file the run opens takes the place of a standard stream.
void OpenStandardStreams();

// Removes every live temporary file whose name still leads to it, with the
// cleanup signals blocked; safe in a signal handler and at exit. 0, or the
// errno of the first removal that failed.
int RemoveLiveTemporaryFiles();
// How many temporary files are live (made and not yet renamed or deleted).
int LiveTemporaryFiles();

// pthread_create for a worker thread of the run: the thread starts with the
// signals that end the run blocked, except the faults that only the thread
// itself can raise, so that the cleanup handler runs on the thread that set
// up its stack (the one that made the temporary file).
int CreateWorkerThread(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                       void* arg);
