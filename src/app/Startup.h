#pragma once

#include <optional>
#include <string>

#include "app/ListenerTls.h"
#include "gateway/Options.h"

namespace velmo {

// The settings read at start-up and the gateway options of the chosen mode.
struct Startup {
  std::string addr;              // ADDR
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
