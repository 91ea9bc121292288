/*
 * Normalises paths purely as text, without consulting the file system, so symbolic links are not
 * followed; JoinFilePath relies on CleanFilePath for its result.
 */
#include "zbserver/FilePath.h"

#include <vector>

namespace velmo::zbserver {

std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name is popped: "a/../../b" drops "a", keeps the second ".." and gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string JoinFilePath(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    // No separator before the first part, so {"", "a"} stays relative.
    if (!s.empty()) s += '/';
    s += e;
  }
  // CleanFilePath would turn an empty string into ".".
  return s.empty() ? s : CleanFilePath(s);
}

}  // namespace velmo::zbserver
