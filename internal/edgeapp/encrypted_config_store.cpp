/*
 * Keeps per-app configuration values and one policy in a JSON file, each sealed on its own under a
 * key that Open derives once. Every operation on the store begins with read(), which hands out an
 * immutable parsed snapshot, taken from the cache while the file on disk is unchanged. Writers
 * hold mu_, copy the snapshot, change the copy and pass it to writeAtomic, which replaces the file
 * and refills the cache. Snapshots hold sealed text; seal and open convert single values on the
 * way in and out. The cache has its own mutex, taken after mu_ where both are needed.
 */
#include "internal/edgeapp/encrypted_config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/file.h"
#include "base/text.h"
#include "internal/edgeapp/json.h"

namespace edgeapp {

namespace {

// A sealed value is laid out as nonce, ciphertext, tag. GCM keeps the plaintext's length, so
// sealing adds exactly 12 + 16 = 28 bytes before base64.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// The HKDF info input: fixed, 30 ASCII bytes, the same in every installation.
// Files sealed under one label cannot be opened under another.
constexpr std::string_view kKeyLabel = "trellan-edge-app-config-key-v2";
static_assert(kKeyLabel.size() == 30);
// RenderFile writes this same version as literal text, so the two must change together; otherwise
// ParseFile would refuse what the store itself wrote.
constexpr std::string_view kFormat = "v2";

// Reports the oldest queued OpenSSL error and then empties the queue, so that leftovers are not
// blamed on a later, unrelated call. The fallback is used when OpenSSL queued nothing.
std::string OpenSSLText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Takes the number as an argument because errno may be overwritten by a later call; callers that
// close a descriptor first save it beforehand.
std::string Errno(int err) { return std::strerror(err); }

// The label from the BEGIN line and the base64-decoded body. DeriveKey is fed the body only, so
// text around the block has no influence on the key.
struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of text, or nullopt.
std::optional<PEMBlock> FirstPEMBlock(const std::string& text) {
  // The BIO reads straight from text without copying it, so text has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PEMBlock> out;
  // Lines before the first BEGIN marker are skipped by PEM_read_bio. On failure the three pointers
  // stay null, which OPENSSL_free accepts, so one cleanup path serves both outcomes.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out = PEMBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  }
  // A failed search leaves a "no start line" error queued; it is dropped here because the caller
  // reports nullopt in its own words.
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

// Exact match on the label. A certificate or an "ENCRYPTED PRIVATE KEY" as the first block is
// therefore refused, even if an accepted key follows it.
bool IsKeyType(const std::string& t) {
  return t == "PRIVATE KEY" || t == "EC PRIVATE KEY" || t == "RSA PRIVATE KEY";
}

// Derives the 32-byte AES-256 key from the key's DER bytes with HKDF-SHA256, giving no salt. The
// result is repeatable across restarts, which is what lets old files open again. Different bytes
// give a different key, even when they encode the same private key in another container format,
// and values sealed before then fail to open.
base::Result<std::array<unsigned char, 32>> DeriveKey(std::string_view material) {
  std::array<unsigned char, 32> key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return base::Fail(OpenSSLText("HKDF unavailable"));
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once, on
  // the failure path too.
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return base::Fail(OpenSSLText("HKDF context"));
  OSSL_PARAM params[4];
  // The parameters only point at their data, so material must stay alive until EVP_KDF_derive
  // returns. A length of 0 makes OpenSSL measure the string itself.
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(material.data()),
                                                material.size());
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyLabel.data()),
                                                kKeyLabel.size());
  params[3] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(kctx, key.data(), key.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return base::Fail(OpenSSLText("HKDF derive failed"));
  return key;
}

// Every started group of 3 bytes becomes 4 characters: 28 bytes give 4 * ((28 + 2) / 3) = 40.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string EncodeBase64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with padding, nothing else allowed.
base::Result<std::string> DecodeBase64(std::string_view text) {
  auto bad = [](size_t at) { return base::Failf("illegal base64 data at input byte {}", at); };
  // The reported position is the start of the incomplete group: a text of 6 characters fails at
  // byte 4.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding is accepted in the last two places only, and in the second-last only if the last is
    // padding too. "QQ==" passes, while "QQ=A" fails at byte 2. The subtraction cannot wrap, since
    // a text that enters the loop has at least 4 characters.
    bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text[text.size() - 1] == '=');
    if (!ok && !pad) return bad(i);
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return bad(0);
  // EVP_DecodeBlock counts padding as zero bytes, so its length is always a multiple of 3. "QQ=="
  // returns 3, and taking off the two pads leaves the one real byte.
  size_t pads = 0;
  if (!text.empty() && text.back() == '=') ++pads;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pads;
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

// Creates each missing parent in turn, outermost first. For "/a/b" the search starts behind the
// leading slash, so cur is "/a", then "/a/b", and the missing next slash ends the loop. Folders
// that exist already keep their mode.
base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", cur, Errno(errno));
    }
  }
  // EEXIST is also what mkdir reports for an ordinary file of that name, so the final path is
  // checked to really be a folder.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Failf("mkdir {}: not a directory", dir);
  return {};
}

// A bare file name yields "." and a file directly under the root yields "/", so the result is
// never empty and can be passed to open and opendir as it is.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// writeAtomic's temp files: the prefix, 1 to 10 decimal digits, the suffix.
constexpr std::string_view kTempPrefix = ".bundle-config-";
// The name pattern is shared by writeAtomic, which builds it, and IsTempName, which recognises it;
// a change must suit both.
constexpr std::string_view kTempSuffix = ".tmp";

// Strips both ends and checks what is left: ".bundle-config-42.tmp" leaves "42" and matches,
// ".bundle-config-.tmp" leaves nothing and does not. The prefix and suffix cannot overlap in a
// name, so removing both stays within its length.
bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  if (name.empty() || name.size() > 10) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A write cut short by the death of the process leaves its temp file
// behind; at the next start nothing else writes them, so each one of ours
// (our name, a regular file of this user, never followed through a link)
// goes. Best effort: what cannot be listed or removed stays.
void RemoveStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Checking and unlinking go through the open folder's descriptor, so both act on the folder
  // being listed even if its path is renamed meanwhile. The descriptor belongs to d and is closed
  // by closedir.
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

// Returns the whole text rather than just the block, in the form Open expects for keyPEM. Open
// repeats the block and type checks, as its text may come from elsewhere.
base::Result<std::string> ReadPEMPrivateKeyFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(base::Error::Wrap("read mTLS key " + path, text.error()));
  auto block = FirstPEMBlock(*text);
  if (!block) return base::Fail("no PEM block found in mTLS key");
  if (!IsKeyType(block->type)) return base::Failf("unsupported mTLS key type {}", base::Quote(block->type));
  return std::move(*text);
}

// ---- the file ----

struct EncryptedConfigStore::File {
  // Both levels are ordered maps, so RenderFile writes apps and names in sorted order and equal
  // contents give equal text.
  std::map<std::string, std::map<std::string, std::string>> config;  // app -> name -> sealed
  // nullopt means that no policy was stored, which ReadPolicy answers with a default
  // TrellanPolicy.
  std::optional<std::string> policy;
};

struct EncryptedConfigStore::Cache {
  // Separate from the store's mu_ because Get reads the cache without taking mu_.
  std::mutex mu;
  // The identity of the file text that `file` was parsed from.
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  // Shared and const: a reader can go on using its snapshot after a writer has put a newer one
  // here.
  std::shared_ptr<const File> file;
};

EncryptedConfigStore::EncryptedConfigStore(std::string path, std::array<unsigned char, 32> key)
    : path_(std::move(path)), key_(key), cache_(std::make_unique<Cache>()) {}
// Defined here because destroying the unique_ptr needs the full definition of Cache, which the
// header only declares.
EncryptedConfigStore::~EncryptedConfigStore() = default;

// Arguments and key are checked before the disk is touched, so a bad key creates no folder.
base::Result<std::shared_ptr<EncryptedConfigStore>> EncryptedConfigStore::Open(const std::string& path,
                                                                               const std::string& keyPEM) {
  if (path.empty()) return base::Fail("config store: path is required");
  if (keyPEM.empty()) return base::Fail("config store: mTLS private key is required");
  auto block = FirstPEMBlock(keyPEM);
  if (!block) return base::FailWrap("config store", base::Error("no PEM block found in private key"));
  if (!IsKeyType(block->type)) {
    return base::FailWrap("config store", base::Error(fmt::format(
                                              "unsupported PEM block type {} (want RSA PRIVATE KEY, EC PRIVATE KEY, "
                                              "or PRIVATE KEY)",
                                              base::Quote(block->type))));
  }
  auto key = DeriveKey(block->der);
  // Wiped before the result is looked at, so the copy of the private key is cleared whether or not
  // the derivation worked.
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) return base::FailWrap("config store: derive KEK", key.error());
  if (auto st = MakeDirs(DirOf(path)); !st) return base::FailWrap("config store: mkdir", st.error());
  RemoveStaleTempFiles(DirOf(path));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<EncryptedConfigStore>(new EncryptedConfigStore(path, *key));
}

namespace {

// Turns the JSON text into a File, leaving the sealed values undecoded. Null members count as
// absent, unknown top-level members are ignored, and any member of the wrong type fails the whole
// file.
base::Result<EncryptedConfigStore::File> ParseFile(const std::string& path, std::string_view text) {
  auto decodeErr = [&](std::string cause) { return base::Failf("decode {}: {}", path, cause); };
  auto v = DecodeJSON(text);
  if (!v) return decodeErr(v.error().Text());
  if (!v->IsMap()) return decodeErr(fmt::format("json: cannot unmarshal {} into the config file", lua::HostTypeName(*v)));
  const auto& m = v->AsMap();
  std::string format;
  if (auto it = m.find("format"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsString()) return decodeErr("json: cannot unmarshal " + std::string(lua::HostTypeName(it->second)) + " into field format of type string");
    format = it->second.AsString();
  }
  EncryptedConfigStore::File f;
  if (auto it = m.find("config"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsMap()) return decodeErr("json: cannot unmarshal " + std::string(lua::HostTypeName(it->second)) + " into field config");
    for (const auto& [app, values] : it->second.AsMap()) {
      if (values.IsNull()) {
        // An app whose value is null still gets an entry with no names, and so appears as {} when
        // the file is next written.
        f.config[app];
        continue;
      }
      if (!values.IsMap()) return decodeErr("json: cannot unmarshal " + std::string(lua::HostTypeName(values)) + " into field config of app " + base::Quote(app));
      auto& dst = f.config[app];
      for (const auto& [name, sealed] : values.AsMap()) {
        if (!sealed.IsString()) return decodeErr("json: cannot unmarshal " + std::string(lua::HostTypeName(sealed)) + " into a sealed value");
        dst.emplace(name, sealed.AsString());
      }
    }
  }
  if (auto it = m.find("policy"); it != m.end() && !it->second.IsNull()) {
    if (!it->second.IsString()) return decodeErr("json: cannot unmarshal " + std::string(lua::HostTypeName(it->second)) + " into field policy of type string");
    f.policy = it->second.AsString();
  }
  // Checked after the member types, so a malformed member is reported ahead of a wrong version. A
  // missing format is the empty string here and is refused as well.
  if (format != kFormat) {
    return base::Failf("config file format {} unsupported (want {})", base::Quote(format), base::Quote(std::string(kFormat)));
  }
  return f;
}

// Two-space indentation, members in the order format, config, policy, no
// line end after the closing brace.
std::string RenderFile(const EncryptedConfigStore::File& f) {
  // Separators are written ahead of each item, so no trailing comma arises. An empty map closes on
  // the same line as {}, a filled one on a line of its own.
  std::string out = "{\n  \"format\": \"v2\",\n  \"config\": {";
  bool firstApp = true;
  for (const auto& [app, values] : f.config) {
    out += firstApp ? "\n    " : ",\n    ";
    firstApp = false;
    AppendJSONText(out, app);
    out += ": {";
    bool first = true;
    for (const auto& [name, sealed] : values) {
      out += first ? "\n      " : ",\n      ";
      first = false;
      AppendJSONText(out, name);
      out += ": ";
      AppendJSONText(out, sealed);
    }
    out += values.empty() ? "}" : "\n    }";
  }
  out += f.config.empty() ? "}" : "\n  }";
  if (f.policy) {
    out += ",\n  \"policy\": ";
    AppendJSONText(out, *f.policy);
  }
  out += "\n}";
  return out;
}

}  // namespace

// Checks the cache by fstat on the descriptor it then reads from, so the identity and the text
// belong to the same file even if a rename happens in between.
base::Result<std::shared_ptr<const EncryptedConfigStore::File>> EncryptedConfigStore::read() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // No file yet is an empty store, not an error: Get finds nothing and the first write creates
    // the file.
    if (err == ENOENT) return std::make_shared<const File>();
    return base::Failf("read {}: open {}: {}", path_, path_, Errno(err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Failf("read {}: {}", path_, Errno(err));
  }
  {
    // The lock covers only the comparison and the copy of the pointer. Reading and parsing run
    // outside it, so two readers may both parse the same new file, with equal results.
    std::lock_guard lock(cache_->mu);
    if (cache_->valid && cache_->dev == st.st_dev && cache_->ino == st.st_ino && cache_->size == st.st_size &&
        cache_->mtime.tv_sec == st.st_mtim.tv_sec && cache_->mtime.tv_nsec == st.st_mtim.tv_nsec) {
      ::close(fd);
      return cache_->file;
    }
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    // A full buffer does not prove the end of the file, so it grows and reads again until read
    // returns 0. For 1000 bytes, the first read fills the buffer, it grows to 5096, the next read
    // returns 0 and the text is cut back to 1000.
    if (got == text.size()) text.resize(text.size() + 4096);
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Failf("read {}: {}", path_, Errno(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  auto parsed = ParseFile(path_, text);
  if (!parsed) return std::unexpected(parsed.error());
  auto file = std::make_shared<const File>(std::move(*parsed));
  // Only a text whose size matches what was read is cached: a file that
  // grew while being read is parsed again next time.
  if (static_cast<off_t>(got) == st.st_size) {
    std::lock_guard lock(cache_->mu);
    cache_->valid = true;
    cache_->dev = st.st_dev;
    cache_->ino = st.st_ino;
    cache_->size = st.st_size;
    cache_->mtime = st.st_mtim;
    cache_->file = file;
  }
  return file;
}

// Callers hold mu_. The order is what protects the old contents: the full text is written and
// synced under a temporary name, and only then renamed over path_. A failure before the rename
// leaves the existing file as it was.
base::Status EncryptedConfigStore::writeAtomic(const File& f) {
  const std::string text = RenderFile(f);
  const std::string dir = DirOf(path_);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name already taken leads to another try; any other error ends the loop at once. The
  // file is made in the target's folder because rename cannot cross file systems.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The remainder lies in 0..9999999999, thus at most 10 digits, the longest that IsTempName
    // accepts.
    tmp = fmt::format("{}/{}{}{}", dir, kTempPrefix, (static_cast<uint64_t>(rd()) << 32 | rd()) % 10000000000ULL,
                      kTempSuffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Failf("temp file: open {}: {}", tmp, Errno(errno));
  }
  if (fd < 0) return base::Failf("temp file: open {}: {}", tmp, Errno(EEXIST));
  // Deletes the temp file on every early return. It is switched off after the rename, when the
  // name no longer refers to our file.
  struct Remove {
    const std::string& p;
    bool active = true;
    ~Remove() {
      if (active) ::unlink(p.c_str());
    }
  } remove{tmp};
  // The error number arrives as an argument, read before close can change errno.
  auto failClose = [&](const char* what, int err) {
    ::close(fd);
    return base::Failf("{}: {}", what, Errno(err));
  };
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return failClose("chmod tmp", errno);
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failClose("write tmp", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Without this, a power loss after the rename could leave the new name on incomplete contents.
  if (::fsync(fd) != 0) return failClose("sync tmp", errno);
  if (::close(fd) != 0) return base::Failf("close tmp: {}", Errno(errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return base::Failf("rename: {}", Errno(errno));
  remove.active = false;
  // The rename itself reaches the disk with the folder's entry.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // Our own write fills the cache at once: a new file may reuse the old
  // one's inode number, so its identity alone would not tell them apart.
  struct stat st{};
  std::lock_guard lock(cache_->mu);
  // Cleared first, so that a failing stat leaves the cache empty and the next read goes to the
  // file.
  cache_->valid = false;
  if (::stat(path_.c_str(), &st) == 0) {
    cache_->valid = true;
    cache_->dev = st.st_dev;
    cache_->ino = st.st_ino;
    cache_->size = st.st_size;
    cache_->mtime = st.st_mtim;
    cache_->file = std::make_shared<const File>(f);
  }
  return {};
}

// Builds nonce, ciphertext and tag in one buffer and encodes it. The 4 bytes of "true" become 32
// raw bytes and 44 characters. Each call draws a new random nonce, since GCM must not use one
// twice under the same key; equal values therefore seal to different texts.
base::Result<std::string> EncryptedConfigStore::seal(std::string_view plaintext) const {
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceBytes) != 1) return base::Fail("nonce: " + OpenSSLText("random source failed"));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return base::Fail(OpenSSLText("cipher context"));
  int len = 0;
  // The first init only picks the cipher, so that the nonce length can be set before the second
  // supplies key and nonce. The tag exists only after the final step.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c, nonce + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c, nonce + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagBytes, nonce + kNonceBytes + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Fail(OpenSSLText("seal failed"));
  return EncodeBase64(out);
}

// Reverses seal. Exactly 28 bytes is valid and gives an empty plaintext; anything shorter is
// refused first, as the subtraction for n would wrap.
base::Result<std::string> EncryptedConfigStore::open(std::string_view sealed) const {
  auto raw = DecodeBase64(sealed);
  if (!raw) return base::FailWrap("base64", raw.error());
  if (raw->size() < kNonceBytes + kTagBytes) return base::Fail("ciphertext too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return base::Fail(OpenSSLText("cipher context"));
  int len = 0;
  auto* tag = const_cast<unsigned char*>(nonce + kNonceBytes + n);
  // The final step compares the tag, so plain must not be used before it succeeds. A wrong key and
  // altered data end in the same message.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, nonce + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  ERR_clear_error();
  if (!ok) return base::Fail("aead open: cipher: message authentication failed");
  return plain;
}

// Runs without mu_. An unknown app or name gives nullopt, while a value that exists but cannot be
// opened or decoded is an error, so callers can tell the two apart.
base::Result<std::optional<lua::HostValue>> EncryptedConfigStore::Get(const std::string& edgeAppID,
                                                                      const std::string& name) {
  auto file = read();
  if (!file) return std::unexpected(file.error());
  auto app = (*file)->config.find(edgeAppID);
  if (app == (*file)->config.end()) return std::nullopt;
  auto it = app->second.find(name);
  if (it == app->second.end()) return std::nullopt;
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(base::Error::Wrap(
        fmt::format("decrypt {} for bundle {}", base::Quote(name), base::Quote(edgeAppID)), cause));
  };
  auto plain = open(it->second);
  if (!plain) return fail(plain.error());
  auto v = DecodeJSON(*plain);
  if (!v) return fail(base::Error::Wrap("decode plaintext", v.error()));
  return std::optional<lua::HostValue>(std::move(*v));
}

// Replaces all values of the app; names missing from values are gone afterwards. An empty map
// removes the app's entry.
base::Status EncryptedConfigStore::WriteEdgeApp(const std::string& edgeAppID, const ConfigMap& values) {
  if (edgeAppID.empty()) return base::Fail("edgeAppID is required");
  std::lock_guard lock(mu_);
  auto file = read();
  if (!file) return std::unexpected(file.error());
  // The snapshot is shared with the cache and with readers, so changes are made to a copy.
  File next = **file;
  if (values.empty()) {
    next.config.erase(edgeAppID);
  } else {
    // Collected apart from next, and nothing is written until every value is sealed: one failing
    // value leaves the stored set unchanged.
    std::map<std::string, std::string> sealed;
    for (const auto& [name, value] : values) {
      auto wrapErr = [&](const base::Error& e) { return base::FailWrap("encrypt " + base::Quote(name), e); };
      auto text = EncodeJSON(value);
      if (!text) return wrapErr(base::Error::Wrap("marshal value", text.error()));
      auto s = seal(*text);
      if (!s) return wrapErr(s.error());
      sealed.emplace(name, std::move(*s));
    }
    next.config[edgeAppID] = std::move(sealed);
  }
  return writeAtomic(next);
}

base::Status EncryptedConfigStore::RemoveEdgeApp(const std::string& edgeAppID) {
  std::lock_guard lock(mu_);
  auto file = read();
  if (!file) return std::unexpected(file.error());
  // An unknown app is a success and causes no write.
  if (!(*file)->config.contains(edgeAppID)) return {};
  File next = **file;
  next.config.erase(edgeAppID);
  return writeAtomic(next);
}

// Replaces the policy as one sealed text and carries the apps' values over still sealed, without
// decrypting them.
base::Status EncryptedConfigStore::WritePolicy(const TrellanPolicy& policy) {
  std::lock_guard lock(mu_);
  auto file = read();
  if (!file) return std::unexpected(file.error());
  auto s = seal(PolicyToJSON(policy));
  if (!s) return base::FailWrap("encrypt policy", s.error());
  File next = **file;
  next.policy = std::move(*s);
  return writeAtomic(next);
}

// Errors name the failing stage: "decrypt policy" covers opening and JSON decoding, "unmarshal
// policy" the conversion to TrellanPolicy.
base::Result<TrellanPolicy> EncryptedConfigStore::ReadPolicy() {
  std::lock_guard lock(mu_);
  auto file = read();
  if (!file) return std::unexpected(file.error());
  if (!(*file)->policy) return TrellanPolicy{};
  auto plain = open(*(*file)->policy);
  if (!plain) return base::FailWrap("decrypt policy", plain.error());
  auto v = DecodeJSON(*plain);
  if (!v) return base::FailWrap("decrypt policy", base::Error::Wrap("decode plaintext", v.error()));
  auto p = PolicyFromValue(*v);
  if (!p) return base::FailWrap("unmarshal policy", p.error());
  return p;
}

}  // namespace edgeapp
