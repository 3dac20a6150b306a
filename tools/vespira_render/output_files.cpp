#include "tools/vespira_render/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/vespira_render/image_files.hpp"

namespace vespira_render {

namespace {

// The temporary files that exist now. Never destroyed: the thread that
// handles a signal may still reach it while the program exits.
struct Temporaries {
    std::mutex lock;
    std::vector<std::string> names;
};

Temporaries& temporaries() {
    static Temporaries* list = new Temporaries;
    return *list;
}

// umask can only be read by setting it, which is not safe once threads
// run: it is read once, before main.
const mode_t kFileMode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}();

void forget(Temporaries& list, const std::string& name) {
    list.names.erase(std::remove(list.names.begin(), list.names.end(), name), list.names.end());
}

// A name that is a symbolic link is written through, as opening it would.
std::string linkTarget(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

}  // namespace

OutputFile createOutput(const std::string& path) {
    OutputFile file;
    file.path = path;
    file.target = linkTarget(path);
    const std::size_t slash = file.target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : file.target.substr(0, slash + 1);
    // Cut so that the temporary name fits in a folder entry however long
    // the final one is.
    const std::string base = file.target.substr(folder.size()).substr(0, 200);
    file.temporary = folder + "." + base + ".vespira-render-XXXXXX";

    Temporaries& list = temporaries();
    {
        // Listed as it is made: a signal never finds a file it does not know.
        std::lock_guard<std::mutex> hold(list.lock);
        file.fd = mkostemp(file.temporary.data(), O_CLOEXEC);
        if (file.fd < 0) {
            const int error = errno;
            throw FileError(path + ": " + std::strerror(error));
        }
        list.names.push_back(file.temporary);
    }
    if (fchmod(file.fd, kFileMode) != 0) {
        const int error = errno;
        discardOutput(file);
        throw FileError(path + ": " + std::strerror(error));
    }
    return file;
}

bool writeOutput(OutputFile& file, const void* data, std::size_t n, unsigned long long at) {
    if (file.error != 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t wrote = pwrite(file.fd, bytes, n, static_cast<off_t>(at));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            file.error = errno;
            return false;
        }
        bytes += wrote;
        n -= static_cast<std::size_t>(wrote);
        at += static_cast<unsigned long long>(wrote);
    }
    return true;
}

void commitOutput(OutputFile& file) {
    int error = file.error;
    if (error == 0 && fsync(file.fd) != 0) error = errno;
    if (close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    if (error == 0) {
        Temporaries& list = temporaries();
        std::lock_guard<std::mutex> hold(list.lock);
        if (rename(file.temporary.c_str(), file.target.c_str()) == 0) {
            forget(list, file.temporary);
            file.temporary.clear();
            return;
        }
        error = errno;
    }
    discardOutput(file);
    throw FileError(file.path + ": " + std::strerror(error));
}

void discardOutput(OutputFile& file) noexcept {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (file.temporary.empty()) return;
    Temporaries& list = temporaries();
    std::lock_guard<std::mutex> hold(list.lock);
    unlink(file.temporary.c_str());
    forget(list, file.temporary);
    file.temporary.clear();
}

void removeTemporariesForGood() noexcept {
    Temporaries& list = temporaries();
    list.lock.lock();
    for (const std::string& name : list.names) unlink(name.c_str());
}

}  // namespace vespira_render
