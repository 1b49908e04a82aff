// A fresh folder under the system's temporary directory, removed with its
// contents when the test ends.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quorel::fixtures {

// Owns one freshly made folder for its whole life; copying is deleted so exactly one object
// removes it.
class TempDir {
public:
    // Draws random names until create_directory reports that it made a new folder; a false return
    // means the name was already taken, so the loop tries another, while any other failure throws.
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("quorel-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // Adds owner permissions on the folder first, so a test that took them away does not block
        // remove_all; both calls take an error code, so failures are ignored rather than thrown.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorel::fixtures
