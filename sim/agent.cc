/*
 * Plays the agent's side of the client protocol and takes control commands that change how it
 * answers. on_message journals every incoming message, then dispatches on the envelope type to
 * handlers that track clients, subscriptions, registrations and transfers in maps, and reply
 * through the client's queue via answer(). Every handler except handle and registration requests
 * needs a client id already in clients_, or the request goes unanswered. Subscription timers are
 * kept here but only fire when the owner's loop calls next_timer_ms and run_due_timers. command()
 * parses control words against a fixed table and alters the same state: mutes, reply-type
 * overrides, verdicts, refusals, held uploads, short records and item values.
 */
#include "agent.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/time.h>
#include <unistd.h>

#include "decode.h"
#include "io.h"
#include "message_types.h"

namespace sim {

namespace {

// The result this file puts into replies it refuses by itself: an unknown unregistration, a
// subscription or transfer with a bad name or channel, a failed copy, and the default of
// transfer-refuse.
constexpr std::int32_t kFailed = -1000; // the agent's general refusal

// Falls back to the number when type_name returns null, e.g. an unlisted type 99 gives "type 99".
std::string type_label(std::int32_t type)
{
    const char *name = type_name(type);
    return name ? name : "type " + std::to_string(type);
}

// Where a file may be put in the cloud or handed out: a plain base name.
bool plain_file_name(const std::string &name)
{
    // Rejecting "/", "." and ".." keeps cloud_dir + "/" + name and received_dir + "/" + name
    // inside those directories.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The client's process id, from its queue name "/<prefix>_<ppid>_<pid>_<n>".
std::optional<long> pid_of_queue(const std::string &queue)
{
    // Takes the field between the last two underscores, e.g. "/voza_s_1a_2b_0" gives "2b", which
    // is 43. The check on last == 0 keeps last - 1 from wrapping around.
    std::size_t last = queue.rfind('_');
    if (last == std::string::npos || last == 0)
        return std::nullopt;
    std::size_t before = queue.rfind('_', last - 1);
    if (before == std::string::npos)
        return std::nullopt;
    std::string hex = queue.substr(before + 1, last - before - 1);
    char *end = nullptr;
    // 64-bit, so that a 32-bit long does not saturate on eight hex digits.
    const long long pid = std::strtoll(hex.c_str(), &end, 16);
    // The whole field must be hex digits, and the value must be positive and fit pid_t; otherwise
    // there is no pid.
    if (hex.empty() || *end != '\0' || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<long>(pid);
}

// Joins the words from index from onwards with single spaces; a from at or past the end gives an
// empty string.
std::string join(const std::vector<std::string> &w, std::size_t from)
{
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i) {
        if (i > from)
            s += ' ';
        s += w[i];
    }
    return s;
}

// A default CommandReply counts as success; only fail clears ok.
CommandReply ok(std::string text = {})
{
    CommandReply r;
    r.text = std::move(text);
    return r;
}

CommandReply fail(std::string text)
{
    CommandReply r;
    r.ok = false;
    r.text = std::move(text);
    return r;
}

} // namespace

Agent::Agent(AgentConfig config, Journal &journal) : config_(std::move(config)), journal_(journal) {}

// ---- Requests ----

void Agent::on_message(const Msg &msg, std::size_t size)
{
    // Journaling comes before everything else, so ignored messages and requests from unknown
    // clients are still logged.
    JsonObject entry = describe_message(msg, size);
    journal_.write(entry);
    std::int32_t type = get<std::int32_t>(msg.data(), envelope::type);
    if (type == APP_TM_POST_ALARM_REQUEST || type == APP_TM_POST_EVENT_REQUEST) {
        // Only alarm and event posts are kept, as their journal text, with the oldest dropped
        // beyond kRecentPosts.
        recent_posts_.push_back(entry.str());
        if (recent_posts_.size() > kRecentPosts)
            recent_posts_.pop_front();
    }
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    switch (type) {
    case APP_HANDLE_REQUEST: on_handle_request(msg); break;
    // Any of the four queue-delete notices forgets the whole client, with its subscriptions,
    // transfers and registrations, not just the one queue.
    case APP_ACTION_QUEUE_DELETE_REQUEST:
    case APP_SLOT3_QUEUE_DELETE_REQUEST:
    case APP_SLOT2_QUEUE_DELETE_REQUEST:
    case APP_REPLY_QUEUE_DELETE_REQUEST: on_delete_notice(client_id); break;
    case APP_TM_POST_DATA_REQUEST:
    case APP_TM_POST_ALARM_REQUEST:
    case APP_TM_POST_EVENT_REQUEST: on_post(msg); break;
    case APP_INFO_REQUEST: on_info(msg); break;
    case APP_ACTION_REGISTRATION_REQUEST: on_registration(msg); break;
    case APP_ACTION_UNREGISTRATION_REQUEST: on_unregistration(msg); break;
    case APP_TM_SUBSCRIBE_REQUEST: on_tm_subscribe(msg); break;
    case APP_TM_SUBSCRIBE_DONE: on_tm_subscribe_done(msg); break;
    case APP_FILE_SUBSCRIBE_REQUEST: on_file_subscribe(msg); break;
    case APP_FILE_SUBSCRIBE_DONE: on_file_subscribe_done(msg); break;
    case APP_RESTORE_FACTORY_REQUEST: on_restore(msg); break;
    case APP_STATUS_REQUEST: on_status(msg); break;
    default: log_line("ignored a message of %s", type_label(type).c_str()); break;
    }
}

// Returns false when the request type is muted or the send fails. Callers use that to leave a
// subscription or transfer unstored, so the client never sees one it was not told about.
bool Agent::answer(std::int32_t request_type, const std::string &queue, Msg reply)
{
    if (muted_.count(request_type)) {
        log_line("muted: no answer to %s", type_label(request_type).c_str());
        return false;
    }
    // A reply-type override rewrites the type field after the handler built the reply, and the log
    // names the type actually sent.
    if (auto it = reply_type_.find(request_type); it != reply_type_.end())
        put<std::int32_t>(reply.data(), envelope::type, it->second);
    std::string err;
    if (!send_to_queue(queue, reply, &err)) {
        log_line("%s", err.c_str());
        return false;
    }
    log_line("sent %s to %s", type_label(get<std::int32_t>(reply.data(), envelope::type)).c_str(),
             queue.c_str());
    return true;
}

// The request type is only used for the log line about an unknown id.
const Agent::Client *Agent::client(std::int64_t client_id, std::int32_t request_type) const
{
    auto it = clients_.find(client_id);
    if (it == clients_.end()) {
        log_line("%s from unknown client id %lld: no answer", type_label(request_type).c_str(),
                 static_cast<long long>(client_id));
        return nullptr;
    }
    return &it->second;
}

void Agent::on_handle_request(const Msg &msg)
{
    Text queue = get_text(msg.data(), envelope::reply_queue);
    // The reply queue must be NUL-terminated within its field, at least two bytes long and start
    // with '/'; otherwise there is nowhere to answer.
    if (!queue.terminated || queue.value.size() < 2 || queue.value[0] != '/') {
        log_line("handle request without a usable reply queue: no answer");
        return;
    }
    HandleGrant grant;
    grant.client_id = next_client_id_++;
    grant.handle_id = next_handle_id_++;
    // Handle ids count up from next_handle_id_, and handle_extra derives from them, e.g. handle id
    // 5 gives 0x105.
    grant.handle_extra = 0x100 + grant.handle_id;
    grant.agent_data[0] = grant.handle_id;
    grant.agent_data[1] = grant.client_id;
    grant.agent_data[2] = getpid();
    grant.agent_data[3] = 0;
    // The client is recorded before the answer, so it stays known even when the handle reply is
    // muted or cannot be sent.
    clients_[grant.client_id] = Client{queue.value, 0, grant.handle_id};
    answer(APP_HANDLE_REQUEST, queue.value, make_handle_reply(grant));
}

// Pending timers are not touched here; run_due_timers skips any key no longer in subscriptions_.
void Agent::forget_client(std::int64_t client_id)
{
    clients_.erase(client_id);
    std::erase_if(subscriptions_, [&](const auto &s) { return s.second.client_id == client_id; });
    std::erase_if(transfers_, [&](const auto &t) { return t.second.client_id == client_id; });
    std::erase_if(registrations_, [&](const auto &r) { return r.second.client_id == client_id; });
}

void Agent::remember_item(const std::string &name, const ItemValue &value, bool by_cloud)
{
    items_[name] = value;
    timeval now{};
    gettimeofday(&now, nullptr);
    std::deque<ItemPoint> &points = history_[name];
    // The point's time is milliseconds since the epoch, e.g. 2 s and 345678 us give 2345. The list
    // keeps at most kHistoryPoints points.
    points.push_back({static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000, value, by_cloud});
    if (points.size() > kHistoryPoints)
        points.pop_front();
}

void Agent::on_delete_notice(std::int64_t client_id)
{
    // Forgetting an unknown id changes nothing, so it runs anyway after the log line.
    if (!clients_.count(client_id))
        log_line("delete notice for unknown client id %lld", static_cast<long long>(client_id));
    forget_client(client_id);
}

// Lookup order is the exact name, then the "*" entry, then 0, which the verdict command writes for
// "accept".
std::int32_t Agent::verdict(const std::string &name) const
{
    if (auto it = verdicts_.find(name); it != verdicts_.end())
        return it->second;
    if (auto it = verdicts_.find("*"); it != verdicts_.end())
        return it->second;
    return 0;
}

void Agent::on_post(const Msg &msg)
{
    const std::uint8_t *obj = msg.data() + post::object;
    std::string name = get_text(obj, tm::name).value;
    std::int32_t type = get<std::int32_t>(msg.data(), envelope::type);
    // A data post updates the item before the client check, so even a post from an unknown client
    // changes items_ and history.
    if (type == APP_TM_POST_DATA_REQUEST && get<std::uint32_t>(obj, tm::kind) == tm::kData)
        remember_item(name, item_value_of(obj), false);
    const Client *c = client(get<std::int64_t>(msg.data(), envelope::client_id), type);
    if (!c)
        return;
    Msg reply = make_reply(APP_TM_POST_RESPONSE);
    // The post's status is the configured verdict for the object's name.
    put<std::int32_t>(reply.data(), post::status, verdict(name));
    answer(type, c->queue, reply);
}

void Agent::on_info(const Msg &msg)
{
    const Client *c = client(get<std::int64_t>(msg.data(), envelope::client_id), APP_INFO_REQUEST);
    if (!c)
        return;
    Msg reply = make_reply(APP_INFO_RESPONSE);
    // The four values go out 8 bytes apart from info_reply::values, as set by the info command.
    for (int i = 0; i < 4; ++i)
        put<std::int64_t>(reply.data(), info_reply::values + 8 * i, info_[i]);
    answer(APP_INFO_REQUEST, c->queue, reply);
}

void Agent::on_restore(const Msg &msg)
{
    const Client *c = client(get<std::int64_t>(msg.data(), envelope::client_id), APP_RESTORE_FACTORY_REQUEST);
    if (c)
        answer(APP_RESTORE_FACTORY_REQUEST, c->queue, make_reply(APP_RESTORE_FACTORY_RESPONSE));
}

void Agent::on_status(const Msg &msg)
{
    const Client *c = client(get<std::int64_t>(msg.data(), envelope::client_id), APP_STATUS_REQUEST);
    if (!c)
        return;
    Msg reply = make_reply(APP_STATUS_RESPONSE);
    put<std::int32_t>(reply.data(), envelope::result, config_.status_result);
    // A non-zero fill byte covers the whole text field, so the reply carries no terminator there;
    // otherwise the configured text is written.
    if (config_.status_fill)
        std::memset(reply.data() + status_reply::text.off, config_.status_fill, status_reply::text.width);
    else
        put_text(reply.data(), status_reply::text, config_.status_text);
    answer(APP_STATUS_REQUEST, c->queue, reply);
}

// Registration also works without a handle: an id of -1 or an unknown id gets a fresh client, slot
// 1 and handle 0, on the reply queue given here.
void Agent::on_registration(const Msg &msg)
{
    Text queue = get_text(msg.data(), envelope::reply_queue);
    if (!queue.terminated || queue.value.size() < 2 || queue.value[0] != '/') {
        log_line("registration without a usable reply queue: no answer");
        return;
    }
    std::string app = get_text(msg.data(), action::app_name).value;
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    if (client_id == -1 || !clients_.count(client_id)) {
        client_id = next_client_id_++;
        clients_[client_id] = Client{queue.value, 1, 0};
    }
    Msg reply = make_reply(APP_ACTION_REGISTRATION_RESPONSE);
    // The reply tells the client which id it now has, new or not.
    put<std::int64_t>(reply.data(), envelope::client_id, client_id);
    // A refused application gets the configured result and is not recorded. Otherwise the
    // registration replaces any earlier one under the same application name.
    if (auto it = refused_registrations_.find(app); it != refused_registrations_.end())
        put<std::int32_t>(reply.data(), envelope::result, it->second);
    else
        registrations_[app] = Registration{client_id, queue.value, get<std::uint64_t>(msg.data(), action::callback)};
    answer(APP_ACTION_REGISTRATION_REQUEST, queue.value, reply);
}

void Agent::on_unregistration(const Msg &msg)
{
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    const Client *c = client(client_id, APP_ACTION_UNREGISTRATION_REQUEST);
    if (!c)
        return;
    std::string app = get_text(msg.data(), action::app_name).value;
    Msg reply = make_reply(APP_ACTION_UNREGISTRATION_RESPONSE);
    auto it = registrations_.find(app);
    // Only the client that holds the registration may remove it; anyone else gets kFailed and the
    // registration stays.
    if (it != registrations_.end() && it->second.client_id == client_id) {
        registrations_.erase(it);
    } else {
        log_line("unregistration of %s, which this client has not registered", app.c_str());
        put<std::int32_t>(reply.data(), envelope::result, kFailed);
    }
    answer(APP_ACTION_UNREGISTRATION_REQUEST, c->queue, reply);
}

// Lookup order is the item, then "*", then the configured default. An empty result means no timer
// is set for the subscription.
std::optional<double> Agent::auto_delay(const std::string &item) const
{
    if (auto it = auto_.find(item); it != auto_.end())
        return it->second;
    if (auto it = auto_.find("*"); it != auto_.end())
        return it->second;
    return config_.auto_change;
}

void Agent::on_tm_subscribe(const Msg &msg)
{
    const Client *c = client(get<std::int64_t>(msg.data(), envelope::client_id), APP_TM_SUBSCRIBE_REQUEST);
    if (!c)
        return;
    std::string item = get_text(msg.data(), tm_subscribe::item_name).value;
    Text channel = get_text(msg.data(), tm_subscribe::channel_path);
    Msg reply = make_reply(APP_TM_SUBSCRIBE_RESPONSE);
    Refusal refusal;
    // A configured refusal wins over the channel check. Without one, a channel path that is
    // unterminated or empty is refused with EINVAL.
    if (auto it = refused_subscriptions_.find(item); it != refused_subscriptions_.end())
        refusal = it->second;
    else if (!channel.terminated || channel.value.empty())
        refusal = {kFailed, EINVAL};
    if (refusal.result != 0) {
        put<std::int32_t>(reply.data(), envelope::result, refusal.result);
        put<std::int32_t>(reply.data(), tm_subscribe::error_number, refusal.error_number);
        answer(APP_TM_SUBSCRIBE_REQUEST, c->queue, reply);
        return;
    }
    int key = next_key_++;
    // Under no-done the wire id is 0. Done notices only match ids above 0, so such a subscription
    // lasts until its client is forgotten.
    Subscription sub{no_done_ ? 0 : next_subscription_id_++, get<std::int64_t>(msg.data(), envelope::client_id),
                     item, channel.value, false};
    put<std::int32_t>(reply.data(), tm_subscribe::subscription_id, sub.wire_id);
    // The subscription and its timer exist only once the answer went out.
    if (!answer(APP_TM_SUBSCRIBE_REQUEST, c->queue, reply))
        return;
    subscriptions_[key] = sub;
    // The delay is in seconds, e.g. 1.5 sets the timer due at now_ms() + 1500.
    if (auto delay = auto_delay(item))
        timers_.push_back({now_ms() + static_cast<std::int64_t>(*delay * 1000), key});
}

void Agent::on_tm_subscribe_done(const Msg &msg)
{
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    std::int32_t id = get<std::int32_t>(msg.data(), tm_subscribe::subscription_id);
    // A done notice must match both the client and a positive wire id.
    auto n = std::erase_if(subscriptions_, [&](const auto &s) {
        return s.second.client_id == client_id && s.second.wire_id == id && id > 0;
    });
    if (n == 0)
        log_line("done notice for unknown subscription %d", id);
}

bool Agent::deliver(Subscription &sub, const ItemValue &value)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    TmRecord record = make_tm_record(sub.item, value, tv.tv_sec, static_cast<std::int32_t>(tv.tv_usec));
    std::string err;
    // Marking the subscription before the write means a failed write is not retried by set or by a
    // timer.
    sub.delivered = true; // one record per subscription, even if this one is lost
    if (!write_channel(sub.channel, record.data(), record_bytes(record.size()), &err)) {
        log_line("%s", err.c_str());
        return false;
    }
    log_line("wrote the change of %s to %s", sub.item.c_str(), sub.channel.c_str());
    return true;
}

// Gives the earliest due time, or nothing when no timer is set, so the caller knows how long it
// may sleep.
std::optional<std::int64_t> Agent::next_timer_ms() const
{
    std::optional<std::int64_t> next;
    for (const auto &t : timers_)
        if (!next || t.due_ms < *next)
            next = t.due_ms;
    return next;
}

void Agent::run_due_timers(std::int64_t now)
{
    std::vector<int> due;
    // Due timers are taken out of timers_ first and handled afterwards, so deliver runs outside
    // the erase_if pass.
    std::erase_if(timers_, [&](const Timer &t) {
        if (t.due_ms > now)
            return false;
        due.push_back(t.subscription);
        return true;
    });
    for (int key : due) {
        auto it = subscriptions_.find(key);
        // The timer is skipped when its subscription was removed or already got a record, for
        // instance from a set command.
        if (it == subscriptions_.end() || it->second.delivered)
            continue;
        auto item = items_.find(it->second.item);
        // An item never set is delivered as a default ItemValue.
        deliver(it->second, item != items_.end() ? item->second : ItemValue{});
    }
}

std::string Agent::resolve_client_path(std::int64_t client_id, const std::string &path) const
{
    if (path.empty() || path[0] == '/')
        return path;
    // A relative path is the client's: read it through its working directory.
    auto it = clients_.find(client_id);
    if (it == clients_.end())
        return path;
    // For example, queue "/voza_s_1a_2b_0" and path "f.txt" give "/proc/43/cwd/f.txt". The path is
    // left as it is when the client or its pid is unknown.
    if (auto pid = pid_of_queue(it->second.queue))
        return "/proc/" + std::to_string(*pid) + "/cwd/" + path;
    return path;
}

void Agent::on_file_subscribe(const Msg &msg)
{
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    if (!client(client_id, APP_FILE_SUBSCRIBE_REQUEST))
        return;
    std::string name = get_text(msg.data(), file_subscribe::file_name).value;
    Text channel = get_text(msg.data(), file_subscribe::channel_path);
    Transfer t;
    t.client_id = client_id;
    t.file_name = name;
    t.channel = channel.value;
    // Direction 1 is an upload from the client's path into the cloud; 0 is a download. Anything
    // above 1 is refused below.
    t.direction = msg[file_subscribe::direction];
    if (t.direction == 1)
        t.from = resolve_client_path(client_id, get_text(msg.data(), file_subscribe::path).value);

    // Decide, and do the copying, before answering: the answer says
    // whether the transfer goes ahead.
    Refusal refusal;
    std::optional<std::string> source; // what the record will name
    // A pending file is answered as accepted without staging or a record; transfer-accept finishes
    // it later.
    bool pending = pending_files_.count(name) > 0;
    // Checks run in order: a configured refusal, then name, direction and channel validity, then
    // holding uploads, then staging.
    if (auto it = refused_files_.find(name); it != refused_files_.end()) {
        refusal = it->second;
    } else if (!plain_file_name(name) || t.direction > 1 || !channel.terminated || channel.value.empty()) {
        refusal = {kFailed, EINVAL};
    } else if (t.direction == 1 && hold_uploads_) {
        // Unanswered until the console (or ctl) accepts or refuses it.
        t.held = true;
        // A held upload is stored under a new internal key with no wire id, and the client waits
        // for transfer-accept or transfer-refuse.
        transfers_[next_key_++] = t;
        log_line("upload of %s held until accepted or refused", name.c_str());
        return;
    } else if (!pending) {
        source = stage_file(t, &refusal);
    }
    // On refusal, source is empty and answer_transfer sends only the refusal.
    answer_transfer(0, t, refusal, !pending, source.value_or(""));
}

std::optional<std::string> Agent::stage_file(const Transfer &t, Refusal *refusal)
{
    std::string from, to;
    // An upload copies the client's file to cloud_dir/name, and the record then names that copy.
    if (t.direction == 1) {
        from = t.from;
        to = config_.cloud_dir + "/" + t.file_name;
    } else if (auto it = file_sources_.find(t.file_name); it != file_sources_.end()) {
        return it->second;
    } else {
        from = config_.cloud_dir + "/" + t.file_name;
        to = config_.received_dir + "/" + t.file_name;
    }
    std::string err;
    if (!copy_file(from, to, &err)) {
        // The errno left by the failed copy_file goes into the refusal, or EIO when it is 0.
        int error_number = errno ? errno : EIO;
        log_line("%s of %s refused: %s", t.direction ? "upload" : "download", t.file_name.c_str(), err.c_str());
        *refusal = {kFailed, error_number};
        return std::nullopt;
    }
    return to;
}

// key 0 stores a successful transfer under a new internal key; cmd_transfer passes the old key to
// keep it. t is a copy, and the stored copy gets the delivered flag from deliver_file.
bool Agent::answer_transfer(int key, Transfer t, const Refusal &refusal, bool complete, const std::string &source)
{
    const Client *c = client(t.client_id, APP_FILE_SUBSCRIBE_REQUEST);
    if (!c)
        return false;
    Msg reply = make_reply(APP_FILE_SUBSCRIBE_RESPONSE);
    // A refused transfer is only answered, never stored.
    if (refusal.result != 0) {
        put<std::int32_t>(reply.data(), envelope::result, refusal.result);
        put<std::int32_t>(reply.data(), file_subscribe::error_number, refusal.error_number);
        return answer(APP_FILE_SUBSCRIBE_REQUEST, c->queue, reply);
    }
    t.held = false;
    // Under no-done the wire id is 0, as with subscriptions.
    t.wire_id = no_done_ ? 0 : next_transfer_id_++;
    put<std::int32_t>(reply.data(), file_subscribe::transfer_id, t.wire_id);
    if (!answer(APP_FILE_SUBSCRIBE_REQUEST, c->queue, reply))
        return false;
    // With complete false (a pending file) the transfer is stored without a record.
    if (complete)
        deliver_file(t, source);
    transfers_[key != 0 ? key : next_key_++] = t;
    return true;
}

std::size_t Agent::record_bytes(std::size_t size) const
{
    // short_record_ cuts longer records, e.g. 10 turns a 64-byte record into 10 bytes and leaves
    // an 8-byte one as is; 0 turns it off.
    return short_record_ != 0 && short_record_ < size ? short_record_ : size;
}

void Agent::deliver_file(Transfer &t, const std::string &source_path)
{
    FileRecord record = make_file_record(source_path);
    std::string err;
    // Set before the write, as in deliver, so a failed write is not repeated by transfer-accept.
    t.delivered = true;
    if (!write_channel(t.channel, record.data(), record_bytes(record.size()), &err))
        log_line("%s", err.c_str());
    else
        log_line("%s of %s done: %s", t.direction ? "upload" : "download", t.file_name.c_str(), source_path.c_str());
}

void Agent::on_file_subscribe_done(const Msg &msg)
{
    std::int64_t client_id = get<std::int64_t>(msg.data(), envelope::client_id);
    std::int32_t id = get<std::int32_t>(msg.data(), file_subscribe::transfer_id);
    auto n = std::erase_if(transfers_, [&](const auto &t) {
        return t.second.client_id == client_id && t.second.wire_id == id && id > 0;
    });
    if (n == 0)
        log_line("done notice for unknown transfer %d", id);
}

// ---- Control commands ----

CommandReply Agent::cmd_set(const std::vector<std::string> &w)
{
    // The table guarantees four words: set, ITEM, TYPE, VALUE. The value is recorded as coming
    // from the cloud.
    auto value = parse_item_value(w[2], w[3]);
    if (!value)
        return fail("set: expected double|bool|string|int and a value of that type");
    remember_item(w[1], *value, true);
    int delivered = 0;
    // Every waiting subscription of the item gets the value; the count covers only successful
    // writes.
    for (auto &[key, sub] : subscriptions_)
        if (sub.item == w[1] && !sub.delivered && deliver(sub, *value))
            ++delivered;
    return ok("delivered " + std::to_string(delivered));
}

CommandReply Agent::cmd_action(const std::vector<std::string> &w, bool raw)
{
    auto it = registrations_.find(w[1]);
    if (it == registrations_.end())
        return fail("no application " + w[1] + " is registered");
    std::uint64_t callback = it->second.callback;
    std::string name = w[1];
    std::size_t args_from = 2;
    // Raw mode keeps the registration's queue but uses the given callback and name, with arguments
    // from the fifth word on. Otherwise the callback is the registered one, the name is the
    // application, and arguments start at the third word.
    if (raw) {
        auto cb = parse_uint(w[2]);
        if (!cb)
            return fail("action-raw: bad callback value " + w[2]);
        callback = *cb;
        name = w[3];
        args_from = 4;
    }
    std::string err;
    if (!send_to_queue(it->second.queue, make_execute_request(name, join(w, args_from), callback), &err))
        return fail(err);
    log_line("sent APP_ACTION_EXECUTE_REQUEST for %s to %s", name.c_str(), it->second.queue.c_str());
    return ok("sent");
}

CommandReply Agent::cmd_transfer(const std::vector<std::string> &w, bool accept)
{
    // ID is the internal key, shown as "id" in the transfers listing, not the wire id.
    auto key = parse_int(w[1]);
    auto it = key ? transfers_.find(static_cast<int>(*key)) : transfers_.end();
    if (it == transfers_.end())
        return fail("no transfer " + w[1]);
    int k = it->first;
    Transfer t = it->second;
    if (!accept) {
        if (!t.held)
            return fail("transfer " + w[1] + " was accepted already: only a held upload can be refused");
        Refusal refusal{kFailed, EACCES};
        // RESULT and ERRNO come together or not at all; one extra word is a usage error.
        if (w.size() == 3)
            return fail("usage: transfer-refuse ID [RESULT ERRNO]");
        if (w.size() == 4) {
            auto r = parse_int(w[2]), e = parse_int(w[3]);
            // RESULT 0 is rejected because answer_transfer treats 0 as acceptance.
            if (!r || !e || *r == 0)
                return fail("transfer-refuse: RESULT (not 0) and ERRNO are numbers");
            refusal = {static_cast<std::int32_t>(*r), static_cast<std::int32_t>(*e)};
        }
        // Erased before answering; a refusal is not stored again, so the transfer is gone either
        // way.
        transfers_.erase(it);
        if (!answer_transfer(k, t, refusal, false, ""))
            return fail("transfer " + w[1] + " dropped: its client could not be answered");
        return ok("refused");
    }
    if (w.size() > 2)
        return fail("usage: transfer-accept ID");
    if (t.delivered)
        return fail("transfer " + w[1] + " is complete already");
    Refusal refusal;
    // The copy is made before the held check, so both kinds of acceptance stage the file the same
    // way.
    std::optional<std::string> source = stage_file(t, &refusal);
    if (!t.held) {
        // Accepted earlier (pending-file): only the record is missing.
        if (!source)
            return fail("cannot complete transfer " + w[1] + ": the copy failed (see the log)");
        // The record is written onto the stored transfer, so it is shown as delivered from then
        // on.
        deliver_file(it->second, *source);
        return ok("completed");
    }
    transfers_.erase(it);
    // Called with the old key, so an accepted upload stays listed under the same ID. A failed copy
    // is sent to the client as the refusal.
    if (!answer_transfer(k, t, refusal, true, source.value_or("")))
        return fail("transfer " + w[1] + " dropped: its client could not be answered");
    if (refusal.result != 0)
        return fail("the copy failed, so the upload was refused (see the log)");
    return ok("accepted");
}

CommandReply Agent::cmd_list(const std::string &what) const
{
    std::string out;
    // Each listed line is cut by snprintf to 639 bytes.
    char line[640];
    if (what == "clients") {
        for (const auto &[id, c] : clients_) {
            std::snprintf(line, sizeof line, "%lld slot %d %s\n", static_cast<long long>(id), c.slot, c.queue.c_str());
            out += line;
        }
    } else if (what == "subscriptions") {
        for (const auto &[key, s] : subscriptions_) {
            std::snprintf(line, sizeof line, "%d %s %s client %lld %s\n", s.wire_id, s.item.c_str(), s.channel.c_str(),
                          static_cast<long long>(s.client_id), s.delivered ? "delivered" : "waiting");
            out += line;
        }
    } else if (what == "registrations") {
        for (const auto &[app, r] : registrations_) {
            std::snprintf(line, sizeof line, "%s client %lld %s callback 0x%llx\n", app.c_str(),
                          static_cast<long long>(r.client_id), r.queue.c_str(),
                          static_cast<unsigned long long>(r.callback));
            out += line;
        }
    } else if (what == "transfers") {
        for (const auto &[key, t] : transfers_) {
            std::snprintf(line, sizeof line, "%d %s %s client %lld %s id %d\n", t.wire_id, t.file_name.c_str(),
                          t.direction ? "upload" : "download", static_cast<long long>(t.client_id),
                          t.held ? "held" : t.delivered ? "delivered" : "pending", key);
            out += line;
        }
    } else {
        // Any other word, in practice "lines", reports how many lines the journal has written.
        out = std::to_string(journal_.lines_written());
    }
    // Only the last newline is dropped, so a listing has one line per entry.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return ok(out);
}

CommandReply Agent::command(const std::vector<std::string> &w)
{
    using Words = std::vector<std::string>;
    struct Command {
        const char *name;
        const char *usage;
        std::size_t min_args, max_args;
        // The lambdas capture nothing, so they convert to these plain function pointers, and the
        // table is built once.
        CommandReply (*run)(Agent &a, const Words &w);
    };
    // Stands for an unbounded argument count.
    constexpr std::size_t kMany = 10000;
    static const Command kCommands[] = {
        {"ping", "", 0, 0, [](Agent &, const Words &) { return ok("pong " + std::to_string(getpid())); }},
        {"stop", "", 0, 0, [](Agent &, const Words &) { CommandReply r = ok("stopped"); r.stop = true; return r; }},
        {"status-text", "TEXT...", 0, kMany,
         [](Agent &a, const Words &w) {
             // Clearing the fill makes status replies use the text again.
             a.config_.status_text = join(w, 1);
             a.config_.status_fill = 0;
             return ok();
         }},
        {"status-result", "N", 1, 1,
         [](Agent &a, const Words &w) {
             auto n = parse_int(w[1]);
             if (!n)
                 return fail("status-result: not a number: " + w[1]);
             a.config_.status_result = static_cast<std::int32_t>(*n);
             return ok();
         }},
        {"status-unterminated", "[CHAR|off]", 0, 1,
         [](Agent &a, const Words &w) {
             // With no argument the fill byte is 'x'; otherwise it is the first character of the
             // argument. "off" goes back to the text.
             if (w.size() > 1 && w[1] == "off")
                 a.config_.status_fill = 0;
             else
                 a.config_.status_fill = w.size() > 1 && !w[1].empty() ? w[1][0] : 'x';
             return ok();
         }},
        {"info", "A B C D", 4, 4,
         [](Agent &a, const Words &w) {
             std::int64_t v[4];
             // All four must parse before any is stored, so one bad number leaves info_ unchanged.
             for (int i = 0; i < 4; ++i) {
                 auto n = parse_int(w[1 + i]);
                 if (!n)
                     return fail("info: not a number: " + w[1 + i]);
                 v[i] = *n;
             }
             std::memcpy(a.info_, v, sizeof v);
             return ok();
         }},
        {"reply-type", "REQUEST TYPE|off", 2, 2,
         [](Agent &a, const Words &w) {
             auto req = parse_type(w[1]);
             if (!req)
                 return fail("reply-type: unknown message type " + w[1]);
             // "off" removes the override; any other word must name a type.
             if (w[2] == "off") {
                 a.reply_type_.erase(*req);
                 return ok();
             }
             auto type = parse_type(w[2]);
             if (!type)
                 return fail("reply-type: unknown message type " + w[2]);
             a.reply_type_[*req] = *type;
             return ok();
         }},
        {"mute", "REQUEST", 1, 1,
         [](Agent &a, const Words &w) {
             auto req = parse_type(w[1]);
             if (!req)
                 return fail("mute: unknown message type " + w[1]);
             a.muted_.insert(*req);
             return ok();
         }},
        {"unmute", "REQUEST", 1, 1,
         [](Agent &a, const Words &w) {
             auto req = parse_type(w[1]);
             if (!req)
                 return fail("unmute: unknown message type " + w[1]);
             a.muted_.erase(*req);
             return ok();
         }},
        {"reset", "", 0, 0,
         [](Agent &a, const Words &) {
             // Clears the answer settings only; clients, subscriptions, registrations, transfers,
             // items, info and status settings stay.
             a.reply_type_.clear();
             a.muted_.clear();
             a.verdicts_.clear();
             a.auto_.clear();
             a.refused_subscriptions_.clear();
             a.refused_registrations_.clear();
             a.refused_files_.clear();
             a.pending_files_.clear();
             a.file_sources_.clear();
             a.no_done_ = false;
             a.hold_uploads_ = false;
             a.short_record_ = 0;
             return ok();
         }},
        {"verdict", "NAME|* accept|N", 2, 2,
         [](Agent &a, const Words &w) {
             auto n = w[2] == "accept" ? std::optional<std::int64_t>(0) : parse_int(w[2]);
             if (!n)
                 return fail("verdict: expected accept or a number, not " + w[2]);
             a.verdicts_[w[1]] = static_cast<std::int32_t>(*n);
             return ok();
         }},
        {"set", "ITEM double|bool|string|int VALUE", 3, 3, [](Agent &a, const Words &w) { return a.cmd_set(w); }},
        {"auto", "ITEM|* SECONDS|off", 2, 2,
         [](Agent &a, const Words &w) {
             if (w[2] == "off") {
                 a.auto_.erase(w[1]);
                 return ok();
             }
             // Only subscriptions made afterwards get timers, because timers are set when a
             // subscription is answered.
             auto s = parse_seconds(w[2]);
             if (!s)
                 return fail("auto: not a number of seconds: " + w[2]);
             a.auto_[w[1]] = *s;
             return ok();
         }},
        {"refuse-subscribe", "ITEM RESULT ERRNO", 3, 3,
         [](Agent &a, const Words &w) {
             auto r = parse_int(w[2]), e = parse_int(w[3]);
             if (!r || !e)
                 return fail("refuse-subscribe: RESULT and ERRNO are numbers");
             a.refused_subscriptions_[w[1]] = {static_cast<std::int32_t>(*r), static_cast<std::int32_t>(*e)};
             return ok();
         }},
        {"no-done", "on|off", 1, 1,
         [](Agent &a, const Words &w) {
             // Any word other than "on" turns the setting off.
             a.no_done_ = w[1] == "on";
             return ok();
         }},
        {"hold-uploads", "on|off", 1, 1,
         [](Agent &a, const Words &w) {
             a.hold_uploads_ = w[1] == "on";
             return ok();
         }},
        {"transfer-accept", "ID", 1, 1, [](Agent &a, const Words &w) { return a.cmd_transfer(w, true); }},
        {"transfer-refuse", "ID [RESULT ERRNO]", 1, 3, [](Agent &a, const Words &w) { return a.cmd_transfer(w, false); }},
        {"short-record", "BYTES|off", 1, 1,
         [](Agent &a, const Words &w) {
             if (w[1] == "off") {
                 a.short_record_ = 0;
                 return ok();
             }
             auto n = parse_int(w[1]);
             // 0 would mean off, so a positive number or the word "off" is required.
             if (!n || *n < 1)
                 return fail("short-record: BYTES is a positive number, or off");
             a.short_record_ = static_cast<std::size_t>(*n);
             return ok();
         }},
        {"action", "APP [ARGS...]", 1, kMany, [](Agent &a, const Words &w) { return a.cmd_action(w, false); }},
        {"action-raw", "APP CALLBACK NAME [ARGS...]", 3, kMany,
         [](Agent &a, const Words &w) { return a.cmd_action(w, true); }},
        {"unregistered", "APP", 1, 1,
         [](Agent &a, const Words &w) {
             auto it = a.registrations_.find(w[1]);
             if (it == a.registrations_.end())
                 return fail("no application " + w[1] + " is registered");
             std::string err;
             // Sends an unsolicited unregistration response to the application's queue. The
             // registration is dropped only when that send succeeds.
             if (!send_to_queue(it->second.queue, make_reply(APP_ACTION_UNREGISTRATION_RESPONSE), &err))
                 return fail(err);
             a.registrations_.erase(it);
             return ok("sent");
         }},
        {"refuse-register", "APP RESULT", 2, 2,
         [](Agent &a, const Words &w) {
             auto r = parse_int(w[2]);
             if (!r)
                 return fail("refuse-register: RESULT is a number");
             a.refused_registrations_[w[1]] = static_cast<std::int32_t>(*r);
             return ok();
         }},
        {"refuse-file", "NAME RESULT ERRNO", 3, 3,
         [](Agent &a, const Words &w) {
             auto r = parse_int(w[2]), e = parse_int(w[3]);
             if (!r || !e)
                 return fail("refuse-file: RESULT and ERRNO are numbers");
             a.refused_files_[w[1]] = {static_cast<std::int32_t>(*r), static_cast<std::int32_t>(*e)};
             return ok();
         }},
        {"pending-file", "NAME", 1, 1,
         [](Agent &a, const Words &w) {
             a.pending_files_.insert(w[1]);
             return ok();
         }},
        {"file-source", "NAME PATH", 2, 2,
         [](Agent &a, const Words &w) {
             a.file_sources_[w[1]] = w[2];
             return ok();
         }},
        {"clients", "", 0, 0, [](Agent &a, const Words &w) { return a.cmd_list(w[0]); }},
        {"subscriptions", "", 0, 0, [](Agent &a, const Words &w) { return a.cmd_list(w[0]); }},
        {"registrations", "", 0, 0, [](Agent &a, const Words &w) { return a.cmd_list(w[0]); }},
        {"transfers", "", 0, 0, [](Agent &a, const Words &w) { return a.cmd_list(w[0]); }},
        {"lines", "", 0, 0, [](Agent &a, const Words &w) { return a.cmd_list(w[0]); }},
        {"wait", "SUBSTRING [SECONDS [COUNT]]", 1, 3,
         [](Agent &, const Words &w) {
             // SECONDS defaults to 10 and COUNT to 1. The reply carries the wait for the caller to
             // perform, e.g. "wait foo 2.5" sets the deadline 2500 ms from now.
             auto seconds = w.size() > 2 ? parse_seconds(w[2]) : std::optional<double>(10);
             auto count = w.size() > 3 ? parse_int(w[3]) : std::optional<std::int64_t>(1);
             if (!seconds || !count || *count < 1)
                 return fail("wait: SECONDS and COUNT are positive numbers");
             CommandReply r;
             r.wait_for = w[1];
             r.wait_count = static_cast<std::size_t>(*count);
             r.wait_deadline_ms = now_ms() + static_cast<std::int64_t>(*seconds * 1000);
             return r;
         }},
    };

    if (w.empty() || w[0] == "help") {
        std::string usage;
        for (const auto &c : kCommands)
            usage += std::string(c.name) + (*c.usage ? " " : "") + c.usage + "\n";
        // The table is never empty, so a trailing newline is always there to drop.
        usage.pop_back();
        return ok(usage);
    }
    for (const auto &c : kCommands) {
        if (w[0] != c.name)
            continue;
        // The count excludes the command word, e.g. "info 1 2 3" gives 3, below 4, so it gets the
        // usage line.
        std::size_t args = w.size() - 1;
        if (args < c.min_args || args > c.max_args)
            return fail(std::string("usage: ") + c.name + " " + c.usage);
        return c.run(*this, w);
    }
    return fail("unknown command " + w[0] + " (try: help)");
}

} // namespace sim
