#pragma once

// Files written under a temporary name beside their final one and renamed
// over it only once complete and on disk: a frame's name never holds part of
// a file, and an older file under it stays until a whole one replaces it.
// The temporary names are kept in one list, so that an interrupted command
// can remove them.

#include <cstddef>
#include <string>

namespace vespira_render {

struct OutputFile {
    std::string path;       // the final name, as given
    std::string target;     // what is renamed over: the name, or the file a link there points to
    std::string temporary;  // ".NAME.vespira-render-XXXXXX" in the target's folder
    int fd = -1;
    int error = 0;  // errno of the first failed write; later writes do nothing
};

// Creates the temporary file (mode 0666 less the umask). Throws FileError
// naming `path`.
OutputFile createOutput(const std::string& path);

// `n` bytes at offset `at`. Returns false, with `file.error` set, when they
// cannot all be written.
bool writeOutput(OutputFile& file, const void* data, std::size_t n, unsigned long long at);

// Puts the file on disk, closes it and renames it over its final name.
// Throws FileError naming the final name; the temporary file is gone either
// way.
void commitOutput(OutputFile& file);

// Closes and removes the temporary file, if there still is one.
void discardOutput(OutputFile& file) noexcept;

// Discards the file at the end of the scope unless it was committed.
struct OutputGuard {
    OutputFile& file;
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    ~OutputGuard() { discardOutput(file); }
};

// For a command that is about to end by a signal: removes every temporary
// file still listed and keeps the list locked, so that no writer creates or
// renames another one. Never returns the lock.
void removeTemporariesForGood() noexcept;

}  // namespace vespira_render
