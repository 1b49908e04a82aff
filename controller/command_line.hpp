// The program's command line: the first argument after the program's own
// path names a folder to open; every further argument is ignored. Read before
// the GUI toolkit starts, which is given none of these arguments. No Qt here,
// so the Windows branch compiles where no Windows Qt exists.
#pragma once

#include <filesystem>
#include <optional>

namespace quorel::controller {

// The folder named on the command line, as the platform's native string (it
// need not be valid text); none without arguments. On Windows the process's
// wide command line is read, and `argc` and `argv` are not used.
std::optional<std::filesystem::path> command_line_folder(int argc, char** argv);

}  // namespace quorel::controller
