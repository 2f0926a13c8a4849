/*
 * Sets up and tears down the instruments side of a phone connection and turns each location
 * request into a call that waits for the phone's answer. Opening the channel starts the
 * connection's reader; the simulator then requests a channel of its own on that connection and
 * addresses its later calls by the code it got back.
 */
#include "yolvara/ios/instruments/instruments.hpp"

namespace yolvara::ios {

std::unique_ptr<IosInstrumentChannel> IosInstrumentChannel::open(
    std::unique_ptr<ByteStream> stream, std::chrono::milliseconds timeout) {
    // The constructor is private, so make_unique cannot reach it. The same timeout bounds the wait
    // for capabilities and is kept for the instruments opened later.
    return std::unique_ptr<IosInstrumentChannel>(
        new IosInstrumentChannel(DtxConnection::open(std::move(stream), timeout), timeout));
}

void IosInstrumentChannel::close() {
    _connection->close();
}

std::unique_ptr<InstrumentLocationSimulator> InstrumentLocationSimulator::open(
    IosInstrumentChannel& channel) {
    return open(channel, channel.timeout());
}

std::unique_ptr<InstrumentLocationSimulator> InstrumentLocationSimulator::open(
    IosInstrumentChannel& channel, std::chrono::milliseconds timeout) {
    DtxConnection& connection = channel.connection();
    const std::int32_t code = connection.request_channel(LOCATION_SIMULATION_SERVICE, timeout);
    return std::unique_ptr<InstrumentLocationSimulator>(
        new InstrumentLocationSimulator(connection, code, timeout));
}

InstrumentLocationSimulator::~InstrumentLocationSimulator() {
    close();
}

void InstrumentLocationSimulator::set_location(double lat, double lon) {
    // Both as 8-byte reals: the phone is not known to take 4-byte ones.
    _connection.call(_code, "simulateLocationWithLatitude:longitude:",
                     {archive(ArchiveValue{lat}), archive(ArchiveValue{lon})}, true, _timeout);
}

void InstrumentLocationSimulator::clear_location() {
    _connection.call(_code, "stopLocationSimulation", {}, true, _timeout);
}

void InstrumentLocationSimulator::close() {
    // After an explicit close the destructor finds the flag set, so the phone is not told twice.
    std::call_once(_closed, [this] {
        if (!_connection.alive()) return;
        try {
            _connection.cancel_channel(_code);
        } catch (const worker::DeviceError&) {
            // The connection ended meanwhile, taking the channel with it.
        }
    });
}

}  // namespace yolvara::ios
