// The file that becomes "out", and how the program ends when it is stopped.
//
// "out" is replaced as a whole or not at all. The decoded bytes go, block by
// block as the run goes, to a new temporary file in the same directory
// (".out.XXXXXX"), created once the archive's signature holds; only when the
// whole archive decoded and the file was closed without error is it renamed
// over "out". On every failure it is removed and an existing "out" stays as
// it was.
//
// The same holds when the run is ended by a signal: every signal whose
// default action ends the process and that can be caught (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU at a soft CPU time limit, SIGABRT, the
// SIGSEGV of a fault, the real-time signals, ...) removes the temporary file
// and then ends the process by that same signal, so that the shell sees how
// it ended. SIGXFSZ is ignored, so that a file size limit makes the write
// fail (and the run report it) instead of killing the process; SIGPIPE is
// ignored, so that a reader of the progress lines that goes away does not
// end the extraction. Only SIGKILL can leave the temporary file behind.
//
// Once the new "out" is in place those signals stay blocked to the end of
// the process: a run either ends with its "done" line and the new "out", or
// by the signal with the old "out".
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/output_sink.h"
#include "common/stage.h"

namespace px {

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were
// not), so that no file the program opens can take the place of standard
// output and receive the progress lines.
void keep_standard_streams_open();

// Installs the signal handling described above. A signal that was ignored
// when the program started (nohup, a background job) stays ignored.
void install_signal_handlers();

// The temporary file of one run; at most one exists at a time.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Creates the temporary file next to `target`, with the permission bits
  // (0777) of the file it will replace, never its set-user-ID, set-group-ID
  // or sticky bit (or, for a new file, those the umask gives);
  // `write_failed` when it cannot be created.
  Status create(const char* target);

  // The sink that writes the file; a write that fails answers
  // `write_failed`.
  OutputSink sink() { return OutputSink{&OutputFile::deliver, this, 0}; }

  // Closes the file (every result checked) and renames it over the target;
  // `write_failed` when any step fails, and the file is removed then. On
  // success the handled signals stay blocked for the rest of the process
  // (the caller prints its last line and exits).
  Status commit();

  // Closes and removes the file, if there is one.
  void discard();

 private:
  static Status deliver(void* target, const uint8_t* data, size_t size);

  int fd_ = -1;
  const char* target_ = nullptr;
};

}  // namespace px
