/*
 * Works out how much more memory the process may take and whether a request fits into it.
 * memory_room() gathers the limits the system sets, and check_memory() weighs a need against each
 * of them. On Linux the figures come from /proc texts and cgroup files, which small parsers cut up
 * as string views. A limit that is absent or unreadable becomes nullopt and refuses nothing,
 * whereas a limit already used up becomes 0.
 */
#include "platform/memory_room.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#if defined(_WIN32)
    #ifndef NOMINMAX
        #define NOMINMAX
    #endif
    #include <windows.h>
#else
    #include <sys/resource.h>
#endif

namespace Brennvik {

namespace {

// A limit this large (cgroup v1 writes 2^63 less a page for "none") limits nothing.
constexpr std::uint64_t NoLimit = std::uint64_t(1) << 60;

// Reads the leading decimal digits and ignores what follows, so " 2048 kB" and "2048\n" both give
// 2048. Text without digits at the front, or a number beyond 64 bits, gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

// The number after "key:" on a line of a /proc table, with its "kB" unit.
std::optional<std::uint64_t> proc_kib_field(std::string_view table, std::string_view key) {
    std::size_t pos = 0;
    while (pos < table.size()) {
        // On a last line without a line end find returns npos, which min turns into the table's
        // end.
        const std::size_t end = std::min(table.find('\n', pos), table.size());
        const std::string_view line = table.substr(pos, end - pos);
        // Requiring the colon right after the key keeps a longer name that begins with the key
        // from matching. The size test comes first so that the index stays in range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            const auto kib = parse_number(line.substr(key.size() + 1));
            if (kib)
                return *kib * 1024;
            return std::nullopt;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// Reads to the end of the stream instead of asking for the size, since /proc files report a size
// of 0. A file that cannot be opened reads as empty, which the parsers turn into nullopt.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parts are views into text, which must outlive them. Empty parts are kept, so "a,,b" gives
// three, and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find(separator, pos);
        parts.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos)
            return parts;
        pos = end + 1;
    }
}

// mountinfo writes blanks and backslashes in paths as octal escapes ("\040").
std::string unescape_mount_path(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1])
            && octal(text[i + 2]) && octal(text[i + 3])) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct CgroupMount {
    std::string root;        // the cgroup path mounted there
    std::string mountPoint;
};

enum class CgroupVersion { V1, V2 };

struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* inactiveFileKey;  // in memory.stat
};

// The v1 key has the "total_" prefix because the plain v1 counters leave out child groups, while
// the v2 counters include them.
CgroupFiles files_of(CgroupVersion v) {
    if (v == CgroupVersion::V2)
        return {"memory.max", "memory.current", "inactive_file"};
    return {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};
}

std::optional<CgroupMount> find_mount(std::string_view mountinfo, CgroupVersion version) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // The number of optional fields before " - " varies, so each side is split separately and
        // indexed from its own start.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3)
            continue;
        if (version == CgroupVersion::V2 ? tail[0] != "cgroup2" : tail[0] != "cgroup")
            continue;
        // Version 1 can mount each controller as a hierarchy of its own, all of type "cgroup";
        // only the mount options tell which one carries memory.
        if (version == CgroupVersion::V1) {
            const auto options = split(tail[2], ',');
            if (std::find(options.begin(), options.end(), "memory") == options.end())
                continue;
        }
        return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
    }
    return std::nullopt;
}

// The process's path in the hierarchy of that version, from /proc/self/cgroup.
std::optional<std::string> own_cgroup_path(std::string_view procSelfCgroup, CgroupVersion version) {
    for (std::string_view line : split(procSelfCgroup, '\n')) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields, so a path containing colons stays whole.
        // "0::/a" has an empty controller list and the path "/a".
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (version == CgroupVersion::V2) {
            if (id == "0" && controllers.empty())
                return std::string(path);
        } else {
            const auto names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "memory") != names.end())
                return std::string(path);
        }
    }
    return std::nullopt;
}

// The room one level leaves; nullopt when it sets no limit.
std::optional<std::uint64_t> level_room(const std::filesystem::path& dir, const CgroupFiles& files) {
    const auto limit = parse_number(read_file(dir / files.limit));  // "max" parses as nothing
    if (!limit || *limit >= NoLimit)
        return std::nullopt;
    // An unreadable usage counts as 0, which leaves the whole limit as room.
    std::uint64_t used = parse_number(read_file(dir / files.usage)).value_or(0);
    const std::string stat = read_file(dir / "memory.stat");
    for (std::string_view line : split(stat, '\n')) {
        const std::string_view key = files.inactiveFileKey;
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
            // The kernel can reclaim inactive file cache, so it does not count as used: with a
            // limit of 1000, a usage of 700 and 200 inactive, 500 remain. The min keeps the
            // unsigned subtraction from wrapping, as the two files are read at different moments.
            used -= std::min(used, parse_number(line.substr(key.size() + 1)).value_or(0));
            break;
        }
    }
    return *limit > used ? *limit - used : 0;
}

std::optional<std::uint64_t> hierarchy_room(std::string_view procSelfCgroup, std::string_view mountinfo,
                                            CgroupVersion version) {
    const auto mount = find_mount(mountinfo, version);
    const auto path = own_cgroup_path(procSelfCgroup, version);
    if (!mount || !path)
        return std::nullopt;

    namespace fs = std::filesystem;
    const fs::path top = fs::path(mount->mountPoint).lexically_normal();
    // The path is relative to the hierarchy's root; the mount shows the part
    // below mount->root. A path outside it (a container shown its host's
    // path) leaves the mount point itself.
    fs::path dir = top;
    // With mount root "/a", the path "/a/b" becomes "b", "/a" becomes "." and "/x" becomes "../x";
    // only the first leads below the mount point.
    const fs::path relative = fs::path(*path).lexically_relative(mount->root);
    std::error_code ec;
    if (!relative.empty() && *relative.begin() != ".." && relative != "."
        && fs::is_directory(top / relative, ec))
        dir = (top / relative).lexically_normal();

    const CgroupFiles files = files_of(version);
    std::optional<std::uint64_t> room;
    // A parent's limit binds its children too, so each level up to the mount point is asked and
    // the smallest room wins: 3 GB left in the group but 2 GB in its parent gives 2 GB. The second
    // stop test ends the walk at the file system root, which is its own parent.
    for (fs::path level = dir;; level = level.parent_path()) {
        if (const auto r = level_room(level, files))
            room = std::min(room.value_or(*r), *r);
        if (level == top || level == level.parent_path())
            break;
    }
    return room;
}

}  // namespace

// Memory in `released` is added to every limit before comparing. With 900 needed and 300 released,
// 700 available makes 1000 and fits, but a group room of 500 makes 800 and refuses, reporting 900
// against 800.
MemoryVerdict check_memory(const MemoryAmount& need, const MemoryAmount& released, const MemoryRoom& room) {
    MemoryVerdict verdict;
    // Of the limits that refuse, the one with the least room, so that the
    // message names what the setting ran into.
    const auto consider = [&](const std::optional<std::uint64_t>& limit, std::uint64_t needed,
                              std::uint64_t givenBack) {
        if (!limit)
            return;
        const std::uint64_t total = *limit + givenBack;
        if (needed <= total)
            return;
        if (verdict.fits || total < verdict.room)
            verdict = {false, needed, total};
    };
    // Physical memory and the cgroup are charged for resident bytes, the address space for
    // reserved ones.
    consider(room.available, need.resident, released.resident);
    consider(room.group, need.resident, released.resident);
    consider(room.addressSpace, need.reserved, released.reserved);
    return verdict;
}

// Units are decimal. 1,500,000,000 bytes give "1.5 GB", while smaller amounts are cut down to
// whole megabytes, so 999,999,999 gives "999 MB".
std::string memory_text(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>(bytes / 1'000'000));
    return text;
}

std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
    return proc_kib_field(meminfo, "MemAvailable");
}

std::optional<std::uint64_t> status_vm_size(std::string_view status) { return proc_kib_field(status, "VmSize"); }

// Both hierarchies can be mounted at once, and then the tighter one decides. Without a limit in
// either the result is nullopt.
std::optional<std::uint64_t> cgroup_room(std::string_view procSelfCgroup, std::string_view mountinfo) {
    const auto v2 = hierarchy_room(procSelfCgroup, mountinfo, CgroupVersion::V2);
    const auto v1 = hierarchy_room(procSelfCgroup, mountinfo, CgroupVersion::V1);
    if (v1 && v2)
        return std::min(*v1, *v2);
    return v1 ? v1 : v2;
}

#if defined(_WIN32)

MemoryRoom memory_room() {
    MemoryRoom room;
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure's size is set beforehand.
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        room.available = status.ullAvailPhys;
        // ullAvailPageFile is the commit this process may still make (the
        // system's commit limit, or its job's when lower).
        room.addressSpace = std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual);
    }
    return room;
}

#else

MemoryRoom memory_room() {
    MemoryRoom room;
    room.available = meminfo_available(read_file("/proc/meminfo"));
    room.group = cgroup_room(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // RLIMIT_AS caps the whole address space, so what is already mapped comes off it. The
        // limit may lie below the current size, hence the comparison before the unsigned
        // subtraction.
        const std::uint64_t mapped = status_vm_size(read_file("/proc/self/status")).value_or(0);
        room.addressSpace = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
    }
    return room;
}

#endif

}  // namespace Brennvik
