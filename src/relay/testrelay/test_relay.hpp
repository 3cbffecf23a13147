#pragma once
// A relay for tests: the relay's side of the protocol on 127.0.0.1, plain
// or over TLS. It signs members in (challenge, Noise IK responder, claim and
// membership checks, Authenticated with limits the test chooses), reports
// presence within each group, pairs exactly one session per two members
// that trust each other (set_peers), forwards frames in order and answers
// pings; and it has switches for the faults tests need.
//
// It runs on a thread of its own; every public operation is thread-safe.
// Never shipped: it exists so that the client can be tested end to end.

#include "base/encoding.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay::testing {

// What "authenticated" announces; a limit left empty is not sent.
struct RelayLimits {
    std::optional<std::uint64_t> ping_interval_ms;
    std::optional<std::uint64_t> max_frame_bytes;
    std::optional<std::uint64_t> max_frames_per_second;
    std::optional<std::uint64_t> max_bytes_per_second;
    std::optional<std::uint64_t> max_group_devices;
};

struct TestRelayOptions {
    // TLS when both are given.
    std::string tls_certificate_pem;
    std::string tls_key_pem;
    // The host the challenge names, and the URL's host.
    std::string auth_context = "127.0.0.1";
    RelayLimits limits{};
    // The port to listen on; 0 lets the system choose (a restarted relay
    // takes its predecessor's).
    std::uint16_t port = 0;
    // The IPv4 address to listen on: loopback unless the relay serves
    // simulated computers from a host of its own.
    std::string listen_address = "127.0.0.1";
};

struct HttpRefusal {
    std::uint16_t status = 503;
    std::optional<std::string> retry_after{};
};

class TestRelay {
public:
    static std::unique_ptr<TestRelay> start(TestRelayOptions options = {});
    ~TestRelay();

    [[nodiscard]] std::uint16_t port() const;
    // ws://127.0.0.1:port/v2/connect (wss:// with TLS), with the auth context as host.
    [[nodiscard]] std::string url() const;

    // ---- switches for what comes next
    // Answers every upgrade with this HTTP status instead of 101.
    void refuse_upgrades(std::optional<HttpRefusal> refusal);
    // Answers 101 without naming the subprotocol.
    void omit_subprotocol(bool omit);
    // Sends this many WebSocket pings before each challenge.
    void ping_before_challenge(int count);
    // Closes each sign-in with this code after the first Noise message.
    void close_sign_ins(std::optional<std::uint16_t> code);
    // Sends nothing at all: no challenge, no answers, no presence.
    void stay_silent(bool silent);
    // Keeps the answers to pings until release_pongs.
    void hold_pongs(bool hold);
    void release_pongs();
    void set_limits(RelayLimits limits);

    // ---- acting on a signed-in member (by device id)
    void close_member(const std::string& device_id, std::uint16_t code);
    void send_text(const std::string& device_id, std::string text);
    void send_binary(const std::string& device_id, Bytes bytes);
    // The next frame forwarded to the member repeats the last number it got.
    void rewind_sequence(const std::string& device_id);
    // Offers the member a session with a computer it does not trust.
    void offer_session(const std::string& device_id, const std::string& peer_device_id, const std::string& peer_key);
    // Stops (or resumes) reading what the member sends.
    void stop_reading(const std::string& device_id, bool stop);

    // ---- what the relay saw
    [[nodiscard]] int sign_ins() const;
    // Upgrade requests answered, refused or not.
    [[nodiscard]] int upgrades() const;
    [[nodiscard]] bool is_signed_in(const std::string& device_id) const;
    // The "type" of every control the member sent, in order.
    [[nodiscard]] std::vector<std::string> controls_from(const std::string& device_id) const;
    // The close codes of the WebSocket closes the member sent.
    [[nodiscard]] std::vector<std::uint16_t> closes_from(const std::string& device_id) const;
    [[nodiscard]] std::optional<std::vector<std::string>> peers_of(const std::string& device_id) const;
    [[nodiscard]] std::size_t session_count() const;
    [[nodiscard]] std::uint64_t frames_forwarded() const;
    [[nodiscard]] int pings_held() const;
    [[nodiscard]] int connections() const;  // WebSockets open now
    // Whether something waits to be sent to the member (signed in now).
    [[nodiscard]] bool sending_to(const std::string& device_id) const;
    // The processor time of the relay's own thread.
    [[nodiscard]] double cpu_seconds() const;

    // Waits (for real, at most `limit`) until `ready` holds, asking it again
    // every few milliseconds.
    static bool wait_until(const std::function<bool()>& ready,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same over what the relay saw.
    bool wait_for_sign_ins(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool wait_for_control(const std::string& device_id, const std::string& type, std::size_t nth = 1,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct State;

private:
    TestRelay() = default;
    std::shared_ptr<State> state_;
};

// A test CA and a server certificate for 127.0.0.1, localhost and the IPv4
// addresses given (a relay on a simulated computer), in PEM.
struct TestCertificates {
    std::string ca_pem;
    std::string server_certificate_pem;
    std::string server_key_pem;
};
TestCertificates make_test_certificates(const std::vector<std::string>& more_addresses = {});

// A server certificate of other names or another validity, for tests of
// what the client refuses.
struct ServerCertificate {
    std::string names = "IP:127.0.0.1,DNS:localhost";  // its subject alternative names
    std::chrono::seconds valid_from{-3600};            // from now
    std::chrono::seconds valid_until{86'400};
};
TestCertificates make_test_certificates_for(const ServerCertificate& server);

}  // namespace corvane::relay::testing
