#include "storage/state.hpp"

#include "base/encoding.hpp"
#include "protocol/keys.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

using namespace corvane;
using namespace corvane::storage;
namespace fs = std::filesystem;

namespace {

class StateFile : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-state-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::unsetenv("CORVANE_DEVICE_NAME");
        ::setenv("CORVANE_DATA_DIR", (root_ / "a" / "b").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    StateStore store() { return StateStore::create().value(); }
    PersistedState fresh() { return store().load_or_create().value(); }
    // A saved state edited as JSON text.
    std::string edited(std::string_view from, std::string_view to) {
        fresh();
        std::string text = read(store().path());
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    }

    fs::path root_;
};

}  // namespace

TEST_F(StateFile, NewStateHasAFreshIdentityAndDefaults) {
    ::setenv("CORVANE_DEVICE_NAME", "  Desk  ", 1);
    PersistedState s = fresh();
    fs::path file = root_ / "a" / "b" / "state.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);
    EXPECT_EQ(s.schema_version, 4u);
    EXPECT_FALSE(s.device.custom_name);
    EXPECT_FALSE(s.group);
    EXPECT_FALSE(s.needs_group_name);
    EXPECT_EQ(s.settings, AppSettings{});
    EXPECT_EQ(s.device.identity.name, "Desk");
    auto priv = base64url_decode(s.device.private_key).value();
    EXPECT_EQ(protocol::encode_key(protocol::public_key_of(priv).value()), s.device.identity.public_key);
    EXPECT_EQ(s.device.identity.id, protocol::device_id_of_key(base64url_decode(s.device.identity.public_key).value()));
    std::string text = read(file);
    EXPECT_NE(text.find("  \"group\": null,\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // A second start reads the same state back without writing.
    EXPECT_EQ(fresh(), s);
}

TEST_F(StateFile, StartUpRenameAndForcedSettings) {
    ::setenv("CORVANE_DEVICE_NAME", "Desk", 1);
    fresh();
    fs::path file = store().path();
    std::string text = read(file);

    // Nothing to change: the file is not rewritten, even in another layout.
    std::string compact = codec::to_json(store().load_or_create().value());
    write(file, compact);
    fresh();
    EXPECT_EQ(read(file), compact);

    ::setenv("CORVANE_DEVICE_NAME", "Laptop", 1);
    EXPECT_EQ(fresh().device.identity.name, "Laptop");
    EXPECT_NE(read(file).find("\"Laptop\""), std::string::npos);  // saved at once

    auto named = fresh();
    named.device.custom_name = true;
    named.device.identity.name = "Mine";
    named.settings.input_enabled = false;
    named.settings.launch_minimized = false;
    ASSERT_TRUE(store().save(named));
    auto again = fresh();
    EXPECT_EQ(again.device.identity.name, "Mine");
    EXPECT_TRUE(again.settings.input_enabled);
    EXPECT_TRUE(again.settings.launch_minimized);
    EXPECT_NE(read(file).find("\"inputEnabled\": true"), std::string::npos);

    ::setenv("CORVANE_DEVICE_NAME", "   ", 1);
    EXPECT_EQ(computer_name().empty(), false);
    EXPECT_NE(computer_name(), "   ");
}

TEST_F(StateFile, MissingOptionalKeysAndExtraKeys) {
    std::string text =
        edited("  \"needsGroupName\": false", "  \"needsGroupName\": false,\n  \"future\": {\"x\": [1]}");
    const std::string custom = ",\n    \"customName\": false";
    auto at = text.find(custom);
    ASSERT_NE(at, std::string::npos);
    text.erase(at, custom.size());
    at = text.find("  \"group\": null,\n");
    text.erase(at, std::string("  \"group\": null,\n").size());
    write(store().path(), text);
    auto s = fresh();
    EXPECT_FALSE(s.device.custom_name);
    EXPECT_FALSE(s.group);
    ASSERT_TRUE(store().save(s));
    EXPECT_EQ(read(store().path()).find("future"), std::string::npos);
}

TEST_F(StateFile, DamagedFilesAreRefusedAndKept) {
    auto key = protocol::generate_noise_keypair().value();
    struct Case {
        const char* what;
        std::function<std::string(StateFile&)> make;
        std::string message;
        std::string cause;
    };
    auto replace_value = [](std::string text, std::string_view key_name, const std::string& value) {
        auto at = text.find(key_name);
        auto start = text.find('"', text.find(':', at)) + 1;
        auto end = text.find('"', start);
        return text.replace(start, end - start, value);
    };
    const Case cases[] = {
        {"truncated",
         [](StateFile& t) {
             auto s = t.edited("x", "x");
             return s.substr(0, s.size() / 2);
         },
         "saved Corvane state is invalid", "EOF while parsing"},
        {"no needsGroupName", [](StateFile& t) { return t.edited(",\n  \"needsGroupName\": false", ""); },
         "saved Corvane state is invalid", "missing field `needsGroupName`"},
        {"short private key",
         [&](StateFile& t) { return replace_value(t.edited("x", "x"), "\"privateKey\"", std::string(42, 'A')); },
         "saved Corvane private key is invalid", "the key is not 32 bytes"},
        {"padded private key",
         [&](StateFile& t) {
             auto text = t.edited("x", "x");
             auto at = text.find("\"privateKey\": \"") + 15;
             return text.insert(text.find('"', at), "=");
         },
         "saved Corvane private key is invalid", "not unpadded URL-safe base64"},
        {"private key of another computer",
         [&](StateFile& t) {
             return replace_value(t.edited("x", "x"), "\"privateKey\"", protocol::encode_key(key.private_key.bytes()));
         },
         "saved Corvane private key is invalid", "it does not belong to the saved public key"},
        {"short group secret",
         [&](StateFile& t) {
             std::string g =
                 R"({"state": {"id": "g", "name": "n", "revision": 1, "members": [], "layout": []}, "secret": "AAAA"})";
             return t.edited("\"group\": null", "\"group\": " + g);
         },
         "saved Corvane state is invalid", "the saved group secret is not a 32-byte key"},
    };
    for (const auto& c : cases) {
        std::string text = c.make(*this);
        write(store().path(), text);
        auto r = store().load_or_create();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
        EXPECT_NE(fmt::format("{:#}", r.error()).find(c.cause), std::string::npos)
            << c.what << ": " << fmt::format("{:#}", r.error());
        // The file is named right under the message, so that a person finds it.
        EXPECT_EQ(r.error().chain().at(1), store().path().string()) << c.what;
        EXPECT_EQ(read(store().path()), text) << c.what;
        fs::remove(store().path());
    }
}

TEST_F(StateFile, UnreadableMetadataNeverMakesANewIdentity) {
    fs::path file = store().path();
    fs::create_symlink(file, file);  // a loop: stat fails with ELOOP
    auto r = store().load_or_create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not read saved Corvane state");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    EXPECT_FALSE(fs::exists(fs::path(file).replace_extension("json.tmp")));
}

TEST_F(StateFile, SaveReplacesThroughTheTemporaryFile) {
    auto s = fresh();
    fs::path tmp = fs::path(store().path()).replace_extension("json.tmp");
    write(tmp, "left over from a failed save, longer than the state would be ................................");
    s.needs_group_name = true;
    ASSERT_TRUE(store().save(s));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(mode(store().path()), 0600u);
    EXPECT_TRUE(fresh().needs_group_name);
}

TEST_F(StateFile, AFailedSaveNamesItsReasonAndLeavesNoTemporaryFile) {
    auto s = fresh();
    const std::string before = read(store().path());
    fs::path tmp = fs::path(store().path()).replace_extension("json.tmp");
    s.group =
        PersistedGroup{GroupState{"g", std::string(4096, 'n'), 1, {}, {}, std::nullopt, {}}, std::string(43, 'A')};
    // Files of this process may not grow past 1 KiB for the save.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = store().save(s);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(saved);
    EXPECT_EQ(fmt::format("{:#}", saved.error()),
              "could not write Corvane state: " + tmp.string() + ": File too large");
    EXPECT_FALSE(fs::exists(tmp)) << "the failed save left its temporary file";
    EXPECT_EQ(read(store().path()), before);
}

TEST_F(StateFile, AKilledSaverNeverLeavesATornFile) {
    auto base = fresh();
    fs::path file = store().path();
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves alternate between a small and a large state, forever.
            PersistedState big = base;
            big.group = PersistedGroup{GroupState{"g", std::string(20000, 'n'), 1, {}, {}, std::nullopt, {}},
                                       std::string(43, 'A')};
            StateStore s = StateStore::create().value();
            for (std::uint64_t i = 0;; ++i) (void)s.save(i % 2 ? big : base);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto r = store().load_or_create();
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->device, base.device);
    }
}

TEST(GroupNames, WordsFromTheLowBits) {
    EXPECT_EQ(group_name_for(0), "Quiet Orbit");
    EXPECT_EQ(group_name_for(45), "Silver Edgegate");
    EXPECT_EQ(group_name_for(63 | (1ull << 40)), "Bright Thread");
    std::string n = random_group_name();
    EXPECT_NE(n.find(' '), std::string::npos);
}
