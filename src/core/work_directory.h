// The rank's work directory <root>/rank<G>, made anew at every start, owner only.
#pragma once

#include <string>

#include "base/result.h"

// Removes what an earlier run left at `path` (a directory and everything below it), then makes
// the directory, with missing parents, mode 0700 whatever the umask. The error's text names
// the cause in the user's terms: a root directory this user may not write, what stands at the
// path and, for a leftover directory of another user, whose it is.
Result<void> make_work_directory_at(const std::string& path);
