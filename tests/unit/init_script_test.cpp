/*
 * Writes the page init script and a Node harness into a fresh temporary folder, runs the harness
 * with Node on that script, and passes only when Node exits normally and prints exactly "ok". The
 * harness evaluates the script in a bare vm context once per page kind. App-scheme, plain http and
 * file pages, and a local http page without the bridge, must get no desktop API and keep their own
 * print. An https page with the bridge gets the API, and every bridge call it makes is recorded
 * and compared.
 */
#include "shell/init_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs the script in a bare page context under Node, once per page kind, and checks what the
// page was given. A rejection that the script fails to swallow ends Node with an error.
constexpr const char* HARNESS = R"js(
const vm = require("vm");
const assert = require("assert");
const script = require("fs").readFileSync(process.argv[2], "utf8");

function page(href, withBridge) {
  const url = new URL(href);
  const calls = [];
  const context = { location: { protocol: url.protocol, hostname: url.hostname } };
  context.window = context;
  context.print = function original() {};
  if (withBridge) {
    context.__pageBridge = {
      invoke(command, args) {
        calls.push([command, args]);
        return command === "print_page" ? Promise.reject("Command print_page not allowed by ACL")
                                        : Promise.resolve(null);
      },
    };
  }
  vm.createContext(context);
  vm.runInContext(script, context);
  return { context, calls };
}

for (const [href, bridge] of [["tovrane://app.invalid/index.html", true],
                              ["http://app.invalid/index.html", true],
                              ["file:///tmp/page.html", true],
                              ["http://127.0.0.1:8100/", false]]) {
  const { context, calls } = page(href, bridge);
  assert.strictEqual(context.tovraneDesktop, undefined, href);
  assert.strictEqual(context.print.name, "original", href);
  assert.deepStrictEqual(calls, []);
}

(async () => {
  const { context, calls } = page("https://team.example/records", true);
  const api = context.tovraneDesktop;
  assert.strictEqual(await api.notify("Title only"), null);
  await api.notify(5, 0);
  await api.notify("a", "b");
  await api.notify("n", null);
  await assert.rejects(api.print());
  assert.strictEqual(context.print(), undefined);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(calls)), [
    ["notify", { title: "Title only", body: "" }],
    ["notify", { title: "5", body: "" }],
    ["notify", { title: "a", body: "b" }],
    ["notify", { title: "n", body: "" }],
    ["print_page", {}],
    ["print_page", {}],
  ]);
  await new Promise((resolve) => setTimeout(resolve, 50));
  console.log("ok");
})();
)js";

TEST(InitScript, GivesOnlyServerPagesWithTheBridgeTheDesktopApi) {
    // The checks themselves run inside Node, so the test is skipped rather than failed where no
    // node binary can be started.
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
    std::string pattern = (fs::temp_directory_path() / "init-script-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable buffer;
    // each run gets a new folder.
    fs::path folder = mkdtemp(pattern.data());
    // Each temporary ofstream is flushed and closed at the end of its statement, so both files are
    // complete before Node reads them.
    std::ofstream(folder / "init.js") << shell::init_script();
    std::ofstream(folder / "harness.js") << HARNESS;

    // 2>&1 sends Node's stderr into the pipe too, so a failed assert or an unswallowed rejection
    // appears in the output printed on failure.
    auto command =
        "node " + (folder / "harness.js").string() + " " + (folder / "init.js").string() + " 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose waits for Node to end and returns its wait status, which is 0 only for a normal exit
    // with code 0.
    int status = ::pclose(pipe);
    fs::remove_all(folder);

    EXPECT_EQ(status, 0) << output;
    // Compared exactly, so any stray console output from the script fails the test even when Node
    // exits with 0.
    EXPECT_EQ(output, "ok\n");
}

}  // namespace
