// What one remote read returned for a node, kept in the Radio until the next connection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/codec.h"

namespace vantrel::radio {

struct RemoteSettings {
    std::uint32_t node = 0;
    std::optional<proto::User> owner;
    std::optional<proto::DeviceMetadata> metadata;
    std::vector<proto::Config> config;  // in the order the answers arrived
    std::vector<proto::ModuleConfig> module_config;
    std::vector<proto::Channel> channels;
};

// The settings messages of a write the radio took, put into lists of what it reports: each
// section replaces the one of its kind, a channel the one of its slot, an owner the owner.
// Other messages change nothing here.
void apply_written_settings(std::vector<proto::Config>& config,
                            std::vector<proto::ModuleConfig>& module_config,
                            std::vector<proto::Channel>& channels,
                            std::optional<proto::User>& owner,
                            const std::vector<proto::AdminMessage>& messages);

// What one connection knows of remote nodes' settings: each node as last read, with the writes
// it acknowledged since. Every write to a node is built from this, so a write keeps what the
// one before it wrote, and a read that began before a write was acknowledged gets that write
// put back on top of what it read.
class RemoteKnowledge {
  public:
    // Where the count of acknowledged writes stands, taken as a read begins.
    std::uint64_t mark();
    // A finished read: kept with every write acknowledged after `began`, and given back so.
    RemoteSettings remember_read(RemoteSettings read, std::uint64_t began);
    // A write the node acknowledged to its commit.
    void remember_write(std::uint32_t node, const std::vector<proto::AdminMessage>& messages);
    // The node's settings, none when this connection never read it.
    std::optional<RemoteSettings> known(std::uint32_t node);

  private:
    struct Write {
        std::uint64_t number;
        std::vector<proto::AdminMessage> messages;
    };
    struct Node {
        std::optional<RemoteSettings> settings;
        std::vector<Write> writes;  // the last kMaxWrites, oldest first
    };
    static constexpr std::size_t kMaxWrites = 32;
    std::mutex mutex_;
    std::uint64_t writes_ = 0;
    std::map<std::uint32_t, Node> nodes_;
};

}  // namespace vantrel::radio
