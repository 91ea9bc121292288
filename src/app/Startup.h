#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

#include "app/ListenerTls.h"
#include "gateway/Options.h"

namespace velmo {

// The settings read at start-up and the gateway options of the chosen mode.
struct Startup {
  std::string addr;              // ADDR; "unix:PATH" for a Unix socket
  mode_t socketMode = 0660;      // VELMO_SOCKET_MODE: the socket file's permission bits
  gid_t socketGroup = static_cast<gid_t>(-1);  // VELMO_SOCKET_GROUP; -1: the process's own
  std::string staticDirSetting;  // VELMO_STATIC_DIR as configured
  std::string zbBin;             // VELMO_BIN
  std::string dataRoot;          // VELMO_DATA
  std::string metricsAddr;       // VELMO_METRICS_ADDR; empty: no metrics
  std::optional<ListenerTls> tls;  // VELMO_TLS_CERT and VELMO_TLS_KEY; none: plain HTTP
  // VELMO_MAX_CONNS; by default half the descriptor limit. Zero: no cap.
  std::size_t maxConns = 0;
  // VELMO_MAX_CONNS_PER_IP; always zero (none) in the header mode, whose
  // connections all come from the front proxy.
  std::size_t maxConnsPerAddr = 0;
  std::size_t headerMemoryMax = 0;  // VELMO_HEADER_MEMORY_MAX, bytes; zero: no budget
  gateway::Options options;
};

// Reads the environment and assembles the mode; fatal lines end the process.
Startup ReadStartup();

}  // namespace velmo
