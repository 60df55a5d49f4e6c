// The collection service of the local master: its set-up, start and drain, and the two report
// loops. The work itself is done by the server and report units.
#define LOG_UNIT "agent"

#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agent.h"
#include "backend/morvane_client.h"
#include "collection/pending_rank_info.h"
#include "collection/report.h"
#include "collection/server.h"
#include "collection/trace_pool.h"
#include "core/log.h"

static_assert(Agent::BATCH_LIMIT == report::BATCH_LIMIT);

bool Agent::set_up_collection_service(std::int64_t rank) {
    buffer_ = std::make_unique<TracePool>(BUFFER_CAPACITY);
    status_buffer_ = std::make_unique<NewestFirstBuffer>();
    deadlock_buffer_ = std::make_unique<NewestFirstBuffer>();
    pending_rank_info_ = std::make_unique<PendingRankInfo>();
    const std::string path = root_.socket(rank);
    try {
        uds_server_ =
            std::make_unique<AgentServer>(path, *buffer_, *status_buffer_, *deadlock_buffer_);
    } catch (const std::exception& e) {
        // The log may not reach standard error, and without the socket the node's other
        // agents wait for ever: say it in both places.
        const std::string message =
            fmt::format("Failed to create the uds server on {}: {}", path, e.what());
        std::fprintf(stderr, "%s\n", message.c_str());
        LOG_ERROR("{}", message);
        return false;
    }
    uds_server_thread_name_ = agent_log::next_thread_name("start");
    report_thread_name_ = agent_log::next_thread_name("report");
    status_thread_name_ = agent_log::next_thread_name("report_start_status");
    return true;
}

// The service threads are detached: they never end, and the process ends without them.
void Agent::start_uds_server() {
    if (!uds_server_) {
        return;
    }
    std::thread([this, name = uds_server_thread_name_] {
        agent_log::set_thread_name(name);
        uds_server_->start();
    }).detach();
}

void Agent::start_report() {
    if (!buffer_) {
        return;
    }
    std::thread([this, name = report_thread_name_] {
        agent_log::set_thread_name(name);
        report();
    }).detach();
    std::thread([this, name = status_thread_name_] {
        agent_log::set_thread_name(name);
        report_start_status();
    }).detach();
}

void Agent::check_trace_pool(std::chrono::seconds timeout) {
    int counter = 0;
    while (buffer_ && buffer_->size() > 0 && counter < timeout / EXIT_INTERVAL) {
        deps_.time.sleep(EXIT_INTERVAL);
        ++counter;
    }
}

void Agent::wait_for_open_connections() {
    if (uds_server_) {
        uds_server_->wait_for_open_connections();
    }
}

void Agent::report() {
    for (;;) {
        report_group_info();
        report_deadlock_info();
        if (uds_server_) {
            uds_server_->log_refusals();
            uds_server_->release_idle_buffers();
        }
        deps_.time.sleep(REPORT_INTERVAL);
    }
}

void Agent::report_group_info() {
    if (buffer_) {
        report::report_group_info(*buffer_, *morvane_);
    }
}

void Agent::report_deadlock_info() {
    if (deadlock_buffer_) {
        report::report_deadlock_info(*deadlock_buffer_, *morvane_);
    }
}

void Agent::report_start_status() {
    for (;;) {
        report_status_once();
        deps_.time.sleep(STATUS_REPORT_INTERVAL);
    }
}

void Agent::report_status_once() {
    if (status_buffer_) {
        report::report_status_once(*status_buffer_, *pending_rank_info_, *morvane_);
    }
}
