// Runs a test program in a network namespace of its own with only its loopback up, where one can
// be made (root): the lldb-server port ranges are then the program's own, whatever else on the
// machine (another tree's tests, a job) holds them. Elsewhere the program stays where it is, and
// the ctest lock "machine" keeps it apart from this tree's other users of those ports.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

class OwnNetwork : public ::testing::Environment {
  public:
    // Before any test starts a thread or a child, so that all of them share the namespace.
    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &loopback), 0);
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &loopback), 0);
    }
};

inline ::testing::Environment* const own_network =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);
