// A fresh temporary directory, removed with everything in it at scope exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "valtrean-test-XXXXXX").string();
        // mkdtemp creates the directory and writes its final name over the six X's in place, so it
        // needs the writable buffer of pattern, and dir can be set only after it has succeeded.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary directory");
        dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // With the error code a failed removal is dropped. The throwing overload would end the
        // program here, since a destructor is noexcept by default.
        std::filesystem::remove_all(dir, ignored);
    }
    // A copy would name the same directory, and whichever object died first would delete it under
    // the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

// Runs the body with the working directory set to dir, restoring it afterwards.
template <typename F>
void in_directory(const std::filesystem::path& dir, F&& body) {
    // The working directory belongs to the whole process, so it is put back both on a normal
    // return and when the body throws.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    try {
        body();
    } catch (...) {
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
}

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes(std::filesystem::file_size(file));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// Overwrites bytes of an existing file in place.
inline void patch_bytes(const std::filesystem::path& file, std::size_t offset, const std::vector<unsigned char>& bytes) {
    // Opening with in as well as out keeps the old contents; out alone would empty the file.
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(std::streamoff(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void write_bytes(const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace TestSupport
