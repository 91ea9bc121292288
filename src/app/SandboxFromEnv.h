#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zbserver/sandbox/Sandbox.h"
#include "zbserver/sandbox/SandboxSettings.h"

namespace velmo {

// The backends' box from the environment: VELMO_SANDBOX (on, require, off),
// VELMO_SANDBOX_READ and VELMO_SANDBOX_WRITE (colon lists), the limits
// (VELMO_BACKEND_MEMORY_MAX, VELMO_BACKEND_TASKS_MAX, VELMO_BACKEND_CPU_MAX);
// the gateway's secret files are hidden and its own ports closed to backends.
// Null when off. Logs what is in force and what is missing; in require mode a
// missing protection is a fatal line. Probes the kernel: start-up only.
std::shared_ptr<const zbserver::sandbox::Sandbox> sandboxFromEnv(const std::string& dataRoot, int portMin, int portMax);

// The settings alone (no probe, no log).
zbserver::sandbox::SandboxSettings sandboxSettingsFromEnv(const std::string& dataRoot, int portMin, int portMax);

// The box program: VELMO_BOX_BIN, else velmo-box beside this executable, else
// ../libexec/velmo-serve/velmo-box from it (an install below any prefix), else
// the package's /usr/libexec/velmo-serve/velmo-box.
std::string boxProgramPath();

}  // namespace velmo
