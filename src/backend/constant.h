// JSON key names shared by the back-end client and the report loops.
#pragma once

namespace constant {
inline constexpr const char* TASK_NAME = "task_name";
inline constexpr const char* RANK_INFO_LIST = "rank_info_list";
inline constexpr const char* GROUP_INFO_LIST = "group_info_list";
}  // namespace constant
