// The agent's state as one JSON object, for the web console: what `ctl
// clients`, `subscriptions`, `registrations` and `transfers` list, the data
// items with their recent values, the recent alarms and events, the status
// reply and every fault switch.
#include <cstdio>
#include <unistd.h>

#include "agent.h"
#include "decode.h"
#include "message_types.h"

namespace sim {

namespace {

// Builds a JSON array from the pieces added to it.
class JsonArray {
public:
    // add appends an already built object's text. add_raw inserts its text exactly as given, so
    // whatever it receives must already be valid JSON for the whole array to parse.
    void add(const JsonObject &o) { sep() += o.str(); }
    void add_raw(std::string_view json) { sep() += json; }
    // add_text writes the text through append_json_string as a JSON string value, unlike add_raw,
    // which copies its text unchanged.
    void add_text(std::string_view text) { append_json_string(sep(), text); }
    std::string str() const { return "[" + body_ + "]"; }

private:
    // Puts a comma before every piece but the first, so adding a, b and c yields "a,b,c", which
    // str() wraps as "[a,b,c]"; an array never added to gives "[]".
    std::string &sep()
    {
        if (!body_.empty())
            body_ += ',';
        return body_;
    }
    std::string body_;
};

// type_name returns null for a message type it does not know, and the label then falls back to the
// decimal number, so an unknown type 9999 still appears as "9999".
std::string type_label(std::int32_t type)
{
    const char *name = type_name(type);
    return name ? name : std::to_string(type);
}

// Booleans and strings keep their own JSON types; every other datatype, including one this switch
// does not name, is written from the number field.
void add_value(JsonObject &o, std::string_view key, const ItemValue &v)
{
    switch (v.datatype) {
    case tm::kBool: o.add_bool(key, v.flag); break;
    case tm::kString: o.add(key, v.text); break;
    default: o.add_number(key, v.number);
    }
}

// JavaScript reads numbers as doubles: an address stays exact as text.
std::string hex(std::uint64_t v)
{
    char buf[32];
    // The cast makes the argument match %llx whatever type uint64_t is; 32 bytes hold "0x", up to
    // 16 hex digits and the NUL.
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

// Each array is filled in std::map order: clients by id, items and registrations by name, and
// subscriptions and transfers by internal key.
std::string Agent::state_json() const
{
    JsonObject state;
    state.add("pid", static_cast<std::int64_t>(getpid()));
    state.add("journal_lines", static_cast<std::int64_t>(journal_.lines_written()));

    JsonArray clients;
    for (const auto &[id, c] : clients_)
        clients.add(JsonObject().add("id", id).add("slot", c.slot).add("queue", c.queue));
    state.add_raw("clients", clients.str());

    JsonArray items;
    for (const auto &[name, value] : items_) {
        JsonObject item;
        // datatype_name can return null. The type then reads "double", which matches add_value
        // writing such a value as a number.
        item.add("name", name).add("type", datatype_name(value.datatype) ? datatype_name(value.datatype) : "double");
        add_value(item, "value", value);
        JsonArray points;
        // An item with no history entry still gets "history": [].
        if (auto h = history_.find(name); h != history_.end()) {
            for (const ItemPoint &p : h->second) {
                JsonObject point;
                point.add("t", p.wall_ms);
                add_value(point, "value", p.value);
                // by_cloud marks a value set through ctl set, so the console can tell it from one
                // a client posted.
                point.add("by", p.by_cloud ? "cloud" : "device");
                points.add(point);
            }
        }
        item.add_raw("history", points.str());
        items.add(item);
    }
    state.add_raw("items", items.str());

    // Alarms and events as journalled, oldest first.
    JsonArray posts;
    // Each journal line goes in through add_raw without escaping, so the array parses only if
    // every stored line is itself a JSON value.
    for (const std::string &line : recent_posts_)
        posts.add_raw(line);
    state.add_raw("alarms_and_events", posts.str());

    JsonArray registrations;
    for (const auto &[app, r] : registrations_)
        registrations.add(JsonObject()
                              .add("app", app)
                              .add("client_id", r.client_id)
                              .add("queue", r.queue)
                              .add("callback", hex(r.callback)));
    state.add_raw("registrations", registrations.str());

    JsonArray subscriptions;
    for (const auto &[key, s] : subscriptions_)
        subscriptions.add(JsonObject()
                              .add("id", s.wire_id)
                              .add("item", s.item)
                              .add("client_id", s.client_id)
                              .add("channel", s.channel)
                              .add("state", s.delivered ? "delivered" : "waiting"));
    state.add_raw("subscriptions", subscriptions.str());

    JsonArray transfers;
    for (const auto &[key, t] : transfers_)
        transfers.add(JsonObject()
                          .add("id", static_cast<std::int64_t>(key))
                          .add("wire_id", t.wire_id)
                          .add("name", t.file_name)
                          .add("direction", t.direction ? "upload" : "download")
                          .add("client_id", t.client_id)
                          .add("state", t.held ? "held" : t.delivered ? "delivered" : "pending"));
    state.add_raw("transfers", transfers.str());

    JsonObject status;
    status.add("text", config_.status_text).add("result", config_.status_result);
    // status_fill is a single char, shown as a one-character string; zero means the status text is
    // sent normally, so null is reported.
    if (config_.status_fill)
        status.add("unterminated", std::string_view(&config_.status_fill, 1));
    else
        status.add_null("unterminated");
    state.add_object("status", status);

    JsonObject faults;
    JsonArray muted;
    // Muted types and both sides of each reply-type override go through type_label, so known types
    // show by name and others by number.
    for (std::int32_t type : muted_)
        muted.add_text(type_label(type));
    faults.add_raw("muted", muted.str());
    JsonObject reply_types;
    for (const auto &[req, type] : reply_type_)
        reply_types.add(type_label(req), type_label(type));
    faults.add_object("reply_type", reply_types);
    // Zero means records are not cut, and this is reported as null rather than 0.
    if (short_record_)
        faults.add("short_record", static_cast<std::int64_t>(short_record_));
    else
        faults.add_null("short_record");
    faults.add_bool("no_done", no_done_).add_bool("hold_uploads", hold_uploads_);
    JsonObject verdicts;
    for (const auto &[name, v] : verdicts_)
        verdicts.add(name, v);
    faults.add_object("verdicts", verdicts);
    JsonObject autos;
    for (const auto &[item, seconds] : auto_)
        autos.add_number(item, seconds);
    faults.add_object("auto", autos);
    JsonObject refused_subscriptions, refused_registrations, refused_files;
    for (const auto &[item, r] : refused_subscriptions_)
        refused_subscriptions.add_object(item, JsonObject().add("result", r.result).add("errno", r.error_number));
    for (const auto &[app, result] : refused_registrations_)
        refused_registrations.add(app, result);
    for (const auto &[name, r] : refused_files_)
        refused_files.add_object(name, JsonObject().add("result", r.result).add("errno", r.error_number));
    faults.add_object("refused_subscriptions", refused_subscriptions);
    faults.add_object("refused_registrations", refused_registrations);
    faults.add_object("refused_files", refused_files);
    JsonArray pending;
    for (const std::string &name : pending_files_)
        pending.add_text(name);
    faults.add_raw("pending_files", pending.str());
    JsonObject sources;
    for (const auto &[name, path] : file_sources_)
        sources.add(name, path);
    faults.add_object("file_sources", sources);
    JsonArray info;
    // The four info_ values go in as bare JSON numbers; the defaults give [1,2,3,4].
    for (std::int64_t v : info_)
        info.add_raw(std::to_string(v));
    faults.add_raw("info", info.str());
    state.add_object("faults", faults);
    return state.str();
}

} // namespace sim
