// Windows only: the lock-memory privilege that large pages need, enabled for
// the duration of one allocation.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
    #define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace Brennvik {

// Enables "SeLockMemoryPrivilege" in the process token while it lives and
// restores the previous state afterwards. active() is false when the system
// has no large pages, the token functions are missing, or the privilege is
// not granted to this user.
class LockMemoryPrivilege {
public:
    LockMemoryPrivilege();
    ~LockMemoryPrivilege();
    LockMemoryPrivilege(const LockMemoryPrivilege&) = delete;
    LockMemoryPrivilege& operator=(const LockMemoryPrivilege&) = delete;

    bool active() const { return enabled; }
    // The large-page size; 0 when the system has none.
    std::size_t large_page_size() const { return pageSize; }

private:
    using AdjustFn = BOOL(WINAPI*)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD);
    HANDLE token = nullptr;
    AdjustFn adjust = nullptr;
    TOKEN_PRIVILEGES previous{};
    std::size_t pageSize = 0;
    bool enabled = false;
};

}  // namespace Brennvik

#endif
