#include "shell/init_script.h"

#include <string_view>

#include "base/text.h"
#include "shell/start_page.h"

namespace shell {

namespace {

// The global the page bridge defines, with its invoke(command, args) operation.
constexpr std::string_view BRIDGE_GLOBAL = "__pageBridge";

constexpr std::string_view SCRIPT = R"js((function () {
  var bridge = window["@BRIDGE@"];
  if ((location.protocol !== "http:" && location.protocol !== "https:") ||
      location.hostname === "@HOST@" || typeof bridge === "undefined" || bridge === null) {
    return;
  }
  var invoke = function (command, args) {
    return bridge.invoke(command, args);
  };
  window.tovraneDesktop = {
    notify: function (title, body) {
      return invoke("notify", { title: String(title), body: body ? String(body) : "" });
    },
    print: function () {
      return invoke("print_page", {});
    }
  };
  window.print = function () {
    invoke("print_page", {}).catch(function () {});
  };
})();
)js";

// The placeholders are filled in once, so the names live in one place each.
std::string filled_script() {
    std::string text(SCRIPT);
    base::replace_all(text, "@BRIDGE@", BRIDGE_GLOBAL);
    base::replace_all(text, "@HOST@", kAppHost);
    return text;
}

}  // namespace

const std::string& init_script() {
    static const std::string script = filled_script();
    return script;
}

}  // namespace shell
