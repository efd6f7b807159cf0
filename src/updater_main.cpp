// The updater helper: the app's updater component as a program of its own in the bundle, so
// that the app never loads the libraries the updater needs. It reads one request on standard
// input and writes one answer on standard output. Run by pkexec with --privileged, it installs
// the archive on standard input as root, with the key and version compiled into it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "updates/helper_protocol.h"
#include "updates/updater.h"
#include "updates/updater_helper.h"
#include "updates/updater_privileged.h"

namespace {

constexpr std::size_t kMaxRequestBytes = 1 << 20;

int answer(const std::string& text, bool ok) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && ok ? 0 : 1;
}

int privileged() {
    auto version = base::parse_version(TOVRANE_VERSION);
    if (!version) std::abort();  // the build's own version always parses
    auto input = updates::read_privileged_input(STDIN_FILENO, updates::kPrivilegedInputTime);
    auto program = updates::own_program_path();
    updates::InstallResult result =
        !input ? std::unexpected(input.error())
        : !program
            ? std::unexpected(program.error())
            : updates::install_privileged(
                  *input, {.pubkey = UPDATER_PUBKEY, .version = *version, .program = *program});
    return answer(updates::encode_answer(result), result.has_value());
}

}  // namespace

int main(int argc, char** argv) {
    // A pkexec that ends early must not end this process before it answers.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string_view(argv[1]) == updates::kPrivilegedFlag) return privileged();
    if (argc != 1) {
        return answer(updates::encode_error("the updater helper takes no arguments"), false);
    }
    auto input = base::read_to_end(STDIN_FILENO, kMaxRequestBytes);
    auto request = input
                       ? updates::parse_request(*input)
                       : std::unexpected(std::string("the updater helper's request is too large"));
    if (!request) {
        return answer(updates::encode_error(request.error()), false);
    }
    return answer(updates::answer_request(*request), true);
}
