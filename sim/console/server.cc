// The console over libmicrohttpd: one thread per connection, so an event
// stream may block on its condition variable until a journal line comes.
#include "console/console.h"

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "io.h"
#include "json.h"
#include "layout.h"

namespace sim {

namespace {

#include "console_page.inc" // kPage: the page, from console/page.html

// Body limits for one POST: handle uses the larger one for /api/cloud/ uploads and the smaller one
// for every JSON route. It checks both the announced Content-Length and the bytes actually
// received.
constexpr std::size_t kMaxJsonBody = 16 * 1024;
constexpr std::size_t kMaxFileBody = 1024 * 1024;
constexpr std::size_t kKeptLines = 1000;     // journal lines a new event stream starts with
constexpr int kMaxStreams = 8;               // event streams at once
// Given to the server as its connection limit; each connection has its own thread.
constexpr unsigned kMaxConnections = 64;
// How long run() waits for the agent thread to answer a batch before it replies 503.
constexpr auto kCommandWait = std::chrono::seconds(5);
// An idle event stream sends a comment line after this long without journal lines.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kMaxCloudListing = 1000;
// The agent thread builds the state only while someone reads it: for this
// long after the last request.
constexpr std::int64_t kStateWantedMs = 3000;
// How long state_reply waits for the agent thread to publish after asking for a state. On timeout
// it answers with the state it already holds.
constexpr auto kFreshStateWait = std::chrono::seconds(2);

using Json = nlohmann::json;

std::string json_error(std::string_view text)
{
    return JsonObject().add("error", text).str();
}

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b)
{
    // A length mismatch already counts as a difference, and the loop still runs over all of a,
    // reading 0 past the end of b. So the time taken depends on a's length only, not on where the
    // texts differ.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

// Fills token with 32 lowercase hex digits made from 16 bytes of getrandom. Partial reads and
// reads cut by a signal are retried. Any other failure, or a read of zero bytes, sets err and
// returns false.
bool make_token(std::string *token, std::string *err)
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("--console: getrandom failed: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    token->clear();
    for (unsigned char b : bytes) {
        *token += digits[b >> 4];
        *token += digits[b & 0xf];
    }
    return true;
}

// A parsed --console address. It holds the socket address to bind, the host as printed in the URL
// (IPv6 in brackets), and whether the address is loopback, which decides the warning in start.
struct ListenAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string host; // as it goes into the URL
    bool loopback = false;
};

std::optional<ListenAddress> parse_listen(const std::string &text, std::string *err)
{
    std::string host = "127.0.0.1", port_text = text;
    bool v6 = false;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            *err = "--console: expected [ADDR:]PORT, with an IPv6 address in brackets: " + text;
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    auto port = parse_int(port_text);
    if (!port || *port < 0 || *port > 65535) {
        *err = "--console: expected [ADDR:]PORT with a port from 0 to 65535: " + text;
        return std::nullopt;
    }
    ListenAddress a;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(*port));
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
            *err = "--console: not a numeric IPv6 address: " + host;
            return std::nullopt;
        }
        a.len = sizeof *in6;
        a.host = "[" + host + "]";
        // Loopback here means ::1, or an IPv4-mapped address whose first IPv4 byte is 127.
        a.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
                     (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&a.addr);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<std::uint16_t>(*port));
        if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) {
            *err = "--console: not a numeric IPv4 address (or [IPv6]): " + host;
            return std::nullopt;
        }
        a.len = sizeof *in4;
        a.host = host;
        a.loopback = (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
    }
    return a;
}

// A name for the cloud directory: a plain base name that fits the protocol's field.
bool plain_name(std::string_view name, std::size_t width)
{
    // Rejects empty names, names of width bytes or more, ".", "..", and any slash or NUL. A name
    // that passes can only denote an entry directly inside the cloud directory.
    return !name.empty() && name.size() < width && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A text from a JSON body that goes into a command word.
bool word_text(const Json &v, std::string *out)
{
    // Returns false for non-strings and for strings holding a NUL; in the second case out has
    // already been assigned.
    if (!v.is_string())
        return false;
    *out = v.get<std::string>();
    return out->find('\0') == std::string::npos;
}

// A JSON integer that fits 32 bits.
std::optional<std::int32_t> int32_of(const Json &v)
{
    // Unsigned values are checked against INT32_MAX only, signed ones against both ends.
    // Floating-point values, even whole ones such as 3.0, are refused.
    if (!v.is_number_integer())
        return std::nullopt;
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= INT32_MAX ? std::optional<std::int32_t>(v.get<std::int32_t>()) : std::nullopt;
    std::int64_t n = v.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(n);
}

// A response before it is sent: status, body, content type (JSON unless given) and any extra
// headers, which send adds after its fixed ones.
struct Reply {
    Reply(unsigned s, std::string b, const char *type = "application/json")
        : status(s), body(std::move(b)), content_type(type)
    {
    }
    unsigned status;
    std::string body;
    const char *content_type;
    std::vector<std::pair<const char *, std::string>> headers;
};

Reply error(unsigned status, std::string_view text)
{
    return Reply{status, json_error(text)};
}

// What a POST route asks of the agent thread.
using Batch = std::vector<std::vector<std::string>>;

} // namespace

// State shared by the HTTP connection threads and the agent thread. mu guards state,
// state_version, stopping, lines, lines_seen, streams and queue. wanted_until_ms and stale are
// atomics that the agent thread reads without the lock, and unflushed belongs to the agent thread
// alone. Writes to the eventfd wake tell the agent thread that a command or a fresh state is
// wanted.
struct Console::Impl {
    ConsoleOptions opts;
    std::string token;
    std::string url_file;
    int listen_fd = -1;
    int wake = -1;
    MHD_Daemon *daemon = nullptr;

    std::mutex mu;
    std::condition_variable changed;  // a journal line, a state, or stopping
    std::condition_variable answered; // a command batch was run
    bool stopping = false;
    std::string state = "{}";
    // Bumped on each publish; state_reply waits for it to change.
    std::uint64_t state_version = 0;
    // A deadline in now_ms() milliseconds; until it passes, the agent thread should keep
    // publishing state.
    std::atomic<std::int64_t> wanted_until_ms{0};
    std::atomic<bool> stale{true}; // the next request waits for a new state
    std::deque<std::string> lines; // the newest journal lines
    std::uint64_t lines_seen = 0;  // the number (1-based) of the last one
    std::vector<std::string> unflushed; // the agent thread's own, not yet in `lines`
    // Open event streams, capped at kMaxStreams; shut waits for this to reach zero.
    int streams = 0;

    // One POST's batch, held by shared_ptr from both the waiting connection thread and the agent
    // thread. A request that gave up waiting therefore still leaves the agent a live object to
    // answer into.
    struct Pending {
        Batch batch;
        bool done = false;
        CommandReply reply;
    };
    std::deque<std::shared_ptr<Pending>> queue;

    ~Impl() { shut(); }
    void shut();

    // One request, from its first call to its completion.
    struct Request {
        // The body gathered so far, up to limit. too_large stays set once the Content-Length or
        // the received bytes go over the limit, and the rest of the upload is then discarded.
        std::string body;
        std::size_t limit = 0;
        bool too_large = false;
    };
    // One event stream: the number of the next journal line to send, and the formatted chunk out,
    // of which sent bytes have already gone to the server.
    struct Stream {
        Impl *impl = nullptr;
        std::uint64_t next = 1; // the number of the next line to send
        std::string out;
        std::size_t sent = 0;
    };

    MHD_Result handle(MHD_Connection *c, std::string_view url, std::string_view method, const char *upload,
                      std::size_t *upload_size, void **ctx);
    std::optional<Reply> authorize(MHD_Connection *c);
    MHD_Result send(MHD_Connection *c, const Reply &r);
    MHD_Result open_stream(MHD_Connection *c);
    Reply state_reply();
    Reply post(std::string_view url, const std::string &body);
    Reply run(Batch batch);
    Reply offer_file(const std::string &name, const std::string &body);
    ssize_t read_stream(Stream &s, char *buf, std::size_t max);
};

// Marks stopping and wakes every waiter, so streams end, run() answers 503 and state_reply stops
// waiting. Both the destructor and stop() call it. A second call finds the daemon null, the
// descriptors at -1 and url_file empty, so it only waits again.
void Console::Impl::shut()
{
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    changed.notify_all();
    answered.notify_all();
    {
        // Let the event streams send their last chunk, so that a client
        // sees each stream end rather than break off.
        std::unique_lock lock(mu);
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return streams == 0; });
    }
    if (daemon) {
        MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
    if (listen_fd >= 0)
        close(listen_fd);
    if (wake >= 0)
        close(wake);
    listen_fd = wake = -1;
    if (!url_file.empty()) {
        unlink(url_file.c_str());
        url_file.clear();
    }
}

// Returns a refusal, or nullopt when the token matches. The Authorization header wins over ?token:
// when a header is present the query is ignored. A header that is not "Bearer TOKEN" compares as
// an empty token and gets 403. Only a request with neither gets 401 with a WWW-Authenticate
// challenge.
std::optional<Reply> Console::Impl::authorize(MHD_Connection *c)
{
    const char *header = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const char *query = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
    std::optional<std::string_view> given;
    if (header) {
        std::string_view h(header);
        given = std::string_view();
        if (h.size() > 7 && (starts_with(h, "Bearer ") || starts_with(h, "bearer ")))
            given = h.substr(7);
    } else if (query) {
        given = std::string_view(query);
    }
    if (!given) {
        Reply r = error(MHD_HTTP_UNAUTHORIZED, "a token is needed: ?token=TOKEN or Authorization: Bearer TOKEN");
        r.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"eka-agentsim\"");
        return r;
    }
    if (!same_secret(*given, token))
        return error(MHD_HTTP_FORBIDDEN, "wrong token");
    return std::nullopt;
}

// The body is copied into the response (MHD_RESPMEM_MUST_COPY), so the Reply may go away as soon
// as this returns. The local handle is released after queueing.
MHD_Result Console::Impl::send(MHD_Connection *c, const Reply &r)
{
    MHD_Response *resp =
        MHD_create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type);
    // The token travels in the page's address: it must not leak to anyone.
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(resp, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : r.headers)
        MHD_add_response_header(resp, name, value.c_str());
    MHD_Result ret = MHD_queue_response(c, r.status, resp);
    MHD_destroy_response(resp);
    return ret;
}

// The server calls this several times per request. The first call, with *ctx null, authorizes and
// answers every GET, HEAD and early error at once; a valid POST instead gets a Request in *ctx.
// Later calls pass body chunks, and the last one, with *upload_size zero, runs post. The completed
// callback in start deletes the Request.
MHD_Result Console::Impl::handle(MHD_Connection *c, std::string_view url, std::string_view method,
                                 const char *upload, std::size_t *upload_size, void **ctx)
{
    auto *req = static_cast<Request *>(*ctx);
    if (!req) {
        // The first call: the headers are in, the body (if any) is not.
        if (auto refused = authorize(c))
            return send(c, *refused);
        // These two route sets decide the method answer. A known route with the wrong method gets
        // 405 with an Allow header, and an unknown route gets 404 whatever the method.
        // Authorization runs first, so even unknown routes need the token.
        bool api_post = url == "/api/status" || url == "/api/ctl" || starts_with(url, "/api/items/") ||
                        starts_with(url, "/api/actions/") || starts_with(url, "/api/transfers/") ||
                        starts_with(url, "/api/cloud/");
        bool get_route = url == "/" || url == "/index.html" || url == "/api/state" || url == "/api/messages";
        if (method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD) {
            if (api_post) {
                Reply r = error(MHD_HTTP_METHOD_NOT_ALLOWED, "this route takes POST");
                r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "POST");
                return send(c, r);
            }
            if (!get_route)
                return send(c, error(MHD_HTTP_NOT_FOUND, "no such route"));
            if (url == "/api/messages")
                return open_stream(c);
            if (url == "/api/state")
                return send(c, state_reply());
            Reply page(200, kPage, "text/html; charset=utf-8");
            page.headers.emplace_back("Content-Security-Policy",
                                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                      "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'");
            return send(c, page);
        }
        // From here the method is neither GET nor HEAD.
        if (!api_post && !get_route)
            return send(c, error(MHD_HTTP_NOT_FOUND, "no such route"));
        if (method != MHD_HTTP_METHOD_POST || get_route) {
            Reply r = error(MHD_HTTP_METHOD_NOT_ALLOWED, get_route ? "this route takes GET" : "this route takes POST");
            r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, get_route ? "GET" : "POST");
            return send(c, r);
        }
        // From here the request is a POST to a POST route.
        req = new Request;
        req->limit = starts_with(url, "/api/cloud/") ? kMaxFileBody : kMaxJsonBody;
        // A Content-Length already over the limit is refused before any body is read.
        if (const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            auto n = parse_uint(length);
            if (n && *n > req->limit)
                req->too_large = true;
        }
        *ctx = req;
        if (req->too_large)
            return send(c, error(MHD_HTTP_CONTENT_TOO_LARGE,
                                 "the body is larger than " + std::to_string(req->limit) + " bytes"));
        return MHD_YES;
    }
    // Setting *upload_size to 0 tells the server the chunk was consumed. Chunks after the limit is
    // passed are consumed but dropped, so the request still reaches its last call and gets 413
    // there.
    if (*upload_size > 0) {
        if (!req->too_large && req->body.size() + *upload_size <= req->limit)
            req->body.append(upload, *upload_size);
        else
            req->too_large = true;
        *upload_size = 0;
        return MHD_YES;
    }
    if (req->too_large)
        return send(c, error(MHD_HTTP_CONTENT_TOO_LARGE,
                             "the body is larger than " + std::to_string(req->limit) + " bytes"));
    return send(c, post(url, req->body));
}

// Renews the window during which the agent thread builds the state. If the window had lapsed, or
// the state is marked stale, it wakes the agent thread through the eventfd and waits for a new
// state_version. Then it lists the cloud directory outside the lock and splices that list into the
// state object as "cloud_files".
Reply Console::Impl::state_reply()
{
    std::string s;
    {
        std::unique_lock lock(mu);
        std::int64_t now = now_ms();
        // exchange both renews the deadline and tells whether the old one was still ahead, i.e.
        // whether someone asked within the last kStateWantedMs.
        bool was_wanted = wanted_until_ms.exchange(now + kStateWantedMs) > now;
        if (!was_wanted || stale) {
            // After a quiet spell the agent thread kept no state: ask for one.
            stale = true;
            std::uint64_t version = state_version;
            std::uint64_t one = 1;
            // The write adds 1 to the eventfd counter, which makes wake_fd readable for the agent
            // loop; its result is not checked.
            ssize_t ignored = write(wake, &one, sizeof one);
            (void)ignored;
            changed.wait_for(lock, kFreshStateWait, [&] { return stopping || state_version != version; });
        }
        s = state;
    }
    // The files in the cloud directory, listed here: the agent thread
    // does no directory reads for the console.
    std::string files = "[";
    if (DIR *d = opendir(opts.cloud_dir.c_str())) {
        std::size_t n = 0;
        while (dirent *e = readdir(d)) {
            struct stat st{};
            // Names starting with a dot are skipped, which covers ".", ".." and offer_file's
            // temporary files. With AT_SYMLINK_NOFOLLOW a symlink is not a regular file, so it is
            // skipped too.
            if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // At most kMaxCloudListing files go into the list; only entries that pass the filters
            // are counted.
            if (n++ == kMaxCloudListing)
                break;
            if (files.size() > 1)
                files += ',';
            files += JsonObject().add("name", e->d_name).add("size", static_cast<std::int64_t>(st.st_size)).str();
        }
        closedir(d);
    }
    files += "]";
    // Drops the closing brace and appends the member, with a comma unless only "{" is left. So
    // "{}" becomes {"cloud_files":[...]} and {"a":1} becomes {"a":1,"cloud_files":[...]}. A state
    // not ending in '}' is sent without the list.
    if (!s.empty() && s.back() == '}') {
        s.pop_back();
        s += (s.size() > 1 ? ",\"cloud_files\":" : "\"cloud_files\":") + files + "}";
    }
    return Reply{200, s};
}

// Queues the batch, wakes the agent thread, and blocks this connection's thread until run_commands
// marks the batch done, the console stops, or kCommandWait passes. A refused command becomes 409
// with its text; success becomes 200 with {"ok":true,"text":...}.
Reply Console::Impl::run(Batch batch)
{
    auto p = std::make_shared<Pending>();
    p->batch = std::move(batch);
    std::unique_lock lock(mu);
    if (stopping)
        return error(MHD_HTTP_SERVICE_UNAVAILABLE, "the simulator is stopping");
    queue.push_back(p);
    std::uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
    // wait_for with a predicate returns false only when time ran out with the predicate still
    // false. The batch then stays queued and may still run later, with its answer unread.
    if (!answered.wait_for(lock, kCommandWait, [&] { return p->done || stopping; }))
        return error(MHD_HTTP_SERVICE_UNAVAILABLE, "the simulator did not answer in time");
    // Woken by shut before the batch was run.
    if (!p->done)
        return error(MHD_HTTP_SERVICE_UNAVAILABLE, "the simulator is stopping");
    if (!p->reply.ok)
        return error(MHD_HTTP_CONFLICT, p->reply.text);
    return Reply{200, JsonObject().add_bool("ok", true).add("text", p->reply.text).str()};
}

// Writes the body to a temporary file in the cloud directory, then renames it to name. An existing
// file of that name is replaced whole, and no reader sees it half written. The temporary name
// starts with a dot, so state_reply's listing skips it.
Reply Console::Impl::offer_file(const std::string &name, const std::string &body)
{
    std::string tmp = opts.cloud_dir + "/.console-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return error(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string("cannot write the file: ") + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    // Repeats partial writes and writes cut by a signal; a write of zero bytes or an error ends
    // the loop with ok false.
    while (ok && done < body.size()) {
        ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    int saved = errno;
    // mkstemp creates the file with mode 0600; it is widened to 0644 before the rename makes it
    // visible.
    ok = ok && fchmod(fd, 0644) == 0;
    if (close(fd) != 0)
        ok = false;
    // On any failure the temporary file is removed and 500 is returned.
    if (!ok || rename(tmp.c_str(), (opts.cloud_dir + "/" + name).c_str()) != 0) {
        saved = errno ? errno : saved;
        unlink(tmp.c_str());
        return error(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string("cannot write the file: ") + std::strerror(saved));
    }
    log_line("console: %s offered for download (%zu bytes)", name.c_str(), body.size());
    return Reply{200, JsonObject().add_bool("ok", true).add("text", "offered " + name).str()};
}

// Turns a POST into a batch of command words for run(); for /api/cloud/ it writes the raw body as
// a file instead. Each JSON route checks its members, their types and the protocol field widths
// here, so the agent thread receives only words that fit.
Reply Console::Impl::post(std::string_view url, const std::string &body)
{
    static constexpr std::string_view kItems = "/api/items/", kActions = "/api/actions/",
                                      kTransfers = "/api/transfers/", kCloud = "/api/cloud/";
    if (starts_with(url, kCloud)) {
        std::string name(url.substr(kCloud.size()));
        if (!plain_name(name, file_subscribe::file_name.width))
            return error(MHD_HTTP_BAD_REQUEST, "a file name is a plain name of at most 127 bytes");
        return offer_file(name, body);
    }

    // An empty body counts as {}. With exceptions off, malformed JSON yields a discarded value
    // instead of a throw.
    Json j = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
    if (j.is_discarded())
        return error(MHD_HTTP_BAD_REQUEST, "the body is not valid JSON");
    if (!j.is_object())
        return error(MHD_HTTP_BAD_REQUEST, "the body is not a JSON object");
    // Members outside a route's own are mistakes, not extensions.
    auto only = [&](std::initializer_list<const char *> allowed) -> std::optional<std::string> {
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool known = false;
            for (const char *a : allowed)
                known = known || it.key() == a;
            if (!known) {
                std::string msg = "unknown member ";
                append_json_string(msg, it.key());
                return msg;
            }
        }
        return std::nullopt;
    };

    if (starts_with(url, kItems)) {
        std::string name(url.substr(kItems.size()));
        // The name is the rest of the URL as given; it must be non-empty and shorter than the
        // width of the item-name field.
        if (name.empty() || name.size() >= tm::name.width)
            return error(MHD_HTTP_BAD_REQUEST, "an item name has 1 to 127 bytes");
        if (auto bad = only({"type", "value"}))
            return error(MHD_HTTP_BAD_REQUEST, *bad);
        std::string type;
        if (!j.contains("type") || !word_text(j["type"], &type) ||
            (type != "double" && type != "int" && type != "bool" && type != "string"))
            return error(MHD_HTTP_BAD_REQUEST, "\"type\" is one of \"double\", \"int\", \"bool\", \"string\"");
        if (!j.contains("value"))
            return error(MHD_HTTP_BAD_REQUEST, "\"value\" is missing");
        const Json &v = j["value"];
        std::string text;
        // A JSON string is taken for any type and checked by parse_item_value below. The result of
        // word_text can be ignored here because the NUL test below catches the same strings.
        if (v.is_string()) {
            word_text(v, &text);
        } else if (type == "bool" && v.is_boolean()) {
            text = v.get<bool>() ? "true" : "false";
        } else if (type == "int" && (v.is_number_integer())) {
            text = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
        } else if (type == "double" && v.is_number()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
            text = buf;
        } else {
            return error(MHD_HTTP_BAD_REQUEST, "\"value\" does not fit type " + type);
        }
        if (text.find('\0') != std::string::npos || !parse_item_value(type, text))
            return error(MHD_HTTP_BAD_REQUEST, "\"value\" is not a " + type);
        if (type == "string" && text.size() >= tm::data::text_value.width)
            return error(MHD_HTTP_BAD_REQUEST, "a string value has at most 255 bytes");
        // One batch holding one command: set NAME TYPE TEXT.
        return run({{"set", name, type, text}});
    }
    if (starts_with(url, kActions)) {
        std::string app(url.substr(kActions.size()));
        if (app.empty() || app.size() >= action::app_name.width)
            return error(MHD_HTTP_BAD_REQUEST, "an application name has 1 to 31 bytes");
        if (auto bad = only({"args"}))
            return error(MHD_HTTP_BAD_REQUEST, *bad);
        std::string args;
        if (j.contains("args") && !word_text(j["args"], &args))
            return error(MHD_HTTP_BAD_REQUEST, "\"args\" is a string without NUL bytes");
        if (args.size() >= action::arguments.width)
            return error(MHD_HTTP_BAD_REQUEST, "\"args\" has at most 263 bytes");
        // An empty or missing "args" adds no third word.
        std::vector<std::string> words = {"action", app};
        if (!args.empty())
            words.push_back(args);
        return run({words});
    }
    if (url == "/api/status") {
        if (auto bad = only({"text", "result", "unterminated"}))
            return error(MHD_HTTP_BAD_REQUEST, *bad);
        // The words go in a fixed order: text, result, unterminated. run_commands stops at the
        // first one the agent refuses, so the later ones do not run.
        Batch batch;
        if (j.contains("text")) {
            std::string text;
            if (!word_text(j["text"], &text))
                return error(MHD_HTTP_BAD_REQUEST, "\"text\" is a string without NUL bytes");
            if (text.size() >= status_reply::text.width)
                return error(MHD_HTTP_BAD_REQUEST, "\"text\" has at most 2047 bytes");
            batch.push_back({"status-text", text});
        }
        if (j.contains("result")) {
            auto r = int32_of(j["result"]);
            if (!r)
                return error(MHD_HTTP_BAD_REQUEST, "\"result\" is a 32-bit integer");
            batch.push_back({"status-result", std::to_string(*r)});
        }
        if (j.contains("unterminated")) {
            const Json &u = j["unterminated"];
            if (u.is_boolean())
                batch.push_back({"status-unterminated", u.get<bool>() ? "x" : "off"});
            else
                return error(MHD_HTTP_BAD_REQUEST, "\"unterminated\" is true or false");
        }
        if (batch.empty())
            return error(MHD_HTTP_BAD_REQUEST, "give \"text\", \"result\" or \"unterminated\"");
        return run(batch);
    }
    if (starts_with(url, kTransfers)) {
        // Splits the rest at the first slash. "12/accept" gives id "12" and verb "accept". "12"
        // alone gives an empty verb and "12/accept/x" the verb "accept/x"; both get 404. The id
        // word passed on is the URL text, not the parsed number.
        std::string_view rest = url.substr(kTransfers.size());
        std::size_t slash = rest.find('/');
        std::string id(rest.substr(0, slash));
        std::string_view verb = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        auto n = parse_int(id);
        if (!n || *n < 1 || (verb != "accept" && verb != "refuse"))
            return error(MHD_HTTP_NOT_FOUND, "expected /api/transfers/ID/accept or /api/transfers/ID/refuse");
        if (verb == "accept") {
            // accept takes no members, so any member is reported as unknown.
            if (auto bad = only({}))
                return error(MHD_HTTP_BAD_REQUEST, *bad);
            return run({{"transfer-accept", id}});
        }
        if (auto bad = only({"result", "errno"}))
            return error(MHD_HTTP_BAD_REQUEST, *bad);
        std::vector<std::string> words = {"transfer-refuse", id};
        // When only one of the two is given, the other takes its default: result -1000, errno
        // EACCES. With neither, the command has only the id. A zero result or a negative errno is
        // refused.
        if (j.contains("result") || j.contains("errno")) {
            auto r = j.contains("result") ? int32_of(j["result"]) : std::optional<std::int32_t>(-1000);
            auto e = j.contains("errno") ? int32_of(j["errno"]) : std::optional<std::int32_t>(EACCES);
            if (!r || !e || *r == 0 || *e < 0)
                return error(MHD_HTTP_BAD_REQUEST, "\"result\" is a non-zero 32-bit integer, \"errno\" a positive one");
            words.push_back(std::to_string(*r));
            words.push_back(std::to_string(*e));
        }
        return run({words});
    }
    if (url == "/api/ctl") {
        if (auto bad = only({"words"}))
            return error(MHD_HTTP_BAD_REQUEST, *bad);
        // words must be a non-empty array of at most 64 strings; the first one names the ctl
        // command.
        if (!j.contains("words") || !j["words"].is_array() || j["words"].empty() || j["words"].size() > 64)
            return error(MHD_HTTP_BAD_REQUEST, "\"words\" is an array of 1 to 64 strings: a ctl command and its arguments");
        std::vector<std::string> words;
        for (const Json &w : j["words"]) {
            std::string word;
            if (!word_text(w, &word))
                return error(MHD_HTTP_BAD_REQUEST, "\"words\" holds strings without NUL bytes");
            words.push_back(std::move(word));
        }
        if (words[0] == "wait")
            return error(MHD_HTTP_BAD_REQUEST, "wait is for ctl: GET /api/messages streams the journal");
        return run({words});
    }
    return error(MHD_HTTP_NOT_FOUND, "no such route");
}

// Answers GET /api/messages with a Server-Sent Events stream. Its body is pulled through
// read_stream on this connection's thread. The response owns the Stream: its free callback
// decrements streams and wakes shut, which waits for the count to reach zero.
MHD_Result Console::Impl::open_stream(MHD_Connection *c)
{
    auto *s = new Stream;
    s->impl = this;
    {
        std::lock_guard lock(mu);
        // Beyond kMaxStreams open streams, a new one is refused with 503 rather than kept waiting.
        if (streams >= kMaxStreams) {
            delete s;
            return send(c, error(MHD_HTTP_SERVICE_UNAVAILABLE,
                                 "too many event streams (" + std::to_string(kMaxStreams) + ")"));
        }
        ++streams;
        // Resumes after the last line a reconnecting client saw, or starts
        // with every line kept.
        s->next = lines_seen + 1 - lines.size();
        if (const char *last = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Last-Event-ID"))
            if (auto n = parse_uint(last); n && *n < lines_seen)
                s->next = std::max(s->next, *n + 1);
    }
    // The reader lambda ignores the position argument because Stream tracks its own place in out.
    MHD_Response *resp = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096,
        [](void *cls, std::uint64_t, char *buf, std::size_t max) -> ssize_t {
            auto *st = static_cast<Stream *>(cls);
            return st->impl->read_stream(*st, buf, max);
        },
        s,
        [](void *cls) {
            auto *st = static_cast<Stream *>(cls);
            {
                std::lock_guard lock(st->impl->mu);
                --st->impl->streams;
            }
            st->impl->changed.notify_all();
            delete st;
        });
    if (!resp)
        return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return ret;
}

// Refills out only after all of it has been sent. It waits up to kKeepAlive for a line numbered
// s.next or later, copies the new lines under the lock, and formats them outside it as "id:
// N\ndata: LINE\n\n" events. It then hands the server at most max bytes of out; the rest goes in
// later calls.
ssize_t Console::Impl::read_stream(Stream &s, char *buf, std::size_t max)
{
    if (s.sent == s.out.size()) {
        s.out.clear();
        s.sent = 0;
        std::vector<std::string> fresh;
        std::uint64_t from;
        {
            std::unique_lock lock(mu);
            changed.wait_for(lock, kKeepAlive, [&] { return stopping || lines_seen >= s.next; });
            if (stopping)
                return MHD_CONTENT_READER_END_OF_STREAM;
            std::uint64_t first = lines_seen + 1 - lines.size();
            if (s.next < first) {
                s.out += ": " + std::to_string(first - s.next) + " lines dropped\n\n";
                s.next = first;
            }
            from = s.next;
            // s.next - first is the index of the next line in the deque. After a keep-alive
            // timeout it equals lines.size(), and nothing is copied.
            fresh.assign(lines.begin() + static_cast<std::ptrdiff_t>(s.next - first), lines.end());
            s.next = lines_seen + 1;
        }
        for (const std::string &line : fresh)
            s.out += "id: " + std::to_string(from++) + "\ndata: " + line + "\n\n";
        if (s.out.empty())
            s.out = ":\n\n"; // keeps idle connections and proxies awake
    }
    std::size_t n = std::min(max, s.out.size() - s.sent);
    std::memcpy(buf, s.out.data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
}

// Parses the address, makes the token, and binds the socket itself so the real port is known when
// 0 was asked for. It then creates the eventfd, starts the server on that socket and writes the
// URL file. Each early return after impl exists destroys it, and its shut() closes what was opened
// and stops a started server.
std::unique_ptr<Console> Console::start(const ConsoleOptions &opts, std::string *err)
{
    auto where = parse_listen(opts.listen, err);
    if (!where)
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->opts = opts;
    if (!make_token(&impl->token, err))
        return nullptr;

    int fd = socket(where->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&where->addr), where->len) != 0 || listen(fd, 32) != 0) {
        *err = "--console: cannot listen on " + opts.listen + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    impl->listen_fd = fd;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // getsockname gives the port the kernel chose when the given port was 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    unsigned port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    // The eventfd counts wake writes. It is non-blocking, so the read in run_commands returns at
    // once when nothing was written.
    if ((impl->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        *err = std::string("--console: ") + std::strerror(errno);
        return nullptr;
    }

    auto handler = [](void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload, std::size_t *upload_size, void **ctx) -> MHD_Result {
        return static_cast<Impl *>(cls)->handle(c, url, method, upload, upload_size, ctx);
    };
    // Runs when a request ends in any way and frees the Request that handle put in *ctx for a
    // POST; for other requests it deletes a null pointer.
    auto completed = [](void *, MHD_Connection *, void **ctx, MHD_RequestTerminationCode) {
        delete static_cast<Impl::Request *>(*ctx);
        *ctx = nullptr;
    };
    // Formats the server's messages into at most 512 bytes and drops trailing newlines, since
    // log_line writes one line.
    auto logger = [](void *, const char *fmt, va_list ap) {
        char line[512];
        std::vsnprintf(line, sizeof line, fmt, ap);
        std::size_t n = std::strlen(line);
        while (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        log_line("console: %s", line);
    };
    // A thread per connection lets run(), state_reply and read_stream block on condition variables
    // without stalling other clients.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                     MHD_USE_ERROR_LOG | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    impl->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, static_cast<MHD_AccessHandlerCallback>(handler), impl.get(),
        // The logger first, so that even option errors go to the simulator's log.
        MHD_OPTION_EXTERNAL_LOGGER, static_cast<MHD_LogCallback>(logger), nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, 60u,
        MHD_OPTION_NOTIFY_COMPLETED, static_cast<MHD_RequestCompletedCallback>(completed), nullptr, MHD_OPTION_END);
    if (!impl->daemon) {
        *err = "--console: the HTTP server did not start";
        return nullptr;
    }
    // From here shut() must not close it a second time.
    impl->listen_fd = -1; // the server's now: MHD_stop_daemon closes it

    std::string url = "http://" + where->host + ":" + std::to_string(port) + "/?token=" + impl->token;
    // The URL holds the token: only the simulator's user may read the file.
    std::string path = opts.state_dir + "/console.url", tmp = path + ".tmp";
    // Written to a temporary file and then renamed, so console.url is either absent or complete.
    // O_NOFOLLOW refuses a symlink at the temporary path. fchmod sets 0600 even when the file
    // already existed with another mode, since open's mode applies only on creation.
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string line = url + "\n";
    bool written = out >= 0 && fchmod(out, 0600) == 0 &&
                   write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (out >= 0 && close(out) != 0)
        written = false;
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "--console: cannot write " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return nullptr;
    }
    impl->url_file = path;
    // The warning goes to the simulator's log, not to standard output.
    if (!where->loopback)
        log_line("warning: the console listens on %s, which is not loopback: anyone who reaches it and "
                 "learns the token steers this simulator",
                 where->host.c_str());
    // Flushed at once, so a process reading standard output through a pipe sees the URL without
    // waiting for more output.
    std::printf("console: %s\n", url.c_str());
    std::fflush(stdout);
    return std::unique_ptr<Console>(new Console(std::move(impl)));
}

Console::Console(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Console::~Console() = default;

int Console::wake_fd() const
{
    return impl_->wake;
}

// Read by the agent thread without the lock; true for kStateWantedMs after the last /api/state
// request.
bool Console::state_wanted() const
{
    return impl_->wanted_until_ms > now_ms();
}

bool Console::state_stale() const
{
    return impl_->stale;
}

// Agent thread only. Bumping state_version and clearing stale under mu releases every state_reply
// waiting for a fresh state. The streams are woken too; they check their own condition and sleep
// again.
void Console::publish_state(std::string json)
{
    {
        std::lock_guard lock(impl_->mu);
        impl_->state = std::move(json);
        ++impl_->state_version;
        impl_->stale = false;
    }
    impl_->changed.notify_all();
}

// No lock is taken: unflushed is touched only by the agent thread, and nothing reaches the streams
// until flush_lines.
void Console::journal_line(std::string &&line)
{
    impl_->unflushed.push_back(std::move(line));
}

bool Console::lines_waiting() const
{
    return !impl_->unflushed.empty();
}

// Moves the collected lines under one lock and wakes the streams once. Each line counts in
// lines_seen even when the deque, capped at kKeptLines, drops its oldest line to make room.
void Console::flush_lines()
{
    if (impl_->unflushed.empty())
        return;
    {
        std::lock_guard lock(impl_->mu);
        for (std::string &line : impl_->unflushed) {
            impl_->lines.push_back(std::move(line));
            if (impl_->lines.size() > kKeptLines)
                impl_->lines.pop_front();
            ++impl_->lines_seen;
        }
    }
    impl_->unflushed.clear();
    impl_->changed.notify_all();
}

// Agent thread only. Clears the eventfd counter, takes the whole queue under the lock and runs it
// without the lock, so console requests keep arriving meanwhile. Each batch runs its words in
// order until one is refused, and its reply is that of the last word run. The state is then built
// once and published under the same lock that marks the batches done, so a woken client already
// finds the new state.
void Console::run_commands(const CommandRunner &run, const std::function<std::string()> &state)
{
    std::uint64_t count;
    // One read resets the counter to zero however many wakes were written. With nothing written it
    // fails with EAGAIN, which is ignored.
    ssize_t ignored = read(impl_->wake, &count, sizeof count);
    (void)ignored;
    std::deque<std::shared_ptr<Impl::Pending>> todo;
    {
        std::lock_guard lock(impl_->mu);
        todo.swap(impl_->queue);
    }
    std::vector<CommandReply> replies;
    for (auto &p : todo) {
        CommandReply reply;
        for (const auto &words : p->batch) {
            reply = run(words);
            if (!reply.ok)
                break;
        }
        replies.push_back(std::move(reply));
    }
    // With nothing queued, no state is built or published here.
    if (todo.empty())
        return;
    std::string now_state = state();
    {
        std::lock_guard lock(impl_->mu);
        impl_->state = std::move(now_state);
        ++impl_->state_version;
        impl_->stale = false;
        for (std::size_t i = 0; i < todo.size(); ++i) {
            todo[i]->reply = std::move(replies[i]);
            todo[i]->done = true;
        }
    }
    impl_->changed.notify_all();
    impl_->answered.notify_all();
}

// The destructor also reaches shut() through ~Impl.
void Console::stop()
{
    impl_->shut();
}

} // namespace sim
