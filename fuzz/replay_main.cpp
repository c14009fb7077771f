// The corpus replay: the fuzz target's own function run once over every file
// of the folders (or files) named on the command line.  This is how CTest runs
// each target in every build, with no fuzzing engine.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    fprintf(stderr, "replaying %s\n", path.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        struct stat status;
        if (stat(argv[i], &status) != 0) {
            fprintf(stderr, "no such corpus %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(status.st_mode)) {
            ok = replayFile(argv[i]) && ok;
            ++replayed;
            continue;
        }
        DIR* folder = opendir(argv[i]);
        if (folder == nullptr) {
            return 1;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(std::string(argv[i]) + "/" + name);
            }
        }
        closedir(folder);
        for (const std::string& name : names) {
            ok = replayFile(name) && ok;
            ++replayed;
        }
    }
    fprintf(stderr, "%d inputs replayed\n", replayed);
    // An empty corpus would make the test pass without testing anything.
    return ok && replayed > 0 ? 0 : 1;
}
