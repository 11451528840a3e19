// The journal: one JSON line per message that the agent received, written
// to a file or to standard output as each message arrives.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "json.h"

namespace sim {

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // "-" is standard output; a file is truncated.
    bool open(const std::string &path, std::string *err);
    void write(const JsonObject &entry);
    // Given each line (without its newline) once it is written: the web
    // console streams them. The line is the observer's to keep.
    void set_observer(std::function<void(std::string &&line)> observer) { observer_ = std::move(observer); }

    // Lines kept for `ctl wait` and `ctl lines` (the most recent ones).
    std::size_t count_containing(std::string_view needle) const;
    std::size_t lines_written() const { return written_; }

private:
    static constexpr std::size_t kKeptLines = 100000;
    int fd_ = -1;
    bool own_fd_ = false;
    std::size_t written_ = 0;
    std::deque<std::string> kept_;
    std::function<void(std::string &&)> observer_;
};

} // namespace sim
