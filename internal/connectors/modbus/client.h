// A Modbus client of our own for the three transports a port may use: TCP
// (MBAP framing), RTU framing over a serial line, and RTU framing over a
// TCP stream (serial gateways). One request is in flight at a time; each is
// bounded by the configured time-out. It speaks the function codes 1-6, 15
// and 16.
//
// A connection-level failure (the peer closed or reset the stream, a frame
// that cannot belong to this exchange, a failing serial line) closes the
// connection; IsOpen() then answers false and the owner reopens it. A
// time-out or an exception answer leaves it open.
//
// Thread rules: not safe for concurrent use; LockedModbusClient
// (locked_client.h) serialises every request with the unit selection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace modbus {

struct ClientConfig {
  std::string URL;  // tcp://host:port, rtuovertcp://host:port, rtu://<device path>
  int64_t BaudRate = 0;   // 0: 19200
  int64_t DataBits = 0;   // 0: 8
  int64_t StopBits = 0;   // 0: 2 without parity, 1 with
  char Parity = 'N';      // 'N', 'E' or 'O'
  std::chrono::milliseconds Timeout{1000};
  std::chrono::milliseconds ConnectTimeout{5000};
};

class Client {
 public:
  // Parses the URL: "modbus: unsupported url %q".
  static base::Result<std::unique_ptr<Client>> Build(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects (TCP) or opens and configures the line (serial). The connect
  // gives up when ctx ends.
  base::Status Open(const base::Context& ctx);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool IsSerial() const { return serial_; }

  void SetUnitID(uint8_t unit) { unit_ = unit; }

  // fc 3 (holding) or 4 (input); fc 1 (coils) or 2 (discrete inputs).
  base::Result<std::vector<uint16_t>> ReadRegisters(uint8_t fc, uint16_t address, uint16_t quantity);
  base::Result<std::vector<bool>> ReadBits(uint8_t fc, uint16_t address, uint16_t quantity);
  base::Status WriteRegister(uint16_t address, uint16_t value);
  base::Status WriteRegisters(uint16_t address, const std::vector<uint16_t>& values);
  base::Status WriteCoil(uint16_t address, bool value);
  base::Status WriteCoils(uint16_t address, const std::vector<bool>& values);

 private:
  enum class Framing { MBAP, RTU };
  explicit Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}

  // Sends one request PDU and returns the answer's PDU (function code
  // first), exception answers turned into errors.
  base::Result<std::string> Transact(const std::string& pdu);
  base::Result<std::string> TransactMBAP(const std::string& pdu, std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> TransactRTU(const std::string& pdu, std::chrono::steady_clock::time_point deadline);
  base::Status OpenSocket(const base::Context& ctx);
  base::Status OpenSerial();
  base::Status SendAll(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
  base::Status ReadExactly(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
  void DiscardPending();
  // Closes the connection and returns the error, for failures after which
  // the stream cannot be trusted.
  std::unexpected<base::Error> Broken(base::Error err);

  ClientConfig cfg_;
  Framing framing_ = Framing::MBAP;
  bool serial_ = false;
  std::string host_;
  std::string port_;
  std::string device_;
  int fd_ = -1;
  uint8_t unit_ = 1;
  uint16_t txid_ = 0;
  std::chrono::nanoseconds frameGap_{0};  // RTU silence between frames on a serial line
  std::chrono::steady_clock::time_point lastActivity_{};
};

// The CRC-16 of Modbus RTU frames (polynomial 0xA001, start 0xFFFF).
uint16_t CRC16(std::string_view bytes);

}  // namespace modbus
