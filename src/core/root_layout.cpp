/*
 * Builds each path by joining strings onto the stored root; nothing here touches the file system
 * or checks that a path exists.
 */
#include "core/root_layout.h"

#include <utility>

RootLayout::RootLayout(std::string root) : root_(std::move(root)) {}

std::string RootLayout::under_root(const std::string& name) const {
    // Only a root of exactly "/" is dropped before the join: "/" gives "/masters", "/data" gives
    // "/data/masters".
    return (root_ == "/" ? std::string() : root_) + "/" + name;
}

std::string RootLayout::in_rank_directory(std::int64_t rank, const char* name) const {
    return rank_directory(rank) + "/" + name;
}

std::string RootLayout::prefix() const {
    // The empty name leaves just the separator, so "/data" gives "/data/" and "/" stays "/".
    return under_root("");
}

std::string RootLayout::lldb_server() const {
    return under_root("lldb-server");
}

std::string RootLayout::preload_library() const {
    return under_root("libostrel.so");
}

std::string RootLayout::runtime_library() const {
    return under_root("libstdc++.so");
}

std::string RootLayout::tls_directory() const {
    return under_root("vantrel") + "/";
}

std::string RootLayout::rank_directory(std::int64_t rank) const {
    return under_root("rank" + std::to_string(rank));
}

std::string RootLayout::log_file(std::int64_t rank) const {
    return in_rank_directory(rank, "agent.log");
}

std::string RootLayout::socket(std::int64_t rank) const {
    return in_rank_directory(rank, "server.sock");
}

std::string RootLayout::master_record(std::int64_t rank) const {
    return in_rank_directory(rank, "master");
}

std::string RootLayout::masters_directory() const {
    return under_root("masters");
}

std::string RootLayout::host_pointer(const std::string& host) const {
    // The host is joined unchecked: a caller that opens this path must first know it is one plain
    // component, as usable_as_file_name() tests.
    return masters_directory() + "/" + host;
}
