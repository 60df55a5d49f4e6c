/*
 * Clears a leftover directory, makes it again and turns a failure into text the user can act on.
 * Neither the removal nor the making of parents is checked where it happens: the mkdir that
 * follows shows whether they worked, and its errno selects the explanation. When the path is still
 * occupied, a helper looks at what stands there and retries the removal to learn the reason.
 */
#include "core/work_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/utils.h"

namespace {

// A bare name such as "rank0" has an empty parent path, which system calls reject, so it becomes
// ".".
std::string parent_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string this_user() {
    return "this user (uid " + std::to_string(::geteuid()) + ")";
}

// What stands at path after a removal that left it there.
std::string standing(const std::string& path, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        const char* what = S_ISLNK(info.st_mode)    ? "a symbolic link"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                           : S_ISREG(info.st_mode)  ? "a file"
                                                    : "something that is no directory";
        return std::string(what) + " stands at that path; remove it";
    }
    // The removal was best effort: ask again, for its reason.
    const int error = ::rmdir(path.c_str()) == 0 ? 0 : errno;
    const std::string why = error == 0 ? std::string() : std::string(": ") + std::strerror(error);
    // Tested before ownership, so an unwritable parent is named even when the leftover belongs to
    // someone else.
    if (error == EACCES && ::access(parent_of(path).c_str(), W_OK) != 0) {
        return "a directory left there from an earlier run cannot be removed, since the root "
               "directory " +
               parent_of(path) + " is not writable by " + this_user() + why;
    }
    if (info.st_uid != ::geteuid()) {
        return "a directory of another user (uid " + std::to_string(info.st_uid) +
               ") is left there from an earlier run, and " + this_user() + " cannot remove it" +
               why + "; remove it as that user, or give each user a root directory of their own";
    }
    return "a directory left there from an earlier run cannot be removed" + why;
}

}  // namespace

Result<void> make_work_directory_at(const std::string& path) {
    struct stat info {};
    // lstat, not stat: a link to a directory is not taken for one and ends up as EEXIST below.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        delete_dir(path);
    }
    const std::string parent = parent_of(path);
    std::error_code parents;
    // The error_code overload does not throw; its result matters only if mkdir then reports
    // ENOENT.
    std::filesystem::create_directories(parent, parents);
    const std::string failed = "Cannot create the work directory " + path + ": ";
    // Owner only, whatever the umask: a directory that others may write lets them replace the
    // node's socket and the log in it.
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved first, since the calls below may overwrite errno.
        const int error = errno;
        // Looks again because info predates the removal; if the entry has vanished since, the
        // general message at the end applies.
        if (error == EEXIST && ::lstat(path.c_str(), &info) == 0) {
            return Error{error, failed + standing(path, info)};
        }
        if (error == EACCES || error == EPERM || error == EROFS) {
            return Error{error, failed + "the root directory " + parent + " is not writable by " +
                                    this_user() + ": " + std::strerror(error) +
                                    "; install the agent where the job's user may write"};
        }
        if (error == ENOENT && parents) {
            return Error{error,
                         failed + "its parent " + parent + " cannot be made: " + parents.message()};
        }
        return Error{error, failed + std::strerror(error)};
    }
    // mkdir's mode is cut by the umask: 0277 would leave 0500.
    if (::chmod(path.c_str(), 0700) != 0) {
        return errno_error(errno, "Cannot set the mode of the work directory " + path);
    }
    return {};
}
