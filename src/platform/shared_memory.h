// Read-only copies of a block of bytes in POSIX shared memory, shared by the
// engine processes of one program that hold the same content on the same
// NUMA node.
//
// An object "/bv_<content hash>$<program path hash>$<node discriminator>"
// holds the bytes followed by a 32-bit flag that is 1 once they have been
// written. The object file itself serves as the lock: the first process takes
// it exclusively to copy the bytes in; every user then holds it shared for as
// long as it maps the copy. A user that lets go and can take it exclusively is
// the last one and removes the object, so copies do not outlive their
// engines, also not those that end on a fatal error
// (release_shared_objects_for_exit); copies of a killed engine are removed
// when the next engine of the program starts.
//
// On Windows the copy is a named file mapping "Local\bv_<...>" backed by the
// paging file (in large pages when the process may lock memory), and a named
// mutex (the mapping name + "$mutex") serialises the one-time copy. Both are
// created with a security descriptor that admits only the current user, and
// an existing mapping owned by anyone else is not used. The system removes
// them when the last engine holding them ends, however it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brennvik {

// Why a shared copy could not be made; the codes are those of the network
// replica report.
enum class SharedMemoryStatus : int {
    Success = 0,
    LargePageAllocationFailed = 1,
    MappingNotCreated = 2,
    ViewNotMapped = 3,
    MutexNotCreated = 4,
    MutexWaitFailed = 5,
    MutexReleaseFailed = 6,
    NotInitialized = 7,
};

// "Failed to create file mapping: <detail>" and the others; empty on success.
std::string shared_memory_error_text(SharedMemoryStatus status, const std::string& detail);

// Hash of this program's own file path (/proc/self/exe, or the module file
// name on Windows), computed once.
std::uint64_t program_path_hash();

// "/bv_<content>$<program>$<discriminator>" ("Local\bv_..." on Windows), the
// numbers in decimal.
std::string shared_object_name(std::uint64_t contentHash, std::uint64_t programHash, std::uint64_t discriminator);

class SharedMemoryBlock {
public:
    SharedMemoryBlock() = default;
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;
    ~SharedMemoryBlock() { release(); }

    // Maps the named object, creating it (owner-only) and copying `size` bytes
    // from `source` into it unless another process already did. On failure
    // nothing stays open and status() says why.
    void open(const std::string& name, const void* source, std::size_t size);

    // Unmaps the copy and removes the object when no other process uses it.
    void release();

    bool ok() const { return status_ == SharedMemoryStatus::Success; }
    SharedMemoryStatus status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const void* data() const { return base; }
    const std::string& name() const { return objectName; }

private:
    void fail(SharedMemoryStatus status, int error);
    void fail(SharedMemoryStatus status, std::string detail);

    std::string objectName;
    void* base = nullptr;
    std::size_t length = 0;
    int fd = -1;
    void* mapping = nullptr;  // the file mapping's handle (Windows)
    bool trusted = false;  // ours to remove when we are its last user
    SharedMemoryStatus status_ = SharedMemoryStatus::NotInitialized;
    std::string detail_;
};

// For a process that ends without unwinding: removes every shared object this
// process holds of which it is the last user, and lets go of the others,
// while leaving them mapped, so that threads still reading them are safe
// until the process is gone. Blocks opened before the call remain usable but
// no longer hold or remove their objects.
void release_shared_objects_for_exit();

// Removes the copies of the program with this path hash that no process holds
// (left by an engine that was killed); returns how many were removed.
std::size_t remove_abandoned_shared_objects(std::uint64_t programHash);

}  // namespace Brennvik
