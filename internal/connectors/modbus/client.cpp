/*
 * Runs Modbus requests over a TCP socket or a serial line. Build parses the URL into a framing and
 * a target, and Open must succeed before a request can go out. A read or write method builds the
 * PDU and hands it to Transact, which sets one deadline for the whole exchange and picks the MBAP
 * or RTU routine; these frame it, send it with SendAll and collect the answer with ReadExactly.
 * They share fd_, which is -1 while closed, and Broken closes it when the stream can no longer be
 * followed.
 */
#include "internal/connectors/modbus/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace modbus {

namespace {

using Clock = std::chrono::steady_clock;

const char* ExceptionName(uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

base::Error TimedOut() { return base::Error("modbus: request timed out"); }

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}
// Big-endian, so the bytes 0x41 0x48 give 0x4148. The casts keep a char above 0x7F from being
// sign-extended. The caller must make sure that at + 1 lies within the string.
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// Returns a positive number when the descriptor is ready, 0 at the deadline and -1 with errno set
// on failure. The time left is worked out afresh on each pass, so a signal cannot stretch the
// wait, and it is cut to whole milliseconds, so 0.8 ms left already counts as expired.
int PollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A hung-up serial line reads as "no data" forever: report it instead.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & events)) {
      errno = EIO;
      return -1;
    }
    return r;
  }
}

speed_t BaudConstant(int64_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B19200;
  }
}

// The answer PDU length for a function code, from what is read so far
// (function code and, for reads, the byte count); 0 when more is needed.
size_t ExpectedPDU(std::string_view head) {
  // The high bit marks an exception answer: function code and exception code. A read answer has a
  // function code and a byte count ahead of its data, so a count of 4 gives 6; a write answer is a
  // function code, an address and a value or quantity, 5 bytes.
  uint8_t fc = static_cast<uint8_t>(head[0]);
  if (fc & 0x80) return 2;
  switch (fc) {
    case 1: case 2: case 3: case 4:
      return head.size() < 2 ? 0 : 2 + static_cast<uint8_t>(head[1]);
    case 5: case 6: case 15: case 16: return 5;
    default: return 1;  // unknown: the caller rejects it
  }
}

}  // namespace

// Each byte is folded into the low half and shifted out over eight steps. The cast matters where
// char is signed, since 0x80 would otherwise flip the high half too. Empty input gives 0xFFFF.
uint16_t CRC16(std::string_view bytes) {
  uint16_t crc = 0xFFFF;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

base::Result<std::unique_ptr<Client>> Client::Build(ClientConfig cfg) {
  std::unique_ptr<Client> c(new Client(cfg));
  std::string_view url = cfg.URL;
  auto bad = [&] { return base::Failf("modbus: unsupported url {}", base::Quote(cfg.URL)); };
  auto hostPort = [&](std::string_view rest) -> bool {
    // The last colon splits host from port, so the colons of an IPv6 address stay in the host:
    // [::1]:502 gives host ::1 once the brackets are stripped, and port 502.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
    std::string_view host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    c->host_ = std::string(host);
    c->port_ = std::string(rest.substr(colon + 1));
    return true;
  };
  if (url.starts_with("tcp://")) {
    if (!hostPort(url.substr(6))) return bad();
    c->framing_ = Framing::MBAP;
  } else if (url.starts_with("rtuovertcp://")) {
    if (!hostPort(url.substr(13))) return bad();
    c->framing_ = Framing::RTU;
  } else if (url.starts_with("rtu://") && url.size() > 6) {
    c->device_ = std::string(url.substr(6));
    c->framing_ = Framing::RTU;
    c->serial_ = true;
    if (c->cfg_.BaudRate <= 0) c->cfg_.BaudRate = 19200;
    if (c->cfg_.DataBits <= 0) c->cfg_.DataBits = 8;
    // With 8 data bits both defaults give an 11-bit character: start, 8 data and 2 stop bits, or
    // start, 8 data, parity and 1 stop bit.
    if (c->cfg_.StopBits <= 0) c->cfg_.StopBits = c->cfg_.Parity == 'N' ? 2 : 1;
    // 3.5 characters of 11 bits; the standard's fixed 1750 us above 19200.
    const double charTime = 11.0 / static_cast<double>(c->cfg_.BaudRate);
    // At 9600 baud a character takes about 1.146 ms, so the gap is about 4.01 ms.
    c->frameGap_ = c->cfg_.BaudRate > 19200 ? std::chrono::microseconds(1750)
                                            : std::chrono::nanoseconds(static_cast<int64_t>(3.5 * charTime * 1e9));
  } else {
    return bad();
  }
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unexpected<base::Error> Client::Broken(base::Error err) {
  Close();
  return std::unexpected(std::move(err));
}

base::Status Client::Open(const base::Context& ctx) {
  // The open routines overwrite fd_, so an old descriptor would leak without this. OpenSocket also
  // relies on fd_ being -1 at the start to tell whether any address worked.
  Close();
  return serial_ ? OpenSerial() : OpenSocket(ctx);
}

base::Status Client::OpenSocket(const base::Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res); rc != 0) {
    return base::Failf("modbus: resolve {}: {}", host_, ::gai_strerror(rc));
  }
  std::string lastErr = "no address";
  const auto deadline = Clock::now() + cfg_.ConnectTimeout;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Slices, so that a stop does not wait out the whole connect time-out.
      while (!ctx.Done()) {
        auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
        if (PollFor(fd, POLLOUT, slice) != 0) break;
        if (Clock::now() >= deadline) break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      pollfd p{fd, POLLOUT, 0};
      // The loop can end by readiness, time-out or stop, and a poll that does not wait tells them
      // apart. Only a ready socket has a result to fetch: SO_ERROR is 0 when the connection stands
      // and the connect error otherwise.
      if (::poll(&p, 1, 0) <= 0) {
        soerr = ctx.Done() ? ECANCELED : ETIMEDOUT;
      } else {
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      }
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    lastErr = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return base::Failf("modbus: connect {}:{}: {}", host_, port_, lastErr);
  return {};
}

base::Status Client::OpenSerial() {
  int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Failf("modbus: open {}: {}", device_, std::strerror(errno));
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    int e = errno;
    ::close(fd);
    return base::Failf("modbus: configure {}: {}", device_, std::strerror(e));
  }
  ::cfmakeraw(&t);
  const speed_t speed = BaudConstant(cfg_.BaudRate);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= (cfg_.DataBits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
  if (cfg_.Parity == 'E') t.c_cflag |= PARENB;
  if (cfg_.Parity == 'O') t.c_cflag |= PARENB | PARODD;
  if (cfg_.StopBits == 2) t.c_cflag |= CSTOPB;
  // With both at zero a read returns at once even when nothing has come, and ReadExactly leaves
  // the waiting to PollFor.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    ::close(fd);
    return base::Failf("modbus: configure {}: {}", device_, std::strerror(e));
  }
  ::tcflush(fd, TCIOFLUSH);
  fd_ = fd;
  return {};
}

base::Status Client::SendAll(const std::string& bytes, Clock::time_point deadline) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = serial_ ? ::write(fd_, bytes.data() + off, bytes.size() - off)
                        : ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Running out of time here closes the connection, because part of the frame may already have
      // gone out and the next request would be taken for its tail.
      if (PollFor(fd_, POLLOUT, deadline) <= 0) return Broken(TimedOut());
      continue;
    }
    return Broken(base::Failf("modbus: write: {}", std::strerror(errno)).error());
  }
  lastActivity_ = Clock::now();
  return {};
}

base::Status Client::ReadExactly(char* out, size_t n, Clock::time_point deadline) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::read(fd_, out + off, n - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    // On a socket a zero read means the peer closed; on the serial line, set up with VMIN 0, it
    // only means that nothing has arrived yet.
    if (r == 0 && !serial_) return Broken(base::Error("modbus: connection closed by peer"));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      int p = PollFor(fd_, POLLIN, deadline);
      if (p == 0) return base::Fail(TimedOut());
      if (p < 0) return Broken(base::Failf("modbus: read: {}", std::strerror(errno)).error());
      continue;
    }
    return Broken(base::Failf("modbus: read: {}", std::strerror(errno)).error());
  }
  lastActivity_ = Clock::now();
  return {};
}

void Client::DiscardPending() {
  if (serial_) {
    ::tcflush(fd_, TCIFLUSH);
    return;
  }
  char buf[256];
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

base::Result<std::string> Client::Transact(const std::string& pdu) {
  if (fd_ < 0) return base::Fail("modbus: not connected");
  const auto deadline = Clock::now() + cfg_.Timeout;
  auto answer = framing_ == Framing::MBAP ? TransactMBAP(pdu, deadline) : TransactRTU(pdu, deadline);
  if (!answer) return answer;
  const uint8_t fc = static_cast<uint8_t>((*answer)[0]);
  // An exception answer repeats the request's function code with the high bit set: 3 comes back as
  // 0x83, followed by the exception code.
  if (fc == (static_cast<uint8_t>(pdu[0]) | 0x80)) {
    const uint8_t code = static_cast<uint8_t>((*answer)[1]);
    return base::Failf("modbus: exception {} ({})", code, ExceptionName(code));
  }
  // TransactRTU lets any exception answer through, so a 0x84 in answer to function 3 is caught
  // here.
  if (fc != static_cast<uint8_t>(pdu[0])) {
    return base::Failf("modbus: unexpected function code {} in answer to {}", fc, static_cast<uint8_t>(pdu[0]));
  }
  return answer;
}

base::Result<std::string> Client::TransactMBAP(const std::string& pdu, Clock::time_point deadline) {
  const uint16_t tx = ++txid_;
  std::string frame;
  frame.reserve(7 + pdu.size());
  Put16(frame, tx);
  Put16(frame, 0);
  // The length field counts the unit byte and the PDU, so a 5-byte read request gives 6 in a
  // 12-byte frame.
  Put16(frame, static_cast<uint16_t>(pdu.size() + 1));
  frame.push_back(static_cast<char>(unit_));
  frame += pdu;
  if (auto st = SendAll(frame, deadline); !st) return std::unexpected(st.error());
  // Answers to earlier requests that timed out may still arrive: skip them.
  for (;;) {
    char head[7];
    if (auto st = ReadExactly(head, 7, deadline); !st) return std::unexpected(st.error());
    std::string_view h(head, 7);
    const uint16_t len = Get16(h, 4);
    // The length must cover the unit byte and a PDU of 2 to 253 bytes. After a header that breaks
    // this the next frame boundary cannot be found, so the connection is closed.
    if (Get16(h, 2) != 0 || len < 3 || len > 254) return Broken(base::Error("modbus: malformed answer header"));
    std::string body(len - 1, '\0');
    if (auto st = ReadExactly(body.data(), body.size(), deadline); !st) return std::unexpected(st.error());
    // Compared only after the body is read, so that skipping a stale answer leaves the stream at
    // the next header. The deadline does not move, so a run of stale answers still ends.
    if (Get16(h, 0) != tx) continue;
    if (static_cast<uint8_t>(h[6]) != unit_) return base::Failf("modbus: answer from unit {}, asked unit {}", static_cast<uint8_t>(h[6]), unit_);
    if (body.size() < 2) return Broken(base::Error("modbus: answer too short"));
    return body;
  }
}

base::Result<std::string> Client::TransactRTU(const std::string& pdu, Clock::time_point deadline) {
  // Whatever a late answer left behind belongs to no request.
  DiscardPending();
  if (serial_) {
    // RTU marks frame boundaries by silence, so a new request waits until frameGap_ has passed
    // since SendAll or ReadExactly last finished.
    auto quietUntil = lastActivity_ + frameGap_;
    if (auto now = Clock::now(); now < quietUntil) std::this_thread::sleep_for(quietUntil - now);
  }
  std::string frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(static_cast<char>(unit_));
  frame += pdu;
  const uint16_t crc = CRC16(frame);
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  if (auto st = SendAll(frame, deadline); !st) return std::unexpected(st.error());

  // The shortest answer, an exception, takes 5 bytes, so asking for 3 cannot run past the frame,
  // and the third byte is enough for ExpectedPDU to size a read answer.
  std::string got(3, '\0');  // unit, function code, first byte
  if (auto st = ReadExactly(got.data(), 3, deadline); !st) return std::unexpected(st.error());
  size_t pduLen = ExpectedPDU(std::string_view(got).substr(1));
  const uint8_t fc = static_cast<uint8_t>(got[1]);
  // Refused before the rest is read: for a function code that ExpectedPDU does not know, the
  // length is a mere placeholder.
  if (!(fc & 0x80) && fc != static_cast<uint8_t>(pdu[0])) {
    DiscardPending();
    return base::Failf("modbus: unexpected function code {} in answer to {}", fc, static_cast<uint8_t>(pdu[0]));
  }
  // Unit byte, PDU and two CRC bytes: for two registers 1 + 6 + 2 = 9, of which 3 are already
  // here.
  const size_t total = 1 + pduLen + 2;
  got.resize(total);
  if (auto st = ReadExactly(got.data() + 3, total - 3, deadline); !st) return std::unexpected(st.error());
  const uint16_t want = CRC16(std::string_view(got).substr(0, total - 2));
  const uint16_t have = static_cast<uint16_t>(static_cast<uint8_t>(got[total - 2]) | (static_cast<uint8_t>(got[total - 1]) << 8));
  if (want != have) {
    DiscardPending();
    return base::Fail("modbus: bad CRC in answer");
  }
  if (static_cast<uint8_t>(got[0]) != unit_) {
    return base::Failf("modbus: answer from unit {}, asked unit {}", static_cast<uint8_t>(got[0]), unit_);
  }
  return got.substr(1, pduLen);
}

base::Result<std::vector<uint16_t>> Client::ReadRegisters(uint8_t fc, uint16_t address, uint16_t quantity) {
  std::string pdu(1, static_cast<char>(fc));
  Put16(pdu, address);
  Put16(pdu, quantity);
  auto a = Transact(pdu);
  if (!a) return std::unexpected(a.error());
  const size_t count = static_cast<uint8_t>((*a)[1]);
  // The byte count is checked against both the request and the bytes that came, so the loop below
  // cannot read past the end. Two registers need a count of 4 and a size of 6.
  if (count != 2u * quantity || a->size() != 2 + count) {
    return base::Failf("modbus: answer carries {} bytes for {} registers", count, quantity);
  }
  std::vector<uint16_t> out(quantity);
  for (size_t i = 0; i < quantity; ++i) out[i] = Get16(*a, 2 + 2 * i);
  return out;
}

base::Result<std::vector<bool>> Client::ReadBits(uint8_t fc, uint16_t address, uint16_t quantity) {
  std::string pdu(1, static_cast<char>(fc));
  Put16(pdu, address);
  Put16(pdu, quantity);
  auto a = Transact(pdu);
  if (!a) return std::unexpected(a.error());
  const size_t count = static_cast<uint8_t>((*a)[1]);
  if (count != (quantity + 7u) / 8 || a->size() != 2 + count) {
    return base::Failf("modbus: answer carries {} bytes for {} bits", count, quantity);
  }
  std::vector<bool> out(quantity);
  // Bits are packed from the lowest upward, so bit 9 is bit 1 of the second data byte, at index 3.
  for (size_t i = 0; i < quantity; ++i) out[i] = (static_cast<uint8_t>((*a)[2 + i / 8]) >> (i % 8)) & 1;
  return out;
}

namespace {
base::Status EchoMatches(const base::Result<std::string>& a, const std::string& pdu) {
  if (!a) return std::unexpected(a.error());
  // A write answer repeats the first five bytes of the request: function code, address, then the
  // value or, for a multiple write, the quantity. The data of a multiple write is not echoed and
  // so not compared.
  if (a->size() < 5 || a->compare(0, 5, pdu, 0, 5) != 0) return base::Fail("modbus: write answer does not match the request");
  return {};
}
}  // namespace

base::Status Client::WriteRegister(uint16_t address, uint16_t value) {
  std::string pdu(1, '\x06');
  Put16(pdu, address);
  Put16(pdu, value);
  return EchoMatches(Transact(pdu), pdu);
}

base::Status Client::WriteRegisters(uint16_t address, const std::vector<uint16_t>& values) {
  // 123 registers make 246 data bytes and a PDU of 252, within the Modbus limit of 253.
  if (values.empty() || values.size() > 123) return base::Failf("modbus: cannot write {} registers in one request", values.size());
  std::string pdu(1, '\x10');
  Put16(pdu, address);
  Put16(pdu, static_cast<uint16_t>(values.size()));
  pdu.push_back(static_cast<char>(values.size() * 2));
  for (uint16_t v : values) Put16(pdu, v);
  return EchoMatches(Transact(pdu), pdu);
}

base::Status Client::WriteCoil(uint16_t address, bool value) {
  std::string pdu(1, '\x05');
  Put16(pdu, address);
  Put16(pdu, value ? 0xFF00 : 0x0000);
  return EchoMatches(Transact(pdu), pdu);
}

base::Status Client::WriteCoils(uint16_t address, const std::vector<bool>& values) {
  if (values.empty() || values.size() > 1968) return base::Failf("modbus: cannot write {} coils in one request", values.size());
  std::string pdu(1, '\x0F');
  Put16(pdu, address);
  Put16(pdu, static_cast<uint16_t>(values.size()));
  std::string bits((values.size() + 7) / 8, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    // Same packing as in ReadBits. The nine values 0,1,1,0,1,1,1,1,1 become 0xF6 and 0x01, with
    // the unused high bits left at zero.
    if (values[i]) bits[i / 8] = static_cast<char>(static_cast<uint8_t>(bits[i / 8]) | (1u << (i % 8)));
  }
  pdu.push_back(static_cast<char>(bits.size()));
  pdu += bits;
  return EchoMatches(Transact(pdu), pdu);
}

}  // namespace modbus
