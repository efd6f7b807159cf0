// What an install needs of the compiled-in configuration, so that it has one source:
//   launcher_entry id                          the application id, which names the entry and icon
//   launcher_entry entry <installed executable>  the launcher's desktop entry for that program
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/desktop_entry.h"
#include "shell/app_context.h"

int main(int argc, char** argv) {
    const auto context = shell::app_context({});
    std::string text;
    if (argc == 2 && std::string_view(argv[1]) == "id") {
        text = context.config.identifier;
    } else if (argc == 3 && std::string_view(argv[1]) == "entry") {
        // The launcher icon and the window class both carry the application id, which the GTK
        // backend sets as its windows' class.
        auto entry = platform::launcher_entry({
            .name = context.config.product_name,
            .comment = context.package.description,
            .icon = context.config.identifier,
            .wm_class = context.config.identifier,
            .executable = argv[2],
        });
        // Refused, the install stops with this line rather than installing a broken entry.
        if (!entry) {
            std::fprintf(stderr, "launcher_entry: %s\n", entry.error().c_str());
            return 1;
        }
        text = std::move(*entry);
    } else {
        std::fprintf(stderr, "usage: launcher_entry id | entry <installed executable>\n");
        return 2;
    }
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
