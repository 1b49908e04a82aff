// Helpers shared by the TIFF layer's tests: a scratch folder per test and small
// TIFF files assembled byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "io/ifd.hpp"

namespace quorel::io::testing {

// A fresh folder under the system's temporary folder, removed with its contents.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                (std::string("quorel-io-") + info->test_suite_name() + "-" + info->name() + "-" +
                 std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// What a folder holds, by name.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends v as n bytes in the chosen byte order.
inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int n, bool big_endian = false) {
    for (int i = 0; i < n; ++i) {
        const int shift = 8 * (big_endian ? n - 1 - i : i);
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// One raw 12-byte directory entry; `field` is the value field's 4 bytes as
// they stand in the file.
struct RawEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> field;
};

// A TIFF header pointing at offset 8, followed by a directory with these
// entries (count as given, which may differ from the entries present) and a
// zero next-IFD offset, then `tail`.
inline std::vector<std::uint8_t> raw_tiff(bool big_endian, std::uint32_t count,
                                          const std::vector<RawEntry>& entries,
                                          const std::vector<std::uint8_t>& tail = {}) {
    std::vector<std::uint8_t> out = big_endian ? std::vector<std::uint8_t>{'M', 'M'}
                                               : std::vector<std::uint8_t>{'I', 'I'};
    put(out, 42, 2, big_endian);
    put(out, 8, 4, big_endian);
    put(out, count, 2, big_endian);
    for (const RawEntry& e : entries) {
        put(out, e.tag, 2, big_endian);
        put(out, e.type, 2, big_endian);
        put(out, e.count, 4, big_endian);
        std::vector<std::uint8_t> field = e.field;
        field.resize(4, 0);
        out.insert(out.end(), field.begin(), field.end());
    }
    put(out, 0, 4, big_endian);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A little-endian file holding `dir` as its first directory at offset 8.
inline std::vector<std::uint8_t> tiff_with(const Directory& dir) {
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto encoded = dir.encode(8, 0);
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

inline Entry shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    Entry e{{}, static_cast<std::uint32_t>(values.size()), tag, 3};
    for (auto v : values) {
        put(e.value, v, 2);
    }
    return e;
}

inline Entry longs(std::uint16_t tag, const std::vector<std::uint32_t>& values) {
    Entry e{{}, static_cast<std::uint32_t>(values.size()), tag, 4};
    for (auto v : values) {
        put(e.value, v, 4);
    }
    return e;
}

// The main directory of a w × h RGB image of `bits` per sample with the tags
// the header check reads; its pixels are not part of it.
inline Directory rgb_directory(std::uint32_t width, std::uint32_t height, std::uint16_t bits = 16) {
    Directory d;
    d.set(longs(256, {width}));
    d.set(longs(257, {height}));
    d.set(shorts(258, {bits, bits, bits}));
    d.set(shorts(262, {2}));
    d.set(shorts(277, {3}));
    return d;
}

}  // namespace quorel::io::testing
