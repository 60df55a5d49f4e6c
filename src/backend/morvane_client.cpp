/*
 * Builds the JSON bodies for rank, group and deadlock reports and sends them by one of two routes.
 * Each update or batch method ends in post_text_with_outcome, directly or through post_text, and
 * that is where the route is chosen: the HTTPS function for the local master or a client built
 * without a socket, the UDS client otherwise. The constructors prepare the route, and the socket
 * one blocks until its connection is made. The batch methods splice ready JSON texts together and
 * use up the vectors they are given.
 */
#include "backend/morvane_client.h"

#include <system_error>
#include <utility>

#include "backend/constant.h"
#include "backend/https_client.h"
#include "backend/json_text.h"
#include "backend/uds_client.h"
#include "core/log.h"
#include "core/utils.h"

namespace {

constexpr std::chrono::seconds CONNECT_RETRY_PAUSE{1};

// Lets callers skip building a debug text that would be thrown away; arguments of a log call are
// evaluated whatever the level.
bool debug_enabled() {
    return agent_log::LOGGER()->should_log(spdlog::level::debug);
}

}  // namespace

MorvaneClient::MorvaneClient(std::string ip, std::string port, std::string server_path,
                             std::string task_name)
    : MorvaneClient(std::move(ip), std::move(port), std::move(server_path), std::move(task_name),
                    PostToMorvaneWithOutcome, TimeSource::real().sleep) {}

MorvaneClient::MorvaneClient(std::string ip, std::string port, std::string server_path,
                             std::string task_name, HttpsPost https_post, TimeSource::Pause sleeper)
    : ip_(std::move(ip)),
      port_(std::move(port)),
      task_name_(std::move(task_name)),
      https_post_(std::move(https_post)) {
    // The local master posts over HTTPS, so it leaves uds_client_ null. A RankError thrown here is
    // not caught and leaves the constructor.
    if (is_local_master()) {
        return;
    }
    // The local master may not have made its socket yet: wait for it, however long it takes.
    for (;;) {
        try {
            uds_client_ = std::make_unique<UDSClient>(server_path);
            // Only std::system_error leads to another attempt; any other exception ends
            // construction.
            return;
        } catch (const std::system_error&) {
            sleeper(CONNECT_RETRY_PAUSE);
        }
    }
}

// Takes a finished client instead of connecting. A null one selects direct HTTPS posting whatever
// the role; post_directly_ reads the member uds_client_, so it must stay declared after it in the
// class.
MorvaneClient::MorvaneClient(std::string ip, std::string port,
                             std::unique_ptr<UDSClient> uds_client, std::string task_name,
                             HttpsPost https_post)
    : ip_(std::move(ip)),
      port_(std::move(port)),
      task_name_(std::move(task_name)),
      https_post_(std::move(https_post)),
      uds_client_(std::move(uds_client)),
      post_directly_(!uds_client_) {}

// Defined here, where uds_client.h is included, because destroying the unique_ptr needs the
// complete UDSClient type.
MorvaneClient::~MorvaneClient() = default;

bool MorvaneClient::post_to_morvane(const std::string& url, const nlohmann::ordered_json& data) {
    return post_text(url, to_json_text(data));
}

bool MorvaneClient::post_text(const std::string& url, const std::string& text) {
    // Folds refused and failed into false; callers that must tell them apart use
    // post_text_with_outcome.
    return post_text_with_outcome(url, text) == PostOutcome::delivered;
}

PostOutcome MorvaneClient::post_text_with_outcome(const std::string& url, const std::string& text) {
    LOG_DEBUG("Post to morvane; url: {}, data: {}.", url, text);
    bool local_master = false;
    try {
        // The role is asked for on every post, not remembered from construction.
        local_master = is_local_master();
    } catch (const RankError& error) {
        // The report loops post from their own threads: a bad rank variable must not end them.
        LOG_ERROR("Cannot tell the agent's role: {}", error.what());
        return PostOutcome::failed;
    }
    if (local_master || post_directly_) {
        // An empty std::function would throw when called, so it counts as a failed post instead.
        return https_post_ ? https_post_(url, text) : PostOutcome::failed;
    }
    // The URL path stays behind: the local master takes every message as rank info.
    return uds_client_ && uds_client_->write(text) ? PostOutcome::delivered : PostOutcome::failed;
}

bool MorvaneClient::update_rank_info(const nlohmann::ordered_json& lldb_server_port,
                                     const std::string& msg, int status) {
    return post_text(RANK_INFO_URL, rank_info_text(lldb_server_port, msg, status));
}

std::string MorvaneClient::rank_info_text(const nlohmann::ordered_json& lldb_server_port,
                                          const std::string& msg, int status) const {
    const std::optional<std::int64_t> rank = get_global_rank();
    const std::int64_t pid = get_pid();
    nlohmann::ordered_json entry;
    entry["port"] = lldb_server_port;
    // Without a known rank the key stays in the entry with the value null.
    entry["rank"] = rank ? nlohmann::ordered_json(*rank) : nlohmann::ordered_json(nullptr);
    entry["pid"] = pid;
    entry["status"] = status;
    entry["msg"] = msg;
    nlohmann::ordered_json body;
    body[constant::TASK_NAME] = task_name_;
    // The explicit array() makes a list of one entry, the same shape that post_rank_info_batch
    // sends for many.
    body[constant::RANK_INFO_LIST] = nlohmann::ordered_json::array({std::move(entry)});
    return to_json_text(body);
}

// The report loops post their text batches (post_rank_info_batch, post_deadlock_batch); these
// two post a body built as a JSON value.
bool MorvaneClient::batch_update_rank_info(const nlohmann::ordered_json& data) {
    if (debug_enabled()) {
        LOG_DEBUG("{}", to_json_text(data));
    }
    return post_to_morvane(RANK_INFO_URL, data);
}

bool MorvaneClient::update_deadlock_info(const nlohmann::ordered_json& data) {
    if (debug_enabled()) {
        LOG_DEBUG("{}", to_json_text(data));
    }
    return post_to_morvane(DEADLOCK_INFO_URL, data);
}

bool MorvaneClient::update_group_info(const std::optional<nlohmann::ordered_json>& body_list) {
    nlohmann::ordered_json body;
    body[constant::TASK_NAME] = task_name_;
    if (body_list && !body_list->empty()) {
        body[constant::GROUP_INFO_LIST] = *body_list;
    } else {
        // No groups is sent as an empty string, not as []; post_group_batch writes the same form.
        body[constant::GROUP_INFO_LIST] = "";
    }
    return post_to_morvane(GROUP_INFO_URL, body);
}

// The traces must already be JSON texts, since they are inserted unescaped. They are left as empty
// strings whether or not the post succeeds, so a caller that wants to retry needs its own copy.
bool MorvaneClient::post_group_batch(std::vector<std::string>& traces) {
    std::string body = "{";
    append_json_string(body, constant::TASK_NAME);
    body += ": ";
    append_json_string(body, task_name_);
    body += ", ";
    append_json_string(body, constant::GROUP_INFO_LIST);
    body += ": ";
    if (traces.empty()) {
        body += R"("")";
    } else {
        append_json_array(body, traces);
    }
    body += '}';
    return post_text(GROUP_INFO_URL, body);
}

bool MorvaneClient::post_deadlock_batch(std::vector<std::string>& records) {
    std::string body;
    // The body is the bare array, without the task name that the group and rank bodies carry.
    append_json_array(body, records);
    if (debug_enabled()) {
        LOG_DEBUG("{}", body);
    }
    return post_text(DEADLOCK_INFO_URL, body);
}

// task_name_text goes in as it stands, so it must be JSON text with its quotes, such as "job"
// including both quote marks; post_group_batch escapes task_name_ itself. The entries are used up
// here too, even when the outcome is failed.
PostOutcome MorvaneClient::post_rank_info_batch(const std::string& task_name_text,
                                                std::vector<std::string>& entries) {
    std::string body = "{";
    append_json_string(body, constant::TASK_NAME);
    body += ": " + task_name_text + ", ";
    append_json_string(body, constant::RANK_INFO_LIST);
    body += ": ";
    append_json_array(body, entries);
    body += '}';
    if (debug_enabled()) {
        LOG_DEBUG("{}", body);
    }
    return post_text_with_outcome(RANK_INFO_URL, body);
}
