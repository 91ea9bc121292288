#include "net/files/FileServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Crypto.h"
#include "net/files/ContentType.h"
#include "net/http/ErrorResponse.h"
#include "net/http/HtmlEscape.h"
#include "net/http/HttpDate.h"
#include "net/files/HttpRange.h"
#include "net/http/Redirect.h"
#include "net/url/Url.h"

namespace velmo::net {
namespace {

using Clock = std::chrono::system_clock;

// File bytes go out in pieces of this size, so memory stays flat whatever the file.
constexpr std::size_t kPiece = 32 * 1024;

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Outcome of the conditional headers.
enum class Cond { None, True, False };

std::string_view field(const Request& r, http::field f) {
  auto it = r.header.find(f);
  return it == r.header.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Files carry no entity tag, so a list of tags matches only through "*".
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (trimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond ifUnmodifiedSince(const Request& r, std::optional<Clock::time_point> modified) {
  auto v = field(r, http::field::if_unmodified_since);
  if (v.empty() || !modified) return Cond::None;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::None;
  return *modified <= *t ? Cond::True : Cond::False;
}

Cond ifModifiedSince(const Request& r, std::optional<Clock::time_point> modified) {
  if (!getOrHead(r)) return Cond::None;
  auto v = field(r, http::field::if_modified_since);
  if (v.empty() || !modified) return Cond::None;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::None;
  return *modified <= *t ? Cond::False : Cond::True;
}

// Whether a Range header may be used: If-Range must name this very version.
Cond ifRange(const Request& r, std::optional<Clock::time_point> modified) {
  if (!getOrHead(r)) return Cond::None;
  auto v = trimBlanks(field(r, http::field::if_range));
  if (v.empty()) return Cond::None;
  if (v.starts_with('"') || v.starts_with("W/\"")) return Cond::False;  // an entity tag: we have none
  if (!modified) return Cond::False;
  auto t = ParseHttpDate(v);
  return t && *t == *modified ? Cond::True : Cond::False;
}

Task<void> notModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.erase(http::field::content_type);
  h.erase(http::field::content_length);
  h.erase(http::field::content_encoding);
  w.WriteHeader(304);
  co_return;
}

// Applies the conditional headers. Answers (and returns nullopt) when they
// decide the request; otherwise returns the Range header still in force.
Task<std::optional<std::string_view>> checkPreconditions(ResponseWriter& w, const Request& r,
                                                         std::optional<Clock::time_point> modified) {
  Cond c = Cond::None;
  if (auto im = field(r, http::field::if_match); !im.empty()) c = listHasStar(im) ? Cond::True : Cond::False;
  if (c == Cond::None) c = ifUnmodifiedSince(r, modified);
  if (c == Cond::False) {
    w.WriteHeader(412);
    co_return std::nullopt;
  }
  if (auto inm = field(r, http::field::if_none_match); !inm.empty()) {
    if (listHasStar(inm)) {  // the file exists, so "*" matches
      if (getOrHead(r)) {
        co_await notModified(w);
      } else {
        w.WriteHeader(412);
      }
      co_return std::nullopt;
    }
  } else if (ifModifiedSince(r, modified) == Cond::False) {
    co_await notModified(w);
    co_return std::nullopt;
  }
  std::string_view range = field(r, http::field::range);
  if (!range.empty() && ifRange(r, modified) == Cond::False) range = {};
  co_return range;
}

// A modification time worth telling: whole seconds, none for the epoch itself
// (files of reproducible builds carry it and it says nothing).
std::optional<Clock::time_point> modTime(const struct stat& st) {
  if (st.st_mtim.tv_sec <= 0) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

Task<void> openFailed(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      co_await ErrorResponse(w, "404 page not found", 404);
      break;
    case EACCES:
    case EPERM:
      co_await ErrorResponse(w, "403 Forbidden", 403);
      break;
    default:
      co_await ErrorResponse(w, "500 Internal Server Error", 500);
  }
}

std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
  return location;
}

Task<void> redirectTo(ResponseWriter& w, const Request& r, std::string_view path) {
  co_await Redirect(w, r, withQuery(PathEscape(path), r), 301);
}

// Sends length bytes of the file from start, piece by piece. False when the
// file ended early, could not be read or the client went away; the status is
// out by then, so there is nothing left to tell the client.
Task<bool> sendBytes(ResponseWriter& w, int fd, std::int64_t start, std::int64_t length, std::vector<char>& buf) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, start);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    if (co_await w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) co_return false;
    start += n;
    length -= n;
  }
  co_return true;
}

// Reading files blocks, but only briefly: they are small local files read in
// pieces, so this runs on the I/O thread instead of paying a hop to the pool.
Task<void> serveFile(ResponseWriter& w, const Request& r, int fd, const struct stat& st, std::string_view name) {
  Headers& h = w.Header();
  auto modified = modTime(st);
  if (modified) h.set(http::field::last_modified, FormatHttpDate(*modified));
  auto range = co_await checkPreconditions(w, r, modified);
  if (!range) co_return;

  std::vector<char> buf(kPiece);
  std::string ctype;
  if (auto it = h.find(http::field::content_type); it != h.end()) {
    ctype = std::string(it->value());
  } else {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) ctype = std::string(TypeByExtension(name.substr(dot)));
    if (ctype.empty()) {
      ssize_t n;
      do n = ::pread(fd, buf.data(), kSniffLength, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        co_await ErrorResponse(w, "500 Internal Server Error", 500);
        co_return;
      }
      ctype = std::string(DetectContentType(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
    h.set(http::field::content_type, ctype);
  }

  const std::int64_t size = st.st_size;
  std::vector<HttpRange> ranges;
  if (!range->empty()) {
    auto parsed = ParseRange(*range, size);
    if (!parsed) {
      if (!(parsed.error() == ErrNoOverlap && size == 0)) {  // an empty file is simply sent
        h.set(http::field::content_range, "bytes */" + std::to_string(size));
        co_await ErrorResponse(w, "416 Requested Range Not Satisfiable", 416);
        co_return;
      }
    } else {
      ranges = std::move(*parsed);
    }
  }
  std::int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  if (total > size) ranges.clear();  // more bytes asked than the file holds: send it once, whole

  int status = 200;
  std::int64_t sendSize = size;
  std::string boundary;
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges[0].length;
    h.set(http::field::content_range, ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    auto hex = RandomHex(30);
    if (!hex) {
      co_await ErrorResponse(w, "500 Internal Server Error", 500);
      co_return;
    }
    boundary = std::move(*hex);
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<std::int64_t>(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<std::int64_t>(closing.size());
    h.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }
  h.set(http::field::accept_ranges, "bytes");
  if (h.find(http::field::content_encoding) == h.end()) h.set(http::field::content_length, std::to_string(sendSize));
  w.WriteHeader(status);
  if (r.method == "HEAD") co_return;

  if (ranges.size() <= 1) {
    std::int64_t start = ranges.empty() ? 0 : ranges[0].start;
    (void)co_await sendBytes(w, fd, start, sendSize, buf);
    co_return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (co_await w.Write(partHeads[i])) co_return;
    if (!co_await sendBytes(w, fd, ranges[i].start, ranges[i].length, buf)) co_return;
  }
  (void)co_await w.Write(closing);
}

struct Entry {
  std::string name;
  bool dir;
};

// The directory's entries sorted by name, directories marked; symbolic links
// count as what they point to. Takes over fd.
Result<std::vector<Entry>> readEntries(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return Error::New("read directory: " + std::string(std::strerror(err)));
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), dir});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::New("read directory: " + std::string(std::strerror(err)));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// A relative link to an entry; "./" keeps a name like "a:b" from reading as a scheme.
std::string entryHref(const Entry& e) {
  std::string href = PathEscape(e.name);
  if (e.dir) href.push_back('/');
  if (e.name.find(':') != std::string::npos) href.insert(0, "./");
  return href;
}

Task<void> serveListing(ResponseWriter& w, const Request& r, int fd, const struct stat& st) {
  auto modified = modTime(st);
  if (ifModifiedSince(r, modified) == Cond::False) {
    ::close(fd);
    co_await notModified(w);
    co_return;
  }
  auto entries = readEntries(fd);
  if (!entries) {
    co_await ErrorResponse(w, "500 Internal Server Error", 500);
    co_return;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    body += "<a href=\"";
    body += HtmlEscape(entryHref(e));
    body += "\">";
    body += HtmlEscape(e.dir ? e.name + "/" : e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  Headers& h = w.Header();
  if (modified) h.set(http::field::last_modified, FormatHttpDate(*modified));
  h.set(http::field::content_type, "text/html; charset=utf-8");
  h.set(http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)co_await w.Write(body);
}

class fileHandler final : public Handler {
 public:
  explicit fileHandler(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  Task<void> Serve(ResponseWriter& w, Request& r) override {
    // Cleaning a rooted path resolves every ".." below "/", so the result
    // names something inside root. A NUL would cut the name short; a
    // backslash is a separator elsewhere and has no business here.
    std::string path = CleanPath(r.path);
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
      co_await ErrorResponse(w, "404 page not found", 404);
      co_return;
    }
    constexpr std::string_view kIndex = "index.html";
    if (path.ends_with("/index.html")) {
      co_await redirectTo(w, r, std::string_view(path).substr(0, path.size() - kIndex.size()));
      co_return;
    }
    bool slash = path.back() == '/';
    std::string_view rel = path;
    if (slash && rel.size() > 1) rel.remove_suffix(1);
    std::string full = root_ + std::string(rel);

    // O_NONBLOCK: opening a FIFO must not hang the thread.
    Fd f(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) {
      co_await openFailed(w, errno);
      co_return;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
      co_await openFailed(w, errno);
      co_return;
    }

    if (S_ISDIR(st.st_mode)) {
      if (!slash) {
        co_await redirectTo(w, r, path + "/");
        co_return;
      }
      Fd index(::openat(f.fd, "index.html", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      struct stat ist {};
      if (index.fd >= 0 && ::fstat(index.fd, &ist) == 0 && S_ISREG(ist.st_mode)) {
        co_await serveFile(w, r, index.fd, ist, kIndex);
        co_return;
      }
      co_await serveListing(w, r, f.release(), st);
      co_return;
    }
    if (!S_ISREG(st.st_mode)) {  // devices, FIFOs, sockets: nothing to serve
      co_await ErrorResponse(w, "404 page not found", 404);
      co_return;
    }
    if (slash) {
      co_await redirectTo(w, r, rel);
      co_return;
    }
    co_await serveFile(w, r, f.fd, st, rel.substr(rel.rfind('/') + 1));
  }

 private:
  std::string root_;
};

}  // namespace

HandlerPtr FileServer(std::string root) { return std::make_shared<fileHandler>(std::move(root)); }

}  // namespace velmo::net
