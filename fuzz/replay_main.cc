// Runs fuzz inputs through a target without libFuzzer, so that any
// compiler can build the replay: every file named on the command line, and
// every file of each directory named there (in name order), is read whole
// and handed to LLVMFuzzerTestOneInput once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.clear();
    uint8_t block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        out.insert(out.end(), block, block + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The files to replay under path: itself, or a directory's regular files.
std::vector<std::string> inputs_of(const std::string &path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return {};
    if (!S_ISDIR(st.st_mode))
        return {path};
    std::vector<std::string> files;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string file = path + "/" + e->d_name;
            struct stat fst{};
            if (e->d_name[0] != '.' && stat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
                files.push_back(file);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> found = inputs_of(argv[i]);
        if (found.empty()) {
            std::fprintf(stderr, "replay: no input in %s\n", argv[i]);
            return 2;
        }
        files.insert(files.end(), found.begin(), found.end());
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
        return 2;
    }
    for (const std::string &file : files) {
        std::vector<uint8_t> bytes;
        if (!read_file(file, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        // An exactly sized copy: reading past the input's end is caught.
        auto *input = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        std::copy(bytes.begin(), bytes.end(), input);
        LLVMFuzzerTestOneInput(input, bytes.size());
        std::free(input);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "replay: %zu inputs, no failure\n", files.size());
    return 0;
}
