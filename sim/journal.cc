/*
 * Writes each entry as one line to the journal's descriptor, hands the same line to an optional
 * observer, and keeps the latest lines in memory for substring counts. open must succeed before
 * write is called. Only a descriptor the journal opened itself is closed when it is destroyed.
 */
#include "journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "io.h"

namespace sim {

Journal::~Journal()
{
    if (own_fd_ && fd_ >= 0)
        close(fd_);
}

bool Journal::open(const std::string &path, std::string *err)
{
    // Standard output is borrowed, and own_fd_ stays false so the destructor leaves it open.
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = "cannot open journal " + path + ": " + std::strerror(errno);
        return false;
    }
    own_fd_ = true;
    return true;
}

void Journal::write(const JsonObject &entry)
{
    std::string line = entry.str();
    std::string out = line + "\n";
    // One write per line, so a reader never sees half a line followed by
    // another writer's bytes.
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log_line("cannot write the journal: %s", std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The count rises even when the write failed, so it counts entries, not successful writes.
    ++written_;
    if (observer_) {
        out.pop_back(); // written: the observer takes it, without a copy
        observer_(std::move(out));
    }
    kept_.push_back(std::move(line));
    // At most 100000 lines are kept, the oldest dropped first, so count_containing sees only
    // those.
    if (kept_.size() > kKeptLines)
        kept_.pop_front();
}

std::size_t Journal::count_containing(std::string_view needle) const
{
    std::size_t n = 0;
    for (const auto &line : kept_)
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

} // namespace sim
