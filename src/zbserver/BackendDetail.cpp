/*
 * Turns a backend's state into a constant word.
 */
#include "zbserver/BackendDetail.h"

namespace velmo::zbserver {

const char* StateName(BackendDetail::State s) {
  switch (s) {
    case BackendDetail::State::Starting:
      return "starting";
    case BackendDetail::State::Running:
      return "running";
    case BackendDetail::State::Down:
      // Leaves the switch, so a value outside the enum also gives "down".
      break;
  }
  return "down";
}

}  // namespace velmo::zbserver
