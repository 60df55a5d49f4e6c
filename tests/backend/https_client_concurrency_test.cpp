// Overlapping posts through one HTTPS transport, as the local master's three posting threads
// make them.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/https_client.h"
#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

const std::string RANK_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";

class HttpsTransportTest : public ::testing::Test {
  protected:
    TempDir scratch_;
    // Initialised from scratch_, so it has to stay declared after it.
    std::string certs_ = scratch_ / "certs";
};

TEST_F(HttpsTransportTest, OverlappingPostsAllArrive) {
    DevServer server(scratch_.path(), certs_);
    HttpsTransport transport;
    const std::string vantrel = scratch_ / "vantrel";
    std::filesystem::create_directories(vantrel);
    std::filesystem::copy_file(certs_ + "/ca.crt", vantrel + "/ca.crt");
    ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(), vantrel + "/"));
    constexpr int THREADS = 4;
    constexpr int POSTS = 10;
    // Each thread counts into its own element, so no lock is needed; the vector is never resized
    // while they run.
    std::vector<int> failures(THREADS, 0);
    {
        // The jthread destructors join at the end of this block, so failures and the server's
        // records are read only after the last post has returned.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // t is taken by value because the loop goes on changing it while the threads run;
            // everything else is shared by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < POSTS; ++i) {
                    const std::string text = "{\"thread\": " + std::to_string(t) +
                                             ", \"post\": " + std::to_string(i) + "}";
                    if (!transport.post(RANK_URL, text)) {
                        ++failures[static_cast<std::size_t>(t)];
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    // 4 threads of 10 posts give 40 records.
    EXPECT_EQ(server.records().size(), static_cast<std::size_t>(THREADS * POSTS));
    // At most one connection per overlapping post, never one per post.
    EXPECT_LE(transport.connections_made(), static_cast<std::uint64_t>(THREADS));
}

}  // namespace
