// The local masters' records, which any agent of a shared root directory may have written, and
// SLURM_GTIDS: the input is SLURM_GTIDS, the host pointer's text and a rank directory's record,
// split at zero bytes. A master is taken only when its own record is exactly this node's: its
// host, job and rank, then its start and its launcher, which without a job id must be this
// agent's launcher when the record names one.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/placement.h"
#include "core/utils.h"
#include "fuzz_support.h"
#include "support/temp_dir.h"

namespace {

std::string root;

void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<long>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_log();
    // Removed with everything in it when the process ends.
    static const test_support::TempDir dir("fuzz_master_");
    root = dir.path().string();
    std::filesystem::create_directories(root + "/masters");
    std::filesystem::create_directories(root + "/rank1");
    std::filesystem::create_directories(root + "/rank2");
    ::setenv("OMPI_COMM_WORLD_RANK", "3", 1);
    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pieces = fuzz::split_at_zero(fuzz::as_text(data, size));
    const std::string gtids(pieces[0]);
    ::setenv("SLURM_GTIDS", gtids.c_str(), 1);
    const auto computed = placement::computed_master();
    if (!computed) {
        fuzz::fail("no computed master with both ranks set", gtids);
    }
    const std::string pointer(pieces.size() > 1 ? pieces[1] : "");
    const std::string record(pieces.size() > 2 ? pieces[2] : "");
    write_file(root + "/masters/node2", pointer);
    write_file(root + "/rank1/master", record);
    write_file(root + "/rank2/master", record);
    // With a job id, and without one (where the launcher decides).
    const placement::ProcessId launcher{40, 700};
    for (const placement::Node& node :
         {placement::Node{"node2", "j", placement::ProcessId{50, 900}, launcher},
          placement::Node{"node2", "", placement::ProcessId{50, 900}, launcher}}) {
        const auto found = placement::find_master(root, node, computed);
        if (!found) {
            continue;
        }
        const std::string head =
            "host=node2\njob=" + node.job + "\nrank=" + std::to_string(*found) + "\nstarted=";
        const auto launcher_line = record.find("\nlauncher=");
        if (!record.starts_with(head) || launcher_line == std::string::npos ||
            !record.ends_with("\n") || std::count(record.begin(), record.end(), '\n') != 5) {
            fuzz::fail("a master taken on a record that is not this node's", record);
        }
        const std::string named =
            record.substr(launcher_line + 10, record.size() - launcher_line - 11);
        if (node.job.empty() && !named.empty() && named != "40@700") {
            fuzz::fail("a master of another launcher taken without a job id", record);
        }
    }
    return 0;
}
