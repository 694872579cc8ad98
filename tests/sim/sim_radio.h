// The simulated radio: one transport-independent model of a radio that speaks ToRadio and
// FromRadio through our codec. Front ends (a loopback TCP server, a pty) carry its bytes.
// Thread-safe: a front end's thread feeds it while a test inspects and scripts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/framing.h"
#include "proto/codec.h"
#include "sim/sim_settings.h"

namespace vantrel::sim {

using Bytes = std::vector<std::uint8_t>;
using SimClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kNoNodesNonce = 69420;
// The recording keeps the newest records within both bounds, so a long run stays small.
inline constexpr std::size_t kMaxRecords = 10000;
inline constexpr std::size_t kMaxRecordedBytes = std::size_t{1} << 20;

struct SimNode {
    std::uint32_t num = 0;
    std::string long_name;
    std::string short_name;
    std::int32_t hw_model = 9;  // RAK4631
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::int32_t altitude = 0;
    std::uint32_t last_heard = 0;  // seconds since 1970
    std::uint32_t hops_away = 0;
    float snr = 6.25f;
    std::uint32_t battery_level = 87;
    std::optional<float> channel_utilization{};  // percent, in the node's device metrics
    std::optional<float> air_util_tx{};
    Bytes passkey = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    bool answers = true;     // false: requests to this node stay unanswered
    std::uint64_t gpio = 0;  // pin levels, bit n = GPIO n, set and read over remote hardware
    bool is_licensed = false;
    std::optional<bool> is_unmessagable{};
    std::uint32_t unanswered_modules = 0;  // bit n: module settings reads of type n go unanswered
};

// The failure cases later tests need. All off gives a well-behaved radio.
struct SimSwitches {
    bool silent = false;                 // never answers anything
    bool answer_second_request = false;  // ignores the first configuration request
    bool no_config_answers = false;      // ignores every configuration request (set once connected)
    bool console_only = false;           // prints boot text instead of answering
    bool undecodable = false;            // answers every request with frames that are no FromRadio
    bool rebooted = false;               // the first request gets my_info, then `rebooted`
    bool no_extras = false;              // the canned-message and ringtone requests go unanswered
    std::optional<std::size_t> close_after_frames;     // hangs up after sending this many frames
    std::optional<std::chrono::milliseconds> chatter;  // a console line this often
    bool one_byte_writes = false;           // every byte a write of its own, flushed, with a pause
    std::chrono::milliseconds delay{0};     // before each answer
    std::optional<std::int32_t> ack_error;  // routing error code instead of a clean acknowledgement
    // Random bytes at this many a second and nothing else, requests unanswered: a serial port
    // opened at the wrong speed. 0: off.
    std::size_t noise_per_second = 0;
    // Hangs up each connection this long after it started; over TCP the radio then takes the
    // next connection (it comes back), a pty stays hung up.
    std::optional<std::chrono::milliseconds> drop_after;
};

struct SimConfig {
    SimNode own{0x0BADCAFE, "Sim Radio", "SIMR", 9, 52.52, 13.405, 35};
    std::vector<SimNode> nodes;  // the other nodes of the mesh
    std::string firmware_version = "2.8.0.sim";
    std::string pio_env = "rak4631";
    std::vector<std::string> channel_names = {"", "Team"};
    std::uint32_t hop_limit = 3;
    std::uint32_t excluded_modules = 0;  // the metadata's mask of modules left out
    SimSwitches switches;
    // Scripted mesh traffic from the other nodes this often (texts, positions, telemetry).
    std::optional<std::chrono::milliseconds> traffic;
    std::uint32_t seed = 1;
};

// N other nodes with names and positions around the own node.
std::vector<SimNode> make_nodes(std::size_t count, std::uint32_t seed = 1);

// A board number our tables lack, as a newer firmware's board would report.
inline constexpr std::int32_t kUnknownHwModel = 250;
// A node on such a board ("Newer board", !2fff0250), heard directly.
SimNode unknown_board_node();

struct SimRecord {
    enum class Dir { in, out };
    Dir dir;
    SimClock::time_point time;
    Bytes bytes;                                 // raw bytes as they crossed the transport
    std::optional<proto::ToRadio> to_radio;      // in: a frame that decoded
    std::optional<proto::FromRadio> from_radio;  // out: a frame sent
    bool undecodable_frame = false;              // in: a frame that did not decode
};

class SimRadio {
  public:
    explicit SimRadio(SimConfig config = {});

    // --- transport side ---
    // A new connection: fresh framing state and frame count.
    void connection_started();
    // Bytes from the program.
    void receive(std::span<const std::uint8_t> bytes);
    // Queues periodic traffic and chatter that is due.
    void tick(SimClock::time_point now);
    // The writes due by `now`, in order.
    std::vector<Bytes> take_output(SimClock::time_point now);
    // Whether the radio wants its transport closed (close_after_frames reached).
    bool wants_close() const;
    // The earliest time output becomes due, if any is queued.
    std::optional<SimClock::time_point> next_due() const;
    // Whether the front end writes one byte at a time, flushing and pausing after each.
    bool one_byte_writes() const;

    // --- scripting ---
    void send(proto::FromRadio message);
    void send_packet(proto::ZoziPacket packet);
    void send_text(std::uint32_t from, std::uint32_t to, std::uint32_t channel, std::string text);
    void send_position(const SimNode& node);
    void send_node_info(const SimNode& node);
    void send_log_record(std::string source, std::string message);
    void send_console(std::string text);  // raw text; add the line feed yourself
    void send_raw_frame(Bytes payload);   // framed as it is, decodable or not
    void send_rebooted();
    void set_switches(SimSwitches s);

    // --- inspection (the newest kMaxRecords, within kMaxRecordedBytes) ---
    std::vector<SimRecord> records() const;
    std::vector<proto::ToRadio> received() const;  // the decoded ToRadio messages, in order
    std::vector<Bytes> received_bytes() const;     // every chunk read from the transport
    std::size_t config_requests() const;
    std::size_t frames_sent() const;
    std::size_t noise_sent() const;  // random bytes queued so far
    const SimConfig& config() const { return config_; }
    // What the node (own or other) keeps of its settings, writes of committed edits included.
    SimSettings settings_of(std::uint32_t num) const;
    // Makes node `num` hold `section` as its configuration section of `type`, as if written.
    void put_config(std::uint32_t num, std::int32_t type, proto::Config section);
    // Waits until `pred` holds over the received messages or `limit` passes.
    bool wait_until(const std::function<bool(const std::vector<proto::ToRadio>&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void handle(const proto::ToRadio& m);
    void answer_config(std::uint32_t nonce);
    void handle_packet(const proto::ZoziPacket& p);
    void handle_admin(const proto::ZoziPacket& p, const proto::Data& d);
    void handle_hardware(std::uint32_t num, const proto::ZoziPacket& p, const proto::Data& d);
    void emit(proto::FromRadio m);
    void emit_bytes(Bytes b, bool frame);
    void reply(std::uint32_t from, const proto::ZoziPacket& request, std::int32_t port,
               Bytes payload);
    void routing(std::uint32_t from, const proto::ZoziPacket& request, std::int32_t code);
    const SimNode* node(std::uint32_t num) const;
    SimNode* node(std::uint32_t num);
    proto::NodeInfo node_info(const SimNode& n) const;
    proto::User user(const SimNode& n) const;
    proto::Position position(const SimNode& n) const;
    void push_out(Bytes bytes);
    void record(SimRecord r);

    SimConfig config_;
    std::map<std::uint32_t, SimSettings> settings_;  // by node number
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    link::FramerState framer_;
    std::deque<std::pair<SimClock::time_point, Bytes>> out_;
    std::deque<SimRecord> records_;
    std::size_t recorded_bytes_ = 0;
    std::vector<proto::ToRadio> received_;
    std::uint32_t next_from_radio_id_ = 1;
    std::uint32_t next_packet_id_ = 0x10000;
    std::size_t config_requests_ = 0;
    std::size_t frames_sent_ = 0;
    std::size_t frames_this_connection_ = 0;
    SimClock::time_point connection_start_ = SimClock::now();
    SimClock::time_point noise_until_{};  // random bytes are queued up to here
    std::size_t noise_sent_ = 0;
    bool rebooted_once_ = false;
    SimClock::time_point next_traffic_{};
    SimClock::time_point next_chatter_{};
    std::size_t traffic_step_ = 0;
    std::mt19937 rng_;
};

}  // namespace vantrel::sim
