/*
 * Picks the first directory that can take a new file, appends a name pattern to it, and has
 * mkostemp fill in the pattern and open the file in one step.
 */
#include "temporaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool isUsableDirectory(const char* path) {
    struct stat status;
    return path != nullptr && *path != '\0' && ::stat(path, &status) == 0 &&
           S_ISDIR(status.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

std::string temporaryDirectory() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    if (isUsableDirectory(fromEnvironment)) return fromEnvironment;
    if (isUsableDirectory(P_tmpdir)) return P_tmpdir;
    return "/tmp";
}

}  // namespace

int createTemporaryFile(std::string& name) {
    std::string pattern = temporaryDirectory();
    if (pattern.back() != '/') pattern += '/';
    pattern += "pelorinXXXXXX";
    // mkostemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy rather than the string itself.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    // A failed call leaves the caller's name as it was.
    if (fd >= 0) name = path.data();
    return fd;
}
