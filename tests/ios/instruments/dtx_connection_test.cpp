// The instruments connection and the location instrument against a scripted
// phone on in-memory streams.
#include "yolvara/ios/instruments/dtx_connection.hpp"
#include "tests/ios/instruments/dtx_phone.hpp"
#include "yolvara/ios/instruments/instruments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ScriptedPhone;
using worker::DeviceError;

// What a failing call threw, for checks on its kind and text.
template <typename F>
DeviceError failure_of(F&& f) {
    try {
        f();
    } catch (const DeviceError& e) {
        return e;
    }
    // ADD_FAILURE marks the test failed without leaving the function, so a value can still be
    // returned; the ASSERT macros do a plain `return` and would not compile here.
    ADD_FAILURE() << "no DeviceError";
    return DeviceError("none", "");
}

// Members are destroyed in reverse order, so the location instrument goes before the channel it
// was opened on. Keep `channel` first.
struct Opened {
    std::unique_ptr<IosInstrumentChannel> channel;
    std::unique_ptr<InstrumentLocationSimulator> location;
};
// One timeout goes to both opens, and the tests count on it for later calls too: 100 ms makes an
// unanswered set fail soon, 60 s keeps one waiting until something else ends it. The phone is
// declared before the result, so the client's side is taken down while the phone's thread still
// runs.
Opened open_location(ScriptedPhone& phone, std::chrono::milliseconds timeout = 5s) {
    Opened o;
    o.channel = IosInstrumentChannel::open(phone.host_stream(), timeout);
    o.location = InstrumentLocationSimulator::open(*o.channel, timeout);
    return o;
}

TEST(DtxConnection, WaitsForTheCapabilitiesAndRequestsTheChannel) {
    ScriptedPhone phone;
    Opened o = open_location(phone);
    const ArchiveValue capabilities = o.channel->connection().capabilities();
    ASSERT_NE(capabilities.find("com.apple.private.DTXConnection"), nullptr);

    // Searches the phone's record from its beginning, so it does not matter that the request was
    // sent and answered inside open_location.
    const dtx::Message request = phone.wait_for_selector("_requestChannelWithCode:identifier:");
    EXPECT_EQ(request.channel, 0);
    EXPECT_EQ(request.conversation, 0u);
    EXPECT_TRUE(request.expects_reply);
    EXPECT_GT(request.identifier, 1u);  // past the phone's capabilities, identifier 1
    // The channel code travels as a plain 32-bit number, the service name as bytes holding an
    // archive of their own, hence the unarchive below.
    ASSERT_EQ(request.aux.size(), 2u);
    EXPECT_EQ(std::get<std::uint32_t>(request.aux[0]), 1u);
    EXPECT_EQ(unarchive(std::get<dtx::Bytes>(request.aux[1])),
              ArchiveValue{std::string(LOCATION_SIMULATION_SERVICE)});
}

TEST(DtxConnection, OpeningFailsWithoutCapabilitiesOrWhenTheStreamEnds) {
    {
        ScriptedPhone silent(false);
        // With no capabilities coming, the open waits out its 50 ms and must fail as a timeout.
        const DeviceError e =
            failure_of([&] { IosInstrumentChannel::open(silent.host_stream(), 50ms); });
        EXPECT_EQ(e.kind(), DTX_TIMEOUT_KIND);
    }
    {
        ScriptedPhone gone(false);
        // Hanging up first leaves the client an empty, ended pipe: its read gives 0 at once, so
        // the open fails as a lost connection and not after 5 s as a timeout.
        gone.hang_up();
        const DeviceError e =
            failure_of([&] { IosInstrumentChannel::open(gone.host_stream(), 5s); });
        EXPECT_THAT(e.kind(), ::testing::HasSubstr("ConnectionFailed"));
    }
}

// Every reply form a void method gets, through a set and a stop.
TEST(DtxConnection, SetAndStopAcceptEveryReplyForm) {
    for (Answer answer :
         {Answer::empty_reply, Answer::archived_nil, Answer::bare_ack, Answer::fragmented}) {
        SCOPED_TRACE(static_cast<int>(answer));
        ScriptedPhone phone;
        // Can be set before opening, since the phone consults it for the two location selectors
        // alone and acknowledges the channel request regardless.
        phone.answer = answer;
        Opened o = open_location(phone);
        o.location->set_location(37.5, -122.03121899999999);
        o.location->set_location(-33.8688197, 151.2092955);
        o.location->clear_location();
        // The phone records a message before answering it, so once these calls have returned both
        // sets are in the list.
        const auto locations = phone.locations();
        ASSERT_EQ(locations.size(), 2u);
        // Exactly the doubles sent, not a float's approximation.
        EXPECT_EQ(locations[0], std::make_pair(37.5, -122.03121899999999));
        EXPECT_EQ(locations[1], std::make_pair(-33.8688197, 151.2092955));
        // Gives the first of the two sets; its channel is the code 1 that the client requested.
        const dtx::Message set = phone.wait_for_selector("simulateLocationWithLatitude:longitude:");
        EXPECT_EQ(set.channel, 1);
        EXPECT_TRUE(set.expects_reply);
        const dtx::Message stop = phone.wait_for_selector("stopLocationSimulation");
        EXPECT_TRUE(stop.aux.empty());
        EXPECT_TRUE(stop.expects_reply);
    }
}

TEST(DtxConnection, AnErrorReplyFailsWithThePhonesText) {
    ScriptedPhone phone;
    Opened o = open_location(phone);
    // Changed after the open: the phone reads it afresh for each location message.
    phone.answer = Answer::error;
    const DeviceError e = failure_of([&] { o.location->set_location(1.0, 2.0); });
    EXPECT_EQ(e.kind(), DTX_ERROR_KIND);
    EXPECT_THAT(e.message(), ::testing::HasSubstr("Konum benzetimi reddedildi"));
    phone.answer = Answer::empty_reply;
    EXPECT_NO_THROW(o.location->clear_location());  // the connection carries on
}

TEST(DtxConnection, AReplyThatNeverComesTimesOutAndTheConnectionCarriesOn) {
    ScriptedPhone phone;
    Opened o = open_location(phone, 100ms);
    phone.answer = Answer::silence;
    const DeviceError e = failure_of([&] { o.location->set_location(1.0, 2.0); });
    EXPECT_EQ(e.kind(), DTX_TIMEOUT_KIND);  // a failed command, not a lost phone
    EXPECT_THAT(e.kind(), ::testing::Not(::testing::HasSubstr("ConnectionFailed")));
    phone.answer = Answer::empty_reply;
    EXPECT_NO_THROW(o.location->set_location(3.0, 4.0));
    // The unanswered set counts as well, because silence withholds the reply but not the
    // recording.
    EXPECT_EQ(phone.locations().size(), 2u);
}

TEST(DtxConnection, TheStreamEndingMidCallFailsTheCallAsALostConnection) {
    ScriptedPhone phone;
    Opened o = open_location(phone);
    // The phone takes in the set, then closes its end from its own thread; the waiting call sees
    // the end of the stream long before its 5 s are over.
    phone.answer = Answer::hang_up;
    const DeviceError e = failure_of([&] { o.location->set_location(1.0, 2.0); });
    EXPECT_THAT(e.kind(), ::testing::HasSubstr("ConnectionFailed"));
    EXPECT_FALSE(o.channel->connection().alive());
    // A call begun after the loss has to report the same kind as the one that was cut off.
    const DeviceError later = failure_of([&] { o.location->clear_location(); });
    EXPECT_THAT(later.kind(), ::testing::HasSubstr("ConnectionFailed"));
    // Closing must not throw on a dead connection, nor when the channel is closed a second time.
    EXPECT_NO_THROW(o.location->close());
    EXPECT_NO_THROW(o.channel->close());
    EXPECT_NO_THROW(o.channel->close());
}

TEST(DtxConnection, ClosingWakesACallWaitingForItsReply) {
    ScriptedPhone phone;
    // With 60 s to wait, the call below is ended by close() and not by its timeout.
    Opened o = open_location(phone, 60s);
    phone.answer = Answer::silence;
    auto waiting = std::async(std::launch::async, [&] { o.location->set_location(1.0, 2.0); });
    // Without this wait, close() could run before the set was even sent, and the test would not
    // cover a call already under way.
    phone.wait_for_selector("simulateLocationWithLatitude:longitude:");
    o.channel->close();
    // The exception was thrown on the async thread; get() rethrows it here.
    const DeviceError e = failure_of([&] { waiting.get(); });
    EXPECT_THAT(e.kind(), ::testing::HasSubstr("ConnectionFailed"));
}

TEST(DtxConnection, MessagesThePhoneStartsAreAcknowledged) {
    ScriptedPhone phone;
    Opened o = open_location(phone);
    // On -1 (the phone's side of our channel 1), whole and in fragments.
    dtx::Message call;
    call.identifier = 77;
    call.channel = -1;
    call.expects_reply = true;
    call.type = dtx::TYPE_CALL;
    call.payload = archive({std::string("outputReceived:fromProcess:atTime:")});
    phone.send(call);
    call.identifier = 78;
    // The same call again, cut into bodies of at most 50 bytes, to show that fragments lead to one
    // acknowledgement and not one each.
    phone.send(call, 50);
    for (std::uint32_t id : {77u, 78u}) {
        const dtx::Message ack =
            phone.wait_for([&](const dtx::Message& m) { return m.identifier == id; });
        EXPECT_EQ(ack.type, dtx::TYPE_ACK);
        // An answer keeps the identifier and channel of the call and has conversation 1, which
        // tells it from a call the client starts itself with conversation 0.
        EXPECT_EQ(ack.conversation, 1u);
        EXPECT_EQ(ack.channel, -1);
        EXPECT_FALSE(ack.expects_reply);
        EXPECT_TRUE(ack.payload.empty() && ack.aux.empty());
        // With neither payload nor arguments 48 bytes remain: the 32-byte message header and the
        // 16 that its length counts.
        EXPECT_EQ(dtx::encode(ack).size(), 48u);
    }
    // Our next identifier moves past the phone's.
    o.location->set_location(1.0, 2.0);
    EXPECT_GT(phone.wait_for_selector("simulateLocationWithLatitude:longitude:").identifier, 78u);
    std::size_t acks = 0;
    // The set sent just above is not counted by mistake, as its identifier was checked to be
    // greater than 78.
    for (const dtx::Message& m : phone.received()) acks += m.identifier == 78 ? 1 : 0;
    EXPECT_EQ(acks, 1u);  // the fragmented one once, at its first fragment
}

TEST(DtxConnection, ClosingTheInstrumentCancelsItsChannelOnce) {
    ScriptedPhone phone;
    Opened o = open_location(phone);
    o.location->close();
    o.location->close();
    const dtx::Message cancel = phone.wait_for_selector("_channelCanceled:");
    EXPECT_EQ(cancel.channel, 0);
    // The cancel goes out on channel 0 and names the cancelled channel, code 1, in its first
    // argument.
    EXPECT_EQ(std::get<std::uint32_t>(cancel.aux.at(0)), 1u);
    // A second channel request is answered only after everything before it.
    auto second = InstrumentLocationSimulator::open(*o.channel);
    std::size_t cancels = 0;
    // received() gives a copy taken under the phone's lock, so its thread may go on recording
    // during the loop.
    for (const dtx::Message& m : phone.received()) {
        cancels += ScriptedPhone::selector_of(m) == "_channelCanceled:" ? 1 : 0;
    }
    EXPECT_EQ(cancels, 1u);
}

}  // namespace
}  // namespace yolvara::ios
