// Archive signatures made by the minisign tool: both of its formats verify, and every kind of
// tampering is refused with its own text.
#include "updates/updater_signature.h"

#include <gtest/gtest.h>

#include "support/updater_test_util.h"

namespace {

using namespace updater_test;
using updates::verify_signature;

class UpdaterSignature : public ::testing::Test {
  protected:
    void SetUp() override {
        // sodium_init returns 1 when libsodium is already initialised and -1 on failure, so
        // accepting any value from zero up lets every test call it again.
        ASSERT_GE(sodium_init(), 0);
        archive_path = dir.path() / "update.tar.gz";
        write_bytes(archive_path, archive);
    }

    // Decodes a signature value, lets `edit` change its text, and encodes it again.
    static std::string edited(const std::string& signature,
                              const std::function<void(std::string&)>& edit) {
        // Decoded base64 is never longer than its encoded text, so a buffer of the encoded size is
        // large enough; length receives the real decoded size, which the resize trims to.
        std::string text(signature.size(), '\0');
        std::size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(),
                          signature.data(), signature.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL);
        text.resize(length);
        edit(text);
        return base64(text);
    }

    // Members are initialised in declaration order, so dir must stay above key, whose files are
    // made inside dir's path.
    TempFolder dir;
    KeyPair key{dir.path(), "release"};
    std::string archive = tar_gz({{"app/run", 'f', "#!/bin/sh\necho new\n", 0755}});
    fs::path archive_path;
};

TEST_F(UpdaterSignature, BothMinisignFormatsVerify) {
    std::string prehashed = key.sign(archive_path, "timestamp:1\tversion:0.3.0");
    std::string legacy = key.sign(archive_path, "version:0.3.0", /*legacy=*/true);
    // The algorithm identifiers really differ: "ED" over the BLAKE2b digest, "Ed" over the data.
    EXPECT_NE(edited(prehashed, [](std::string& t) { t = t.substr(t.find('\n') + 1, 3); }),
              edited(legacy, [](std::string& t) { t = t.substr(t.find('\n') + 1, 3); }));
    // Both formats must verify against the same key and the announced version "0.3.0".
    for (const auto& sig : {prehashed, legacy}) {
        auto ok = verify_signature(archive, sig, key.pubkey, "0.3.0");
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST_F(UpdaterSignature, VersionBinding) {
    struct Case {
        const char* trusted_comment;
        const char* feed_version;
        bool accepted;
    } cases[] = {
        {"", "0.3.0", true},  // minisign's default comment has no version field
        {"timestamp:1\tfile:update.tar.gz", "0.3.0", true},
        {"version:0.3.0", "0.3.0", true},
        {"version:vv0.3.0", "0.3.0", true},
        {"timestamp:1\tversion:0.3.0\tversion:9.9.9", "0.3.0", true},
        {"version:0.3.0-rc.1", "0.3.0-rc.1", true},
        {"version:not-a-version", "not-a-version", true},
        {"version:0.4.0", "0.3.0", false},
        {"version:0.3.0+other", "0.3.0+build", false},
        {"version:0.3.0 ", "0.3.0", false},
        {"file:a\tversion:9.9.9\tversion:0.3.0", "0.3.0", false},
    };
    // As the cases show, only the first version field of the trusted comment is compared with the
    // feed version. No field at all is accepted, and leading 'v' characters are ignored. A
    // trailing space or different build metadata makes the versions differ.
    for (const auto& c : cases) {
        std::string sig = key.sign(archive_path, c.trusted_comment);
        auto result = verify_signature(archive, sig, key.pubkey, c.feed_version);
        EXPECT_EQ(result.has_value(), c.accepted) << '"' << c.trusted_comment << '"';
        // The expected message quotes the first version field's value: skip the 8 characters of
        // "version:" and cut at the next tab. For example, "file:a\tversion:9.9.9\tversion:0.3.0"
        // yields "9.9.9", and "version:0.3.0 " keeps its trailing space.
        if (!c.accepted && !result) {
            std::string value = std::string(c.trusted_comment);
            value = value.substr(value.find("version:") + 8);
            value = value.substr(0, value.find('\t'));
            EXPECT_EQ(result.error(),
                      "The update was signed for version " + value +
                          " but the update endpoint announced version " + c.feed_version +
                          ". The endpoint response may have been tampered with to force "
                          "installing a different release.");
        }
    }
}

TEST_F(UpdaterSignature, TamperingIsRefused) {
    KeyPair other(dir.path(), "other");
    const std::string good = key.sign(archive_path, "version:0.3.0");
    const std::string by_other = other.sign(archive_path, "version:0.3.0");

    std::string changed = archive;
    // Flipping the lowest bit of the middle byte changes the archive's content but not its size.
    changed[changed.size() / 2] ^= 1;

    // Offset 18 is the length of "\ntrusted comment: ", so the first character of the comment text
    // changes while the signature lines stay as signed.
    const std::string comment_flipped = edited(good, [](std::string& t) {
        t[t.find("\ntrusted comment: ") + 18] ^= 1;  // "version:" becomes "wersion:"
    });
    const std::string algorithm_changed = edited(good, [](std::string& t) {
        // The line after the first newline is the base64 signature. Decoding it, replacing its
        // first byte and encoding it again alters the algorithm identifier and nothing else.
        std::size_t start = t.find('\n') + 1, end = t.find('\n', start);
        std::string line = t.substr(start, end - start);
        std::string raw(line.size(), '\0');
        std::size_t n = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(),
                          line.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
        raw.resize(n);
        raw[0] = 'X';
        t.replace(start, end - start, base64(raw));
    });
    // Searching backwards from the second-to-last character skips the final newline and finds the
    // end of the third line, so only the first three lines are kept.
    const std::string three_lines =
        edited(good, [](std::string& t) { t = t.substr(0, t.rfind('\n', t.size() - 2) + 1); });

    struct Case {
        const char* name;
        std::string data, signature, pubkey;
        std::string error;  // exact text, or a prefix when it ends in "*"
    } cases[] = {
        {"another key", archive, by_other, key.pubkey,
         "The signature was created with a different key than the one provided"},
        {"archive changed", changed, good, key.pubkey, "The signature verification failed"},
        {"trusted comment changed", archive, comment_flipped, key.pubkey,
         "The signature verification failed"},
        {"unknown algorithm", archive, algorithm_changed, key.pubkey,
         "This signature algorithm is not supported by this implementation"},
        {"three lines", archive, three_lines, key.pubkey, "Invalid encoding in minisign data"},
        {"not minisign", archive, base64("hello\n"), key.pubkey,
         "Invalid encoding in minisign data"},
        {"public key not minisign", archive, good, base64("untrusted comment: x\nAAAA\n"),
         "Invalid encoding in minisign data"},
        {"not base64", archive, "%%%not base64", key.pubkey, "invalid base64*"},
        {"not text", archive, base64("\xff\xfe\x00\x80"), key.pubkey,
         "failed to decode the signature: it must be the contents of the signature file as a "
         "string"},
    };
    // Every case must be refused. error_matches compares the text exactly, or as a prefix when the
    // expected text ends in "*".
    for (const auto& c : cases) {
        auto result = verify_signature(c.data, c.signature, c.pubkey, "0.3.0");
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(error_matches(result.error(), c.error)) << c.name;
    }
}

}  // namespace
