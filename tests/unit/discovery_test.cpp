/*
 * Tests for supervisor::read_announced and supervisor::log_tail, run in a temporary folder that
 * stands in for the server's data folder. read_announced is expected to give a record from
 * server.json only while .server.lock is held by flock, whether reached directly or through a
 * symlink, or while the lock file cannot be opened. It must parse the JSON by strict rules of
 * shape, type, range, size and encoding. Odd files planted by the support helpers check that each
 * read answers within a time limit. log_tail is checked for trimmed text from an offset, and for
 * an empty answer past the end, on a missing file, or on broken UTF-8.
 */
#include "supervisor/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "support/odd_files.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using supervisor::Announced;
using test_support::read_bytes;
using test_support::write_bytes;

namespace {

class DiscoveryTest : public testing::Test {
  protected:
    // Closing the descriptor drops the flock, so no lock outlives a test; -1 means none is held.
    void TearDown() override {
        if (lock_fd >= 0) ::close(lock_fd);
    }
    // Holds the folder's lock as a live server would; flock locks of separate opens conflict
    // even within one process.
    void hold_lock() {
        lock_fd = ::open((dir / ".server.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(lock_fd, 0);
        ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    }
    // temp must stay declared before dir, because dir is initialised from temp.path() in
    // declaration order.
    test_support::TempFolder temp;
    fs::path dir = temp.path();
    // Set by hold_lock, and reset to -1 by tests that release the lock early so TearDown does not
    // close it twice.
    int lock_fd = -1;
};

// One parse case: name labels the failure, text becomes server.json, and expected is nullopt when
// no record may come back.
struct AnnouncedCase {
    const char* name;
    std::string text;
    std::optional<Announced> expected;
};

TEST_F(DiscoveryTest, ReadsTheAnnouncementOnlyWhileTheLockIsHeld) {
    const std::string valid = R"({"pid": 4242, "ppid": 1, "url": "http://127.0.0.1:8100/"})";
    write_bytes(dir / "server.json", valid);
    // With no .server.lock at all the server counts as absent, even though server.json is valid.
    EXPECT_EQ(supervisor::read_announced(dir), std::nullopt) << "no lock file";
    EXPECT_FALSE(fs::exists(dir / ".server.lock")) << "nothing is created without a lock file";

    // A lock file that exists but that no process holds is stale, and reading it must change
    // neither file.
    write_bytes(dir / ".server.lock", "x");
    EXPECT_EQ(supervisor::read_announced(dir), std::nullopt) << "stale lock";
    EXPECT_EQ(read_bytes(dir / ".server.lock"), "x");
    EXPECT_EQ(read_bytes(dir / "server.json"), valid);

    // Only after this flock does the same server.json yield its record.
    hold_lock();
    EXPECT_EQ(supervisor::read_announced(dir),
              (Announced{4242, 1, std::string("http://127.0.0.1:8100/")}));
    EXPECT_EQ(read_bytes(dir / ".server.lock"), "x");
    EXPECT_EQ(read_bytes(dir / "server.json"), valid);

    // A lock file reached through a link counts like the file itself.
    fs::path other = dir / "other";
    // The other folder's lock is a symlink to the held one, so other counts as locked too. Its
    // "[]" has fewer than three items and gives no record, while "{}" gives a record with every
    // field empty.
    fs::create_directory(other);
    fs::create_symlink(dir / ".server.lock", other / ".server.lock");
    write_bytes(other / "server.json", "[]");
    EXPECT_EQ(supervisor::read_announced(other), std::nullopt);
    write_bytes(other / "server.json", "{}");
    EXPECT_EQ(supervisor::read_announced(other), Announced{});
}

TEST_F(DiscoveryTest, ALockFileThatCannotBeOpenedCountsAsHeld) {
    write_bytes(dir / ".server.lock", "");
    write_bytes(dir / "server.json", R"({"pid": 7})");
    // The read-only modes leave both files unopenable for writing by anyone but root, while the
    // folder stays listable.
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(dir / ".server.lock", read_only);
    fs::permissions(dir / "server.json", read_only);
    fs::permissions(dir, read_only | fs::perms::owner_all | fs::perms::group_exec |
                             fs::perms::others_exec);
    const std::optional<Announced> expected = Announced{7, std::nullopt, std::nullopt};
    // Without root the reader cannot open the lock file, so the lock counts as held and the record
    // {7} comes back.
    if (::geteuid() != 0) {
        EXPECT_EQ(supervisor::read_announced(dir), expected);
        return;
    }
    // Root may open any file, so the reader runs as an unprivileged user in a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups are dropped first, because setgid and setgroups need privileges that setuid gives
        // up. Exit 2 means the drop failed, 1 a wrong answer and 0 success.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        ::_exit(supervisor::read_announced(dir) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the announcement was not read";
}

TEST_F(DiscoveryTest, ParsesServerJsonByTheRules) {
    hold_lock();
    const Announced pid_and_url{4242, std::nullopt, std::string("http://x")};
    // The largest accepted pid is 4294967295, the top of a 32-bit unsigned range; one more is
    // refused. Duplicate keys, trailing text, a byte-order mark, bad UTF-8 and any root other than
    // an object or a three-item array give no record.
    const AnnouncedCase cases[] = {
        {"empty", "", std::nullopt},
        {"not JSON", "server", std::nullopt},
        {"object without ppid", R"({"pid": 4242, "url": "http://x"})", pid_and_url},
        {"nulls and other keys", R"({"pid": 4242, "ppid": null, "url": "http://x", "port": [1]})",
         pid_and_url},
        {"array", R"([4242, null, "http://x"])", pid_and_url},
        {"short array", "[4242, null]", std::nullopt},
        {"long array", R"([4242, null, "http://x", 1])", std::nullopt},
        {"empty object", "{}", Announced{}},
        {"empty url is present", R"({"url": ""})", Announced{std::nullopt, std::nullopt, ""}},
        {"largest pid", R"({"pid": 4294967295})", Announced{4294967295u, std::nullopt, {}}},
        {"negative pid", R"({"pid": -1})", std::nullopt},
        {"pid too large", R"({"pid": 4294967296})", std::nullopt},
        {"pid with fraction", R"({"pid": 12.0})", std::nullopt},
        {"pid as string", R"({"pid": "12"})", std::nullopt},
        {"ppid as bool", R"({"ppid": true})", std::nullopt},
        {"url as number", R"({"url": 1})", std::nullopt},
        {"url twice", R"({"url": "a", "url": "a"})", std::nullopt},
        {"text after the value", R"({"pid": 1}])", std::nullopt},
        {"white space around", " \n{\"pid\" : 1 }\t\r\n", Announced{1, std::nullopt, {}}},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"invalid UTF-8", "{\"url\": \"\xC3\"}", std::nullopt},
        {"root of another kind", "42", std::nullopt},
    };
    for (const auto& c : cases) {
        write_bytes(dir / "server.json", c.text);
        EXPECT_EQ(supervisor::read_announced(dir), c.expected) << c.name;
    }
    // A missing server.json is no record, even with the lock held.
    fs::remove(dir / "server.json");
    EXPECT_EQ(supervisor::read_announced(dir), std::nullopt) << "missing";
}

TEST_F(DiscoveryTest, AnAnnouncementOverOneMebibyteIsNoRecord) {
    hold_lock();
    // Pads with spaces to exactly size bytes: 1 << 20 gives 1048576 bytes, which are still read,
    // and one byte more is refused whole.
    auto padded = [](std::size_t size) {
        std::string head = R"({"pid": 7})";
        return head + std::string(size - head.size(), ' ');
    };
    write_bytes(dir / "server.json", padded(1 << 20));
    EXPECT_EQ(supervisor::read_announced(dir), (Announced{7, std::nullopt, std::nullopt}));
    write_bytes(dir / "server.json", padded((1 << 20) + 1));
    EXPECT_EQ(supervisor::read_announced(dir), std::nullopt);
}

// A FIFO would hang an open or a read, /dev/zero would never end, a folder cannot be read, and
// more than 1 MiB is more than the program takes. Each case answers at once.
TEST_F(DiscoveryTest, DataFolderFilesThatAreNoPlainFilesAnswerAtOnce) {
    const std::string valid = R"({"pid": 4242, "url": "http://127.0.0.1:8100/"})";
    const Announced record{4242, std::nullopt, std::string("http://127.0.0.1:8100/")};
    // within returns an empty optional when the read gives no answer in 20 seconds; that is
    // reported as no answer rather than hanging the test.
    auto read = [this] {
        return test_support::within<std::optional<Announced>>(
            std::chrono::seconds(20), [d = dir] { return supervisor::read_announced(d); });
    };
    for (auto kind : test_support::kOddFiles) {
        SCOPED_TRACE(test_support::odd_file_name(kind));
        // The announcement of a live server is absent.
        fs::remove_all(dir / ".server.lock");
        hold_lock();
        test_support::plant_odd_file(dir / "server.json", kind, valid);
        auto announced = read();
        EXPECT_TRUE(announced) << "server.json: no answer";
        if (announced) {
            EXPECT_EQ(*announced, std::nullopt) << "server.json";
        }
        ::close(std::exchange(lock_fd, -1));

        // A lock that cannot be tested counts as held; a plain file that nobody holds is free.
        fs::remove_all(dir / "server.json");
        // The lock file is now released and replaced below by an odd entry, while server.json is
        // valid again.
        write_bytes(dir / "server.json", valid);
        test_support::plant_odd_file(dir / ".server.lock", kind, "");
        auto locked = read();
        EXPECT_TRUE(locked) << ".server.lock: no answer";
        if (locked) {
            // Every odd lock counts as held and gives the record, except the oversized plain file:
            // nothing holds it, so it is free and gives no record.
            EXPECT_EQ(*locked, kind == test_support::OddFile::oversized
                                   ? std::nullopt
                                   : std::optional<Announced>(record))
                << ".server.lock";
        }

        test_support::plant_odd_file(dir / "server.log", kind, "started");
        auto tail = test_support::within<std::string>(std::chrono::seconds(20), [d = dir] {
            // Offset 0 asks for the whole tail; each odd log must give an empty string.
            return supervisor::log_tail(d / "server.log", 0);
        });
        EXPECT_TRUE(tail) << "server.log: no answer";
        if (tail) {
            EXPECT_EQ(*tail, "") << "server.log";
        }
    }
}

TEST_F(DiscoveryTest, LogTailReadsTheLastBytesFromTheOffset) {
    std::string log(10000, 'x');
    for (std::size_t i = 0; i < log.size(); ++i) log[i] = static_cast<char>('a' + i % 26);
    // The expected values match a tail of at most the last 4096 bytes: 10000 - 4096 = 5904. The
    // spaces at 5904 and 5905 start that window and those at 9998 and 9999 end the file, so
    // trimming yields bytes 5906 to 9997.
    for (std::size_t at : {5904u, 5905u, 9000u, 9001u, 9998u, 9999u}) log[at] = ' ';
    write_bytes(dir / "server.log", log);
    // trimmed(from) drops the two leading and two trailing spaces. For from = 9000 that is
    // substr(9002, 996).
    auto trimmed = [&](std::size_t from) { return log.substr(from + 2, 9998 - from - 2); };
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 0), trimmed(5904));
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 9000), trimmed(9000));
    // An offset at or beyond the file size, up to UINT64_MAX, must not overflow into a read and
    // gives an empty string.
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 10000), "");
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", UINT64_MAX), "");
    EXPECT_EQ(supervisor::log_tail(dir / "missing.log", 0), "");

    // White space at both ends is trimmed, including the multibyte character before the last
    // newline.
    write_bytes(dir / "short.log", "\n  started \xE2\x80\x83\n");
    EXPECT_EQ(supervisor::log_tail(dir / "short.log", 0), "started");
}

TEST_F(DiscoveryTest, LogTailStartingInsideACharacterIsEmpty) {
    // "é" is two bytes; the tail's first byte is its second one.
    std::string log = "\xC3\xA9" + std::string(4095, 'a');
    write_bytes(dir / "server.log", log);
    // The file is 4097 bytes, so the 4096-byte window starts at byte 1, inside "é". Offset 1
    // starts there too.
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 0), "");
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 1), "");
    std::string aligned = "a\xC3\xA9" + std::string(4094, 'a');
    write_bytes(dir / "server.log", aligned);
    // One leading "a" shifts "é" to byte 1, so the window starts on a whole character and is kept.
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 0), aligned.substr(1))
        << "starts at a character";
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 2), "");
    // A byte that can never occur in UTF-8 empties the whole tail instead of being replaced.
    write_bytes(dir / "server.log", "ok \xFF ok");
    EXPECT_EQ(supervisor::log_tail(dir / "server.log", 0), "");
}

}  // namespace
