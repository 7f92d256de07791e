// Module::save_weights / load_weights: the flat little-endian weights file.
//   u64 P, then P records of: i64 rows, i64 cols, rows*cols float32 (row-major).
// A model with saved, untrained state (Layer::state) adds a section after them:
//   the 8 bytes "TVKSTATE", u64 S, then S records of the same form.
// A model without state writes no section, so its files are as they always were.
// Saving writes a temporary file next to the target and renames it over the target
// only once everything is written and flushed, so a failed save never destroys an
// earlier file. Loading reads and checks the whole file (counts, shapes and
// values) before it writes into any tensor: a load either takes every value or
// changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/models/module.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the weights file is little-endian and is written straight from memory");

namespace zorvane::core {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Returns 0 or the errno of a failed close.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string with_reason(const std::string& text, int error) {
    return text + " (" + std::strerror(error) + ")";
}

// Returns 0 or the errno of the failed write.
int write_all(int fd, const void* bytes, std::size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads up to `count` bytes; returns how many arrived (fewer only at end of file).
std::size_t read_up_to(int fd, void* bytes, std::size_t count, const std::string& path) {
    char* p = static_cast<char*>(bytes);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(with_reason("Failed to read weights file: " + path, errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void read_exact(int fd, void* bytes, std::size_t count, const std::string& path) {
    if (read_up_to(fd, bytes, count, path) != count) {
        throw std::runtime_error("Saved weights file is truncated: " + path);
    }
}

std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The operating system sees a path only up to its first NUL byte; such a path
// would silently name another file.
bool has_embedded_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

constexpr char kStateMagic[8] = {'T', 'V', 'K', 'S', 'T', 'A', 'T', 'E'};

// Writes a count and its records; returns 0 or the errno of the failed write.
int write_tensors(int fd, const std::vector<Tensor*>& tensors) {
    const std::uint64_t count = tensors.size();
    if (int e = write_all(fd, &count, sizeof count)) return e;
    for (const Tensor* t : tensors) {
        const std::int64_t shape[2] = {t->data.rows(), t->data.cols()};
        if (int e = write_all(fd, shape, sizeof shape)) return e;
        const std::size_t bytes = static_cast<std::size_t>(t->data.size()) * sizeof(float);
        if (int e = write_all(fd, t->data.data(), bytes)) return e;
    }
    return 0;
}

// The parameters, then the state section when there is state.
int write_records(int fd, const std::vector<Tensor*>& params, const std::vector<Tensor*>& state) {
    if (int e = write_tensors(fd, params)) return e;
    if (state.empty()) return 0;
    if (int e = write_all(fd, kStateMagic, sizeof kStateMagic)) return e;
    return write_tensors(fd, state);
}

// Opens an unnamed file in `directory` (nothing is left behind if the process dies
// before it is linked), or a named temporary file where the file system cannot.
// Sets `temp` to the name the file has, empty while it has none.
int open_temporary(const std::string& directory, const std::string& target, std::string& temp) {
#ifdef O_TMPFILE
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        temp.clear();
        return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(target);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the unnamed file behind `fd` the name `name`.
bool link_unnamed(int fd, const std::string& name) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
#ifdef AT_EMPTY_PATH
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
#else
    return false;
#endif
}

// The path that `path` finally names after following symbolic links, whether or not
// the last one exists. Gives up (returning what it has reached) after as many links
// as the system itself would follow.
std::string link_target(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) +
                                 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return current;
        std::string next(buffer.data(), static_cast<std::size_t>(n));
        if (next.empty()) return current;
        if (next.front() != '/') {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = next;
    }
    return current;
}

}  // namespace

void Module::save_weights(const std::string& filepath) {
    const std::string cannot_open = "Cannot open file for writing: " + filepath;
    if (filepath.empty() || has_embedded_nul(filepath) || filepath.back() == '/') {
        throw std::runtime_error(cannot_open);
    }
    const std::vector<Tensor*> params = parameters();
    const std::vector<Tensor*> state = this->state();
    auto write_failed = [&](int error) {
        return std::runtime_error(with_reason("Failed to write weights file: " + filepath, error));
    };

    // A link is kept and the file it names is replaced, or created when it does not
    // exist yet, as opening the path would.
    const std::string target = link_target(filepath);
    struct stat info;
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) throw std::runtime_error(cannot_open);

    // Devices and pipes cannot be replaced by renaming: write into them directly.
    if (exists && !S_ISREG(info.st_mode)) {
        FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (!file.valid()) throw std::runtime_error(cannot_open);
        if (int e = write_records(file.get(), params, state)) throw write_failed(e);
        if (int e = file.close()) throw write_failed(e);
        return;
    }

    std::string temp;
    FileDescriptor file(open_temporary(directory_of(target), target, temp));
    if (!file.valid()) throw std::runtime_error(cannot_open);
    auto discard = [&](int error) {
        file.close();
        if (!temp.empty()) ::unlink(temp.c_str());
        throw write_failed(error);
    };
    // A replaced file keeps its permission bits.
    if (exists && ::fchmod(file.get(), info.st_mode & 07777) != 0) discard(errno);
    if (int e = write_records(file.get(), params, state)) discard(e);
    if (::fsync(file.get()) != 0) discard(errno);
    if (temp.empty()) {
        const std::string name = temporary_name(target);
        if (!link_unnamed(file.get(), name)) discard(errno);
        temp = name;
    }
    if (int e = file.close()) discard(e);
    if (::rename(temp.c_str(), target.c_str()) != 0) discard(errno);
}

void Module::load_weights(const std::string& filepath) {
    const std::string cannot_open = "Cannot open file for reading: " + filepath;
    if (has_embedded_nul(filepath)) throw std::runtime_error(cannot_open);
    FileDescriptor file(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) throw std::runtime_error(cannot_open);
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        throw std::runtime_error(cannot_open);
    }
    const std::vector<Tensor*> params = parameters();
    const std::vector<Tensor*> state = this->state();
    auto require_shape = [](const std::int64_t shape[2], const Tensor& t) {
        if (shape[0] != t.data.rows() || shape[1] != t.data.cols()) {
            throw std::runtime_error("Tensor shape mismatch in saved weights.");
        }
    };
    auto bytes_of = [](const Tensor& t) {
        return static_cast<std::uint64_t>(t.data.size()) * sizeof(float);
    };

    // Every record is read and checked into staging buffers before the first tensor
    // is written, so a refused file leaves the model exactly as it was. A regular
    // file is no exception: another process may truncate or rewrite it during the
    // load, so neither its size at opening nor a header read earlier promises that
    // its values will arrive. The staging costs one copy of the parameters.
    auto stage = [&](const std::vector<Tensor*>& tensors, std::vector<std::vector<float>>& staged) {
        staged.resize(tensors.size());
        for (std::size_t k = 0; k < tensors.size(); ++k) {
            std::int64_t shape[2] = {0, 0};
            read_exact(file.get(), shape, sizeof shape, filepath);
            require_shape(shape, *tensors[k]);
            staged[k].resize(static_cast<std::size_t>(tensors[k]->data.size()));
            read_exact(file.get(), staged[k].data(), bytes_of(*tensors[k]), filepath);
        }
    };
    std::uint64_t count = 0;
    read_exact(file.get(), &count, sizeof count, filepath);
    if (count != params.size()) {
        throw std::runtime_error("Parameter count mismatch in saved weights.");
    }
    std::vector<std::vector<float>> staged_params;
    stage(params, staged_params);
    // Bytes after the parameters are ignored unless the model keeps state, which
    // must then follow in its own section.
    std::vector<std::vector<float>> staged_state;
    if (!state.empty()) {
        char magic[sizeof kStateMagic] = {};
        const std::string missing =
            "The weights file holds no saved state, but the model keeps " +
            std::to_string(state.size()) +
            " tensors of it (running statistics, bin edges); it was saved from "
            "another architecture: " +
            filepath;
        if (read_up_to(file.get(), magic, sizeof magic, filepath) != sizeof magic ||
            std::memcmp(magic, kStateMagic, sizeof magic) != 0) {
            throw std::runtime_error(missing);
        }
        std::uint64_t state_count = 0;
        read_exact(file.get(), &state_count, sizeof state_count, filepath);
        if (state_count != state.size()) {
            throw std::runtime_error("State count mismatch in saved weights.");
        }
        stage(state, staged_state);
    }
    auto take = [&](const std::vector<Tensor*>& tensors,
                    const std::vector<std::vector<float>>& staged) {
        for (std::size_t k = 0; k < tensors.size(); ++k) {
            if (!staged[k].empty()) {
                std::memcpy(tensors[k]->data.data(), staged[k].data(), bytes_of(*tensors[k]));
            }
        }
    };
    take(params, staged_params);
    take(state, staged_state);
}

}  // namespace zorvane::core
