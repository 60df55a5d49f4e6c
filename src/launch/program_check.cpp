/*
 * Tests a program's path against the file system in steps, from a missing name to the file's type,
 * and words the first failure as one sentence.
 */
#include "launch/program_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> program_start_problem(const std::string& program) {
    std::string why;
    struct stat info {};
    if (program.empty()) {
        why = std::strerror(ENOENT);
    } else if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        why = std::strerror(errno);
    } else if (::stat(program.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        why = std::string(std::strerror(EACCES)) +
              (S_ISDIR(info.st_mode) ? " (it is a directory)" : " (it is not a regular file)");
    } else {
        return std::nullopt;
    }
    std::string text = "the program '" + program + "' could not be started: " + why;
    if (!program.empty() && program.find('/') == std::string::npos) {
        text +=
            " (a name without a slash is looked for in the working directory, not in PATH: "
            "give the program's path)";
    }
    return text;
}
