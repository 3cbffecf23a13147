#include "storage/state.hpp"

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "protocol/keys.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvane::storage {

namespace {

Error system_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

// The error with the file it concerns right under its outermost message.
Error naming_file(Error error, const std::filesystem::path& path) {
    const auto& chain = error.chain();
    if (chain.empty()) return Error(path.string());
    Error named(chain.size() > 1 ? chain.back() : path.string());
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        if (i == 0 && chain.size() > 1) named = std::move(named).context(path.string());
        named = std::move(named).context(chain[i]);
    }
    return named;
}

// What could not be done, the file it concerns, and the system's reason.
Error os_error(std::string_view outer, const std::filesystem::path& path, int err) {
    return system_error(err).context(path.string()).context(std::string(outer));
}

constexpr std::string_view kAdjectives[] = {"Quiet", "Velvet", "Northern", "Electric",
                                            "Soft",  "Silver", "Lunar",    "Bright"};
constexpr std::string_view kNouns[] = {"Orbit", "Relay", "Passage", "Loop", "Current", "Edgegate", "Bridge", "Thread"};

// Refuses saved keys that cannot be what they claim to be, so that a damaged
// file never reaches the crypto layer (and is never replaced).
Status check_saved_secrets(const PersistedState& state) {
    TRY_ASSIGN(protocol::PrivateKey key, decode_private_key(state.device.private_key));
    auto pub = protocol::public_key_of(key.bytes());
    if (!pub || protocol::encode_key(*pub) != state.device.identity.public_key)
        return unexpected(
            Error("it does not belong to the saved public key").context("saved Corvane private key is invalid"));
    if (state.group) {
        auto secret = base64url_decode(state.group->secret);
        bool ok = secret && secret->size() == 32;
        if (secret) secure_wipe(secret->data(), secret->size());
        if (!ok)
            return unexpected(
                Error("the saved group secret is not a 32-byte key").context("saved Corvane state is invalid"));
    }
    return {};
}

Status prepare_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(Error(ec.message()).context(dir.string()));
    if (::chmod(dir.c_str(), 0700) != 0)
        return unexpected(os_error("could not restrict Corvane data-directory permissions", dir, errno));
    return {};
}

// A new computer: a fresh key pair, this computer's name and platform.
Result<PersistedState> new_state() {
    TRY_ASSIGN(auto keys, protocol::generate_noise_keypair());
    PersistedState state;
    state.device.identity.name = computer_name();
    state.device.identity.platform = this_platform();
    set_device_keys(state.device, keys);
    return state;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(os_error("could not read saved Corvane state", path, errno));
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return unexpected(os_error("could not read saved Corvane state", path, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The saved state, its text wiped once decoded; a file that does not decode
// or whose secrets cannot be what they claim is refused, naming the file.
Result<PersistedState> read_state(const std::filesystem::path& path) {
    TRY_ASSIGN(std::string text, read_text(path));
    auto decoded = codec::from_json<PersistedState>(text);
    secure_wipe(text.data(), text.size());
    if (!decoded)
        return unexpected(naming_file(std::move(decoded).error().context("saved Corvane state is invalid"), path));
    if (auto checked = check_saved_secrets(*decoded); !checked)
        return unexpected(naming_file(std::move(checked).error(), path));
    return std::move(*decoded);
}

// Follows this computer's name unless the user chose one, and turns the
// settings that are always on back on; whether anything changed.
bool bring_up_to_date(PersistedState& state) {
    bool changed = false;
    if (!state.device.custom_name) {
        std::string name = computer_name();
        if (state.device.identity.name != name) {
            state.device.identity.name = std::move(name);
            changed = true;
        }
    }
    for (bool* forced :
         {&state.settings.input_enabled, &state.settings.clipboard_enabled, &state.settings.launch_minimized}) {
        if (!*forced) {
            *forced = true;
            changed = true;
        }
    }
    return changed;
}

}  // namespace

Result<protocol::PrivateKey> decode_private_key(std::string_view text) {
    auto bytes = base64url_decode(text);
    if (!bytes || bytes->size() != 32) {
        if (bytes) secure_wipe(bytes->data(), bytes->size());
        return unexpected(Error(bytes ? "the key is not 32 bytes" : "not unpadded URL-safe base64")
                              .context("saved Corvane private key is invalid"));
    }
    protocol::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    secure_wipe(bytes->data(), bytes->size());
    protocol::PrivateKey out(key);
    secure_wipe(key.data(), key.size());
    return out;
}

void set_device_keys(PersistedDevice& device, const protocol::KeyPair& keys) {
    device.identity.id = protocol::device_id_of_key(keys.public_key);
    device.identity.public_key = protocol::encode_key(keys.public_key);
    device.private_key = protocol::encode_key(keys.private_key.bytes());
}

std::optional<std::filesystem::path> default_data_directory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "corvane";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    if (home.empty()) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "corvane";
}

Result<StateStore> StateStore::in_directory(const std::filesystem::path& dir) {
    TRY_STATUS(prepare_directory(dir));
    return StateStore(dir / "state.json");
}

Result<StateStore> StateStore::create() {
    if (const char* dir = std::getenv("CORVANE_DATA_DIR")) return in_directory(dir);
    auto dir = default_data_directory();
    if (!dir) return fail("could not determine the Corvane configuration directory");
    return in_directory(*dir);
}

Result<PersistedState> StateStore::load_or_create() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        const int err = errno;
        // Only a missing file makes a new identity; anything else keeps the file.
        if (err != ENOENT) return unexpected(os_error("could not read saved Corvane state", path_, err));
        TRY_ASSIGN(PersistedState state, new_state());
        TRY_STATUS(save(state));
        return state;
    }
    if (::chmod(path_.c_str(), 0600) != 0)
        return unexpected(os_error("could not restrict Corvane state-file permissions", path_, errno));
    TRY_ASSIGN(PersistedState state, read_state(path_));
    if (bring_up_to_date(state)) TRY_STATUS(save(state));
    return state;
}

Status StateStore::save(const PersistedState& state) const {
    std::string text = codec::to_json(state, codec::JsonStyle::Indented);
    std::filesystem::path tmp = path_;
    tmp.replace_extension("json.tmp");

    auto wipe = [&] { secure_wipe(text.data(), text.size()); };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        wipe();
        return unexpected(os_error("could not open temporary Corvane state", tmp, errno));
    }
    // A failed save leaves state.json as it was and no temporary file: what
    // it holds may be half of the secrets.
    auto close_with = [&](Error e) -> Status {
        if (fd >= 0) ::close(fd);
        wipe();
        ::unlink(tmp.c_str());
        return unexpected(std::move(e));
    };
    if (::fchmod(fd, 0600) != 0)
        return close_with(os_error("could not restrict Corvane state-file permissions", tmp, errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return close_with(os_error("could not write Corvane state", tmp, n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    wipe();
    if (::fdatasync(fd) != 0) return close_with(os_error("could not flush Corvane state", tmp, errno));
    ::close(fd);
    fd = -1;
    if (::rename(tmp.c_str(), path_.c_str()) != 0) return close_with(system_error(errno).context(path_.string()));
    // Make the rename itself durable; failing to is not an error of the save.
    if (int dir = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::string computer_name() {
    if (const char* env = std::getenv("CORVANE_DEVICE_NAME")) {
        std::string_view v(env);
        if (is_valid_utf8(v)) {
            std::string_view trimmed = trim_whitespace(v);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string_view h(host);
        if (is_valid_utf8(h) && !trim_whitespace(h).empty()) return std::string(h);
    }
    return std::string(kUnnamedComputer);
}

std::string group_name_for(std::uint64_t r) {
    return std::string(kAdjectives[r & 7]) + " " + std::string(kNouns[(r >> 3) & 7]);
}

std::string random_group_name() { return group_name_for(random_u64()); }

}  // namespace corvane::storage
