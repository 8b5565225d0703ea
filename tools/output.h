// tools/output.h: where the tool's commands write: files replaced only when complete, standard
// output checked, and write failures reported with their cause.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace cli {

// Output written to a temporary file (mode 0600) in the directory of PATH as given and put in
// place by commit(); "-" is standard output, and a path that names a device, pipe or socket is
// written in place. The temporary file is made with O_TMPFILE, so that it has no name until
// commit() gives it one and an abrupt end leaves nothing; where the file system refuses
// O_TMPFILE it is a named file beside PATH, removed when the object goes and when SIGINT,
// SIGTERM or SIGHUP ends the process. A symbolic link at PATH is replaced as a name: its target
// is never written (only a link of the caller's or root's to a device, pipe or socket, such as
// /dev/stdout, is followed).
class OutputFile {
    std::string path_, name_, temp_; // as given; its last component; a named temporary file
    int fd_ = -1, dirFd_ = -1;
    bool direct_ = false; // standard output, a device or a pipe: written in place
    bool replace_ = true; // false: commit() fails with EEXIST when PATH exists
    int error_ = 0;       // errno of the first failure
    // Bytes written to the temporary file since its writeback was last started.
    std::atomic<std::uint64_t> unsynced_{0};
    bool reserved_ = false; // blocks were reserved past the end, to be given back at commit

    int linkTemporary();
    void
    writeBehind(std::size_t n); // gives an O_TMPFILE file its name (or a fresh one); 0 or an errno

  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
    // replaceExisting false: a new file only, never one that is there (nor a link).
    // mode: of the file made (less the umask).
    [[nodiscard]] bool open(const std::string& path, bool replaceExisting = true,
                            mode_t mode = 0600);
    [[nodiscard]] bool write(const void* data, std::size_t n);
    // The temporary file only (replacesFile()), from any thread: n bytes at `offset`, and the
    // final length; false with errno set, leaving errorText() alone.
    [[nodiscard]] bool writeAt(std::uint64_t offset, const void* data, std::size_t n);
    [[nodiscard]] bool setSize(std::uint64_t size);
    // The temporary file's expected size, reserved on the disk ahead of the writes (a hint).
    void reserve(std::uint64_t size);
    [[nodiscard]] bool commit();
    bool toStandardOutput() const { return path_ == "-"; }
    bool replacesFile() const { return !direct_; } // through a temporary file
    // "no space left on device" and the like, for the first failure.
    std::string errorText() const;
    // The name to put in messages: the path, or "standard output".
    std::string name() const { return path_ == "-" ? "standard output" : path_; }
};

// strerror in lower case, as it reads inside a message: "no space left on device".
std::string errnoText(int error);

// Writes n bytes to a descriptor, resuming after interruptions; false with errno set.
bool writeAll(int fd, const void* data, std::size_t n);

// Routes standard output through a stream that remembers why a write failed; called first.
void captureStandardOutputErrors();

// Flushes and closes standard output at the end of a command; on failure prints the cause and
// returns the usage/I-O exit code, else returns result unchanged.
int finishStandardOutput(const char* command, int result);

// Shows a progress bar on stderr for large inputs when stderr is a terminal, with the rate and
// the time left once a second has passed.
class Progress {
    long long total_ = 0, done_ = 0;
    int shown_ = -1;
    bool active_ = false;
    double start_ = 0; // seconds on the monotonic clock

  public:
    explicit Progress(long long total);
    ~Progress();
    void advance(long long n);
};

} // namespace cli
