#include "updates/bundle.h"

#include <sys/stat.h>

namespace updates {

std::expected<void, std::string> check_bundle(const std::filesystem::path& folder) {
    // lstat: a link to a program elsewhere is not this bundle's program.
    struct stat program;
    struct stat server;
    if (lstat((folder / kProgramName).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        lstat((folder / kServerFolderName).c_str(), &server) != 0 || !S_ISDIR(server.st_mode)) {
        return std::unexpected(std::string(kNotABundle));
    }
    return {};
}

}  // namespace updates
