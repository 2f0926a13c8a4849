#pragma once
// The developer-tools channel of an iOS 17+ phone (the instruments service
// reached through the tunnel) and its location instrument.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/instruments/dtx_connection.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace yolvara::ios {

inline constexpr const char* LOCATION_SIMULATION_SERVICE =
    "com.apple.instruments.server.services.LocationSimulation";

class IosInstrumentChannel : public worker::InstrumentChannel {
  public:
    // Connects over `stream` and waits for the phone's capabilities.
    static std::unique_ptr<IosInstrumentChannel> open(
        std::unique_ptr<ByteStream> stream,
        std::chrono::milliseconds timeout = DtxConnection::DEFAULT_TIMEOUT);

    DtxConnection& connection() { return *_connection; }
    std::chrono::milliseconds timeout() const { return _timeout; }
    // Ends the connection; idempotent.
    void close() override;

  private:
    IosInstrumentChannel(std::unique_ptr<DtxConnection> connection,
                         std::chrono::milliseconds timeout)
        : _connection(std::move(connection)), _timeout(timeout) {}

    std::unique_ptr<DtxConnection> _connection;
    std::chrono::milliseconds _timeout;
};

// The location instrument on its own channel of an IosInstrumentChannel,
// which must outlive it (the worker closes them in reverse order).
class InstrumentLocationSimulator : public worker::LocationSimulator {
  public:
    // Opens the LocationSimulation channel; `timeout` bounds every wait for
    // a reply (a missing reply throws DeviceError of DTX_TIMEOUT_KIND).
    static std::unique_ptr<InstrumentLocationSimulator> open(IosInstrumentChannel& channel);
    static std::unique_ptr<InstrumentLocationSimulator> open(IosInstrumentChannel& channel,
                                                             std::chrono::milliseconds timeout);
    ~InstrumentLocationSimulator() override;

    void set_location(double lat, double lon) override;
    void clear_location() override;
    // Cancels the channel while the connection lives; idempotent.
    void close() override;

  private:
    InstrumentLocationSimulator(DtxConnection& connection, std::int32_t code,
                                std::chrono::milliseconds timeout)
        : _connection(connection), _code(code), _timeout(timeout) {}

    DtxConnection& _connection;
    const std::int32_t _code;
    const std::chrono::milliseconds _timeout;
    std::once_flag _closed;
};

}  // namespace yolvara::ios
