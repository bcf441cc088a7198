// Forged datagrams on real loopback sockets against the real window: blocks
// and closes from anyone but the source of the accepted offer, and
// acknowledgements from any address but the one this copy sent to, change
// nothing and get no answer. 127.0.0.2 is a second loopback address on Linux.
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"
#include "transfer/fast/probe_exchange.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Everything that is waiting at the peer socket.
std::vector<std::string> drain(const PeerSocket& peer) {
    std::vector<std::string> datagrams;
    while (std::optional<std::string> datagram = peer.tryReceive()) datagrams.push_back(*datagram);
    return datagrams;
}

using SpoofingFixture = ScratchFolderTest;

TEST_F(SpoofingFixture, BlocksAndCloseFromAnotherSourceAreIgnoredDuringAReception) {
    PeerSocket peer;  // 127.0.0.1; the window's replies go here
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    const fs::path target = folder_ / "saved.bin";
    DialogAnswers answers({{kSaveTitle, target.string()}});
    peer.sendTo(port, "OP         4a.bin");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    ASSERT_TRUE(answers.allAnswered());

    // The peer's port on another address, and another port on the peer's address.
    const PeerSocket otherAddress(peer.port(), "127.0.0.2");
    const PeerSocket otherPort;
    for (const PeerSocket* stranger : {&otherAddress, &otherPort}) {
        SCOPED_TRACE(stranger == &otherAddress ? "the peer's port on 127.0.0.2" : "another port on 127.0.0.1");
        stranger->sendTo(port, "DAforged");
        stranger->sendTo(port, "CLa.bin");
    }
    // The window handles datagrams in the order they came: once the peer's
    // probe is answered, the forged ones have been handled.
    peer.sendTo(port, "OK");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_TRUE(drain(peer).empty()) << "a forged datagram was answered";
    EXPECT_FALSE(otherAddress.tryReceive().has_value());
    EXPECT_FALSE(otherPort.tryReceive().has_value());
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(form.windowTitle().toStdString(), "準備接收!");

    // The reception goes on with the peer.
    peer.sendTo(port, "DAreal");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    peer.sendTo(port, "CLa.bin");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(readFile(target), "real");
    EXPECT_EQ(form.windowTitle().toStdString(), "接收完成!");
}

TEST_F(SpoofingFixture, AcknowledgementsFromAnotherAddressDoNotAnswerASend) {
    // The copy sends to 127.0.0.1, where the peer stays silent; 127.0.0.2
    // acknowledges, from the same port, all through the probe's wait.
    PeerSocket peer;
    TForm1 form(sendingToSilence(peer.port()));
    const int port = form.NMUDP1->boundPort();
    const PeerSocket forger(peer.port(), "127.0.0.2");
    const fs::path source = folder_ / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(1500, 'x');
    DialogAnswers answers({{kOpenTitle, source.string()}});
    int forged = 0;
    PollingScript forge([&] {
        if (form.windowTitle().toStdString() != "尋找對方!") return forged > 0;
        forger.sendTo(port, "AK");
        ++forged;
        return false;
    });

    form.Button1->click();  // the whole send runs inside the click

    EXPECT_GT(forged, 0);
    EXPECT_EQ(form.windowTitle().toStdString(), "傳送失敗!");
    const auto datagrams = drain(peer);
    // The fast-mode probe, sent again while no answer comes, then the classic one.
    const auto probes = static_cast<std::size_t>(transfer::ProbeExchange::kProbesPerWait);
    ASSERT_EQ(datagrams.size(), probes + 1) << "no offer follows a forged acknowledgement";
    for (std::size_t i = 0; i < probes; ++i) EXPECT_TRUE(isFastProbe(datagrams[i]));
    EXPECT_EQ(datagrams[probes], "OK");
    EXPECT_FALSE(forger.tryReceive().has_value());
}

}  // namespace
