// Network copies shared between the engine processes of one program on
// Windows: a named file mapping backed by the paging file, and a named mutex
// that serialises the one-time copy into it.
#if defined(_WIN32)

#ifndef NOMINMAX
    #define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/lock_memory_privilege.h"
#include "platform/murmur_hash.h"
#include "platform/shared_memory.h"

namespace Brennvik {

namespace {

constexpr std::size_t flag_offset(std::size_t size) {
    return (size + alignof(std::uint32_t) - 1) / alignof(std::uint32_t) * alignof(std::uint32_t);
}

// The system's message for an error code, without its line break.
std::string system_message(DWORD code) {
    if (code == 0)
        return "";
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length && text ? std::string(text, length) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

// A security descriptor whose access list admits the current user alone, for
// the mapping and its mutex: nobody else may read, write or plant the
// weights our engines evaluate with.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD length = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &length);
        user.resize(length);
        const bool known = length > 0 && GetTokenInformation(token, TokenUser, user.data(), length, &length);
        length = 0;
        GetTokenInformation(token, TokenOwner, nullptr, 0, &length);
        defaultOwner.resize(length);
        if (length == 0 || !GetTokenInformation(token, TokenOwner, defaultOwner.data(), length, &length))
            defaultOwner.clear();
        CloseHandle(token);
        if (!known)
            return;
        PSID sid = this->sid();
        const DWORD aclLength = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl.resize(aclLength);
        auto* list = reinterpret_cast<PACL>(acl.data());
        if (!InitializeAcl(list, aclLength, ACL_REVISION) || !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid)
            || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE))
            return;
        attributes.nLength = sizeof(attributes);
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
        ready = true;
    }

    bool ok() const { return ready; }
    SECURITY_ATTRIBUTES* get() { return &attributes; }
    PSID sid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

    // True when the object was made by this user (an object of the name may
    // exist already, made by someone else): its owner is the user or the
    // owner the user's token gives new objects (the administrators group for
    // an elevated process). Wine keeps no owners; its objects are the Unix
    // user's own anyway.
    bool owns(HANDLE object) {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR info = nullptr;
        if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &info)
            != ERROR_SUCCESS)
            return false;
        const bool ours = !owner || EqualSid(owner, sid())
                       || (!defaultOwner.empty()
                           && EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner));
        LocalFree(info);
        return ours;
    }

private:
    std::vector<std::uint8_t> user;
    std::vector<std::uint8_t> defaultOwner;
    std::vector<std::uint8_t> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool ready = false;
};

}  // namespace

std::uint64_t program_path_hash() {
    static const std::uint64_t hash = [] {
        char path[4096];
        const DWORD length = GetModuleFileNameA(nullptr, path, DWORD(sizeof(path)));
        return murmur_hash_64a(path, length < sizeof(path) ? length : 0);
    }();
    return hash;
}

std::string shared_object_name(std::uint64_t contentHash, std::uint64_t programHash, std::uint64_t discriminator) {
    std::string name = "Local\\bv_" + std::to_string(contentHash) + "$" + std::to_string(programHash) + "$"
                     + std::to_string(discriminator);
    if (name.size() > 1023)
        name.resize(1023);
    return name;
}

void SharedMemoryBlock::fail(SharedMemoryStatus status, int error) { fail(status, system_message(DWORD(error))); }

void SharedMemoryBlock::fail(SharedMemoryStatus status, std::string detail) {
    release();
    status_ = status;
    detail_ = std::move(detail);
}

void SharedMemoryBlock::open(const std::string& name, const void* source, std::size_t size) {
    release();
    objectName = name;
    const std::size_t total = flag_offset(size) + sizeof(std::uint32_t);

    OwnerOnlySecurity security;
    if (!security.ok())
        return fail(SharedMemoryStatus::MappingNotCreated, int(GetLastError()));

    HANDLE handle = nullptr;
    DWORD createError = 0;  // ERROR_ALREADY_EXISTS when another engine made it
    {
        LockMemoryPrivilege privilege;
        if (privilege.active()) {
            const std::size_t unit = privilege.large_page_size();
            const std::uint64_t rounded = (total + unit - 1) / unit * unit;
            handle = CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(),
                                        PAGE_READWRITE | SEC_COMMIT | SEC_LARGE_PAGES, DWORD(rounded >> 32),
                                        DWORD(rounded), name.c_str());
            createError = GetLastError();
        }
    }
    if (!handle) {
        handle = CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE,
                                    DWORD(std::uint64_t(total) >> 32), DWORD(total), name.c_str());
        createError = GetLastError();
    }
    if (!handle)
        return fail(SharedMemoryStatus::MappingNotCreated, int(createError));
    mapping = handle;
    if (createError == ERROR_ALREADY_EXISTS && !security.owns(handle))
        return fail(SharedMemoryStatus::MappingNotCreated, "the mapping is not private to this user");

    void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, total);
    if (!view)
        return fail(SharedMemoryStatus::ViewNotMapped, int(GetLastError()));
    base = view;
    length = total;

    HANDLE mutex = CreateMutexA(security.get(), FALSE, (name + "$mutex").c_str());
    if (!mutex)
        return fail(SharedMemoryStatus::MutexNotCreated, int(GetLastError()));
    if (GetLastError() == ERROR_ALREADY_EXISTS && !security.owns(mutex)) {
        CloseHandle(mutex);
        return fail(SharedMemoryStatus::MutexNotCreated, "the mutex is not private to this user");
    }
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        const DWORD error = GetLastError();
        CloseHandle(mutex);
        return fail(SharedMemoryStatus::MutexWaitFailed, int(error));
    }

    // An engine that died while copying leaves the flag unset (and the
    // mutex abandoned): the bytes are written again.
    auto* flag = reinterpret_cast<volatile std::uint32_t*>(static_cast<char*>(view) + flag_offset(size));
    if (*flag != 1) {
        std::memcpy(view, source, size);
        *flag = 1;
    }
    const bool released = ReleaseMutex(mutex);
    const DWORD error = GetLastError();
    CloseHandle(mutex);
    if (!released)
        return fail(SharedMemoryStatus::MutexReleaseFailed, int(error));

    status_ = SharedMemoryStatus::Success;
    detail_.clear();
}

void SharedMemoryBlock::release() {
    if (base)
        UnmapViewOfFile(base);
    base = nullptr;
    length = 0;
    if (mapping)
        CloseHandle(static_cast<HANDLE>(mapping));
    mapping = nullptr;
    trusted = false;
    status_ = SharedMemoryStatus::NotInitialized;
    detail_.clear();
}

// The system closes a process's handles however it ends, and a named
// mapping disappears with its last handle: nothing is left to remove.
void release_shared_objects_for_exit() {}

std::size_t remove_abandoned_shared_objects(std::uint64_t) { return 0; }

}  // namespace Brennvik

#endif
