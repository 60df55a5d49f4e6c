// The launchers' rank variables for one test: every one of them cleared when the test starts,
// each put back as it was when the test ends.
#pragma once

#include <stdlib.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Every variable a launcher names a rank's place with: the local rank's first, then the global
// rank's, each group in the order the agent reads them.
inline constexpr std::array<const char*, 7> kRankVariables = {"OMPI_COMM_WORLD_LOCAL_RANK",
                                                              "MPI_LOCALRANKID",
                                                              "SLURM_LOCALID",
                                                              "OMPI_COMM_WORLD_RANK",
                                                              "MPI_RANKID",
                                                              "SLURM_PROCID",
                                                              "PMI_RANK"};

class RankEnvironment {
  public:
    // extra: the test's other variables (a job's or a step's), cleared and put back alike.
    explicit RankEnvironment(std::initializer_list<const char*> extra = {}) {
        names_.assign(kRankVariables.begin(), kRankVariables.end());
        names_.insert(names_.end(), extra.begin(), extra.end());
        for (const char* name : names_) {
            const char* value = ::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        clear();
    }
    ~RankEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    RankEnvironment(const RankEnvironment&) = delete;
    RankEnvironment& operator=(const RankEnvironment&) = delete;

    void set(const char* name, const std::string& value) const { ::setenv(name, value.c_str(), 1); }
    void unset(const char* name) const { ::unsetenv(name); }
    // Open MPI's variables, which the agent reads first.
    void local_rank(const std::string& value) const { set("OMPI_COMM_WORLD_LOCAL_RANK", value); }
    void global_rank(const std::string& value) const { set("OMPI_COMM_WORLD_RANK", value); }
    // Every variable unset, as at the start.
    void clear() const {
        for (const char* name : names_) {
            ::unsetenv(name);
        }
    }

  private:
    std::vector<const char*> names_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace test_support
