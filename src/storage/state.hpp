#pragma once
// The saved state of this computer and its file.

#include "base/result.hpp"
#include "model/codec/codec.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "protocol/keys.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::storage {

inline constexpr std::uint32_t kSchemaVersion = 4;

// This computer's identity and static private key (unpadded URL-safe
// base64). The key never goes to logs or the user interface.
struct PersistedDevice {
    DeviceIdentity identity;
    std::string private_key;
    bool custom_name = false;
    friend bool operator==(const PersistedDevice&, const PersistedDevice&) = default;
};

// The static key of a saved key text: 32 bytes in unpadded URL-safe base64.
// Fails with "saved Corvane private key is invalid".
Result<protocol::PrivateKey> decode_private_key(std::string_view text);
// Gives the device the id and the two key texts of the key pair.
void set_device_keys(PersistedDevice& device, const protocol::KeyPair& keys);

struct PersistedGroup {
    GroupState state;
    std::string secret;  // unpadded URL-safe base64 of the 32-byte group secret
    friend bool operator==(const PersistedGroup&, const PersistedGroup&) = default;
};

struct PersistedState {
    std::uint32_t schema_version = kSchemaVersion;
    PersistedDevice device;
    std::optional<PersistedGroup> group;
    AppSettings settings;
    bool needs_group_name = false;
    friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// Owns the path of state.json; loads or creates the saved state and
// replaces the file atomically on every save.
class StateStore {
public:
    // The data directory: CORVANE_DATA_DIR, else the per-user configuration
    // directory; created with its parents and restricted to mode 0700.
    static Result<StateStore> create();
    // A store for an explicit directory (created and restricted the same way).
    static Result<StateStore> in_directory(const std::filesystem::path& dir);

    Result<PersistedState> load_or_create() const;
    Status save(const PersistedState& state) const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit StateStore(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The name of a computer whose host name cannot be read.
inline constexpr std::string_view kUnnamedComputer = "This computer";
// The default name of this computer: CORVANE_DEVICE_NAME, else the host
// name, else kUnnamedComputer.
std::string computer_name();
// "Adjective Noun" from a fresh random number.
std::string random_group_name();
// The name for a given random number (bits 0-2 pick the adjective, 3-5 the noun).
std::string group_name_for(std::uint64_t r);

// The per-user configuration directory of Corvane on this platform, if any.
std::optional<std::filesystem::path> default_data_directory();

}  // namespace corvane::storage

namespace corvane::codec {

template <>
struct RecordInfo<storage::PersistedDevice> {
    static constexpr std::string_view name = "PersistedDevice";
    static constexpr auto fields = std::make_tuple(field("identity", &storage::PersistedDevice::identity),
                                                   field("privateKey", &storage::PersistedDevice::private_key),
                                                   default_field("customName", &storage::PersistedDevice::custom_name));
};

template <>
struct RecordInfo<storage::PersistedGroup> {
    static constexpr std::string_view name = "PersistedGroup";
    static constexpr auto fields = std::make_tuple(field("state", &storage::PersistedGroup::state),
                                                   field("secret", &storage::PersistedGroup::secret));
};

template <>
struct RecordInfo<storage::PersistedState> {
    static constexpr std::string_view name = "PersistedState";
    static constexpr auto fields = std::make_tuple(field("schemaVersion", &storage::PersistedState::schema_version),
                                                   field("device", &storage::PersistedState::device),
                                                   optional_field("group", &storage::PersistedState::group),
                                                   field("settings", &storage::PersistedState::settings),
                                                   field("needsGroupName", &storage::PersistedState::needs_group_name));
};

}  // namespace corvane::codec
