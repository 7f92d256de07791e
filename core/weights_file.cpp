// Module::save_weights / load_weights: the flat little-endian weights file.
//   u64 P, then P records of: i64 rows, i64 cols, rows*cols float32 (row-major).
// Saving writes a temporary file next to the target and renames it over the target
// only once everything is written and flushed, so a failed save never destroys an
// earlier file. Loading compares every count and shape with the model before it
// writes into a tensor, and fills a tensor only once the file is known to hold all
// of its values.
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

#include "core/module.h"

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

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void Module::save_weights(const std::string& filepath) {
    const std::string cannot_open = "Cannot open file for writing: " + filepath;
    if (has_embedded_nul(filepath) || is_directory(filepath)) {
        throw std::runtime_error(cannot_open);
    }

    std::string temp;
    FileDescriptor file(-1);
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temp = temporary_name(filepath);
        file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file.valid() && errno != EEXIST) break;
    }
    if (!file.valid()) throw std::runtime_error(cannot_open);

    auto fail = [&](int error) {
        file.close();
        ::unlink(temp.c_str());
        throw std::runtime_error(with_reason("Failed to write weights file: " + filepath, error));
    };

    const std::vector<Tensor*> params = parameters();
    const std::uint64_t count = params.size();
    if (int e = write_all(file.get(), &count, sizeof count)) fail(e);
    for (const Tensor* t : params) {
        const std::int64_t shape[2] = {t->data.rows(), t->data.cols()};
        if (int e = write_all(file.get(), shape, sizeof shape)) fail(e);
        const std::size_t bytes = static_cast<std::size_t>(t->data.size()) * sizeof(float);
        if (int e = write_all(file.get(), t->data.data(), bytes)) fail(e);
    }
    if (::fsync(file.get()) != 0) fail(errno);
    if (int e = file.close()) fail(e);
    if (::rename(temp.c_str(), filepath.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(with_reason("Failed to write weights file: " + filepath, e));
    }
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
    // For a regular file the size tells up front whether a record is complete;
    // anything else (a pipe, a device) is read through a buffer of the tensor's size.
    const bool sized = S_ISREG(info.st_mode);
    std::uint64_t offset = 0;

    const std::vector<Tensor*> params = parameters();
    std::uint64_t count = 0;
    read_exact(file.get(), &count, sizeof count, filepath);
    offset += sizeof count;
    if (count != params.size()) {
        throw std::runtime_error("Parameter count mismatch in saved weights.");
    }

    std::vector<float> staging;
    for (Tensor* t : params) {
        std::int64_t shape[2] = {0, 0};
        read_exact(file.get(), shape, sizeof shape, filepath);
        offset += sizeof shape;
        if (shape[0] != t->data.rows() || shape[1] != t->data.cols()) {
            throw std::runtime_error("Tensor shape mismatch in saved weights.");
        }
        const std::size_t values = static_cast<std::size_t>(t->data.size());
        const std::size_t bytes = values * sizeof(float);
        if (sized) {
            if (static_cast<std::uint64_t>(info.st_size) < offset + bytes) {
                throw std::runtime_error("Saved weights file is truncated: " + filepath);
            }
            read_exact(file.get(), t->data.data(), bytes, filepath);
        } else {
            staging.resize(values);
            read_exact(file.get(), staging.data(), bytes, filepath);
            if (bytes > 0) std::memcpy(t->data.data(), staging.data(), bytes);
        }
        offset += bytes;
    }
}

}  // namespace zorvane::core
