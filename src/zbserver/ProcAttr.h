#pragma once

namespace velmo::zbserver {

// Start attributes of a child process.
struct ProcAttr {
  // Place the child into a new process group whose id is its own id, before it runs the program.
  bool newProcessGroup = false;
  // Namespaces the child is made in (CLONE_NEW* flags); 0: this process's own.
  int namespaces = 0;
  // With CLONE_NEWUSER: this process's user and group become root of the new
  // namespace (the only ids it holds there), so that the program it runs keeps
  // the namespace's capabilities to set up what it must.
  bool mapRoot = false;
};

}  // namespace velmo::zbserver
