// The user's side of the privileged install against stand-ins for pkexec: what the user reads
// when pkexec did not run the helper, and the helper's own answer when it did.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "base/url.h"
#include "support/temp_folder.h"
#include "updates/updater_privileged.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::TempFolder;
using test_support::write_bytes;

// PATH holds only the stand-in's folder, so the machine's own pkexec is never found.
class PathOf {
  public:
    explicit PathOf(const fs::path& folder) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~PathOf() {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathOf(const PathOf&) = delete;
    PathOf& operator=(const PathOf&) = delete;

  private:
    std::optional<std::string> saved_;
};

void write_program(const fs::path& path, const std::string& text,
                   fs::perms mode = fs::perms(0755)) {
    write_bytes(path, "#!/bin/sh\n" + text);
    fs::permissions(path, mode);
}

TEST(InstallWithPkexec, SaysWhyPkexecDidNotRunTheHelperAndPassesOnTheHelpersAnswer) {
    // As in the helper, which runs pkexec: a stand-in that ends before reading its input must
    // not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    const TempFolder work;
    const fs::path bin = work.path() / "bin";
    fs::create_directory(bin);
    const fs::path helper = work.path() / "tovrane-updater";
    const fs::path seen = work.path() / "seen";
    // The helper records how it was run and answers as the case says.
    auto helper_answering = [&](const std::string& answer) {
        write_program(helper, "printf '%s\\n' \"$@\" > '" + seen.string() + ".argv'\n/bin/cat > '" +
                                  seen.string() + ".input'\nprintf '%s\\n' '" + answer + "'\n");
    };
    const std::string not_moved = "Failed to move the new app into place";
    struct Case {
        const char* name;
        std::optional<std::string> pkexec;  // the stand-in's script; none: no pkexec at all
        std::string helper_answer;
        std::string expected;  // empty: installed
        fs::perms mode = fs::perms(0755);
    } cases[] = {
        {"the prompt was dismissed", "exit 126\n", "",
         not_moved + ": the administrator's password prompt was dismissed"},
        {"not authorised, or no agent", "exit 127\n", "",
         not_moved + ": pkexec did not authorise it (not authorised, or no authentication agent is "
                     "running)"},
        {"the helper ended without an answer", "exec \"$@\"\n", "", not_moved},
        {"pkexec is missing", std::nullopt, "", not_moved + ": pkexec is not installed"},
        {"pkexec may not be run", "exit 0\n", "",
         not_moved + ": pkexec could not be started: Permission denied (os error 13)",
         fs::perms(0644)},
        {"pkexec never ends", "exec /bin/sleep 600\n", "",
         not_moved + ": pkexec did not finish within 500 ms"},
        {"the helper refused the archive", "exec \"$@\"\n",
         R"({"error": "The signature verification failed"})", "The signature verification failed"},
        {"the helper installed it", "exec \"$@\"\n", R"({"installed": true})", ""},
    };
    const updates::AvailableUpdate update{
        "0.3.0", std::nullopt, *base::parse_url("https://example.org/a.tar.gz"), "c2lnbmF0dXJl"};
    // Larger than a pipe holds, so a pkexec that ends at once leaves most of it unwritten.
    const std::string archive(4 << 20, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(bin / "pkexec");
        fs::remove(seen.string() + ".argv");
        if (c.pkexec) write_program(bin / "pkexec", *c.pkexec, c.mode);
        if (c.helper_answer.empty()) {
            write_program(helper, "exit 1\n");
        } else {
            helper_answering(c.helper_answer);
        }
        updates::InstallResult result;
        {
            const PathOf path(bin);
            result = updates::install_with_pkexec(archive, update, helper, 500ms);
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.expected);
        }
        if (!c.helper_answer.empty()) {
            EXPECT_EQ(read_bytes(seen.string() + ".argv"), "--privileged\n");
            EXPECT_EQ(read_bytes(seen.string() + ".input"),
                      R"({"signature":"c2lnbmF0dXJl","version":"0.3.0"})"
                      "\n" +
                          archive);
        }
    }
}

}  // namespace
