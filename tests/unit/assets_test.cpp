#include "platform/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "platform/bridge.h"

namespace {

std::string read_ui(const std::string& name) {
    std::ifstream in(std::string(TEST_DATA_DIR) + "/../../ui/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, EveryAssetDecodesToItsUiFile) {
    auto table = platform::embedded_assets();
    std::vector<std::string> keys;
    for (const auto& asset : table.assets) keys.emplace_back(asset.key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/index.html", "/start.js", "/start.css", "/jost.woff2"}));
    for (const auto& asset : table.assets) {
        auto decoded = platform::decode_asset(asset);
        ASSERT_TRUE(decoded) << asset.key;
        auto original = read_ui(std::string(asset.key.substr(1)));
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(*decoded, original) << asset.key;
    }
    EXPECT_EQ(platform::find_asset(table, "/index.html")->content_type, "text/html");
}

TEST(Assets, ScriptHashIsTheSha256OfStartJs) {
    auto table = platform::embedded_assets();
    ASSERT_EQ(table.script_hashes.size(), 1u);
    const auto& hash = table.script_hashes[0];
    EXPECT_EQ(hash.size(), 53u);
    auto script = read_ui("start.js");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()),
                       script.size());
    char base64[64];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(hash, "'sha256-" + std::string(base64) + "'");
}

TEST(Assets, OnlyExactKeysAreFound) {
    auto table = platform::embedded_assets();
    for (auto path :
         {"", "/", "index.html", "/index.html/", "/../index.html", "/./index.html", "/..",
          "/%2e%2e/index.html", "/%2E%2E%2Fstart.js", "/.%2e/start.js", "/index%2ehtml",
          "/%69ndex.html", "//index.html", "/ui/../start.js", "/INDEX.HTML", "/start.js?x"}) {
        EXPECT_EQ(platform::find_asset(table, path), nullptr) << path;
    }
    EXPECT_NE(platform::find_asset(table, "/start.js"), nullptr);
}

TEST(Assets, CorruptDataIsAnErrorNotACrash) {
    static const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    platform::Asset asset{"/x", "text/plain", junk};
    EXPECT_FALSE(platform::decode_asset(asset));
}

TEST(Assets, PolicyGainsTheScriptHashes) {
    std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'";
    EXPECT_EQ(platform::page_policy(policy, {"'sha256-a'", "'sha256-b'"}),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'");
    EXPECT_EQ(platform::page_policy(policy, {}), policy);
}

TEST(Bridge, Z85AndTheInvokeKey) {
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(platform::z85_encode(hello), "HelloWorld");
    auto a = platform::make_invoke_key(), b = platform::make_invoke_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
    auto script = platform::bridge_script(a);
    EXPECT_NE(script.find("\"" + a + "\""), std::string::npos);
    EXPECT_NE(script.find("__pageBridge"), std::string::npos);
}

}  // namespace
