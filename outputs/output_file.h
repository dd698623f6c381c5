// Writing an output file so that it never hurts: whole or absent, never through a planted
// temporary, never over a device node or a file a descriptor is open on, and never left
// half-written by a signal or a limit.
//
// Implements:
//  - ResolveOutput: where the bytes of an output named by the user end up. A name that stands for
//    one of the process's own descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
//    or a link to one) is that descriptor. Otherwise a link is followed to its target (also a
//    dangling one), and the file is replaced beside that target; an existing output that is not
//    a regular file (a device, a pipe, a terminal) is written straight into instead, never
//    renamed over.
//  - DestinationOf: what two outputs that would be written over one another share: a file's name,
//    or the pipe, device or open file a stream is, by any name.
//  - WriteOutput: a descriptor is written where it stands (at its offset, or appended), through a
//    copy of it, never seeked. A regular file is written as a fresh temporary in its folder
//    (mkstemp: a new name, never followed), flushed to disk, given the old file's permission bits
//    (or those the umask gives a new file), renamed over the old one, and the folder flushed too.
//    A write past the file size limit (ulimit -f) fails with that reason, its temporary removed.
//  - StartOutputCleanup: SIGINT, SIGTERM, SIGHUP and SIGQUIT remove every temporary being written
//    and then end the process with that signal, as it would have ended without the cleanup; a
//    signal ignored when the program started stays ignored. SIGXFSZ is ignored, so that a write
//    past the file size limit fails instead of ending the process.
#pragma once

#include <sys/types.h>

#include <compare>
#include <functional>
#include <string>

struct OutputTarget {
  std::string named;        // as the user gave it, for messages
  std::string destination;  // the file the bytes end up in, links followed, folder made absolute
  std::string folder;       // destination's folder, where the temporary goes
  bool stream = false;      // written straight into: a file that is not a regular one, or ...
  int descriptor = -1;      // ... the descriptor of this process the name stands for
  bool exists = false;      // destination exists already
  dev_t device = 0;         // and is this file
  ino_t inode = 0;
};

// The folder part of a path ("." when it has none) and the name after its last slash.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Empty on success, else the reason (e.g. "its folder does not exist").
std::string ResolveOutput(const std::string& path, OutputTarget& target);

// Whether the target is the file `path` names (after links), e.g. an input that must never be
// replaced.
bool IsSameFile(const OutputTarget& target, const std::string& path);

// Where an output ends up, equal for two outputs that would be written over one another: a file's
// name (a rename replaces the name, not the file behind it), or the pipe, device or open file a
// stream is, whatever names it has.
struct OutputDestination {
  bool stream = false;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const OutputDestination&) const = default;
};
OutputDestination DestinationOf(const OutputTarget& target);

// Writes the output through `write_body`, which gets a descriptor open for writing and whether
// it may seek in it from its start (a fresh file may, a device only where it can seek, a pipe
// or a descriptor given to the process never), and returns an empty string or the reason it
// failed. Returns an empty string on success, else the reason.
std::string WriteOutput(const OutputTarget& target,
                        const std::function<std::string(int fd, bool seekable)>& write_body);

// Call once, before any thread is started: blocks the terminating signals the caller did not
// ignore in every thread and handles them on a thread of their own, and ignores SIGXFSZ.
void StartOutputCleanup();
