// Black-box tests of the file call: the platform reads, writes, checks,
// lists and deletes files through the running controller, inside the folder
// its policy allows, on a temporary tree; large reads and transfer writes go
// through the loopback transfer-service stub.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/calls/call_peers.h"
#include "tests/support/files.h"

namespace calltest {
namespace {

namespace fs = std::filesystem;

// The stub is started with this token and the transfer calls pass it on. The upload log check in
// OutOfBandTransfers spells it out as "Bearer tok-123", so both must change together.
constexpr const char* kToken = "tok-123";

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the next call is sent.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Repeatable lowercase text, so a large file made of it counts as text. The i / 4096 term shifts
// the sequence by one letter per 4096-byte block: index 0 gives 'a', index 1 gives 'h', and index
// 4096 gives 'v' where the plain sequence would give 'u'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Names in dir other than the given ones: leftovers of a failed write.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list. Links are listed by their own names, dangling ones included.
  std::sort(out.begin(), out.end());
  return out;
}

v1::ControllerBoundCall fileCall(v1::FileOperation op, const std::string& path) {
  v1::ControllerBoundCall call;
  call.mutable_local_file()->set_operation(op);
  call.mutable_local_file()->set_path(path);
  return call;
}

// A temporary tree: root/allowed is the policy's folder; root/outside, the
// sibling root/allowedx and the links that lead there must stay out of reach.
class FileTree {
 public:
  // The root is resolved first, so a link somewhere in the temporary path cannot make the allowed
  // folder differ from its resolved form.
  FileTree() : root_(fs::canonical(testsupport::MakeTempDir("file_calls_"))) {
    fs::create_directories(allowed() / "sub");
    fs::create_directories(outside());
    // Its path begins with the same characters as the allowed folder's, so a plain string prefix
    // comparison would let it through.
    fs::create_directories(root_ / "allowedx");
    fs::create_directories(root_ / "transfers");
    writeFile(allowed() / "text.txt", "hello");
    writeFile(outside() / "secret.txt", "secret");
    writeFile(root_ / "allowedx" / "f.txt", "sibling");
    fs::create_symlink(outside() / "secret.txt", allowed() / "link-out");
    // The target is never created by the tree. A write that followed this link would create
    // new.txt outside, which the listing of the outside folder would show.
    fs::create_symlink(outside() / "new.txt", allowed() / "dangling-out");
    fs::create_symlink(outside(), allowed() / "dirlink-out");
    fs::create_symlink(allowed() / "text.txt", allowed() / "link-in");
  }
  // remove_all deletes links themselves and does not follow them, so the links between the folders
  // do no harm here.
  ~FileTree() { fs::remove_all(root_); }
  fs::path allowed() const { return root_ / "allowed"; }
  fs::path outside() const { return root_ / "outside"; }
  fs::path transfers() const { return root_ / "transfers"; }
  // rel must be relative: joining an absolute path with the / operator would discard the allowed
  // folder.
  std::string at(const std::string& rel) const { return (allowed() / rel).string(); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

class FileCalls : public ::testing::Test {
 protected:
  FileCalls()
      : stub_(tree_.transfers().string(), kToken), controller_({{"SKELD_BASE_URL", stub_.url("/") + "//"}}) {
    // Returns once the log confirms the policy, so the first call of a test already runs under it.
    controller_.AllowFolders({tree_.allowed().string()});
  }

  // fill runs after the operation and path are set and may add or override fields. An empty
  // function is skipped, because invoking it would throw.
  Answer call(v1::FileOperation op, const std::string& path, std::function<void(v1::FileRPCRequest&)> fill = {}) {
    auto c = fileCall(op, path);
    if (fill) fill(*c.mutable_local_file());
    return controller_.Call(c);
  }

  // The order of these members matters: the stub is built from the tree's transfers folder and the
  // controller from the stub's URL. Destruction runs in reverse, so the controller goes first and
  // the tree last.
  FileTree tree_;
  HTTPStub stub_;
  Controller controller_;
};

// The steps share one tree and build on each other: the text written to text.txt early on fixes
// the content and size expected later, and the deletions rely on the files made for the listing.
TEST_F(FileCalls, OperationsOnATemporaryTree) {
  using F = v1::FileRPCRequest;
  // WRITE makes the missing folders unless told not to.
  auto w = call(v1::FILE_OPERATION_WRITE, tree_.at("new/deeper/x.txt"), [](F& r) { r.set_content("one,two"); });
  ASSERT_EQ(w.code, 0) << w.message;
  EXPECT_EQ(w.response.local_file().size(), 7);
  EXPECT_EQ(testsupport::ReadFile(tree_.allowed() / "new/deeper/x.txt"), "one,two");
  auto no_dirs = call(v1::FILE_OPERATION_WRITE, tree_.at("absent/x.txt"), [](F& r) {
    r.set_content("x");
    r.set_create_directories(false);
  });
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(no_dirs.message.rfind("write failed: ", 0), 0u) << no_dirs.message;
  EXPECT_FALSE(fs::exists(tree_.allowed() / "absent"));
  // An existing file is replaced and keeps its mode.
  fs::permissions(tree_.allowed() / "text.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(call(v1::FILE_OPERATION_WRITE, tree_.at("text.txt"), [](F& r) { r.set_content("hello again"); }).code, 0);
  EXPECT_EQ(testsupport::ReadFile(tree_.allowed() / "text.txt"), "hello again");
  // The mode was set to 0600 before the write. A replacement created with ordinary default
  // permissions would usually be readable by others and fail here.
  EXPECT_EQ(fs::status(tree_.allowed() / "text.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // READ: text as it is, other bytes as base64.
  auto r = call(v1::FILE_OPERATION_READ, tree_.at("text.txt"));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.response.local_file().content(), "hello again");
  EXPECT_EQ(r.response.local_file().content_encoding(), "utf8");
  // The length is given because the literal holds a zero byte; without it the string would end
  // after \xff.
  writeFile(tree_.allowed() / "bin.dat", std::string("\xff\x00\x01", 3));
  r = call(v1::FILE_OPERATION_READ, tree_.at("bin.dat"));
  // The bytes ff 00 01 split into the six-bit values 63, 48, 0 and 1, which base64 writes as
  // "/wAB". The size checked below counts the 3 raw bytes, not these 4 characters.
  EXPECT_EQ(r.response.local_file().content(), "/wAB");
  EXPECT_EQ(r.response.local_file().content_encoding(), "base64");
  EXPECT_EQ(r.response.local_file().size(), 3);
  EXPECT_EQ(call(v1::FILE_OPERATION_READ, tree_.at("nope")).message.rfind("file not found: ", 0), 0u);

  // CHECK
  auto c = call(v1::FILE_OPERATION_CHECK, tree_.at("nope"));
  ASSERT_EQ(c.code, 0) << c.message;
  // A missing file is a successful answer to CHECK. has_exists tells an explicit false from a
  // field that was never set.
  EXPECT_TRUE(c.response.local_file().has_exists());
  EXPECT_FALSE(c.response.local_file().exists());
  c = call(v1::FILE_OPERATION_CHECK, tree_.at("sub"));
  EXPECT_TRUE(c.response.local_file().exists());
  EXPECT_TRUE(c.response.local_file().is_directory());
  c = call(v1::FILE_OPERATION_CHECK, tree_.at("text.txt"));
  // "hello again", written above, is 11 bytes long.
  EXPECT_EQ(c.response.local_file().size(), 11);
  EXPECT_FALSE(c.response.local_file().is_directory());

  // LIST, with and without a pattern.
  for (const char* name : {"a.csv", "a.CSV", "a.csv.bak", "b.csv"}) writeFile(tree_.allowed() / "sub" / name, "");
  fs::create_directories(tree_.allowed() / "sub" / "d.csv");
  auto l = call(v1::FILE_OPERATION_LIST, tree_.at("sub"), [](F& r) { r.set_pattern("*.csv"); });
  ASSERT_EQ(l.code, 0) << l.message;
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : l.response.local_file().entries()) got.emplace_back(e.name(), e.is_directory());
  // The pattern must match the whole name and respects case, so a.csv.bak and a.CSV are left out.
  // It applies to folders as well, which is why d.csv appears.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a.csv", false}, {"b.csv", false}, {"d.csv", true}}));
  l = call(v1::FILE_OPERATION_LIST, tree_.at("sub"));
  // Four files and the folder d.csv.
  ASSERT_EQ(l.response.local_file().entries_size(), 5);
  // 'C' is 0x43 and 'c' is 0x63, so a.CSV comes before a.csv.
  EXPECT_EQ(l.response.local_file().entries(0).name(), "a.CSV");  // byte order
  l = call(v1::FILE_OPERATION_LIST, tree_.at("text.txt"));
  ASSERT_EQ(l.code, 0) << l.message;
  // Listing a plain file succeeds with no entries; is_directory is what sets it apart from an
  // empty folder.
  EXPECT_FALSE(l.response.local_file().is_directory());
  EXPECT_EQ(l.response.local_file().entries_size(), 0);
  EXPECT_EQ(call(v1::FILE_OPERATION_LIST, tree_.at("nope")).message.rfind("list failed: ", 0), 0u);

  // DELETE
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("nope")).message.rfind("delete failed: ", 0), 0u);
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("nope"), [](F& r) { r.set_ignore_not_found(true); }).code, 0);
  // sub still has entries, and DELETE does not remove a folder with its contents. The empty folder
  // d.csv on the next line can be deleted.
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("sub")).message.rfind("delete failed: ", 0), 0u);
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("sub/d.csv")).code, 0);
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("sub/a.csv")).code, 0);
  EXPECT_FALSE(fs::exists(tree_.allowed() / "sub" / "a.csv"));
  // A link is removed itself, not what it points to.
  EXPECT_EQ(call(v1::FILE_OPERATION_DELETE, tree_.at("link-in")).code, 0);
  EXPECT_TRUE(fs::exists(tree_.allowed() / "text.txt"));

  // The path is checked before the operation is looked at.
  EXPECT_EQ(call(v1::FILE_OPERATION_UNSPECIFIED, "rel/x").message, "path must be absolute: rel/x");
  // This path passes the path check, so the operation is now what gets rejected.
  EXPECT_EQ(call(v1::FILE_OPERATION_UNSPECIFIED, tree_.at("x")).message,
            "unknown file operation: FILE_OPERATION_UNSPECIFIED");
  // A value without a name in the enum is reported by its number.
  EXPECT_EQ(call(static_cast<v1::FileOperation>(9), tree_.at("x")).message, "unknown file operation: 9");
  EXPECT_TRUE(controller_.process().WaitForLine(R"("msg":"file RPC completed")", 5s));
}

// Each case tries one way of reaching a file and names the expected error. The checks after the
// loop then look at the disk itself, because a refusal in the answer alone would not prove that
// nothing was touched.
TEST_F(FileCalls, NothingOutsideTheAllowedFolderIsReachable) {
  const std::string allowed = tree_.allowed().string();
  struct Case {
    const char* what;
    v1::FileOperation op;
    std::string path;
    std::string want;  // the error; "" for success
  };
  // The error repeats the path as it was sent, not the place it resolves to.
  auto refused = [](const std::string& p) { return "path " + p + " is not within allowed directories"; };
  const std::string dotdot = allowed + "/../outside/secret.txt";
  const std::string absolute = tree_.outside().string() + "/secret.txt";
  const std::string sibling = tree_.root().string() + "/allowedx/f.txt";
  // The null byte case passes a length of 4 so that the string keeps the bytes after the zero. The
  // percent-encoded case is not decoded: "%2e%2e" is an ordinary missing name inside the allowed
  // folder, so the answer is "file not found" and not a refusal.
  const Case cases[] = {
      {"dot-dot", v1::FILE_OPERATION_READ, dotdot, refused(dotdot)},
      {"absolute outside", v1::FILE_OPERATION_READ, absolute, refused(absolute)},
      {"prefix sibling", v1::FILE_OPERATION_READ, sibling, refused(sibling)},
      {"link out, read", v1::FILE_OPERATION_READ, tree_.at("link-out"), refused(tree_.at("link-out"))},
      {"link out, write", v1::FILE_OPERATION_WRITE, tree_.at("link-out"), refused(tree_.at("link-out"))},
      {"dangling link out, write", v1::FILE_OPERATION_WRITE, tree_.at("dangling-out"),
       refused(tree_.at("dangling-out"))},
      {"linked parent, read", v1::FILE_OPERATION_READ, tree_.at("dirlink-out/secret.txt"),
       refused(tree_.at("dirlink-out/secret.txt"))},
      {"linked parent, delete", v1::FILE_OPERATION_DELETE, tree_.at("dirlink-out/secret.txt"),
       refused(tree_.at("dirlink-out/secret.txt"))},
      {"missing folder under a link, write", v1::FILE_OPERATION_WRITE, tree_.at("dirlink-out/newdir/x.txt"),
       refused(tree_.at("dirlink-out/newdir/x.txt"))},
      {"linked folder, list", v1::FILE_OPERATION_LIST, tree_.at("dirlink-out"), refused(tree_.at("dirlink-out"))},
      {"null byte", v1::FILE_OPERATION_READ, allowed + std::string("/a\0b", 4), "path contains null byte"},
      {"empty", v1::FILE_OPERATION_READ, "", "path is required"},
      {"relative", v1::FILE_OPERATION_READ, "outside/secret.txt", "path must be absolute: outside/secret.txt"},
      {"percent-encoded dots stay a name", v1::FILE_OPERATION_READ, allowed + "/%2e%2e/outside/secret.txt",
       "file not found: "},
      {"link inside to inside", v1::FILE_OPERATION_READ, tree_.at("link-in"), ""},
      {"the folder itself", v1::FILE_OPERATION_LIST, allowed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Content is set for every operation, so a write that got through would leave "overwritten" in
    // a file checked below.
    auto a = call(c.op, c.path, [](v1::FileRPCRequest& r) { r.set_content("overwritten"); });
    if (c.want.empty()) {
      EXPECT_EQ(a.code, 0) << a.message;
    } else {
      EXPECT_EQ(a.code, -32000);
      // Compares as many characters as want has, so an entry may give just the start of a message.
      // A shorter message still fails.
      EXPECT_EQ(a.message.substr(0, c.want.size()), c.want);
    }
  }
  // Outside, nothing was read into an answer, written, created or removed.
  EXPECT_EQ(namesIn(tree_.outside()), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(testsupport::ReadFile(tree_.outside() / "secret.txt"), "secret");
  EXPECT_EQ(testsupport::ReadFile(tree_.root() / "allowedx" / "f.txt"), "sibling");

  // A policy pushed later applies to the next call; an empty one allows nothing.
  controller_.AllowFolders({});
  // The same file was read through link-in a moment ago, so the new policy alone explains the
  // refusal.
  EXPECT_EQ(call(v1::FILE_OPERATION_READ, tree_.at("text.txt")).message, refused(tree_.at("text.txt")));
}

// Follows one file out and back: a large read is uploaded to the stub, and the resulting id then
// feeds a write. The table afterwards breaks one part of the exchange at a time.
TEST_F(FileCalls, OutOfBandTransfers) {
  using F = v1::FileRPCRequest;
  // 2,097,155 bytes: above the 1 MiB that travels inline, and three over a round size, so a lost
  // final partial block would show.
  const std::string big = pattern(2 * 1024 * 1024 + 3);
  writeFile(tree_.allowed() / "big.bin", big);
  auto r = call(v1::FILE_OPERATION_READ, tree_.at("big.bin"), [](F& f) { f.set_transfer_auth_token(kToken); });
  ASSERT_EQ(r.code, 0) << r.message;
  // A copy, because r is assigned again below while the transfer id is still needed.
  const v1::FileRPCResponse file = r.response.local_file();
  // The content field is absent, not merely empty; the bytes are found through the transfer id.
  EXPECT_FALSE(file.has_content());
  EXPECT_EQ(file.size(), static_cast<int64_t>(big.size()));
  ASSERT_FALSE(file.transfer_id().empty());
  // The stub keeps an upload in its folder under the transfer id, so the file can be compared
  // directly.
  EXPECT_EQ(testsupport::ReadFile(tree_.transfers() / file.transfer_id()), big);
  const std::string uploads = stub_.Get("/_uploads");
  EXPECT_NE(uploads.find(R"("filename": "big.bin")"), std::string::npos) << uploads;
  EXPECT_NE(uploads.find(R"("content_type": "application/octet-stream")"), std::string::npos) << uploads;
  EXPECT_NE(uploads.find(R"("authorization": "Bearer tok-123")"), std::string::npos) << uploads;
  // The stub reports the header as a string, so the number is expected in quotes.
  EXPECT_NE(uploads.find(R"("content_length": ")" + std::to_string(big.size()) + "\""), std::string::npos);

  // Exactly 1 MiB still travels inline.
  writeFile(tree_.allowed() / "mib.txt", pattern(1024 * 1024));
  // The token is passed here too, so an upload would have been possible and the size is what keeps
  // the content inline.
  r = call(v1::FILE_OPERATION_READ, tree_.at("mib.txt"), [](F& f) { f.set_transfer_auth_token(kToken); });
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.response.local_file().content().size(), 1024u * 1024u);

  // WRITE from a transfer: the stub's bytes land in the file.
  const std::string id = file.transfer_id();
  auto w = call(v1::FILE_OPERATION_WRITE, tree_.at("copy/big.bin"), [&](F& f) {
    f.set_transfer_id(id);
    f.set_transfer_auth_token(kToken);
  });
  ASSERT_EQ(w.code, 0) << w.message;
  EXPECT_EQ(w.response.local_file().size(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(testsupport::ReadFile(tree_.allowed() / "copy" / "big.bin"), big);

  // Holds the same bytes as big.bin, so the different outcome in the table below comes from the
  // name and not the content.
  writeFile(tree_.allowed() / "answer-not-json.bin", big);
  struct Case {
    const char* what;
    v1::FileOperation op;
    std::string path;
    std::function<void(F&)> fill;
    std::string want;  // prefix of the error
  };
  // Each failing download writes to a name of its own, w1 to w3, so a file left behind points to
  // its case.
  const Case cases[] = {
      {"upload without a token", v1::FILE_OPERATION_READ, tree_.at("big.bin"), [](F&) {},
       "out-of-band upload failed: file RPC is missing its transfer permission"},
      {"upload refused", v1::FILE_OPERATION_READ, tree_.at("big.bin"), [](F& f) { f.set_transfer_auth_token("bad"); },
       "out-of-band upload failed: upload failed: HTTP 403: bad token"},
      {"upload answer not JSON", v1::FILE_OPERATION_READ, tree_.at("answer-not-json.bin"),
       [](F& f) { f.set_transfer_auth_token(kToken); }, "out-of-band upload failed: parse upload response: "},
      {"download without a token", v1::FILE_OPERATION_WRITE, tree_.at("w1.bin"), [&](F& f) { f.set_transfer_id(id); },
       "out-of-band download failed: file RPC is missing transfer URL, permission or ID"},
      {"download of an unknown id", v1::FILE_OPERATION_WRITE, tree_.at("w2.bin"),
       [](F& f) {
         // Put into the URL unescaped, this id would add a path segment and climb a level. The
         // request log is searched below for the form "..%2Fbig.bin".
         f.set_transfer_id("../big.bin");
         f.set_transfer_auth_token(kToken);
       },
       "out-of-band download failed: download failed: HTTP 404"},
      {"download refused", v1::FILE_OPERATION_WRITE, tree_.at("w3.bin"),
       [&](F& f) {
         f.set_transfer_id(id);
         f.set_transfer_auth_token("bad");
       },
       "out-of-band download failed: download failed: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call(c.op, c.path, c.fill);
    EXPECT_EQ(a.code, -32000);
    EXPECT_EQ(a.message.substr(0, c.want.size()), c.want);
  }
  // The id travels as one escaped path segment.
  EXPECT_NE(stub_.Get("/_requests").find("/internal/file-transfers/..%2Fbig.bin"), std::string::npos);
  // Failed writes leave no file and no partial one.
  for (const char* name : {"w1.bin", "w2.bin", "w3.bin"}) EXPECT_FALSE(fs::exists(tree_.allowed() / name)) << name;
}

TEST_F(FileCalls, SizeLimitsAndAHugeFolder) {
  // 100,000,001 bytes, sparse: over the limit by one.
  const int fd = ::open(tree_.at("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  // Stops the test here on failure, since the steps below need a valid descriptor.
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so it reports 100,000,001 bytes but takes up almost no
  // disk space.
  ASSERT_EQ(::ftruncate(fd, 100'000'001), 0);
  ::close(fd);
  // No token is sent, yet the error is about size: the limit is checked before the transfer
  // permission.
  EXPECT_EQ(call(v1::FILE_OPERATION_READ, tree_.at("huge.bin")).message,
            "file too large: 100000001 bytes (max 100000000)");
  // Moves the file to where the stub serves downloads, so "huge" becomes a valid transfer id. Both
  // folders are in the same tree, so nothing is copied.
  fs::rename(tree_.allowed() / "huge.bin", tree_.transfers() / "huge");
  writeFile(tree_.allowed() / "keep.bin", "old");
  auto w = call(v1::FILE_OPERATION_WRITE, tree_.at("keep.bin"), [](v1::FileRPCRequest& f) {
    f.set_transfer_id("huge");
    f.set_transfer_auth_token(kToken);
  });
  EXPECT_EQ(w.message, "out-of-band download failed: download exceeds transfer limit");
  // The target must keep its old content when the download is cut off.
  EXPECT_EQ(testsupport::ReadFile(tree_.allowed() / "keep.bin"), "old");
  // The transfer stopped at the limit: its temporary file is gone too.
  EXPECT_EQ(namesIn(tree_.allowed()), (std::vector<std::string>{"dangling-out", "dirlink-out", "keep.bin", "link-in",
                                                                 "link-out", "sub", "text.txt"}));

  // A folder of 100,000 entries lists whole, sorted; a pattern picks from it.
  const fs::path many = tree_.allowed() / "many";
  fs::create_directories(many);
  // Created from the highest number down, so a listing in order of creation would come out
  // reversed and fail the checks of the first and last entries.
  for (int i = 99'999; i >= 0; --i) {
    char name[16];
    // A name such as "f-099999" takes 8 characters and a terminator, which fits in the 16 bytes.
    std::snprintf(name, sizeof name, "f-%06d", i);
    const int f = ::open((many / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  auto l = call(v1::FILE_OPERATION_LIST, many.string());
  ASSERT_EQ(l.code, 0) << l.message;
  ASSERT_EQ(l.response.local_file().entries_size(), 100'000);
  EXPECT_EQ(l.response.local_file().entries(0).name(), "f-000000");
  EXPECT_EQ(l.response.local_file().entries(99'999).name(), "f-099999");
  l = call(v1::FILE_OPERATION_LIST, many.string(), [](v1::FileRPCRequest& f) { f.set_pattern("f-0123??"); });
  // The two question marks each stand for one character, so the matches are f-012300 to f-012399.
  EXPECT_EQ(l.response.local_file().entries_size(), 100);
}

// The service under a file-size limit, without a transfer service: a write
// that fails midway leaves the old file, and large reads come back inline.
TEST(FileCallsUnderAFileSizeLimit, AFailedWriteLeavesTheOldFile) {
  // Declared before the controller, so it is destroyed after it and the folder outlives the
  // process that uses it.
  FileTree tree;
  // prlimit caps any file the controller writes at 2,000,000 bytes. No SKELD_BASE_URL is given,
  // unlike in the fixture.
  Controller controller({}, {"/usr/bin/prlimit", "--fsize=2000000"});
  controller.AllowFolders({tree.allowed().string()});
  writeFile(tree.allowed() / "data.txt", "old content");
  auto write = fileCall(v1::FILE_OPERATION_WRITE, tree.at("data.txt"));
  // A million bytes over the cap, so the write starts and then fails partway.
  write.mutable_local_file()->set_content(pattern(3'000'000));
  auto a = controller.Call(write);
  EXPECT_EQ(a.code, -32000);
  // Crossing the limit raises SIGXFSZ, which ends a process by default. Getting this error as an
  // answer shows that the controller survived the signal and saw the write fail.
  EXPECT_EQ(a.message.rfind("write failed: write " + tree.at("data.txt") + ": File too large", 0), 0u) << a.message;
  EXPECT_EQ(testsupport::ReadFile(tree.allowed() / "data.txt"), "old content");
  EXPECT_EQ(namesIn(tree.allowed()), (std::vector<std::string>{"dangling-out", "data.txt", "dirlink-out", "link-in",
                                                                "link-out", "sub", "text.txt"}));

  // 1,500,001 bytes, past the size that is uploaded in the fixture's tests. The single invalid
  // UTF-8 byte comes last, so a check of just the beginning would take the file for text.
  const std::string big = std::string(1'500'000, 'x') + "\xff";
  writeFile(tree.allowed() / "big.bin", big);
  auto r = controller.Call(fileCall(v1::FILE_OPERATION_READ, tree.at("big.bin")));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.response.local_file().content_encoding(), "base64");
  // The size is that of the file; the base64 text is longer, at 2,000,004 characters.
  EXPECT_EQ(r.response.local_file().size(), static_cast<int64_t>(big.size()));
  // The controller must still end normally on SIGTERM after the failed write.
  EXPECT_EQ(controller.Stop(), 0);
}

}  // namespace
}  // namespace calltest
