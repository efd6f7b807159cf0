#include "updates/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <span>
#include <string_view>

namespace updates {
namespace {

struct Part {
    std::string_view path;
    bool folder;
    bool executable;
};

// A folder comes before what lies in it: each part is looked at without following a link in its
// last step, so a link on the way is caught as the part before.
constexpr Part kInstalledParts[] = {
    {kProgramName, false, false},
    {kServerFolderName, true, false},
};
constexpr Part kCompleteParts[] = {
    {kProgramName, false, true},
    {kHelperName, false, true},
    {kServerFolderName, true, false},
    {"tovrane-server/tovrane-server", false, true},
};

}  // namespace

std::optional<std::string> missing_bundle_part(int dir, const std::string& name,
                                               BundleParts parts) {
    const std::span<const Part> wanted =
        parts == BundleParts::installed ? std::span<const Part>(kInstalledParts) : kCompleteParts;
    for (const Part& part : wanted) {
        const std::string path = name + "/" + std::string(part.path);
        struct stat st;
        const bool found = ::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           (part.folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                           (!part.executable || (st.st_mode & S_IXUSR));
        if (!found) return std::string(part.path);
    }
    return std::nullopt;
}

std::expected<void, std::string> check_bundle(const std::filesystem::path& folder) {
    if (missing_bundle_part(AT_FDCWD, folder.string(), BundleParts::installed)) {
        return std::unexpected(std::string(kNotABundle));
    }
    return {};
}

}  // namespace updates
