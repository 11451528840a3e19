// The simulated agent: what it remembers about its clients, how it answers
// each request, and the control commands that steer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "journal.h"
#include "layout.h"
#include "records.h"

namespace sim {

struct AgentConfig {
    std::string cloud_dir;    // files "in the cloud"
    std::string received_dir; // where downloaded files are put for the client
    std::string status_text = "eka-agentsim: agent running, cloud connection simulated";
    std::int32_t status_result = 0;
    char status_fill = 0;                     // non-zero: 2048 bytes of it, no NUL
    std::optional<double> auto_change;        // seconds, for every item
};

// What a control command asks of the daemon besides its answer.
struct CommandReply {
    bool ok = true;
    std::string text;
    bool stop = false;
    // `wait`: answer once the journal holds `wait_count` lines containing
    // `wait_for`, or fail at `wait_deadline_ms`.
    std::optional<std::string> wait_for;
    std::size_t wait_count = 1;
    std::int64_t wait_deadline_ms = 0;
};

class Agent {
public:
    Agent(AgentConfig config, Journal &journal);

    // Journals a message from the request queue and answers it.
    void on_message(const Msg &msg, std::size_t size);

    // A control command: its words without the program's own.
    CommandReply command(const std::vector<std::string> &words);

    // Timers of the automatic item changes.
    std::optional<std::int64_t> next_timer_ms() const;
    void run_due_timers(std::int64_t now);

    // Everything the agent holds, as one JSON object, for the web console
    // (defined in agent_state.cc).
    std::string state_json() const;

private:
    struct Client {
        std::string queue; // the queue it answers on
        int slot = 0;      // 0 reply queue, 1 action queue
        std::int32_t handle_id = 0;
    };
    struct Subscription {
        std::int32_t wire_id = 0; // 0 when the client is to send no done notice
        std::int64_t client_id = -1;
        std::string item;
        std::string channel;
        bool delivered = false;
    };
    struct Transfer {
        std::int32_t wire_id = 0;
        std::int64_t client_id = -1;
        std::string file_name;
        std::string channel;
        int direction = 0;
        bool delivered = false;
        bool held = false; // an upload not yet answered: waits for transfer-accept or transfer-refuse
        std::string from;  // an upload's source, through the client's working directory
    };
    struct Registration {
        std::int64_t client_id = -1;
        std::string queue;
        std::uint64_t callback = 0;
    };
    struct Refusal {
        std::int32_t result = 0;
        std::int32_t error_number = 0;
    };
    struct Timer {
        std::int64_t due_ms = 0;
        int subscription = 0;
    };
    // A value of an item as it changed, for the console's plots.
    struct ItemPoint {
        std::int64_t wall_ms = 0;
        ItemValue value;
        bool by_cloud = false; // set by the cloud (ctl set), not posted by a client
    };
    static constexpr std::size_t kHistoryPoints = 500;
    static constexpr std::size_t kRecentPosts = 200;

    // Requests.
    void on_handle_request(const Msg &msg);
    void on_delete_notice(std::int64_t client_id);
    void on_post(const Msg &msg);
    void on_info(const Msg &msg);
    void on_restore(const Msg &msg);
    void on_status(const Msg &msg);
    void on_registration(const Msg &msg);
    void on_unregistration(const Msg &msg);
    void on_tm_subscribe(const Msg &msg);
    void on_tm_subscribe_done(const Msg &msg);
    void on_file_subscribe(const Msg &msg);
    void on_file_subscribe_done(const Msg &msg);

    // Answers a request of `request_type` on `queue`, unless told to stay
    // silent or to answer with another type. False when nothing was sent.
    bool answer(std::int32_t request_type, const std::string &queue, Msg reply);
    // The queue of a known client, or nullptr (then there is no answer).
    const Client *client(std::int64_t client_id, std::int32_t request_type) const;
    bool deliver(Subscription &sub, const ItemValue &value);
    void deliver_file(Transfer &t, const std::string &source_path);
    std::int32_t verdict(const std::string &name) const;
    std::optional<double> auto_delay(const std::string &item) const;
    // How much of a channel record of `size` bytes is written.
    std::size_t record_bytes(std::size_t size) const;
    std::string resolve_client_path(std::int64_t client_id, const std::string &path) const;
    void forget_client(std::int64_t client_id);
    void remember_item(const std::string &name, const ItemValue &value, bool by_cloud);
    // Answers a file subscription: refused, or accepted, kept under `key` (a
    // new one when 0) and, when `complete`, completed. False when no answer went out.
    bool answer_transfer(int key, Transfer t, const Refusal &refusal, bool complete, const std::string &source);
    // Copies what a transfer names into place; the path the record will name, or a refusal.
    std::optional<std::string> stage_file(const Transfer &t, Refusal *refusal);

    // Control commands.
    CommandReply cmd_set(const std::vector<std::string> &w);
    CommandReply cmd_action(const std::vector<std::string> &w, bool raw);
    CommandReply cmd_list(const std::string &what) const;
    CommandReply cmd_transfer(const std::vector<std::string> &w, bool accept);

    AgentConfig config_;
    Journal &journal_;

    std::int64_t next_client_id_ = 1;
    std::int32_t next_handle_id_ = 1;
    std::int32_t next_subscription_id_ = 1;
    std::int32_t next_transfer_id_ = 1;
    int next_key_ = 1;

    std::map<std::int64_t, Client> clients_;
    std::map<int, Subscription> subscriptions_; // by internal key
    std::map<int, Transfer> transfers_;         // by internal key
    std::map<std::string, Registration> registrations_;
    std::map<std::string, ItemValue> items_;    // last posted or set state
    std::map<std::string, std::deque<ItemPoint>> history_;
    std::deque<std::string> recent_posts_;      // journal lines of alarms and events
    std::vector<Timer> timers_;

    // Behaviour set from the command line or the control socket.
    std::int64_t info_[4] = {1, 2, 3, 4};
    std::map<std::int32_t, std::int32_t> reply_type_;
    std::set<std::int32_t> muted_;
    std::map<std::string, std::int32_t> verdicts_;       // "*" for every name
    std::map<std::string, double> auto_;                 // "*" for every item
    std::map<std::string, Refusal> refused_subscriptions_;
    std::map<std::string, std::int32_t> refused_registrations_;
    std::map<std::string, Refusal> refused_files_;
    std::set<std::string> pending_files_;
    std::map<std::string, std::string> file_sources_;
    bool no_done_ = false;
    bool hold_uploads_ = false;
    std::size_t short_record_ = 0; // non-zero: channel records are cut to this many bytes
};

} // namespace sim
