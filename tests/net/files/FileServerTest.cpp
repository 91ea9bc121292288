/*
 * Runs the file server handler over a small tree in a temporary directory and checks status,
 * headers and body of what it answers. The fixture builds the tree anew for each test, with one
 * fixed modification time, and serve passes a request through the handler into a ResponseRecorder.
 * The tests then go through content types, ranges, conditional requests, redirects, listings and
 * errors. A file next to the served root serves as bait for paths that try to climb out.
 */
#include "net/files/FileServer.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ResponseRecorder.h"
#include "support/RunHandler.h"
#include "support/TestRequest.h"

namespace velmo::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A whole number of seconds, because HTTP dates carry nothing finer. The text below is the same
// instant and must be changed together with it.
constexpr auto kModified = sys_days{2024y / May / 1} + 13h + 4min + 5s;
constexpr const char* kModifiedText = "Wed, 01 May 2024 13:04:05 GMT";
// The length is given because the bytes contain NULs, at which a plain literal would end: 8 bytes
// of signature, 4 of length and 4 of "IHDR".
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Drops the calling thread's power to read past file modes, so that a test
// running as root still meets "permission denied". False when not allowed.
bool dropFileOverride() {
  // Pid 0 means the calling thread. Version 3 of the interface uses two data blocks of 32
  // capabilities each, hence the array of two.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first, so that writing them back changes nothing but the bits
  // cleared below.
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // Block and bit follow from the number: 1 and 2 both fall into block 0, as bits 1 and 2.
  // Clearing the effective set is enough for the kernel's checks.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/velmo-fileserver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The served root is one level below the temporary directory, so that files can lie outside it
    // and still be removed with it.
    root = dir / "root";
    fs::create_directories(root / "docs" / "sub");
    fs::create_directories(root / "site");
    write(dir / "outside.txt", "outside secret");
    write(root / "hello.txt", "hello, world\n");
    write(root / "digits.txt", "0123456789");
    write(root / "style.css", "body{}");
    write(root / "app.mjs", "export {}");
    write(root / "UPPER.HTML", "<p>x</p>");
    write(root / "pic.png", kPng);
    write(root / "pic", kPng);
    write(root / "page", "  <!DOCTYPE html><title>t</title>");
    write(root / "doc", "%PDF-1.7 ...");
    write(root / "notes", "plain words\n");
    write(root / "blob", std::string("\x01\x02\x03\x00", 4));
    write(root / "empty", "");
    write(root / "site" / "index.html", "<h1>site</h1>");
    write(root / "docs" / "a&b<.txt", "amp");
    write(root / "docs" / "z.txt", "z");
    write(root / "docs" / "x:y", "colon");
    // A link to a directory inside the root: it should be listed and redirected like a directory.
    fs::create_directory_symlink(root / "docs" / "sub", root / "docs" / "link");
    // Points to itself, so opening it fails with an error other than "not found".
    fs::create_symlink("loop", root / "loop");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // Runs after the tree is complete, because adding an entry changes the time of its directory.
    // Links are left out: setting a time follows them, and "loop" would make that throw.
    for (auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_symlink() && !e.is_fifo()) fs::last_write_time(e.path(), fs::file_time_type::clock::from_sys(kModified));
    // The iterator yields what is in the root but not the root itself.
    fs::last_write_time(root, fs::file_time_type::clock::from_sys(kModified));
    files = FileServer(root.string());
  }

  // Removes links as links and does not follow them.
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary, closed at the end of the statement, so the data is in the file
  // before a time is set or a request reads it.
  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  // Each call has its own request and recorder and returns the recorder when the handler is done,
  // so a test can keep several answers side by side.
  ResponseRecorder serve(std::string_view method, std::string_view target, TestRequest::Fields header = {}) {
    TestRequest req(method, target, header);
    ResponseRecorder rec;
    RunHandler(*files, rec, req);
    return rec;
  }
  ResponseRecorder get(std::string_view target, TestRequest::Fields header = {}) {
    return serve("GET", target, header);
  }

  fs::path dir, root;
  HandlerPtr files;
};

TEST_F(FileServerTest, SendsFileWithItsHeaders) {
  auto rec = get("/hello.txt");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "hello, world\n");
  EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.header("Content-Length"), "13");
  EXPECT_EQ(rec.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(rec.header("Last-Modified"), kModifiedText);

  // HEAD must give the length of the body it leaves out: 13, as for the GET above.
  auto head = serve("HEAD", "/hello.txt");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header("Content-Length"), "13");
  EXPECT_EQ(head.body(), "");
}

// Names with a known extension go by it; the others are judged by their bytes. "pic.png" and "pic"
// hold the same data and reach the same type by the two ways.
TEST_F(FileServerTest, ContentTypeFromExtensionElseFromContent) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/style.css", "text/css; charset=utf-8"},
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/UPPER.HTML", "text/html; charset=utf-8"},
      {"/pic.png", "image/png"},
      {"/pic", "image/png"},
      {"/page", "text/html; charset=utf-8"},
      {"/doc", "application/pdf"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/empty", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.target);
    EXPECT_EQ(rec.status(), 200) << c.target;
    EXPECT_EQ(rec.header("Content-Type"), c.type) << c.target;
  }
}

// The file has the ten bytes 0 to 9, so positions and content coincide. "-3" means the last three,
// 7-9; an end past the file is cut to 9; a range starting at 10 has nothing to send and gives 416
// with the size alone. If-Range keeps the range just when its date equals the file's time;
// otherwise the whole file is sent.
TEST_F(FileServerTest, Ranges) {
  struct Case {
    const char* range;
    const char* ifRange;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", "", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", "", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=10-20,-0", "", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=5-2", "", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=0-9,0-9", "", 200, "0123456789", ""},  // more than the file: sent once, whole
      {"items=0-1", "", 200, "0123456789", ""},      // a unit we do not know is ignored
      {"bytes=2-4", kModifiedText, 206, "234", "bytes 2-4/10"},
      {"bytes=2-4", "Thu, 02 May 2024 13:04:05 GMT", 200, "0123456789", ""},
      {"bytes=2-4", "\"some-etag\"", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    TestRequest::Fields withIfRange = {{"Range", c.range}, {"If-Range", c.ifRange}};
    TestRequest::Fields plain = {{"Range", c.range}};
    // An empty ifRange leaves the header out altogether instead of sending it empty.
    auto rec = get("/digits.txt", *c.ifRange ? withIfRange : plain);
    EXPECT_EQ(rec.status(), c.status) << c.range << " " << c.ifRange;
    EXPECT_EQ(rec.body(), c.body) << c.range;
    EXPECT_EQ(rec.header("Content-Range"), c.contentRange) << c.range;
    // For the ranges that are served, the length must be that of the part sent and not of the
    // file.
    if (c.status != 416) {
      EXPECT_EQ(rec.header("Content-Length"), std::to_string(rec.body().size())) << c.range;
    }
  }
  // An empty file has no bytes to refuse: it is sent.
  auto empty = get("/empty", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.status(), 200);
}

// The list mixes spacing and forms on purpose; "-1" is the last byte and appears as 9-9. The
// boundary is not known beforehand, so it is taken from the Content-Type and used to build the
// expected body.
TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  auto rec = get("/digits.txt", {{"Range", "bytes=0-1, 5-6,-1"}});
  ASSERT_EQ(rec.status(), 206);
  std::string type = rec.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 30u);
  std::string part = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // The first delimiter has no line break before it, the later ones do, and the last ends in two
  // dashes. Each part repeats the file's type and has a Content-Range of its own.
  EXPECT_EQ(rec.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10" + part + "01" +  //
                            "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10" + part + "56" +  //
                            "\r\n--" + b + "\r\nContent-Range: bytes 9-9/10" + part + "9" +  //
                            "\r\n--" + b + "--\r\n");
  EXPECT_EQ(rec.header("Content-Length"), std::to_string(rec.body().size()));
  // The ranges are given inside the parts; on the whole answer the field would be wrong.
  EXPECT_EQ(rec.header("Content-Range"), "");

  auto head = serve("HEAD", "/digits.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.body(), "");
  EXPECT_NE(head.header("Content-Length"), "");
}

// The table accepts the three date forms of HTTP. A date equal to the file's time counts as
// unmodified, one second earlier does not, and an unreadable date is ignored. No quoted tag
// matches this file, while "*" does because it exists: If-None-Match then gives 304 for GET but
// 412 for PUT.
TEST_F(FileServerTest, ConditionsOnModificationTime) {
  struct Case {
    const char* method;
    const char* name;
    const char* value;
    int status;
  } cases[] = {
      {"GET", "If-Modified-Since", kModifiedText, 304},
      {"HEAD", "If-Modified-Since", "Thu, 02 May 2024 00:00:00 GMT", 304},
      {"GET", "If-Modified-Since", "Wednesday, 01-May-24 13:04:05 GMT", 304},
      {"GET", "If-Modified-Since", "Wed May  1 13:04:05 2024", 304},
      {"GET", "If-Modified-Since", "Wed, 01 May 2024 13:04:04 GMT", 200},
      {"GET", "If-Modified-Since", "yesterday", 200},
      {"POST", "If-Modified-Since", kModifiedText, 200},  // only GET and HEAD are conditional on it
      {"GET", "If-Unmodified-Since", "Wed, 01 May 2024 13:04:04 GMT", 412},
      {"GET", "If-Unmodified-Since", kModifiedText, 200},
      {"GET", "If-None-Match", "*", 304},
      {"PUT", "If-None-Match", "*", 412},
      {"GET", "If-None-Match", "\"abc\"", 200},
      {"GET", "If-Match", "\"abc\"", 412},
      {"GET", "If-Match", "*", 200},
  };
  for (const auto& c : cases) {
    auto rec = serve(c.method, "/hello.txt", {{c.name, c.value}});
    EXPECT_EQ(rec.status(), c.status) << c.method << " " << c.name << ": " << c.value;
    // A 304 describes no body, so type and length are absent, but the modification time stays for
    // the client's cache.
    if (c.status == 304) {
      EXPECT_EQ(rec.body(), "");
      EXPECT_EQ(rec.header("Content-Type"), "");
      EXPECT_EQ(rec.header("Content-Length"), "");
      EXPECT_EQ(rec.header("Last-Modified"), kModifiedText);
    }
  }
  // If-None-Match decides alone: with it present, If-Modified-Since is not asked.
  EXPECT_EQ(get("/hello.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModifiedText}}).status(), 200);
  // A directory without an index has conditions too, on the directory's own time.
  EXPECT_EQ(get("/docs/", {{"If-Modified-Since", kModifiedText}}).status(), 304);
}

// Each resource has one address: a directory ends in a slash, a file does not, and index.html goes
// by its directory's name. The last is decided from the path alone, as "/missing/index.html"
// shows. The query is kept, and an escape such as %3C stays escaped in the Location.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/site/index.html", "/site/"},
      {"/index.html?x=1", "/?x=1"},
      {"/missing/index.html", "/missing/"},
      {"/site", "/site/"},
      {"/docs?sort=name", "/docs/?sort=name"},
      {"/docs/link", "/docs/link/"},
      {"/hello.txt/", "/hello.txt"},
      {"/docs/a&b%3C.txt/", "/docs/a&b%3C.txt"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.target);
    EXPECT_EQ(rec.status(), 301) << c.target;
    EXPECT_EQ(rec.header("Location"), c.location) << c.target;
  }
}

TEST_F(FileServerTest, DirectoryServesIndexElseListing) {
  auto site = get("/site/");
  EXPECT_EQ(site.status(), 200);
  EXPECT_EQ(site.body(), "<h1>site</h1>");
  EXPECT_EQ(site.header("Content-Type"), "text/html; charset=utf-8");

  auto docs = get("/docs/");
  EXPECT_EQ(docs.status(), 200);
  EXPECT_EQ(docs.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(docs.header("Last-Modified"), kModifiedText);
  // Names come sorted, and a link to a directory gets a slash like a directory. In the href "<" is
  // percent-encoded and "&" written as an entity, while the visible text uses entities for both.
  // "x:y" gets "./" in front, as a browser would otherwise read "x:" as a scheme.
  EXPECT_EQ(docs.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&amp;b%3C.txt\">a&amp;b&lt;.txt</a>\n"
            "<a href=\"link/\">link/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"z.txt\">z.txt</a>\n"
            "</pre>\n");
  EXPECT_EQ(docs.header("Content-Length"), std::to_string(docs.body().size()));
  auto head = serve("HEAD", "/docs/");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.header("Content-Length"), docs.header("Content-Length"));

  // The address from the listing, with its entity decoded, leads back to the file.
  EXPECT_EQ(get("/docs/a&b%3C.txt").body(), "amp");
}

// A path that goes on below a file, or contains a NUL, counts as not found and not as a server
// error. The looping link is a failure of another kind and gives 500, without details in the body.
TEST_F(FileServerTest, FailuresArePlainTextErrors) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/missing.txt", 404, "404 page not found\n"},
      {"/hello.txt/more", 404, "404 page not found\n"},
      {"/nul%00.txt", 404, "404 page not found\n"},
      {"/fifo", 404, "404 page not found\n"},  // a FIFO is not served (nor does opening it hang)
      {"/loop", 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    auto rec = get(c.target);
    EXPECT_EQ(rec.status(), c.status) << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.target;
    EXPECT_EQ(rec.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  // The handler cleans on its own: it may sit behind something that does not.
  const char* targets[] = {
      "/../outside.txt", "/docs/../../outside.txt", "/%2e%2e/outside.txt", "/..%2F..%2Foutside.txt",
      "/docs/sub/../../../../outside.txt", "/..%5Coutside.txt", "/%5C..%5C..%5Coutside.txt",
  };
  for (const char* target : targets) {
    auto rec = get(target);
    EXPECT_EQ(rec.status(), 404) << target;
    EXPECT_EQ(rec.body().find("secret"), std::string::npos) << target;
  }
  // Sanity: the cleaned path does reach the file inside the root.
  write(root / "outside.txt", "inside");
  EXPECT_EQ(get("/../outside.txt").body(), "inside");
}

// The file is 3,145,851 bytes; with at most 64 KiB to a write that takes 49 writes or more. The
// limit keeps the memory used apart from the size of the file.
TEST_F(FileServerTest, LargeFileGoesOutInPieces) {
  std::string big(3 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write(root / "big.bin", big);
  auto rec = get("/big.bin");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(rec.body() == big);
  ASSERT_GT(rec.writeSizes().size(), 1u);
  for (auto n : rec.writeSizes()) EXPECT_LE(n, 64u * 1024);

  // A range is read from its offset to the end, so the copy must start at the right place as well
  // as stop there.
  auto tail = get("/big.bin", {{"Range", "bytes=-100000"}});
  EXPECT_EQ(tail.status(), 206);
  EXPECT_TRUE(tail.body() == big.substr(big.size() - 100000));
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  write(root / "secret.txt", "secret");
  fs::permissions(root / "secret.txt", fs::perms::none);
  // Written in the thread and read after join, which orders the two; the same holds for rec.
  bool dropped = false;
  ResponseRecorder rec;
  // Capabilities belong to a thread: only this one loses the override.
  std::thread([&] {
    dropped = dropFileOverride();
    if (!dropped) return;
    TestRequest req("GET", "/secret.txt");
    RunHandler(*files, rec, req);
  }).join();
  // Skipping returns from the function it stands in, so it is done here and not in the thread's
  // lambda.
  if (!dropped) GTEST_SKIP() << "cannot drop the file-permission override here";
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(rec.body(), "403 Forbidden\n");
}

// The status is set before the first write fails, so it remains 200. The handler must return after
// the failure, and nothing of the file is recorded.
TEST_F(FileServerTest, ClientGoneStopsTheCopy) {
  write(root / "big.bin", std::string(1024 * 1024, 'x'));
  TestRequest req("GET", "/big.bin");
  ResponseRecorder rec;
  rec.FailWrites(Error::New("client gone"));
  RunHandler(*files, rec, req);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "");
}

}  // namespace
}  // namespace velmo::net
