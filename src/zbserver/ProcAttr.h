#pragma once

namespace velmo::zbserver {

// Start attributes of a child process.
struct ProcAttr {
  // Place the child into a new process group whose id is its own id, before it runs the program.
  bool newProcessGroup = false;
};

}  // namespace velmo::zbserver
