#include "platform/bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace platform {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) |
                              (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
        char chunk[5];
        for (int j = 4; j >= 0; --j) {
            chunk[j] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

std::string make_invoke_key() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            std::perror("failed to read the system's random source");
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    return z85_encode(bytes);
}

bool invoke_key_matches(std::string_view presented, std::string_view invoke_key) {
    if (presented.size() != invoke_key.size()) return false;
    // Every byte is looked at; volatile keeps the compiler from stopping at the first difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < presented.size(); ++i) {
        difference = difference | static_cast<unsigned char>(presented[i] ^ invoke_key[i]);
    }
    return difference == 0;
}

std::string bridge_script(std::string_view invoke_key) {
    // No code of the page may run while the key is in hand. So everything the bridge calls is
    // captured before any page script runs (a page cannot reroute the key through a replaced
    // fetch, JSON or Promise), and every object handed to the engine with the key in it has no
    // prototype, so the engine's reads of its members never reach a getter the page planted on
    // Object.prototype. The arguments are serialised first, while no such object exists yet.
    static constexpr std::string_view kTemplate = R"JS((() => {
  if (window.top !== window || window.__pageBridge) return;
  const key = @KEY@;
  const post = window.fetch.bind(window);
  const stringify = JSON.stringify, parse = JSON.parse;
  const encode = encodeURIComponent, text = String;
  const apply = Reflect.apply, then = Promise.prototype.then;
  const bodyText = Response.prototype.text;
  const isOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  const invoke = (command, args) => {
    const url = 'ipc://localhost/' + encode(text(command));
    const body = stringify(args === undefined ? {} : args);
    const sent = post(url, {
      __proto__: null, method: 'POST', body,
      headers: {__proto__: null, 'Content-Type': 'application/json', '@HEADER@': key},
    });
    return apply(then, sent, [(response) => {
      const ok = apply(isOk, response, []);
      return apply(then, apply(bodyText, response, []), [(answer) => {
        let value = answer;
        try { value = parse(answer); } catch (e) {}
        if (ok) return value;
        throw value;
      }]);
    }]);
  };
  Object.defineProperty(window, '__pageBridge', {
    value: Object.freeze({invoke}), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
    std::string script(kTemplate);
    auto replace = [&](std::string_view marker, const std::string& value) {
        script.replace(script.find(marker), marker.size(), value);
    };
    replace("@KEY@", nlohmann::json(std::string(invoke_key)).dump());
    replace("@HEADER@", std::string(kInvokeKeyHeader));
    return script;
}

}  // namespace platform
