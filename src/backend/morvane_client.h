// The agent's back-end client. On the local master a body goes to the HTTPS component; on every
// other agent its JSON text goes to the local master's socket (or, on an agent that found no
// master, to the HTTPS component too). The role is decided at every post.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/post_outcome.h"
#include "backend/routes.h"
#include "base/time_source.h"

class UDSClient;

class MorvaneClient {
  public:
    static inline const std::string& RANK_INFO_URL = routes::RANK_INFO;
    static inline const std::string& GROUP_INFO_URL = routes::GROUP_INFO;
    static inline const std::string& DEADLOCK_INFO_URL = routes::DEADLOCK_INFO;

    // What the local master posts through: (URL path, JSON text) -> outcome (or success).
    using HttpsPost = PostFunction;

    // On an agent that is not the local master, returns only once connected to server_path,
    // trying again every second without end.
    MorvaneClient(std::string ip, std::string port, std::string server_path, std::string task_name);
    // The same with the transport and the pause injected (tests).
    MorvaneClient(std::string ip, std::string port, std::string server_path, std::string task_name,
                  HttpsPost https_post, TimeSource::Pause sleeper);
    // An agent that is not the local master and has already found its master: uds_client is
    // its connection. Without one (no master of its node could be found) the agent posts over
    // HTTPS itself, as a master would, so that its rank's failure still reaches the back end.
    MorvaneClient(std::string ip, std::string port, std::unique_ptr<UDSClient> uds_client,
                  std::string task_name, HttpsPost https_post);
    ~MorvaneClient();
    MorvaneClient(const MorvaneClient&) = delete;
    MorvaneClient& operator=(const MorvaneClient&) = delete;

    bool post_to_morvane(const std::string& url, const nlohmann::ordered_json& data);
    bool update_rank_info(const nlohmann::ordered_json& lldb_server_port, const std::string& msg,
                          int status = 1);
    // Posts of an already built JSON body. The report loops do not come here: they post their
    // text batches through post_deadlock_batch() and post_rank_info_batch() below, which write
    // the same bodies without building a JSON value of the whole batch.
    bool batch_update_rank_info(const nlohmann::ordered_json& data);
    bool update_deadlock_info(const nlohmann::ordered_json& data);
    bool update_group_info(const std::optional<nlohmann::ordered_json>& body_list = std::nullopt);

    // The JSON text of the body that update_rank_info posts.
    std::string rank_info_text(const nlohmann::ordered_json& lldb_server_port,
                               const std::string& msg, int status) const;

    // The report loops' batches, each item already JSON text (a parsed trace or record, a rank
    // entry). The items are consumed: each is freed once it is written into the body, so that
    // a batch is never held twice. Bodies as those of update_group_info,
    // update_deadlock_info and batch_update_rank_info.
    bool post_group_batch(std::vector<std::string>& traces);
    bool post_deadlock_batch(std::vector<std::string>& records);
    // Tells a refused batch (a body the back end will refuse again) from a failed one.
    PostOutcome post_rank_info_batch(const std::string& task_name_text,
                                     std::vector<std::string>& entries);

  private:
    bool post_text(const std::string& url, const std::string& text);
    PostOutcome post_text_with_outcome(const std::string& url, const std::string& text);

    std::string ip_;
    std::string port_;
    std::string task_name_;
    HttpsPost https_post_;
    std::unique_ptr<UDSClient> uds_client_;
    bool post_directly_ = false;
};
