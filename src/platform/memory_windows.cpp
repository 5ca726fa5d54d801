// Large blocks on Windows: large pages when the process may lock memory,
// ordinary committed pages otherwise.
#if defined(_WIN32)

#include <algorithm>
#include <cstdint>
#include <iostream>

#include "platform/fatal_exit.h"
#include "platform/lock_memory_privilege.h"
#include "platform/memory.h"

namespace Brennvik {

LockMemoryPrivilege::LockMemoryPrivilege() {
    pageSize = GetLargePageMinimum();
    if (pageSize == 0)
        return;

    // The token functions live in advapi32.dll; looked up at run time, so a
    // system without them simply has no large pages for us.
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    if (!advapi)
        advapi = LoadLibraryA("advapi32.dll");
    if (!advapi)
        return;
    using OpenTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
    using LookupFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, PLUID);
    const auto openToken = reinterpret_cast<OpenTokenFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "OpenProcessToken")));
    const auto lookup = reinterpret_cast<LookupFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "LookupPrivilegeValueA")));
    adjust = reinterpret_cast<AdjustFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "AdjustTokenPrivileges")));
    if (!openToken || !lookup || !adjust)
        return;

    if (!openToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        token = nullptr;
        return;
    }
    LUID luid{};
    if (!lookup(nullptr, "SeLockMemoryPrivilege", &luid))
        return;
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD previousLength = 0;
    // AdjustTokenPrivileges succeeds without granting a privilege the user
    // lacks; only the last error tells.
    if (adjust(token, FALSE, &wanted, sizeof(previous), &previous, &previousLength)
        && GetLastError() == ERROR_SUCCESS)
        enabled = true;
}

LockMemoryPrivilege::~LockMemoryPrivilege() {
    if (enabled)
        adjust(token, FALSE, &previous, 0, nullptr, nullptr);
    if (token)
        CloseHandle(token);
}

void* try_large_pages_alloc(std::size_t size) {
    if (size == 0)
        return nullptr;
    LockMemoryPrivilege privilege;
    if (!privilege.active())
        return nullptr;
    const std::size_t unit = privilege.large_page_size();
    const std::size_t rounded = (size + unit - 1) / unit * unit;
    return VirtualAlloc(nullptr, rounded, MEM_LARGE_PAGES | MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* large_pages_alloc(std::size_t size) {
    if (size == 0)
        size = 1;
    if (void* mem = try_large_pages_alloc(size))
        return mem;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void large_pages_free(void* mem) {
    if (!mem || VirtualFree(mem, 0, MEM_RELEASE))
        return;
    std::cerr << "Failed to free large page memory. Error code: 0x" << std::hex << GetLastError() << std::dec
              << std::endl;
    fatal_exit();
}

LargePageKind large_page_support() {
    void* mem = try_large_pages_alloc(std::size_t(2) << 20);
    if (!mem)
        return LargePageKind::None;
    large_pages_free(mem);
    return LargePageKind::Explicit;
}

MemoryAmount large_pages_cost(std::size_t size) {
    // Committed in whole pages of 4 KiB.
    const std::size_t length = (std::max<std::size_t>(size, 1) + 4095) / 4096 * 4096;
    return {length, length};
}

std::size_t large_pages_padding() { return 0; }

// Windows has no transparent huge pages.
std::optional<std::size_t> transparent_huge_page_bytes(const void*) { return std::nullopt; }

}  // namespace Brennvik

#endif
