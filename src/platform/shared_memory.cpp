#include "platform/shared_memory.h"

namespace Brennvik {

std::string shared_memory_error_text(SharedMemoryStatus status, const std::string& detail) {
    switch (status) {
    case SharedMemoryStatus::Success: return "";
    case SharedMemoryStatus::LargePageAllocationFailed: return "Failed to allocate large page memory";
    case SharedMemoryStatus::MappingNotCreated: return "Failed to create file mapping: " + detail;
    case SharedMemoryStatus::ViewNotMapped: return "Failed to map view: " + detail;
    case SharedMemoryStatus::MutexNotCreated: return "Failed to create mutex: " + detail;
    case SharedMemoryStatus::MutexWaitFailed: return "Failed to wait on mutex: " + detail;
    case SharedMemoryStatus::MutexReleaseFailed: return "Failed to release mutex: " + detail;
    case SharedMemoryStatus::NotInitialized: return "Not initialized";
    }
    return "Unknown error";
}

}  // namespace Brennvik

// Windows: shared_memory_windows.cpp.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/murmur_hash.h"

namespace Brennvik {

namespace {

// Byte ranges of the object used as locks (open-file-description locks, so
// that two copies in one process behave like two processes):
// - UsersByte: every user holds a read lock while it maps the copy; a write
//   lock succeeds only for the last user.
// - CopyByte: a write lock serialises the one-time copy of the bytes.
constexpr off_t UsersByte = 0;
constexpr off_t CopyByte = 1;

bool lock_range(int fd, off_t start, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    while (true) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// True when `name` still refers to the object open as fd: a last user may
// have removed the name between our open and our lock.
bool name_refers_to(const std::string& name, int fd) {
    struct stat mine {}, named {};
    if (fstat(fd, &mine) != 0)
        return false;
    const int other = shm_open(name.c_str(), O_RDONLY, 0);
    if (other < 0)
        return false;
    const bool same = fstat(other, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
    close(other);
    return same;
}

// Removes the object when the caller is its last user. The caller holds no
// lock on CopyByte.
void remove_if_last_user(const std::string& name, int fd) {
    if (lock_range(fd, UsersByte, F_WRLCK, false) && name_refers_to(name, fd))
        shm_unlink(name.c_str());
}

// Only objects of this user, closed to everyone else, are trusted: another
// user could otherwise plant the weights our engines evaluate with.
bool owned_privately(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

bool write_all(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= std::size_t(n);
        offset += n;
    }
    return true;
}

// Every shared object this process holds, by the block that holds it, so
// that a fatal exit can let go of them without the blocks' owners: those
// live on in the stacks of threads that never return. Never destroyed, as
// an exit may come from any thread while static objects are torn down.
struct HeldObjects {
    std::mutex mutex;
    std::map<const SharedMemoryBlock*, std::pair<std::string, int>> objects;  // name, descriptor
};

HeldObjects& held_objects() {
    static HeldObjects* const held = new HeldObjects;
    return *held;
}

constexpr std::size_t flag_offset(std::size_t size) {
    return (size + alignof(std::uint32_t) - 1) / alignof(std::uint32_t) * alignof(std::uint32_t);
}

constexpr std::size_t HugePageSize = std::size_t(2) << 20;

// The object's size: the bytes and the flag, rounded up to whole huge pages
// for objects of a huge page or more, so that every part of them can sit in
// one.
constexpr std::size_t object_size(std::size_t size) {
    const std::size_t bytes = flag_offset(size) + sizeof(std::uint32_t);
    return bytes < HugePageSize ? bytes : (bytes + HugePageSize - 1) / HugePageSize * HugePageSize;
}

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

// Maps the object read-only. Large objects are mapped at a huge-page
// boundary and gathered into huge pages with MADV_COLLAPSE: unlike page
// faults, it does so whatever shmem_enabled says (short of "deny"), and the
// huge pages are the object's own, shared by every process that maps it.
// The engine reads the network at random, and in 4 KiB pages its 130 MiB
// cost the search about 6% of its speed in translation misses.
void* map_object(int fd, std::size_t total) {
    if (total < HugePageSize)
        return mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
    const std::size_t reserved = total + HugePageSize;
    void* area = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return MAP_FAILED;
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + HugePageSize - 1) / HugePageSize * HugePageSize;
    void* mem = mmap(reinterpret_cast<void*>(aligned), total, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
    if (mem == MAP_FAILED) {
        const int error = errno;
        munmap(area, reserved);
        errno = error;
        return MAP_FAILED;
    }
    if (aligned > start)
        munmap(area, aligned - start);
    const std::uintptr_t end = aligned + total;
    if (start + reserved > end)
        munmap(reinterpret_cast<void*>(end), start + reserved - end);
#ifdef MADV_HUGEPAGE
    madvise(mem, total, MADV_HUGEPAGE);
#endif
    // Best effort: without huge pages the copy still works, only slower.
    madvise(mem, total, MADV_COLLAPSE);
    return mem;
}

}  // namespace

std::uint64_t program_path_hash() {
    static const std::uint64_t hash = [] {
        std::error_code ec;
        const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        return murmur_hash_64a(path.data(), path.size());
    }();
    return hash;
}

std::string shared_object_name(std::uint64_t contentHash, std::uint64_t programHash, std::uint64_t discriminator) {
    return "/bv_" + std::to_string(contentHash) + "$" + std::to_string(programHash) + "$"
         + std::to_string(discriminator);
}

void SharedMemoryBlock::fail(SharedMemoryStatus status, int error) { fail(status, std::strerror(error)); }

void SharedMemoryBlock::fail(SharedMemoryStatus status, std::string detail) {
    release();
    status_ = status;
    detail_ = std::move(detail);
}

void SharedMemoryBlock::open(const std::string& name, const void* source, std::size_t size) {
    release();
    objectName = name;
    const std::size_t total = object_size(size);

    // Find the object the name refers to and become one of its users; retry
    // when a last user removed it between our open and our lock.
    for (int attempt = 0;; ++attempt) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
        if (fd < 0)
            return fail(SharedMemoryStatus::MappingNotCreated, errno);
        if (!lock_range(fd, UsersByte, F_RDLCK, true))
            return fail(SharedMemoryStatus::MutexWaitFailed, errno);
        if (name_refers_to(name, fd))
            break;
        close(fd);
        fd = -1;
        if (attempt == 8)
            return fail(SharedMemoryStatus::MappingNotCreated, "the object keeps being removed");
    }

    if (!lock_range(fd, CopyByte, F_WRLCK, true))
        return fail(SharedMemoryStatus::MutexWaitFailed, errno);

    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail(SharedMemoryStatus::MappingNotCreated, errno);
    if (!owned_privately(st))
        return fail(SharedMemoryStatus::MappingNotCreated, "the object is not private to this user");
    if (st.st_size != 0 && std::size_t(st.st_size) != total)
        return fail(SharedMemoryStatus::MappingNotCreated, "the object has an unexpected size");
    trusted = true;
    {
        HeldObjects& held = held_objects();
        std::lock_guard lock(held.mutex);
        held.objects[this] = {objectName, fd};
    }

    // The bytes are written with pwrite rather than through the mapping:
    // the kernel then fills whole pages without zeroing them first or taking
    // a fault per page, and a full /dev/shm is reported as an error (a store
    // into a mapping would raise SIGBUS). The flag goes last, so a copy cut
    // short is never trusted.
    const off_t flagAt = off_t(flag_offset(size));
    std::uint32_t flag = 0;
    if (st.st_size == 0 || pread(fd, &flag, sizeof(flag), flagAt) != ssize_t(sizeof(flag)) || flag != 1) {
        const std::uint32_t one = 1;
        if (ftruncate(fd, off_t(total)) != 0 || !write_all(fd, source, size, 0)
            || !write_all(fd, &one, sizeof(one), flagAt)) {
            const int error = errno;
            if (ftruncate(fd, 0) != 0) {
                // The flag is unset either way; the next user writes again.
            }
            return fail(SharedMemoryStatus::MappingNotCreated, error);
        }
    }

    void* mem = map_object(fd, total);
    if (mem == MAP_FAILED)
        return fail(SharedMemoryStatus::ViewNotMapped, errno);
    base = mem;
    length = total;

    if (!lock_range(fd, CopyByte, F_UNLCK, false))
        return fail(SharedMemoryStatus::MutexReleaseFailed, errno);

    status_ = SharedMemoryStatus::Success;
    detail_.clear();
}

void SharedMemoryBlock::release() {
    if (base)
        munmap(base, length);
    base = nullptr;
    length = 0;
    if (fd >= 0) {
        if (trusted) {
            remove_if_last_user(objectName, fd);
            // Forgotten only now: an exit meanwhile still removes the object.
            HeldObjects& held = held_objects();
            std::lock_guard lock(held.mutex);
            held.objects.erase(this);
        }
        close(fd);
    }
    fd = -1;
    trusted = false;
    status_ = SharedMemoryStatus::NotInitialized;
    detail_.clear();
}

void release_shared_objects_for_exit() {
    HeldObjects& held = held_objects();
    std::lock_guard lock(held.mutex);
    for (const auto& [block, object] : held.objects) {
        const auto& [name, fd] = object;
        remove_if_last_user(name, fd);
        // Another block of this process may hold the same object (two nodes
        // on one physical node): without our hold it can find itself last.
        lock_range(fd, UsersByte, F_UNLCK, false);
    }
    held.objects.clear();
}

std::size_t remove_abandoned_shared_objects(std::uint64_t programHash) {
    namespace fs = std::filesystem;
    std::string middle = "$";
    middle.append(std::to_string(programHash)).push_back('$');
    std::vector<std::string> candidates;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string file = entry.path().filename().string();
        const auto at = file.find(middle);
        if (file.rfind("bv_", 0) != 0 || at == std::string::npos
            || file.find('$', at + middle.size()) != std::string::npos)
            continue;
        candidates.push_back(std::string(1, '/').append(file));
    }

    std::size_t removed = 0;
    for (const std::string& name : candidates) {
        // Write access: a write lock needs it.
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0)
            continue;
        struct stat st {};
        // A write lock on the users byte means nobody maps the copy.
        if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && lock_range(fd, UsersByte, F_WRLCK, false)
            && name_refers_to(name, fd) && shm_unlink(name.c_str()) == 0)
            ++removed;
        close(fd);
    }
    return removed;
}

}  // namespace Brennvik

#endif
