// Whole-file reads and writes for tests that set up and check files.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// Replaces the file's content (creating it); failures show in later checks.
inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The file's content, or "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace testsupport
