// Feeds arbitrary bytes to the header reader and the pixel reader: neither may
// crash, leak or allocate without bound, whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "io/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An in-memory file, so that each input costs no disk access; both readers
    // open it by path like any frame.
    static const int fd = memfd_create("quorel-fuzz.tif", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)quorel::io::read_header(path);
    (void)quorel::io::read_rgb16(path);
    return 0;
}
