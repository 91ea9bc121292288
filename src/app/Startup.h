#pragma once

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
  gateway::Options options;
};

// Reads the environment and assembles the mode; fatal lines end the process.
Startup ReadStartup();

}  // namespace velmo
