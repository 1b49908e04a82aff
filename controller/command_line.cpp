#include "controller/command_line.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace quorel::controller {

std::optional<std::filesystem::path> command_line_folder(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    // argv holds the names in the ANSI code page; the wide command line keeps
    // every character of a folder's name.
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> folder;
    if (count >= 2) {
        folder = std::filesystem::path(arguments[1]);
    }
    LocalFree(arguments);
    return folder;
#else
    if (argc < 2) {
        return std::nullopt;
    }
    return std::filesystem::path(argv[1]);
#endif
}

}  // namespace quorel::controller
