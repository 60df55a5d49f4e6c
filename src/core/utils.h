// Rank identity, the directory layout, file removal and the input checks.
//
// The rank lookups read the environment anew at every call and take no lock; the agent never
// changes its own environment, so they are safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

class CommandLine;

// A rank variable whose value is not a decimal integer; also get_local_master without ranks.
class RankError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value that fails an input check; what() is the message for the user.
class InputCheckError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* NAME_PATTERN =
    "^[a-zA-Z0-9_\\+\\-\\(\\)][a-zA-Z0-9_\\+\\-\\(\\)\\.]{0,63}$";
inline constexpr long MIN_SSH_PORT = 1;
inline constexpr long MAX_SSH_PORT = 65535;
inline constexpr long MIN_DEADLOCK_INTERVAL = 10;
inline constexpr long MAX_DEADLOCK_INTERVAL = 60;

std::optional<std::string> get_env(const char* var);
// Decimal with optional sign and surrounding blanks; absent for an absent text; throws
// RankError for anything else.
std::optional<std::int64_t> to_integer(const std::optional<std::string>& text);

std::optional<std::int64_t> get_local_rank();   // throws RankError
std::optional<std::int64_t> get_global_rank();  // throws RankError
bool is_master_rank(std::optional<std::int64_t> rank);
bool is_local_master();           // throws RankError
std::int64_t get_local_master();  // throws RankError when either rank is absent
std::int64_t get_pid();

std::string get_executable_directory();
std::string get_work_directory();  // the root directory: parent of the executable's directory

// Removes the entry at path (never follows a link). A missing entry or a directory is logged at
// debug level and is no error; any other failure throws std::system_error.
void delete_file(const std::string& path);
// Removes the directory tree at path, links as links; does nothing when path is not a
// directory (a link to one included). Never throws; entries that resist removal stay.
void delete_dir(const std::string& path);

// Input checks: each returns normally or throws InputCheckError with the user's message.
void pre_check_deadlock_interval(const std::string& deadlock_interval);
void pre_check_task_name(const std::string& task_name);
void pre_check_ssh_port(const std::string& ssh_port);
bool check_task_name_is_valid(const std::string& task_name);
bool check_param_is_natural_integer(const std::string& param);
// Runs the three checks in order on CommandLine's fields; logs the first failure at error level.
bool pre_check_for_agent_input();
