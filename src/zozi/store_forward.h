// Store-and-forward routers: the answers packet handling hands on, the routers heard and the
// request for a router's history.
#pragma once

#include <cstdint>
#include <memory>

#include "json/json_fwd.h"
#include "proto/codec.h"
#include "radio/radio.h"
#include "runtime/task.h"
#include "store/store.h"
#include "util/result.h"
#include "zozi/zozi.h"

namespace vantrel::zozi {

// A router's answer: learns the router, announces its history, statistics and simple answers on
// "storeForward", and receives the texts it replays into the open store (when there is one).
Status handle_store_forward(Zozi& zozi, const proto::ZoziPacket& packet,
                            const proto::StoreAndForward& message, std::uint32_t own,
                            store::Store* store);

// Routers as [{"heard", "node"}], most recently heard first (equal times by node number).
Json store_forward_routers(Zozi& zozi);
// Asks `router` for the texts of the last `minutes`, on `channel`, with an acknowledgement.
runtime::Task<Status> store_forward_request(std::shared_ptr<radio::Radio> radio,
                                            std::uint32_t router, std::uint32_t channel,
                                            std::uint32_t minutes);

}  // namespace vantrel::zozi
